/*
 * Implements two devices that work without a tape drive. For file, the process's working directory
 * is the state that matters: allocate, deallocate and unload move it to the base directory, mount
 * moves it into a volume directory, and qeb_openfile opens names relative to it. Blocks then pass
 * through run_, and qeb_write may close one file and open the next of a numbered series through
 * qeb_openfile. The tape and data information kept by the base class carries the file name,
 * counter and kilobytes between these calls. For sink, the same calls keep that information but
 * move no data.
 */
#include "file_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

namespace {

// A name from the master must stay inside its directory: no "/" and
// neither "." nor "..".
bool plain_name(const char* name) {
  return name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The base must be absolute because mounting changes the working directory, and a relative path
// would later lead somewhere else. "tapes" given in /srv becomes "/srv/tapes", and an empty name
// becomes the working directory. When getcwd fails, the name is returned as it was given.
std::string absolute(const char* dir) {
  std::string d = dir ? dir : "";
  if (!d.empty() && d[0] == '/') return d;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return d;
  return d.empty() ? std::string(cwd) : std::string(cwd) + "/" + d;
}

}  // namespace

// --- file ------------------------------------------------------------------

file::file(const char* base) : tape(base), base_(absolute(base)) {}

file::~file() { close_run(); }

void file::report_Error() {
  // errno is saved before the output calls, which may change it, and put back at the end so that
  // callers can still use it.
  int e = errno;
  std::perror("Spoolwright: f_int");
  std::printf("Error %d in f_int - %s\n", e, std::strerror(e));
  std::fflush(stdout);
  fw::report(fw::kDeviceFailure, "Error %d in f_int - %s", e, std::strerror(e));
  errno = e;
}

condition file::tape_open(const char* path) {
  // A directory that already exists is accepted, so a volume can be mounted again. A plain file of
  // that name also gives EEXIST here, and the chdir below then fails. One level is made: the
  // parent has to exist.
  if (mkdir(path, 0777) != 0 && errno != EEXIST) {
    int e = errno;
    report_Error();
    fw::report(fw::kTrace, "Aborting file:: tape_open at step 1 with return code = %x", e);
    return system_error(e);
  }
  if (chdir(path) != 0) {
    int e = errno;
    report_Error();
    fw::report(fw::kTrace, "Aborting file:: tape_open at step 2 with return code = %x", e);
    return system_error(e);
  }
  fw::report(fw::kTrace, "Current directory is now %s", path);
  return kOperationSuccess;
}

condition file::fl_setup() {
  fw::trace("Entering file:: file_setup");
  condition r = tape_open(base_.c_str());
  fw::report(fw::kTrace, "Exiting file:: file_setup with return code = %x", r);
  // The flag records that the base was entered once, not that it is the working directory now; a
  // mount moves on from it without clearing the flag.
  if (succeeded(r)) base_entered_ = true;
  return r;
}

// After the first entry this does nothing, so it does not lead back out of a volume. qeb_unload
// has to come between two mounts: mounting A and then B directly would place B inside A.
condition file::enter_base() { return base_entered_ ? kOperationSuccess : fl_setup(); }

condition file::qeb_allocate() { return fl_setup(); }
condition file::qeb_deallocate() { return fl_setup(); }
condition file::qeb_unload() { return fl_setup(); }
condition file::qeb_load() { return kDeviceSuccess; }
condition file::qeb_identify() { return kUnsupported; }
condition file::qeb_rewind() { return kUnsupported; }

condition file::qeb_mount(const char* volume) {
  fw::report(fw::kTrace, "Entered file:: qeb_mount with arg %s.", volume);
  if (!plain_name(volume)) {
    fw::report(fw::kDeviceFailure, "Volume name %s leaves the base directory: refused", volume);
    return kWrongVolume;
  }
  condition r = enter_base();
  // The volume is a relative name, so the base must have been entered before this step.
  if (succeeded(r)) r = tape_open(volume);
  fw::report(fw::kTrace, "Exiting file:: qeb_mount with return code = %x", r);
  return r;
}

condition file::qeb_init(const char* volume, short, short, const char*) {
  fw::report(fw::kTrace, "Entered file:: qeb_init with arg %s.", volume);
  if (!plain_name(volume)) {
    fw::report(fw::kDeviceFailure, "Volume name %s leaves the base directory: refused", volume);
    return kWrongVolume;
  }
  condition entered = enter_base();
  // Initialising makes the directory but must leave the working directory unchanged, as a mount of
  // the volume follows separately.
  if (!succeeded(entered)) return entered;
  // Back to where the volume directory was made, even when it is a link.
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  condition r = tape_open(volume);
  if (!succeeded(r)) {
    if (here >= 0) close(here);
    return r;
  }
  // Without a descriptor for the old directory, ".." is the fallback; it leads to the parent of a
  // link's target, which may be a different place.
  int back = here >= 0 ? fchdir(here) : chdir("..");
  // Closing the descriptor may change errno, so the result of the return step is kept first.
  int e = errno;
  if (here >= 0) close(here);
  if (back != 0) {
    errno = e;
    report_Error();
    fw::report(fw::kTrace, "Aborting file:: qeb_init with return code = %x", e);
    return system_error(e);
  }
  return kOperationSuccess;
}

bool file::close_run() {
  if (!run_.is_open()) return true;
  std::string path = run_.path();
  // RunFile::close releases the descriptor even when it reports failure, so the run counts as
  // closed either way and must not be closed again.
  if (run_.close()) return true;
  report_Error();
  fw::report(fw::kDeviceFailure, "Run file %s was not closed cleanly", path.c_str());
  return false;
}

condition file::qeb_openfile(short mode, short label_type, int record_length, int block_length, const char* name) {
  condition result = kOperationSuccess;
  fw::report(fw::kTrace, "Entering file:: qeb_openfile - filename=%s, mode=%d", name, mode);
  int flags;
  const char* fmode;
  switch (mode) {
    case kModeWrite:
    case kModeWrite8:
      // A stored run is never overwritten: the file must be new.
      flags = O_WRONLY | O_CREAT | O_EXCL;
      fmode = "wb";
      break;
    case kModeRead:
    case kModeRead8:
      flags = O_RDONLY;
      fmode = "rb";
      break;
    case kModeAppend:
    case kModeAppend8:
      flags = O_WRONLY | O_CREAT | O_APPEND;
      fmode = "ab";
      break;
    default:
      errno = EINVAL;
      report_Error();
      fw::report(fw::kTrace, "Aborting file:: qeb_openfile with return code = %x", EINVAL);
      return kOpenFailure;
  }
  if (!plain_name(name)) {
    fw::report(fw::kDeviceFailure, "File name %s leaves the volume directory: refused", name);
    return kOpenFailure;
  }
  condition entered = enter_base();
  if (!succeeded(entered)) {
    fw::report(fw::kTrace, "Aborting file:: qeb_openfile with return code = %x", entered);
    return kOpenFailure;
  }
  if (run_.is_open()) {
    fw::report(fw::kWarning, "file:: qeb_openfile - run file %s was still open: closed", run_.path().c_str());
    close_run();
  }
  std::string path = name;
  // With the name RUN and a counter of 1 the path becomes RUN_1, and RUN_1.gz with compression;
  // the counter then stands at 2. It is raised before the file is opened, so a failed open uses up
  // its number too.
  if (numbered_file_kib() != 0) {
    s_tape_info ti{};
    get_tape_info(ti);
    path += "_" + std::to_string(ti.file_counter);
    ti.file_counter += 1;
    set_tape_info(ti);
  }
  bool gz = (spoolwright_options & tapeseg::kOptionGzip) != 0;
  std::string gzmode = fmode;
  if (gz) {
    path += ".gz";
    // The digit is the compression level that zlib reads from the mode string, as in "wb6".
    gzmode += "6";
  }
  if (!run_.open(path.c_str(), flags, gz, gzmode.c_str())) {
    int e = errno;
    report_Error();
    if (e == EEXIST) {
      fw::report(fw::kDeviceFailure, "Run file %s exists already: not overwritten", path.c_str());
      return kFileNameInUse;
    }
    fw::report(fw::kTrace, "Aborting file:: qeb_openfile with return code = %x", e);
    return kOpenFailure;
  }
  // The bare name is stored, without number and ".gz", because qeb_write hands the stored name
  // back to qeb_openfile, which would otherwise add them a second time.
  set_file_info(name, label_type, mode, block_length, record_length);
  fw::report(fw::kTrace, "Exiting tape:: qeb_openfile with return code = %x", result);
  return result;
}

condition file::qeb_write(char* data, int length) {
  fw::trace("Entering file:: qeb_write");
  condition result;
  if (!run_.is_open()) {
    fw::report(fw::kDeviceFailure, "file:: qeb_write - no run file is open");
    errno = EBADF;
    report_Error();
    result = kOperationFailure;
  } else if (!run_.write(data, length)) {
    result = kOperationFailure;
    report_Error();
  } else {
    result = kOperationSuccess;
    count_block(length);
    int32_t kib = numbered_file_kib();
    if (kib != 0) {
      s_tape_info ti{};
      get_tape_info(ti);
      s_data_info d{};
      get_data_info(d);
      // The test comes after the block is written, so a block is not split between two files. With
      // 1000 KiB per file and a counter of 1, 999 / 1000 is 0 and the file goes on; at 1000 the
      // quotient is 1 and the next file is opened, which raises the counter and so moves the next
      // switch to 2000.
      if (static_cast<uint32_t>(d.kilobytes) / static_cast<uint32_t>(kib) >= static_cast<uint32_t>(ti.file_counter)) {
        // The next file of the series.  A file that did not end cleanly is
        // a failure even when the next one opens.
        bool closed = close_run();
        // The block is already written at this point, yet a failed switch makes the whole request
        // fail, and do_work then sets the error state.
        result = qeb_openfile(ti.open_mode, ti.label_type, ti.record_length, ti.block_length, ti.file_name);
        if (!closed && succeeded(result)) result = kOperationFailure;
      }
    }
  }
  fw::report(fw::kTrace, "Exiting file:: qeb_write with return code = %x", result);
  return result;
}

condition file::qeb_read(char* buffer, int length) {
  fw::trace("Entering file:: qeb_read");
  condition result;
  int n = run_.is_open() ? run_.read(buffer, length) : (errno = EBADF, -1);
  if (n <= 0) {
    // The end of the file leaves no error of its own, so ENODATA is set to give report_Error
    // something to name. An end of file and a read error both return kOperationFailure.
    if (n == 0) errno = ENODATA;
    result = kOperationFailure;
    report_Error();
  } else {
    result = kOperationSuccess;
    count_block(length);
  }
  fw::report(fw::kTrace, "Exiting file:: qeb_read with return code = %x", result);
  return result;
}

condition file::qeb_closefile() {
  fw::trace("Entering file:: qeb_closefile");
  // The information is cleared even when the close fails. With no run file open, close_run returns
  // true and the request succeeds.
  clear_file_info();
  clear_data_info();
  bool clean = close_run();
  fw::trace("Exiting file:: qeb_closefile");
  return clean ? kOperationSuccess : kOperationFailure;
}

// --- sink --------------------------------------------------------------------

void sink::pause() const {
  if (delay_ == 0) return;
  // A delay of 30 ms gives 0 seconds and 30000000 nanoseconds; the split keeps the nanoseconds
  // below one second, as nanosleep requires.
  timespec t{delay_ / 1000, (delay_ % 1000) * 1000000L};
  // nanosleep writes the time left back into t, so after a signal the loop sleeps just the
  // remainder.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

condition sink::qeb_init(const char*, short, short density, const char*) {
  fw::trace("sink:: qeb_init called");
  // Density 1 selects 30 ms and density 2 selects 15 ms; a value outside 0 to 4 would index past
  // the table, so it leaves the delay as it is.
  if (density >= 0 && density <= 4) delay_ = kSinkDelay[density];
  return kOperationSuccess;
}

condition sink::qeb_openfile(short mode, short label_type, int record_length, int block_length, const char* name) {
  fw::trace("sink:: qeb_openfile called");
  set_file_info(name, label_type, mode, block_length, record_length);
  clear_data_info();
  return kOperationSuccess;
}

condition sink::qeb_closefile() {
  fw::trace("sink:: qeb_closefile called");
  clear_file_info();
  clear_data_info();
  return kOperationSuccess;
}

// The data pointer is not touched; the length alone goes into the block count.
condition sink::qeb_write(char*, int length) {
  fw::trace("sink:: qeb_write called");
  pause();
  count_block(length);
  return kOperationSuccess;
}

// The buffer stays as the caller left it, and no block is counted.
condition sink::qeb_read(char*, int) {
  fw::trace("sink:: qeb_read called");
  pause();
  return kOperationSuccess;
}

}  // namespace plosk::spool
