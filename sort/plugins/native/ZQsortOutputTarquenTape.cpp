// ZQsortOutputTarquenTape: the sort's output blocks written to
// ANSI-labelled tapes through the dts library, four streams, each on the
// drive its output record names.  A blank tape is labelled with the
// record's volume name; a tape that holds a label is never labelled again.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "dts.h"
#include "output_common.h"
#include "tape_wait.h"

namespace {

using nativeout::message;
using nativeout::trace;

// State of one stream between entry calls. The mounted volume and the open file are tracked apart,
// because a close ends the file but leaves the volume mounted for the next open.
struct tape_struct {
  // Number of the block to be written next, counted from 1.
  int block_offset;
  int tape_open;  // a tape file is open for writing
  int blocklen;
  int reclen;
  int rewind_mode;
  char current_vol_name[12];  // the mounted volume; empty: none
  char current_file_name[200];
};

// Indexed by stream - 1; the exported entries check that the stream is 1 to 4 before they index
// it.
tape_struct to[4];
int nerrs[4];
constexpr long kMaxTries = 99999998;

output_stream_struct& stream_record(int stream) { return sort_cntl->output[stream - 1]; }

void upper(char* text) {
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// 1 to 6 characters, an upper-case letter first, then upper-case letters
// or digits.
bool valid_ansi_name(const char* name) {
  const size_t n = std::strlen(name);
  if (n > 6) {
    std::printf("***non-ANSI format name: '%s': should be <= 6 characters\n", name);
    return false;
  }
  // An empty name fails here and skips the loop. RUN001 passes, 1RUN fails on its first character
  // and RUN_1 on the underscore.
  bool ok = n >= 1 && std::isupper(static_cast<unsigned char>(name[0]));
  for (size_t i = 1; ok && i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    ok = std::isupper(c) || std::isdigit(c);
  }
  if (!ok) std::printf("***non-ANSI format name: '%s'\n", name);
  return ok;
}

// Does nothing when no file is open, so callers need not check first.
void close_file(int stream) {
  tape_struct& t = to[stream - 1];
  if (t.tape_open == 0) return;
  if (trace() >= 1) std::printf("dtsclose(%d,%d) ...\n", stream, DTS_WRITE_MODE);
  dtsclose(stream, DTS_WRITE_MODE, 0);
  t.tape_open = 0;
}

// Clearing the name makes the next open mount again, even for the same volume. An open file has to
// be closed before this, as outtape_open and the flush do.
void dismount(int stream) {
  tape_struct& t = to[stream - 1];
  if (t.current_vol_name[0] == '\0') return;
  dtsdismount(stream, 1, 1);
  t.current_vol_name[0] = '\0';
}

// Mounts `volume` for writing, labelling a blank tape: 0, 1 when the run
// stopped during the wait, -1 on failure.
int mount_volume(int stream, const char* volume, const char* device) {
  message(0, "Output stream %d: Waiting for output tape on device %s...\n", stream, device);
  // Level 0 holds for the retry loop only; the trace level is set again once the loop has a
  // result.
  dtsverbose(stream, 0);
  int r = 0;
  for (long tries = 1;; ++tries) {
    r = dtsmount(stream, volume, device, DTS_WRITE_MODE);
    // Only -2 with errno EIO is tried again; any other result leaves the loop and is sorted out
    // below. The first nine waits are given 2, the later ones 10, and a stop of the run during a
    // wait ends the mount with 1.
    if (!(r == -2 && errno == EIO)) break;
    if (tries >= kMaxTries) {
      message(0, "Output stream %d: Opening tape device...too many retries\n", stream);
      return -1;
    }
    if (tapewait::wait_unless_stopped(tries <= 9 ? 2 : 10, &output_run_state)) return 1;
  }
  dtsverbose(stream, trace());
  bool label = false;
  if (r == -2) {
    std::perror("Opening tape device");
    return -1;
  } else if (r == -5) {
    message(0, "Output stream %d: ***non-ANSI format tape found on device %s...\n", stream, device);
    return -1;
  } else if (r == -7) {
    message(0, "Output stream %d: Unused tape loaded on device %s...\n", stream, device);
    label = true;
  } else if (r == 0) {
    if (!valid_ansi_name(volume)) {
      // The volume is mounted but not yet recorded in current_vol_name, so dismount() would do
      // nothing here and the library is called directly.
      dtsdismount(stream, 0, 0);
      return -1;
    }
    message(0, "Output stream %d: ANSI labelled tape loaded on device %s: '%s'\n", stream, device, volume);
  } else {
    // A wrong volume among them: reported, never written over.
    dtsperror(r);
    return -1;
  }
  // The first mount ended with -7, not 0, so after labelling the tape must be mounted a second
  // time before a file can be opened on it.
  if (label) {
    message(0, "Output stream %d: Labelling tape: '%s'...\n", stream, volume);
    r = dtslabel(stream, volume, device);
    if (r != 0) {
      dtsperror(r);
      message(0, "Output stream %d: Unable to initialise output tape '%s' on device '%s'\n", stream, volume, device);
      return -1;
    }
    message(0, "Output stream %d: Mounting labelled tape...\n", stream);
    r = dtsmount(stream, volume, device, DTS_WRITE_MODE);
    if (r != 0) {
      dtsperror(r);
      message(0, "Output stream %d: Unable to mount labelled tape <%s>\n", stream, volume);
      return -1;
    }
  }
  return 0;
}

int outtape_open(int stream) {
  tape_struct& t = to[stream - 1];
  output_stream_struct& r = stream_record(stream);
  datarec& rec = r.data_record;
  // One byte more than the record's field and zeroed, so the copy is terminated even when the name
  // fills the whole field.
  char volume[sizeof rec.vol_name + 1] = {};
  std::memcpy(volume, rec.vol_name, sizeof rec.vol_name);
  upper(volume);
  char file[sizeof rec.file_name + 1] = {};
  std::memcpy(file, rec.file_name, sizeof rec.file_name);
  const char* device = r.device;
  if (trace() >= 1) std::printf("Output stream %d: new vol_name='%s', file_name=%s\n", stream, volume, file);
  // Compared after upper-casing, so a record that differs only in case keeps the mounted tape.
  // Another name closes the file first and then dismounts, before the new volume is waited for.
  if (std::strcmp(volume, t.current_vol_name) != 0) {
    close_file(stream);
    dismount(stream);
    dtsverbose(stream, trace());
    const int m = mount_volume(stream, volume, device);
    if (m != 0) return m;
    // Recorded only after a successful mount: a failed or stopped one leaves the name empty, and
    // the next open tries to mount again.
    std::snprintf(t.current_vol_name, sizeof t.current_vol_name, "%s", volume);
  } else {
    close_file(stream);
  }
  upper(file);
  if (!valid_ansi_name(file)) {
    message(1, "Output stream %d: Invalid ANSI file name <%s>\n", stream, file);
    return -1;
  }
  std::snprintf(t.current_file_name, sizeof t.current_file_name, "%s", file);
  // Both lengths are passed to dtsopen by address, so they are set afresh for each file and not
  // carried over from the last one.
  t.blocklen = 65536;
  t.reclen = 0;
  // The record itself goes along with its names as the host spelled them; only the local copies
  // were upper-cased. If the open fails, the volume stays mounted and recorded, so a later open
  // for it goes straight to the file.
  const int o = dtsopen(stream, file, DTS_WRITE_MODE, &t.blocklen, &t.reclen, 0, &rec);
  if (o != 0) {
    dtsperror(o);
    message(1, "Output stream %d: Unable to open file <%s>\n", stream, file);
    return -1;
  }
  if (trace() >= 1) {
    std::printf("[Output stream %d: tape %s positioned at file %.17s]\n", stream, t.current_vol_name, file);
    std::printf("[Output stream %d: blocklen = %d, reclen = %d]\n", stream, t.blocklen, t.reclen);
  }
  return 0;
}

}  // namespace

// Makes no dts call: the drive is first touched by an open.
PLUGIN_EXPORT int output_handler_init(int stream) {
  if (!nativeout::valid_stream(stream)) return 0;
  tape_struct& t = to[stream - 1];
  t.tape_open = 0;
  t.current_vol_name[0] = '\0';
  output_handler_type = TAPE_HANDLER;
  output_deferred_close[stream - 1] = 1;
  message(0, "Output Stream %d: Starting Tarquen Tape handler ...\n", stream);
  return 4;
}

PLUGIN_EXPORT int output_handler_open(int stream) {
  if (!nativeout::valid_stream(stream)) return -1;
  tape_struct& t = to[stream - 1];
  // An open while a file is open succeeds without looking at the record, so new names take effect
  // only once tape_open is back at 0.
  if (t.tape_open != 0) return 0;
  if (trace() >= 1) std::printf("calling outtape_open() stream %d ...\n", stream);
  dtsverbose(stream, trace());
  t.rewind_mode = 0;
  const int r = outtape_open(stream);
  if (r != 0) return r;  // 1: the run stopped while waiting, nothing is open
  // Set last, so that after a failed open the write and setpos entries return 0 without touching
  // the tape.
  t.tape_open = 1;
  nerrs[stream - 1] = 0;
  t.block_offset = 1;
  return 0;
}

PLUGIN_EXPORT int output_handler_write(int stream, void* block, int length) {
  if (!nativeout::valid_stream(stream) || to[stream - 1].tape_open == 0) return 0;
  tape_struct& t = to[stream - 1];
  if (trace() >= 4) std::printf("Entering output_handler_write() stream %d state %d\n", stream, output_run_state);
  const int r = dtswrite(stream, block, length);
  if (r < 0) {
    dtsperror(r);
    message(0, "***error: bad block write: stream %d block %d\n", stream, t.block_offset);
    // Set after the reporting calls, which could change errno themselves.
    errno = EIO;
    return -1;
  }
  // A result of 0 leaves the number alone; after three successful writes from an open it is 4.
  if (r > 0) ++t.block_offset;
  if (trace() >= 4)
    std::printf("InputHandlerWrite: stream %d buffer %p length %d ret %d\n", stream, block,
                sort_cntl->output_blocklength, r);
  return r;
}

PLUGIN_EXPORT int output_handler_close(int stream) {
  if (nativeout::valid_stream(stream)) close_file(stream);
  return 0;
}

// Unlike the close entry, this also gives up the volume, so the next open goes through the mount
// again.
PLUGIN_EXPORT int output_handler_flush(int stream) {
  if (!nativeout::valid_stream(stream)) return 0;
  close_file(stream);
  dismount(stream);
  to[stream - 1].tape_open = 0;
  return 0;
}

PLUGIN_EXPORT int output_handler_setpos(int stream, int block) {
  if (!nativeout::valid_stream(stream) || to[stream - 1].tape_open == 0) return 0;
  tape_struct& t = to[stream - 1];
  // Block 5 means skipping 4 blocks; block 1 needs no skip.
  if (block >= 2) {
    const int r = dtsskip(stream, block - 1);
    if (r < 0) {
      dtsperror(r);
      message(1, "***error: Stream %d, skipping to block %d for file %s on tape %s\n", stream, block,
              t.current_file_name, t.current_vol_name);
      // The host gets 0 here as on success; only the messages and the unchanged block_offset show
      // the failure.
      return 0;
    }
  }
  t.block_offset = block;
  return 0;
}

PLUGIN_EXPORT int output_handler_command(int, char*) { return 1; }
