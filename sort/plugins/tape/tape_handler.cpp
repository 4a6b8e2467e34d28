// The tape input handler over the dts library.
#include "tape_handler.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dts.h"
#include "sort_input_plugin.h"
#include "tape_wait.h"

namespace tapehandler {

// The state is held in ti[0] whatever stream number is passed. Two fields steer the calls:
// tape_open tells whether a close is due, and current_vol_name whether the next open has to mount.
tape_struct ti[1];
int nerrs = 0;
char messagebuf[128];
const char* variant = "VKN";
Options options;

namespace {

char cf_file[256];
char map_file[256];
// An open that failed may have left the tape anywhere (a used-up list
// rewinds it): the next open on the same volume searches from the start.
bool search_from_start = false;

// Streams count from 1, so stream 1 is input[0]. The host's own record is returned, not a copy,
// and sort_cntl must already be set, which trace() does not require.
datarec& run_record(int stream) { return sort_cntl->input[stream - 1].data_record; }
const char* drive(int stream) { return sort_cntl->input[stream - 1].device; }

void copy_name(char* to, size_t size, const char* from) {
  std::snprintf(to, size, "%s", from);
}

}  // namespace

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

void message(int raw, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Text beyond 127 characters is cut, so a message with a long file name can lose its end and its
  // newline. The buffer is shared, and the next message overwrites it.
  std::vsnprintf(messagebuf, sizeof messagebuf, format, ap);
  va_end(ap);
  sort_message(messagebuf, raw);
}

void init(int stream) {
  std::snprintf(cf_file, sizeof cf_file, "%s/.port.cf", basedir);
  std::snprintf(map_file, sizeof map_file, "%s/.zqsort.cf", basedir);
  tape_struct& t = ti[0];
  // Just the bookkeeping is cleared here; no tape is closed or dismounted. With the volume name
  // empty, the first open of a named volume mounts it.
  t.tape_open = 0;
  t.current_vol_name[0] = '\0';
  search_from_start = false;
#ifndef TAPE_HANDLER_OLDER_HOST
  dts_set_bailout_status_routine(stream, dts_get_bailout_status);
#else
  (void)stream;
#endif
  input_handler_type = TAPE_HANDLER;
  input_deferred_close = 1;
}

int intape_open(int stream) {
  tape_struct& t = ti[0];
  datarec& rec = run_record(stream);
  const char* device = drive(stream);
  if (trace() >= 2) {
    if (options.stream_in_trace) std::printf("Input stream %d: ", stream);
    std::printf("new vol_name='%.12s', file_name=%.200s\n", rec.vol_name, rec.file_name);
  }
  // One byte longer than the record's field and zeroed, so a name that fills the field still ends
  // in a null for the comparison below.
  char volume[sizeof rec.vol_name + 1] = {};
  std::memcpy(volume, rec.vol_name, sizeof rec.vol_name);
  if (std::strcmp(volume, t.current_vol_name) != 0) {
    if (t.tape_open != 0) {
      dtsclose(stream, DTS_READ_MODE, 1);
      t.tape_open = 0;
    }
    if (t.current_vol_name[0] != '\0') {
      dtsdismount(stream, 0, 1);
      // Cleared before the wait: if the mount is stopped or fails, the next open sees no volume
      // and mounts again.
      t.current_vol_name[0] = '\0';
    }
    message(0, "Input stream %d: Waiting for tape %s on drive %s ...\n", stream, volume, device);
    // Raised just for the mounting; each way out of the loop sets the host's trace level again.
    dtsverbose(stream, options.mount_verbosity);
    for (int tries = 0;; ++tries) {
      const int r = dtsmount(stream, volume, device, DTS_READ_MODE);
      if (r == 0) break;
      // This pair of results means the tape is not ready yet, so the mount is tried again without
      // limit until the run is stopped. With the default options the waits are 10 seconds after
      // the first try and 30 after each later one.
      if (r == -2 && errno == EIO) {
        if (tapewait::wait_unless_stopped(tries == 0 ? options.first_wait : options.later_wait, &input_run_state)) {
          dtsverbose(stream, trace());
          return 1;
        }
        continue;
      }
      dtsverbose(stream, trace());
      if (r == -2) {
        std::perror("Opening tape device");
        return -1;
      }
      dtsperror(r);
      message(0, "Input stream %d: Unable to mount tape %s\n", stream, volume);
      return -1;
    }
    dtsverbose(stream, trace());
    message(0, "Input stream %d: Tape mounted successfully\n", stream);
    t.rewind_mode = 1;
    // Recorded after the mount succeeded, since a matching name makes the next open skip the
    // mount.
    copy_name(t.current_vol_name, sizeof t.current_vol_name, volume);
    search_from_start = false;
  } else {
    if (t.tape_open != 0) {
      // Mode 0 leaves the tape at the next file, so records that follow each other on one volume
      // are found without a rewind.
      dtsclose(stream, DTS_READ_MODE, 0);
      t.tape_open = 0;
    }
    t.rewind_mode = search_from_start ? 1 : 0;
  }
  std::memcpy(t.current_file_name, rec.file_name, sizeof t.current_file_name);
  // A name that fills the 200 bytes loses its last character to the terminator.
  t.current_file_name[sizeof t.current_file_name - 1] = '\0';
  if (t.tape_open == 0) {
    const int r = dtsopen(stream, t.current_file_name, DTS_READ_MODE, &t.blocklen, &t.reclen, t.rewind_mode, &rec);
    if (r != 0) {
      dtsperror(r);
      message(0, "Input stream %d: Unable to read tape %s, file %s\n", stream, volume, t.current_file_name);
      search_from_start = true;
      // The library's -11 becomes -2, which open() passes on, so the caller can tell the end of
      // the volume from other failures.
      return r == -11 ? -2 : -1;
    }
  }
  search_from_start = false;
  const char* opened = dtsgetfilename(stream);
#ifndef TAPE_HANDLER_OLDER_HOST
  std::memset(rec.last_file_name, 0, sizeof rec.last_file_name);
  std::strncpy(rec.last_file_name, opened, sizeof rec.last_file_name - 1);
#endif
  if (trace() >= 2)
    std::printf("[Input stream %d: tape %s positioned at file %.17s]\n", stream, t.current_vol_name, opened);
  return 0;
}

int open(int stream) {
  tape_struct& t = ti[0];
  dtsverbose(stream, trace());
  if (trace() >= 2) std::printf("calling intape_open() stream %d ...\n", stream);
  const int r = intape_open(stream);
  // intape_open() leaves tape_open at 0; it is set here, once the open has succeeded and the block
  // counters are reset.
  if (r == 0) {
    nerrs = 0;
    t.block_offset = options.open_block_offset;
    t.block_offset_translated = 0;
    t.tape_open = 1;
    if (trace() >= 2) std::printf("Exiting input_handler_open() stream %d ... OK\n", stream);
    return 0;
  }
  // A stop during the wait is not an error, so it returns without the error line.
  if (r == 1) return 1;
  std::printf("Exiting intape_open() stream %d ...error\n", stream);
  return r;
}

int setpos(int stream, int block) {
  tape_struct& t = ti[0];
  if (t.tape_open == 0) return 0;
  datarec& rec = run_record(stream);
  const char* file = dtsgetfilename(stream);
  char name[32];
  copy_name(name, sizeof name, file);
  // Going back to the start is done by closing with a rewind and opening the record's file name
  // again, not by a skip. If that open fails, tape_open stays 0 and the next open searches from
  // the start.
  if (block < 2) {
    dtsclose(stream, DTS_READ_MODE, 1);
    t.tape_open = 0;
    const int r = dtsopen(stream, t.current_file_name, DTS_READ_MODE, &t.blocklen, &t.reclen, 1, &rec);
    if (r != 0) {
      dtsperror(r);
      message(1, ">>>error: unable to rewind tape on stream %d\n", stream);
      search_from_start = true;
      return -1;
    }
    t.tape_open = 1;
    t.block_offset = block;
    return 0;
  }
  if (trace() >= 1) std::printf(">>>skip_to_block(%d) on stream %d;\n", block, stream);
  // Blocks count from 1: for block 5 the library is given 4. Above 0 is success and below 0 a
  // failure; 0 is reported in a message, but the call still returns 0.
  const int r = dtsskip(stream, block - 1);
  int result = 0;
  if (r > 0) {
    if (trace() >= 1)
      std::printf("[file %s positioned at block %d on tape %s]\n", name, block, t.current_vol_name);
    message(0, "***Skipping to block %d for file %s on tape %s\n", block, name, t.current_vol_name);
  } else if (r < 0) {
    dtsperror(r);
    message(1, "***error: Stream %d, skipping to block %d for file %s on tape %s\n", stream, block, name,
            t.current_vol_name);
    result = -1;  // the next read would not be the block asked for
  } else {
    message(1, "***error: Stream %d, skipping to block %d for file %s on tape %s: at block\n", stream, block, name,
            t.current_vol_name);
  }
  t.block_offset = block;
  return result;
}

int read_block(int stream, void* buffer) {
  // No size is passed, so the caller's buffer must be large enough for the file's blocks.
  // block_offset is not advanced here; the caller counts a block after a successful read.
  const int n = dtsread(stream, buffer);
  if (n < 0) {
    dtsperror(n);
    message(0, "***error: bad block read: stream %d block %d\n", stream, ti[0].block_offset);
    return -1;
  }
  if (n == 0 && trace() >= 1) std::printf("dev_read: ret=%d\n", n);
  return n;
}

void close_file(int stream, int mode) {
  tape_struct& t = ti[0];
  if (t.tape_open == 0) return;
  dtsclose(stream, DTS_READ_MODE, mode);
  t.tape_open = 0;
}

int close_entry(int stream, int mode) {
  // Checked here as well as in close_file(), so that "Closed" is reported only when a file was
  // open. The volume stays mounted for the next record.
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 2) std::printf("dtsclose(%d 0 %d) READ_MODE ...\n", stream, mode);
  close_file(stream, mode);
  message(0, "%s stream %d: Closed\n", variant, stream);
  return 0;
}

void flush(int stream, int mode) {
  tape_struct& t = ti[0];
  if (t.tape_open != 0) {
    dtsclose(stream, DTS_READ_MODE, 1);
    t.tape_open = 0;
  }
  // The dismount comes after the close, and is called even when no file was open.
  dtsdismount(stream, 0, mode == 1 ? 1 : 0);
  // The remount is tried once, without the waiting loop of intape_open(). On success the name is
  // kept, so the next open does not mount again.
  if (mode == 0 && t.current_vol_name[0] != '\0') {
    // A restart reads the same volume again from its beginning.
    if (dtsmount(stream, t.current_vol_name, drive(stream), DTS_READ_MODE) == 0) {
      t.rewind_mode = 1;
      // For a volume already mounted, intape_open() sets rewind_mode anew from this flag, so
      // setting rewind_mode alone would not make the next open search from the start.
      search_from_start = true;
      return;
    }
  }
  // The volume is no longer mounted: a later record on it mounts it again.
  t.current_vol_name[0] = '\0';
}

}  // namespace tapehandler
