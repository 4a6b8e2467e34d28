// Commands of the command language for the three handler processes: input
// ("i ..."), output ("o ...") and event ("e ..."), the user variables of the
// localdata segment and the buffer dumps.  A command that needs a running
// process is refused with the guard's text while the process does not run.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runfiles.h"
#include "scheduler.h"

namespace zqsched {

namespace {

// The command words lie in the table shared with the handler processes. The acquire load pairs
// with release stores such as the one in store(), so whatever a process wrote before its release
// store is visible once the new value is read.
int load(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
// Release order makes everything written to the table before this store visible to a process that
// reads the word with acquire order.
void store(int32_t* word, int value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// A bounded copy of a table text field.
std::string field(const char* p, size_t size) { return std::string(p, strnlen(p, size)); }

// Nonzero means refused. The callers then return without a reply of their own, so the text the
// check left stands. The default case takes OUTPUTHANDLER, and with it any other value of kind.
int loaded_guard(int kind) {
  switch (kind) {
    case INPUTHANDLER: return check_if_input_handler_loaded();
    case EVENTHANDLER: return check_if_event_handler_loaded();
    default: return check_if_output_handler_loaded();
  }
}

// The words every handler table shares.
void null_command(int kind, const int32_t* data) {
  // A process that does not run and a state of 0 both count as exited, and in neither case is a
  // code sent that nobody would answer.
  if (!handler_running(kind) || handler_state_of(kind) == 0) {
    set_reply("OK Exited");
    return;
  }
  // The order matters: the status code goes out first, and the data word is read only when
  // send_handler has returned. Read earlier, it would still hold what a previous command left
  // there.
  send_handler(kind, HC_STATUS);
  set_reply("OK %s", handler_state_name(load(data)));
}

// Unlike null_command this asks nothing of the process: it reports the state the scheduler keeps
// for it, so it also answers when the process is busy.
void state_command(int kind) {
  if (!handler_running(kind) || handler_state_of(kind) == 0)
    set_reply("OK Exited");
  else
    set_reply("OK %s", handler_state_name(handler_state_of(kind)));
}

// With no running process this does nothing, and the "OK" that run_command put in place beforehand
// remains the answer. The scheduler's state variable is not touched here.
void exit_command(int kind) {
  if (handler_running(kind)) send_handler(kind, HC_EXIT);
}

// Names the condition run_code puts on the handler's state before it sends a code: NOT_GOING asks
// check_if_stopped, NOT_STOPPED asks check_if_going and ONLY_PAUSED asks check_if_paused.
enum Guard { NOT_GOING, NOT_STOPPED, ONLY_PAUSED };

// Common path of go, stop, pause and resume: the process must be loaded, its state must pass the
// guard, then the code is sent and the new state is noted. "i go", for instance, comes in as
// HC_GO, NOT_GOING, HS_GOING, and a refusal at either check sends nothing and keeps the old state.
void run_code(int kind, int code, Guard guard, int new_state) {
  if (loaded_guard(kind) != 0) return;
  // A reference, so the assignment at the end changes the scheduler's own state variable, which
  // the guards of later commands consult.
  int& state = handler_state_of(kind);
  int refused = guard == NOT_GOING ? check_if_stopped(state) : guard == NOT_STOPPED ? check_if_going(state)
                                                                                    : check_if_paused(state);
  if (refused != 0) return;
  send_handler(kind, code);
  state = new_state;
}

// A trace level 0-9 of a handler process, or a query.
void trace_command(const char* arg, int32_t* level, const char* trace_text) {
  // The comparison relies on Kept and Stored ranking above Refused and Queried in Setting. A level
  // of 12 comes back as Kept: nothing is stored, the reply stays as it was, and the line printed
  // shows the old level.
  if (number_setting(arg, level, 0, 9, "Invalid trace command!") >= Setting::Kept && trace >= 1)
    std::printf(trace_text, *level);
}

// "handler" and the first half of "load": the load name, checked and
// expanded; false with the reply set when refused.
bool load_name(const char* arg, const char* current, int state, const char* invalid, char* out, size_t size) {
  // On every path that returns false a reply is in place or was left by check_if_stopped, so
  // callers just stop. `out` is meaningful only when true is returned.
  if (*arg == '\0') {
    set_reply("%s", invalid);
    return false;
  }
  // The query is answered before the state check, so the current name can be asked for while the
  // handler is going.
  if (is_query(arg)) {
    set_reply("OK %s", current);
    return false;
  }
  if (check_if_stopped(state) != 0) return false;
  // Only the first word of the argument counts; next_word bounds it to this array and
  // construct_handler_filename then has to fit the expanded name into `size` bytes.
  char word[512];
  next_word(arg, word, sizeof word);
  if (construct_handler_filename(out, size, word) != 0) {
    set_reply("%s", invalid);
    return false;
  }
  return true;
}

// The record a stream reads or writes, as "current" shows it.
void current_command(const datarec& r) {
  // An empty volume name marks a record that has not been filled in.
  if (r.vol_name[0] == '\0') {
    set_reply("OK Undefined");
    return;
  }
  // Both names go through field() because a file name may fill its array to the last byte, and
  // then has no terminating zero for %s to stop at.
  set_reply("OK %s %s start=%d end=%d ", field(r.vol_name, sizeof r.vol_name).c_str(),
            field(r.file_name, sizeof r.file_name).c_str(), r.start_block, r.end_block);
}

// "runinfo n ?" and "runinfo n volume file start end" / "runinfo n eof".
void runinfo_command(const char* arg, bool output, int stream, int nth_in_use) {
  // The input and output forms differ only in these texts, in the highest record number and in the
  // functions that get and set a record.
  const char* format_error = output ? "Invalid output runinfo command format!" : "Invalid input runinfo command format!";
  const char* record_error = output ? "Invalid output runinfo record!" : "Invalid input runinfo record!";
  const char* length_error = output ? "Invalid output runinfo record length!" : "Invalid input runinfo record length!";
  const int most = output ? 1024 : 1000;
  if (*arg == '\0') {
    set_reply("%s", format_error);
    return;
  }
  int n = 0;
  const char* rest = nullptr;
  // Records are numbered from 1. On success `rest` points just behind the number, which is where
  // the query mark or the volume name is looked for.
  if (!parse_int(arg, &n, &rest) || n < 1 || n > most) {
    set_reply("%s", record_error);
    return;
  }
  rest = skip_blanks(rest);
  if (*rest == '\0') {
    set_reply("%s", format_error);
    return;
  }
  // A query comes before the stopped check below, so records can be listed while the sort is
  // going; only changing one needs a stopped handler.
  if (is_query(rest)) {
    datarec r{};
    int got = output ? output_runrec_get(stream, n, &r) : input_runrec_get(n, &r);
    // No reply is set here on failure: the answer is whatever the record function left.
    if (got != 0) return;
    std::string text = "OK " + field(r.vol_name, sizeof r.vol_name) + " " + field(r.file_name, sizeof r.file_name) +
                       " " + std::to_string(r.start_block) + " " + std::to_string(r.end_block);
    if (r.assigned != 0) text += " assigned " + std::to_string(static_cast<int>(r.assigned));
    // Marks the record whose number the stream has as its current one.
    if (n == nth_in_use) text += " <<";
    set_reply("%s", text.c_str());
    return;
  }
  if (check_if_stopped(output ? handler_state_of(OUTPUTHANDLER) : handler_state_of(INPUTHANDLER)) != 0) return;
  // next_word yields an empty string once the line is used up, so missing words show up below as
  // empty texts and need no separate test here.
  char volume[64], file[512], start_text[32], end_text[32];
  rest = next_word(rest, volume, sizeof volume);
  rest = next_word(rest, file, sizeof file);
  rest = next_word(rest, start_text, sizeof start_text);
  rest = next_word(rest, end_text, sizeof end_text);
  // "eof" counts as a record of its own only when no file name follows; "4 eof" stores volume
  // "eof", no file and blocks 0 to 0. With more words behind it the line is treated as an ordinary
  // record.
  if (std::strcmp(volume, "eof") == 0 && file[0] == '\0') {
    if (output)
      output_runrec_set(stream, n, "eof", "", 0, 0);
    else
      input_runrec_set(stream, n, "eof", "", 0, 0);
    return;
  }
  int start = 0, end = 0;
  const char* after = nullptr;
  // Words are filled from left to right, so an empty end_text covers every missing word. A fifth
  // word is refused too, and so are numbers with a tail such as "10x". `after` is looked at only
  // after parse_int succeeded, because a failed parse does not set it. "3 VOL1 run7 0 100" passes
  // as record 3, blocks 0 to 100.
  if (end_text[0] == '\0' || *skip_blanks(rest) != '\0' || !parse_int(start_text, &start, &after) ||
      *after != '\0' || !parse_int(end_text, &end, &after) || *after != '\0' || start < 0 || end < 0) {
    set_reply("%s", record_error);
    return;
  }
  // The volume keeps a terminating zero in its record field; the file name
  // may fill its field.
  if (std::strlen(volume) >= sizeof datarec{}.vol_name || std::strlen(file) > sizeof datarec{}.file_name) {
    set_reply("%s", length_error);
    return;
  }
  if (output)
    output_runrec_set(stream, n, volume, file, start, end);
  else
    input_runrec_set(stream, n, volume, file, start, end);
}

// "command n text": the text into the command message, code n + 14.
// Returns the answer, or INT32_MIN when refused (reply set).
int user_command(int kind, const char* arg, char* message, size_t size, const char* no_number,
                 const char* no_text, const char* bad_number) {
  // The checks run from the text towards the process: number, range, text, then whether the
  // handler is loaded. A malformed command therefore gets its format error even when no process
  // runs.
  int n = 0;
  const char* rest = nullptr;
  if (!parse_int(arg, &n, &rest)) {
    set_reply("%s", no_number);
    return INT32_MIN;
  }
  // The range keeps HC_USER_BASE + n within the codes set aside for user commands, so a number
  // can't turn into some other handler code.
  if (n < 1 || n > SORT_USER_COMMANDS) {
    set_reply("%s", bad_number);
    return INT32_MIN;
  }
  rest = skip_blanks(rest);
  if (*rest == '\0') {
    set_reply("%s", no_text);
    return INT32_MIN;
  }
  if (loaded_guard(kind) != 0) return INT32_MIN;
  // The text is kept whole, blanks included, and cut to size - 1 characters. It has to be in the
  // shared message field before the code is sent, as that code refers to it.
  std::snprintf(message, size, "%.*s", static_cast<int>(size - 1), rest);
  // Callers tell a refusal from an answer by INT32_MIN, so they test for that value before they
  // treat the result as the process's return code.
  return send_handler(kind, HC_USER_BASE + n);
}

// "device": the stream's device name; a changed name goes to a running
// process with code 6.
void device_command(int kind, const char* arg, char (&device)[32], int32_t* stream_word, int stream,
                    const char* invalid, const char* trace_text) {
  // `device` is passed as a reference to the array, not as a pointer, so that sizeof below gives
  // the 32 bytes of the field.
  if (*arg == '\0') {
    set_reply("%s", invalid);
    return;
  }
  if (is_query(arg)) {
    set_reply("OK %s", field(device, sizeof device).c_str());
    return;
  }
  // Reached only for a new name: the query above is answered in any state.
  if (check_if_stopped(handler_state_of(kind)) != 0) return;
  char word[512];
  next_word(arg, word, sizeof word);
  if (std::strlen(word) >= sizeof device) {
    set_reply("%s", invalid);
    return;
  }
  // Naming the same device again sends nothing. The stream number is stored before the code goes
  // out, since the code itself does not say which stream it is for.
  if (handler_running(kind) && std::strncmp(word, device, sizeof device) != 0) {
    store(stream_word, stream);
    send_handler(kind, HC_DEVICE);
  }
  std::memcpy(device, word, std::strlen(word) + 1);  // it fits: checked above
  if (trace >= 1) std::printf(trace_text, stream, device);
}

// "load" of an input or output plug-in: the name is stored; a running
// process loads it at once, unless it has loaded that very name already.
void load_command(int kind, const char* arg, char* loadname, const int32_t* loaded, int stream, const char* invalid,
                  const char* already) {
  // The same 128 bytes as the load name fields. loadname arrives as a pointer, so its size can't
  // be taken with sizeof and is written out in the copy below.
  char name[128];
  if (!load_name(arg, loadname, handler_state_of(kind), invalid, name, sizeof name)) return;
  const bool running = handler_running(kind);
  // All three must hold: the process runs, the expanded name equals the stored one, and the loaded
  // word is nonzero. If the name was merely stored by "handler" or by a "load" without a process,
  // the load still goes ahead.
  if (running && std::strcmp(name, loadname) == 0 && load(loaded) != 0) {
    set_reply("%s", already);
    return;
  }
  // The name is stored before start_handler is called. Without a running process this is all that
  // happens, and the state stays as it is.
  std::snprintf(loadname, 128, "%s", name);
  if (running && start_handler(kind, stream) == 0) handler_state_of(kind) = HS_STOPPED;
}

// ---- buffer dumps ---------------------------------------------------------------------

char* segment_address(sort_addr a) { return reinterpret_cast<char*>(static_cast<uintptr_t>(a)); }

// The buffer a ring entry names, when it is one of `table`'s buffers.
char* known_buffer(sort_addr a, char* const* table) {
  // Returns the scheduler's own pointer from the table, never an address made from the shared
  // entry alone, so an entry that matches none of the buffers is not read through. Empty table
  // slots are skipped, which means that a zero entry can't match one of them.
  for (int i = 0; i < 16; ++i)
    if (table[i] != nullptr && table[i] == segment_address(a)) return table[i];
  return nullptr;
}

// Lines "+offset: " and 32 bytes as 16-bit words, within the buffer.
void dump_buffer(const char* buffer, size_t start, size_t length) {
  // Rejecting a start beyond the buffer first keeps the subtraction in the next line from wrapping
  // round, as both values are unsigned.
  if (start >= SORT_BUFFER_SIZE) return;
  if (length > SORT_BUFFER_SIZE - start) length = SORT_BUFFER_SIZE - start;
  // Only full rows of 32 bytes are printed, and a shorter tail is dropped. A start of 0 and a
  // length of 128 give the rows +0000, +0020, +0040 and +0060.
  for (size_t at = start; at + 32 <= start + length; at += 32) {
    std::printf("+%04zx: ", at);
    // Eight groups of 4 bytes make up a row. Each is copied out with memcpy, so the buffer need
    // not be aligned, and shown as two 16-bit words in the byte order of the host.
    for (int g = 0; g < 8; ++g) {
      uint16_t w[2];
      std::memcpy(w, buffer + at + 4 * g, 4);
      std::printf("%04x%04x", w[0], w[1]);
    }
    std::printf("\n");
  }
}

// Bytes shown for "all" or a number n.
size_t dump_length(const char* word) {
  // 65504 is 2047 rows of 32 bytes and also the largest number accepted below, so rounding up
  // can't go past it.
  if (std::strcmp(word, "all") == 0) return 65504;
  int n = 0;
  const char* after = nullptr;
  // Numbers are rounded up to whole rows: 129 gives (129 + 31) / 32 * 32 = 160. Anything else,
  // such as 64, "200x" or a plain word, falls through to 128 bytes.
  if (parse_int(word, &n, &after) && *after == '\0' && n >= 128 && n <= 65504)
    return (static_cast<size_t>(n) + 31) / 32 * 32;
  return 128;
}

// Prints part of the event buffer in use to the scheduler's standard output; the command reply
// carries only the errors. The argument is "current", "all" or a byte count.
void input_block_command(const char* arg) {
  char word[32];
  next_word(arg, word, sizeof word);
  if (word[0] == '\0') {
    set_reply("Invalid input block read command!");
    return;
  }
  const event_stream_struct& ev = sort_cntl->event[0];
  // The index comes from the shared table, so it is copied once and checked against the ring size
  // before it serves as a subscript. The ring entry it selects is then matched against the known
  // buffers.
  const int index = ev.current_buffer;
  char* buffer = index >= 0 && index < SORT_RING_SLOTS
                     ? known_buffer(sort_cntl->event_buffer_ready[index], event_buffer_address)
                     : nullptr;
  if (buffer == nullptr) {
    set_reply("Input stream %d: no event buffer in use", 1);
    return;
  }
  std::printf("Input stream %d buffer %d (event start=%p end=%p ptr=%p) ...\n", 1, index,
              static_cast<void*>(segment_address(ev.eventstart)), static_cast<void*>(segment_address(ev.eventend)),
              static_cast<void*>(segment_address(ev.eventptr)));
  if (std::strcmp(word, "current") == 0) {
    // The distance from eventstart to eventptr is turned into 4-byte words, and the dump begins 64
    // words (256 bytes) before it. For a pointer 1000 bytes on, words is 250, first is 186, and
    // 512 bytes from offset 744 are shown. A pointer below the start counts as 0.
    long words = ev.eventptr >= ev.eventstart ? static_cast<long>((ev.eventptr - ev.eventstart) / 4) : 0;
    // Near the front of the buffer the dump starts at 0 instead of going negative; at the far end
    // dump_buffer shortens it.
    long first = words - 64 < 0 ? 0 : words - 64;
    dump_buffer(buffer, static_cast<size_t>(first) * 4, 512);
  } else {
    dump_buffer(buffer, 0, dump_length(word));
  }
}

// Here the table holds the buffer's address itself and not a ring index as for input, so it goes
// straight to known_buffer. Streams count from 1, array elements from 0.
void output_block_command(int stream, const char* arg) {
  char word[32];
  next_word(arg, word, sizeof word);
  if (word[0] == '\0') {
    set_reply("Invalid output block read command!");
    return;
  }
  char* buffer = known_buffer(sort_cntl->output[stream - 1].current_buffer, output_buffer_address);
  if (buffer == nullptr) {
    set_reply("Output stream %d: no output buffer in use", stream);
    return;
  }
  std::printf("Output stream %d buffer %p ...\n", stream, static_cast<void*>(buffer));
  dump_buffer(buffer, 0, dump_length(word));
}

}  // namespace

// ---- input ------------------------------------------------------------------------------

void decode_input_handler_commands(const char* text) {
  const char* arg = argument_of(text);
  input_stream_struct& in = sort_cntl->input[0];
  // The case numbers are positions in input_handler_commands. A keyword put into the middle of
  // that table shifts all the cases behind it, so the table and this switch must change together.
  // An unknown keyword gives -1 and ends in the default.
  switch (extract_command(input_handler_commands, text)) {
    case 0: null_command(INPUTHANDLER, &sort_cntl->input_command_data); break;
    case 1: state_command(INPUTHANDLER); break;
    case 2: exit_command(INPUTHANDLER); break;
    case 3: {  // stream: only stream 1 exists
      int v = 0;
      if (*arg == '\0') {
        set_reply("Invalid stream command!");
        break;
      }
      if (parse_int(arg, &v) && v == 1 && trace >= 1) std::printf("Set InputHandler current stream %d\n", v);
      set_reply("OK ");
      break;
    }
    // Only notes the name for a later "load"; the process is not told.
    case 4: {  // handler
      char name[128];
      if (load_name(arg, sort_cntl->input_loadname, input_state, "Invalid input load filename!", name, sizeof name))
        std::snprintf(sort_cntl->input_loadname, sizeof sort_cntl->input_loadname, "%s", name);
      break;
    }
    case 5: run_code(INPUTHANDLER, HC_GO, NOT_GOING, HS_GOING); break;
    case 6: run_code(INPUTHANDLER, HC_STOP, NOT_STOPPED, HS_STOPPED); break;
    case 7: run_code(INPUTHANDLER, HC_PAUSE, NOT_STOPPED, HS_PAUSED); break;
    case 8: run_code(INPUTHANDLER, HC_RESUME, ONLY_PAUSED, HS_GOING); break;
    case 9: {  // runfile
      char word[512], path[256];
      next_word(arg, word, sizeof word);
      if (word[0] == '\0') {
        set_reply("Invalid input runfile filename!");
        break;
      }
      // The state check comes before the path is built and before input_runfile is changed, so a
      // refused command leaves the present run file in force.
      if (check_if_stopped(input_state) != 0) break;
      if (construct_sortdir_filename(path, sizeof path, word) != 0) {
        set_reply("Invalid input runfile filename!");
        break;
      }
      // load_input_runfiles takes no argument and works from this variable, so the path has to be
      // set first. If the load fails, the error text therefore shows the new path.
      std::snprintf(input_runfile, sizeof input_runfile, "%s", path);
      std::printf("InputHandler new runinfo file: <%s>\n", input_runfile);
      if (load_input_runfiles() != 0) set_reply("Error opening input runfile %s", input_runfile);
      break;
    }
    case 10:  // revoke
      if (loaded_guard(INPUTHANDLER) != 0 || check_if_stopped(input_state) != 0) break;
      // The stream word must be in the table before the code is sent, as the process learns from
      // it which stream is meant.
      store(&sort_cntl->input_command_stream, 1);
      send_ih(HC_REVOKE);
      break;
    case 11: runinfo_command(arg, false, 1, in.nth_record); break;
    case 12: current_command(in.data_record); break;
    case 13:
      device_command(INPUTHANDLER, arg, in.device, &sort_cntl->input_command_stream, 1, "Invalid input device!",
                     "Set InputHandler stream %d device <%s>\n");
      break;
    case 14:
      load_command(INPUTHANDLER, arg, sort_cntl->input_loadname, &sort_cntl->input_handler_loaded, 1,
                   "Invalid input load filename!", "OK Input handler already loaded!");
      break;
    case 15:  // stats
      set_reply("OK Input statistics stream %d: %lld blocks %d current", 1, static_cast<long long>(in.blocks_processed),
                in.data_record.start_block);
      break;
    case 16:  // handlerstats
      // The process leaves its statistics in the command message field, so the code goes first and
      // the field is read afterwards. The text is passed as an argument of "%s", so percent signs
      // in it are not taken as formats.
      if (loaded_guard(INPUTHANDLER) != 0) break;
      send_ih(HC_STATISTICS);
      set_reply("%s", field(sort_cntl->input_command_message, sizeof sort_cntl->input_command_message).c_str());
      break;
    case 17: input_block_command(arg); break;
    case 18: break;  // truss
    case 19: trace_command(arg, &sort_cntl->input_trace, "InputHandler trace level set to %d\n"); break;
    case 20: {  // command
      int ret = user_command(INPUTHANDLER, arg, sort_cntl->input_command_message, sizeof sort_cntl->input_command_message,
                             "Invalid input command!", "Invalid input command!", "Invalid input command!");
      if (ret == INT32_MIN) break;
      int n = 0;
      // Needed only for the number in the reply. user_command accepted the same argument a moment
      // ago, so this parse can't fail.
      parse_int(arg, &n);
      // A return of 1 adds no text, and the reply stays as it stands.
      if (ret != 1) set_reply("Input command %d retcode=%d %d", n, ret, load(&sort_cntl->input_command));
      break;
    }
    // The list is written straight into the reply buffer, cut to its size, without going through
    // set_reply.
    case 21: generate_command_list(input_handler_commands, retmsg, sizeof retmsg); break;
    default: set_reply("Invalid input command"); break;
  }
}

// ---- output ---------------------------------------------------------------------------

const char* decode_output_stream(const char* text) {
  // Returns the text behind the stream word, or null with the reply set when there is no word at
  // all. The selection outlives the command: keywords that read no stream word, such as revoke,
  // act on the stream chosen last.
  const char* arg = skip_blanks(text);
  if (*arg == '\0') {
    set_reply("Invalid stream command!");
    return nullptr;
  }
  char word[64];
  const char* rest = next_word(arg, word, sizeof word);
  int s = 0;
  const char* after = nullptr;
  // A word that is no stream from 1 to SORT_OUTPUT_STREAMS is still used up, and the earlier
  // selection stays. current_output_stream is assigned here only after this check, which is what
  // lets the callers index with it minus 1.
  if (parse_int(word, &s, &after) && *after == '\0' && s >= 1 && s <= SORT_OUTPUT_STREAMS) {
    current_output_stream = s;
    if (trace >= 1) std::printf("Set OutputHandler current stream %d\n", s);
  }
  return skip_blanks(rest);
}

// Works in two passes over the keyword number: the first takes the stream word off the argument
// where the keyword has one, the second carries the command out for the stream then selected. In
// "o runinfo 2 5 ?" the first pass selects stream 2 and leaves "5 ?" for runinfo_command.
void decode_output_handler_commands(const char* text) {
  const char* arg = argument_of(text);
  const int keyword = extract_command(output_handler_commands, text);
  // The keywords that read a stream word first.
  switch (keyword) {
    // By their place in output_handler_commands these are stream, handler, runfile, runinfo,
    // current, device, load, stats, block, style and command. A new keyword with a stream word has
    // to be added here as well as below.
    case 3: case 4: case 9: case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 20:
      arg = decode_output_stream(arg);
      if (arg == nullptr) return;
      break;
    default: break;
  }
  // Taken only after the stream word was read; any earlier, the command would act on the stream
  // selected before.
  const int s = current_output_stream;
  output_stream_struct& o = sort_cntl->output[s - 1];
  switch (keyword) {
    case 0: null_command(OUTPUTHANDLER, &sort_cntl->output_command_data); break;
    case 1: state_command(OUTPUTHANDLER); break;
    case 2: exit_command(OUTPUTHANDLER); break;
    case 3: {  // stream: enable or disable
      if (*arg == '\0') {
        set_reply("Invalid stream command!");
        break;
      }
      if (is_query(arg)) {
        set_reply("OK %d", o.enabled);
        break;
      }
      int v = 0;
      if (parse_int(arg, &v) && (v == 0 || v == 1)) {
        o.enabled = v;
        // The count is made afresh over all the streams instead of being raised or lowered by one,
        // so enabling a stream twice does not count it twice.
        int inuse = 0;
        for (const output_stream_struct& each : sort_cntl->output) inuse += each.enabled != 0 ? 1 : 0;
        sort_cntl->output_streams_inuse = inuse;
        if (trace >= 1) std::printf("OutputHandler stream %d enable set to %d\n", s, v);
      }
      set_reply("OK ");
      break;
    }
    case 4: {  // handler
      char name[128];
      if (load_name(arg, sort_cntl->output_loadname[s - 1], output_state, "Invalid output load filename!", name,
                    sizeof name))
        std::snprintf(sort_cntl->output_loadname[s - 1], 128, "%s", name);
      break;
    }
    case 5: run_code(OUTPUTHANDLER, HC_GO, NOT_GOING, HS_GOING); break;
    case 6: run_code(OUTPUTHANDLER, HC_STOP, NOT_STOPPED, HS_STOPPED); break;
    case 7: run_code(OUTPUTHANDLER, HC_PAUSE, NOT_STOPPED, HS_PAUSED); break;
    case 8: run_code(OUTPUTHANDLER, HC_RESUME, ONLY_PAUSED, HS_GOING); break;
    case 9: {  // runfile: no output run-info file is read
      char word[512], path[256];
      next_word(arg, word, sizeof word);
      if (word[0] == '\0') {
        set_reply("Invalid output runfile filename!");
        break;
      }
      if (check_if_stopped(output_state) != 0) break;
      if (construct_sortdir_filename(path, sizeof path, word) != 0) {
        set_reply("Invalid output runfile filename!");
        break;
      }
      std::printf("OutputHandler new runinfo file: <%s>\n", path);
      // The path serves only the messages: the load function is given just the stream number. Only
      // a negative result is an error here, whereas the input side takes any nonzero result as
      // one.
      if (load_output_runfiles(s) < 0) set_reply("Error opening output runfile %s", path);
      break;
    }
    case 10:  // revoke
      if (loaded_guard(OUTPUTHANDLER) != 0 || check_if_stopped(output_state) != 0) break;
      // With no stream word of its own, revoke goes to the stream selected by the last command
      // that named one.
      store(&sort_cntl->output_command_stream, s);
      send_oh(HC_REVOKE);
      break;
    case 11: runinfo_command(arg, true, s, o.nth_record); break;
    case 12: current_command(o.data_record); break;
    case 13:  // device; an empty one also resets the stream's device
      if (*arg == '\0') std::snprintf(o.device, sizeof o.device, "/dev/rmt/1mbn");
      device_command(OUTPUTHANDLER, arg, o.device, &sort_cntl->output_command_stream, s, "Invalid output device!",
                     "Set OutputHandler stream %d device <%s>\n");
      // A device named by another user is opened with that user's rights.
      if (!is_query(arg)) o.device_writer_uid = commanding_writer();
      break;
    case 14:
      load_command(OUTPUTHANDLER, arg, sort_cntl->output_loadname[s - 1], &sort_cntl->output_handler_loaded[s - 1], s,
                   "Invalid output load filename!", "OK Output handler already loaded!");
      break;
    case 15:  // stats: the block count as an int, the start block as a long long
      set_reply("OK Output statistics stream %d: %d blocks %lld current", s, static_cast<int>(o.blocks_processed),
                static_cast<long long>(o.data_record.start_block));
      break;
    case 16: output_block_command(s, arg); break;
    case 17: {  // style
      const Setting done = number_setting(arg, &sort_cntl->output_style, 0, 9, "Invalid output-style command!");
      // number_setting has already replied with the whole value; this replaces that reply by its
      // low four bits.
      if (done == Setting::Queried) set_reply("OK %d", sort_cntl->output_style & 15);
      if (done >= Setting::Kept && trace >= 1) std::printf("Set OutputHandler style %d\n", sort_cntl->output_style);
      break;
    }
    case 18: break;  // truss
    case 19: trace_command(arg, &sort_cntl->output_trace, "OutputHandler trace level set to %d\n"); break;
    case 20: {  // command: for the plug-in of the stream named
      int n = 0;
      // Parsed only for the reply below. If this fails, user_command refuses the same text, and n
      // is not used.
      parse_int(arg, &n);
      store(&sort_cntl->output_command_stream, s);
      int ret = user_command(OUTPUTHANDLER, arg, sort_cntl->output_command_message,
                             sizeof sort_cntl->output_command_message, "Invalid output command! No number",
                             "Invalid output command! No text", "Invalid output command! Invalid number");
      if (ret != INT32_MIN && ret != 1) set_reply("Output command %d retcode=%d", n, ret);
      break;
    }
    case 21: generate_command_list(output_handler_commands, retmsg, sizeof retmsg); break;
    case 22: {  // maxfile: whole GiB; 0 gives a negative size, which the disc output takes as no limit
      const Setting done = number_setting(arg, &sort_cntl->output_maxfile, 0, 2147483646, "Invalid maxfile command!");
      // The byte limit is worked out again only when a new number was stored. 2 gives 2 *
      // 1073741824 - 65536 = 2147418112, and 0 gives -65536. The factor is widened to 64 bits
      // before the multiplication, and the highest number allowed still fits.
      if (done == Setting::Stored)
        sort_cntl->output_maxfileoffset = static_cast<int64_t>(sort_cntl->output_maxfile) * (int64_t{1} << 30) - 65536;
      if (done >= Setting::Kept && trace >= 1)
        std::printf("OutputHandler MaxFile set to %dGB\n", sort_cntl->output_maxfile);
      break;
    }
    default: set_reply("Invalid output command"); break;
  }
}

// ---- event ------------------------------------------------------------------------------

void decode_event_variable(const char* text) {
  // The text reads "op name type offset value", where op 1 reads and op 2 writes. The place in the
  // segment follows from type and offset alone; the name only appears in the trace and in the
  // reply to a write.
  const char* arg = skip_blanks(text);
  if (*arg == '\0') {
    set_reply("Invalid Event Variable command!");
    return;
  }
  int op = 0;
  const char* rest = nullptr;
  if (!parse_int(arg, &op, &rest) || (op != 1 && op != 2)) {
    set_reply("Invalid event command! Invalid number");
    return;
  }
  char name[35];
  rest = next_word(rest, name, sizeof name);
  if (name[0] == '\0') {
    set_reply("Invalid event command! No text");
    return;
  }
  char type_text[32], offset_text[32], value_text[64];
  rest = next_word(rest, type_text, sizeof type_text);
  rest = next_word(rest, offset_text, sizeof offset_text);
  next_word(rest, value_text, sizeof value_text);
  int type = 0, offset = 0;
  const char* after = nullptr;
  // The whole word has to be a number. The result is kept as a flag and judged later, so a segment
  // that isn't there is reported before a bad type or offset.
  const bool type_ok = parse_int(type_text, &type, &after) && *after == '\0';
  const bool offset_ok = parse_int(offset_text, &offset, &after) && *after == '\0';
  // The segment is attached on first need, once the table holds an id for it. The second test
  // catches both a missing id and an attach that did not work.
  if (localdata == nullptr && sort_cntl->localdata_shmid != 0) connect_localdata_segment();
  if (localdata == nullptr) {
    if (sort_cntl->event_trace > 1)
      std::printf("Event user var access: %s type=%d offset=%d value=%d ... Handler not loaded\n", name, type,
                  offset, 0);
    set_reply("Handler not loaded");
    return;
  }
  // Type 4 takes 8 bytes and the others 4; type 1 also occupies a 4-byte cell, of which only the
  // last two bytes are used. With a segment of 100 bytes, type 4 may start at offset 92 at most.
  // Negative offsets are sorted out before the cast to size_t, which would turn them into huge
  // values.
  const size_t width = type == 4 ? 8 : 4;
  // The variable lies inside the segment, whatever the offset asks.
  if (!type_ok || !offset_ok || type < 1 || type > 4 || offset < 0 ||
      static_cast<size_t>(offset) + width > localdata_length || (op == 2 && value_text[0] == '\0')) {
    set_reply("Invalid format");
    return;
  }
  // The offset need not be a multiple of the variable's size, which is why every access below goes
  // through memcpy and not through a typed pointer.
  char* at = static_cast<char*>(localdata) + offset;
  const bool tell = sort_cntl->event_trace > 1;
  if (op == 1) {
    switch (type) {
      case 1: {  // the 16-bit integer at offset + 2
        int16_t v;
        std::memcpy(&v, at + 2, 2);
        if (tell) std::printf("Event user var read: %s type=%d offset=%d value=%d\n", name, type, offset, v);
        set_reply("OK %d", v);
        break;
      }
      case 2: {
        int32_t v;
        std::memcpy(&v, at, 4);
        if (tell) std::printf("Event user var read: %s type=%d offset=%d value=%d\n", name, type, offset, v);
        set_reply("OK %d", v);
        break;
      }
      case 3: {
        float v;
        std::memcpy(&v, at, 4);
        if (tell) std::printf("Event user var read: %s type=%d offset=%d value=%f\n", name, type, offset, v);
        set_reply("OK %f", static_cast<double>(v));
        break;
      }
      default: {
        int64_t v;
        std::memcpy(&v, at, 8);
        if (tell)
          std::printf("Event user var read: %s type=%d offset=%d value=%lld\n", name, type, offset,
                      static_cast<long long>(v));
        set_reply("OK %lld", static_cast<long long>(v));
        break;
      }
    }
    return;
  }
  char* end = nullptr;
  // strtof and strtoll set errno on a range error but do not clear it, so an old ERANGE would make
  // a good value look bad.
  errno = 0;
  switch (type) {
    case 1:
    case 2: {
      int v = 0;
      // Type 1 takes the signed and the unsigned 16-bit range. 65535 is stored with all sixteen
      // bits set, and a later read, which is signed, shows it as -1.
      if (!parse_int(value_text, &v, &after) || *after != '\0' || (type == 1 && (v < -32768 || v > 65535))) {
        set_reply("Invalid format");
        return;
      }
      if (type == 1) {
        int16_t h = static_cast<int16_t>(static_cast<uint16_t>(v));
        std::memcpy(at + 2, &h, 2);
      } else {
        int32_t w = v;
        std::memcpy(at, &w, 4);
      }
      if (tell) std::printf("Event user var write: %s type=%d offset=%d value=%d\n", name, type, offset, v);
      break;
    }
    case 3: {
      float v = std::strtof(value_text, &end);
      // Refused are a text with no number at its start, one with something behind the number, and
      // one out of range such as 1e50. The segment is written only after this check, so a refused
      // value leaves the variable unchanged.
      if (end == value_text || *end != '\0' || errno == ERANGE) {
        set_reply("Invalid format");
        return;
      }
      std::memcpy(at, &v, 4);
      if (tell) std::printf("Event user var write: %s type=%d offset=%d value=%f\n", name, type, offset, v);
      break;
    }
    default: {
      // strtoll and not parse_int, because parse_int stops at the range of int while this variable
      // has 64 bits.
      long long v = std::strtoll(value_text, &end, 10);
      if (end == value_text || *end != '\0' || errno == ERANGE) {
        set_reply("Invalid format");
        return;
      }
      int64_t w = v;
      std::memcpy(at, &w, 8);
      if (tell) std::printf("Event user var write: %s type=%d offset=%d value=%lld\n", name, type, offset, v);
      break;
    }
  }
  set_reply("OK %s", name);
}

// Follows the input side, with case numbers that are positions in event_handler_commands. There is
// a single event process, so no stream word is read and start_handler is given 1.
void decode_event_handler_commands(const char* text) {
  const char* arg = argument_of(text);
  statistics_record& st = sort_cntl->event_statistics;
  switch (extract_command(event_handler_commands, text)) {
    case 0: null_command(EVENTHANDLER, &sort_cntl->event_command_data); break;
    case 1: state_command(EVENTHANDLER); break;
    case 2: exit_command(EVENTHANDLER); break;
    case 3:
      // The loaded check comes first, so event_setup_failed is consulted only for a loaded
      // process. run_code makes the loaded check again and adds the one on the state.
      if (loaded_guard(EVENTHANDLER) != 0 || event_setup_failed()) break;
      run_code(EVENTHANDLER, HC_GO, NOT_GOING, HS_GOING);
      break;
    case 4: run_code(EVENTHANDLER, HC_STOP, NOT_STOPPED, HS_STOPPED); break;
    case 5: run_code(EVENTHANDLER, HC_PAUSE, NOT_STOPPED, HS_PAUSED); break;
    case 6:  // resume: no code is sent
      if (loaded_guard(EVENTHANDLER) != 0) break;
      // The stream's state in the shared table and the scheduler's own event_state are each moved
      // from paused to going, independently of each other. A stopped one is left alone, so resume
      // can't start a sort that was never set going.
      if (load(&sort_cntl->event[0].stream_state) == HS_PAUSED) store(&sort_cntl->event[0].stream_state, HS_GOING);
      if (event_state == HS_PAUSED) event_state = HS_GOING;
      break;
    case 7: {  // handler
      char name[128];
      if (load_name(arg, sort_cntl->event_loadname, event_state, "Invalid event load filename!", name, sizeof name))
        std::snprintf(sort_cntl->event_loadname, sizeof sort_cntl->event_loadname, "%s", name);
      break;
    }
    case 8: {  // load
      char name[128];
      if (!load_name(arg, sort_cntl->event_loadname, event_state, "Invalid event load filename!", name, sizeof name))
        break;
      // Both directories must be known before the new name is stored, so a refusal here leaves the
      // old load name in place. This case has no short cut for a handler that is loaded already:
      // with a running process, start_handler is called every time.
      if (sort_cntl->sortdir[0] == '\0') {
        set_reply("Sort directory not defined!");
        break;
      }
      if (sort_cntl->specdir[0] == '\0') {
        set_reply("Spectra directory not defined!");
        break;
      }
      std::snprintf(sort_cntl->event_loadname, sizeof sort_cntl->event_loadname, "%s", name);
      if (handler_running(EVENTHANDLER) && start_handler(EVENTHANDLER, 1) == 0) event_state = HS_STOPPED;
      break;
    }
    case 9:  // stats
      // Values follow the order of the labels in the format, so a counter must be added at the
      // same place in both. The casts match %lld, since int64_t need not be long long.
      set_reply("OK Event stats: InBlks %lld EvtBlks %lld Events %lld No: StartEvnt %lld EndEvnt %lld BlkEnd %lld "
                "BadData %lld RepData %lld OutBlks1 %lld OutEvnt1 %lld OutBlks2 %lld OutEvnt2 %lld OutBlks3 %lld "
                "OutEvnt3 %lld OutBlks4 %lld OutEvnt4 %lld",
                static_cast<long long>(st.blocks_input1), static_cast<long long>(st.blocks_read1),
                static_cast<long long>(st.events_read1), static_cast<long long>(st.bad_startevent),
                static_cast<long long>(st.no_endevent), static_cast<long long>(st.no_blockend),
                static_cast<long long>(st.unexpected_data), static_cast<long long>(st.repeated_word),
                static_cast<long long>(st.blocks_output1), static_cast<long long>(st.events_output1),
                static_cast<long long>(st.blocks_output2), static_cast<long long>(st.events_output2),
                static_cast<long long>(st.blocks_output3), static_cast<long long>(st.events_output3),
                static_cast<long long>(st.blocks_output4), static_cast<long long>(st.events_output4));
      break;
    case 10:  // zerostats: the sixteen counters stats shows
      // A counter added to the stats reply has to be added to this list too, or it would keep its
      // old value after zerostats.
      for (int64_t* c : {&st.blocks_input1, &st.blocks_read1, &st.events_read1, &st.bad_startevent, &st.no_endevent,
                         &st.no_blockend, &st.unexpected_data, &st.repeated_word, &st.blocks_output1,
                         &st.events_output1, &st.blocks_output2, &st.events_output2, &st.blocks_output3,
                         &st.events_output3, &st.blocks_output4, &st.events_output4})
        *c = 0;
      break;
    case 11: break;  // truss
    case 12: trace_command(arg, &sort_cntl->event_trace, "Set EventHandler trace level %d\n"); break;
    case 13: {  // badpeak
      if (*arg == '\0') {
        set_reply("Invalid autogain_badpeak command!");
        break;
      }
      if (is_query(arg)) {
        set_reply("OK %d", sort_cntl->autogain_badpeak);
        break;
      }
      int v = 0;
      const char* after = nullptr;
      // Any int is accepted, negative ones included, but nothing may follow it. `after` is safe to
      // use on the right because it is set whenever parse_int succeeds.
      if (!parse_int(arg, &v, &after) || *skip_blanks(after) != '\0') {
        set_reply("Invalid autogain_badpeak command format!");
        break;
      }
      sort_cntl->autogain_badpeak = v;
      if (trace >= 1) std::printf("Set EventHandler autogain_badpeak %d\n", v);
      break;
    }
    case 14: {  // setpass
      if (*arg == '\0') {
        set_reply("Invalid setpasss command!");
        break;
      }
      if (trace >= 1) std::printf("EventHandler SetPass %s\n", arg);
      int v = 0;
      const bool query = is_query(arg);
      // The argument is judged before the loaded check, so a bad one is reported as such even when
      // no process is loaded.
      if (!query && !parse_int(arg, &v)) {
        set_reply("Invalid setpasss command!");
        break;
      }
      if (loaded_guard(EVENTHANDLER) != 0) break;
      if (query) {
        // The data word carries the question and the answer: -1 is stored, the code is sent, and
        // the word is read again afterwards. Storing after the send would overwrite the answer.
        store(&sort_cntl->event_command_data, -1);
        send_eh(HC_DEVICE);
        if (trace >= 1) std::printf("EventHandler GetPass %d\n", load(&sort_cntl->event_command_data));
        set_reply("OK %d", load(&sort_cntl->event_command_data));
        break;
      }
      if (v >= 0 && v <= 9) store(&sort_cntl->event_command_data, v);
      send_eh(HC_DEVICE);
      if (trace >= 1) std::printf("EventHandler SetPass %d\n", v);
      break;
    }
    case 15: {  // command
      int n = 0;
      parse_int(arg, &n);
      int ret = user_command(EVENTHANDLER, arg, sort_cntl->event_command_message, sizeof sort_cntl->event_command_message,
                             "Invalid event command! No number", "Invalid event command! No text",
                             "Invalid event command! Invalid number");
      if (ret == INT32_MIN) break;
      // On a return of 1 the reply is taken from the same field that carried the command text, as
      // it stands after the send. The input and output versions do not do this. field() bounds the
      // copy in case the text has no terminating zero.
      if (ret == 1)
        set_reply("OK %s", field(sort_cntl->event_command_message, sizeof sort_cntl->event_command_message).c_str());
      else
        set_reply("Event command %d retcode=%d", n, ret);
      break;
    }
    case 16: decode_event_variable(arg); break;
    case 17: generate_command_list(event_handler_commands, retmsg, sizeof retmsg); break;
    default: set_reply("Invalid event-processor command"); break;
  }
}

}  // namespace zqsched
