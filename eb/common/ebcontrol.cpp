// The command classes of the control service: config, option, io, ebio and
// statistics.  Each class is one list of rows, a keyword and what its
// command does (the place of a keyword in its list is the command's number
// in the trace lines); the options are the OPTION rows of a settings
// table.  Every index and string that arrives from a client is checked
// against the table or field it addresses; an out-of-range request answers
// "-1" and changes nothing.  The engine serves any ControlService; the
// event builder's own service is at the end.
#include "ebcontrol.h"

#include <semaphore.h>

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "peer_rights.h"
#include "peer_text.h"
#include "ebcommon.h"
#include "settings.h"

namespace eb {

// The one reply buffer of every command class. A handler leaves its answer here and returns null;
// a returned text is a fault, which stands in place of the answer. The buffer belongs to the
// process and is not locked here, so requests have to run one at a time.
char retstring[RETSTRING_SIZE];
// The record cursor of the "index" and "data" commands, shared by the input channel and all output
// streams: "index" moves it, a stored record sets it to its own place, and each record read
// advances it by one.
int runindex = 0;

namespace {

const char* const UNKNOWN = "Unknown register class";

using rows::no_reply;
using rows::number_of;
using rows::reading;
using rows::reply;

void refuse() { reply("-1"); }

// A string field of the block: copied only when it fits with its end.
bool set_field(std::span<char> field, const char* value) {
  // The end of the string needs a byte too, so a field of 128 takes at most 127 characters. A
  // longer value is refused before the copy, and the field keeps its old text.
  size_t n = std::strlen(value);
  if (n >= field.size()) return false;
  std::memcpy(field.data(), value, n + 1);
  return true;
}
void reply_field(std::span<const char> field) {
  // The length is bounded by the field, so a field filled to its last byte without an end is still
  // read only within its own bytes.
  reply("%.*s", static_cast<int>(strnlen(field.data(), field.size())), field.data());
}
// Reads or sets a string field.
void text_command(const ControlService& s, std::span<char> field, const char* value) {
  if (reading(value))
    reply_field(field);
  else if (set_field(field, value))
    no_reply(s);
  else
    refuse();
}

void trace_received(const ControlService& s, const char* decoder, const char* command, const char* value) {
  if (s.trace(3)) std::printf("\n%s received command %s data %s\n", decoder, command, value);
}
void trace_answered(const ControlService& s, const char* decoder, int n, const char* value, const char* fault) {
  if (s.trace(3))
    std::printf("\n%s: command %d value %s ret %s ...\n", decoder, n, value, fault != nullptr ? fault : retstring);
}

// A keyword matched at place `n`.
int matched(const ControlService& s, const char* word, int n) {
  // Hands `n` back unchanged, so that a lookup can trace its match and return it in one
  // expression.
  if (s.trace(4)) std::printf("decode_string: %s %d\n", word, n);
  return n;
}
// The place of `word` among the keywords of `rows` (exact, case-sensitive
// match of the whole word), or -1.
template <class Row>
int decode_string(const ControlService& s, std::span<const Row> rows, const char* word) {
  // An empty keyword matches nothing. It arises, for example, when decode_iostream strips "input"
  // from a command that holds no more than that.
  if (word == nullptr || word[0] == '\0') return -1;
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::strcmp(rows[i].keyword, word) == 0) return matched(s, word, static_cast<int>(i));
  return -1;
}

// ---- config --------------------------------------------------------------

const char* decode_config(const ControlService& s, const char* command, const char* value) {
  trace_received(s, "decode_config", command, value);
  const int n = decode_string(s, s.config, command);
  // The rows of this class return a fault themselves. It is passed up instead of a reply, and the
  // trace line then shows it in place of retstring.
  const char* fault = nullptr;
  if (n >= 0)
    fault = s.config[n].run(s, s.config[n], value);
  else
    reply("%s", UNKNOWN);
  trace_answered(s, "decode_config", n, value, fault);
  return fault;
}

// ---- option --------------------------------------------------------------

const char* decode_option(const ControlService& s, const char* command, const char* value) {
  trace_received(s, "decode_option", command, value);
  int n = -1;
  const Setting* row = find_setting(s.settings, command, OPTION, &n);
  if (row == nullptr) {
    reply("%s", UNKNOWN);
  } else {
    matched(s, command, n);
    // A set that succeeds answers "0" here, where a text field answers through no_reply.
    // set_option decides whether the number is taken, and a number it turns down answers "-1".
    if (reading(value))
      reply("%d", option_value(*row));
    else if (set_option(*row, number_of(value)))
      reply("0");
    else
      refuse();
  }
  trace_answered(s, "decode_option", n, value, nullptr);
  return nullptr;
}

// ---- io ------------------------------------------------------------------

const char* decode_io(const ControlService& s, const char* command, const char* value) {
  trace_received(s, "decode_io", command, value);
  const int n = decode_string(s, s.io, command);
  if (n >= 0)
    s.io[n].run(s, s.io[n], value);
  else
    reply("%s", UNKNOWN);
  trace_answered(s, "decode_io", n, value, nullptr);
  return nullptr;
}

// ---- ebio ----------------------------------------------------------------

void run_list_set(const ControlService& s, const RunList& list, const char* value) {
  // The count lies in memory that others write, so it is held to 0..EB_MAX_RUNINFO before an index
  // is compared with it.
  int n = std::min(std::max(*list.count, 0), EB_MAX_RUNINFO);
  // "index volume file first last"; fields beyond the record's sizes are
  // refused rather than cut.
  char vol[256] = "", file[256] = "";
  int index = 0, first = 0, last = 0;
  // With fewer than 256 characters in all, no single word can be cut by the %255s conversions, so
  // the length tests further down see the words whole.
  if (std::strlen(value) >= 256) return refuse();
  // A value that does not scan defines no record: the index empties the
  // list alone, a cut needs its volume, a record all five fields.
  const int fields = std::sscanf(value, "%d %255s %255s %d %d", &index, vol, file, &first, &last);
  // Records follow one another without gaps: with three records, indices 0 to 2 rewrite one and 3
  // appends, while 4 is refused.
  if (fields < 1 || index > n) return refuse();
  // A negative index, alone or with more fields after it, empties the list. The records themselves
  // and the complete flag stay as they are.
  if (index < 0) {
    *list.count = 0;
    return no_reply(s);
  }
  if (fields < 2) return refuse();
  // Only the first three characters are compared. "2 END" keeps records 0 and 1, sets the count to
  // 2 and marks the list complete; the file and block fields are not needed.
  if (std::strncmp(vol, "END", 3) == 0) {
    *list.count = index;
    *list.complete = 1;
    return no_reply(s);
  }
  // The index needs this second test because a full list lets index == n through the first one,
  // and there is no slot at EB_MAX_RUNINFO. The names must be shorter than their fields, which
  // leaves room for the end.
  if (fields < 5 || index >= EB_MAX_RUNINFO || std::strlen(vol) >= sizeof(RunInfo::vol_name) ||
      std::strlen(file) >= sizeof(RunInfo::file_name))
    return refuse();
  RunInfo& rec = list.records[index];
  // Clearing the whole field first supplies the end of the string, which the memcpy below does not
  // copy, and removes the rest of a longer earlier name.
  std::memset(rec.vol_name, 0, sizeof rec.vol_name);
  std::memcpy(rec.vol_name, vol, std::strlen(vol));
  std::memset(rec.file_name, 0, sizeof rec.file_name);
  std::memcpy(rec.file_name, file, std::strlen(file));
  rec.start_block = first;
  // A last block of 0 stands for no limit and is stored as the largest int: "0 vol f 10 0" gives
  // blocks 10 to 2147483647.
  rec.end_block = last == 0 ? 2147483647 : last;
  // A rewritten record starts afresh; the assignment and block position of the one it replaces are
  // not carried over.
  rec.assigned = 0;
  rec.current_block = 0;
  // A file this record names is opened with the rights of whoever named it.
  rec.writer_uid = plosk::server::commanding_writer();
  // A "data ?" that follows reads back the record just stored.
  runindex = index;
  // Only an append lengthens the list. Rewriting an earlier record leaves the count, and with it
  // the later records, in place.
  if (index == n) *list.count = n + 1;
  no_reply(s);
}

// Answers the record under the cursor and then moves the cursor on, so a client reads a list by
// setting the index to 0 and asking until "-1" comes. With two records, the third request is
// refused and leaves the cursor at 2.
void run_list_get(const RunList& list) {
  const int n = std::min(std::max(*list.count, 0), EB_MAX_RUNINFO);
  if (runindex < 0 || runindex >= n) return refuse();
  const RunInfo& r = list.records[runindex];
  reply("%d %.*s %.*s %d %d", runindex, static_cast<int>(strnlen(r.vol_name, sizeof r.vol_name)), r.vol_name,
        static_cast<int>(strnlen(r.file_name, sizeof r.file_name)), r.file_name, r.start_block, r.end_block);
  ++runindex;
}

// Splits the command into direction, keyword and stream, then runs the keyword's row on that
// channel. "inputfile" is keyword "file" on the input channel; "outputfile2" is keyword "file" on
// output stream 2.
const char* decode_iostream(const ControlService& s, const char* command, const char* value) {
  trace_received(s, "decode_iostream", command, value);
  bool output = false;
  std::string keyword;
  if (std::strncmp(command, "input", 5) == 0) {
    keyword = command + 5;
  } else if (std::strncmp(command, "output", 6) == 0) {
    output = true;
    keyword = command + 6;
  } else {
    // This return is a fault, so retstring is left untouched and no answer is traced.
    return "Invalid IO option";
  }
  int stream = 0;
  if (output) {
    // The last character of an output command is always taken off as the stream, digit or not.
    // "outputfile" therefore looks up "fil" and is answered as unknown. One digit is all that is
    // read, which limits the scheme to ten streams.
    char digit = keyword.empty() ? '\0' : keyword.back();
    if (!keyword.empty()) keyword.pop_back();
    stream = digit >= '0' && digit < '0' + s.output_channels ? digit - '0' : -1;
  }
  const int n = decode_string(s, s.channel, keyword.c_str());
  if (s.trace(3))
    std::printf("decode_iostream: command %s %d output %d stream %d\n", command, n, output ? 1 : 0, stream);
  // The keyword is judged before the stream: a bad keyword answers the unknown text whatever its
  // stream, and "-1" is left for a known keyword with a stream out of range.
  if (n < 0) {
    reply("%s", UNKNOWN);
    return nullptr;
  }
  // The row must not run with stream -1, because channel_of and run_list use the stream as an
  // array index.
  if (stream < 0) {
    refuse();
    return nullptr;
  }
  const Channel to{s.channel_of(output, stream), output, stream};
  s.channel[n].run(s, s.channel[n], to, value);
  trace_answered(s, "decode_iostream", n, value, nullptr);
  return nullptr;
}

// ---- statistics ----------------------------------------------------------

const char* decode_statistics(const ControlService& s, const char* command, const char* value) {
  trace_received(s, "decode_statistics", command, value);
  // "type word": the number N is the second word after its first five
  // characters.
  std::string type = command;
  Numbered number{0, false};
  size_t space = type.find(' ');
  if (space != std::string::npos) {
    // For "event abcde12" the type is "event", the word "abcde12" and the number 12. A word of
    // five characters or fewer leaves the number marked as not given, so a row that needs one can
    // refuse it.
    size_t w = type.find_first_not_of(' ', space);
    std::string word = w == std::string::npos ? "" : type.substr(w);
    type.resize(space);
    if (word.size() > 5) number = {number_of(word.c_str() + 5), true};
  }
  if (s.trace(3))
    std::printf("\ndecode_statistics received command %s data %s index %d\n", command, value, number.index);
  const int n = decode_string(s, s.statistics, type.c_str());
  if (n >= 0)
    s.statistics[n].run(s, s.statistics[n], number, value);
  else
    no_reply(s);  // an unknown type does nothing
  trace_answered(s, "decode_statistics", n, value, nullptr);
  return nullptr;
}

// ---- classes -------------------------------------------------------------

struct CommandClass {
  const char* keyword;
  const char* (*decode)(const ControlService& s, const char* command, const char* value);  // null, or the fault
};

// The place of a class in this list is the class number in the trace lines of control_command. A
// decoder is entered only after its keyword matched here.
const CommandClass classes[] = {
    {"config", decode_config}, {"option", decode_option}, {"io", decode_io},
    {"ebio", decode_iostream}, {"statistics", decode_statistics},
};

}  // namespace

// ---- the standard rows -------------------------------------------------------

namespace rows {

void reply(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // An answer longer than retstring is cut to fit and still ends properly.
  std::vsnprintf(retstring, sizeof retstring, format, ap);
  va_end(ap);
}

// The answer of a set that has nothing to say. With keep_reply the text of the previous reply
// stays in the buffer instead of being emptied.
void no_reply(const ControlService& s) {
  if (!s.keep_reply) retstring[0] = '\0';
}

void number_stored(const ControlService& s) {
  if (s.numbers_answer_zero)
    reply("0");
  else
    no_reply(s);
}

// Only the exact value "?" asks for a reading. As a result no text field can be set to a single
// question mark.
bool reading(const char* value) { return std::strcmp(value, "?") == 0; }

// Text that is no number is 0; values beyond an int are held at its bounds.
int number_of(const char* value) {
  // Digits count up to the first character that is none, so "12abc" is 12. A number too large even
  // for a long comes back from strtol at the bound of long, and the next line brings it down to
  // that of int.
  long v = std::strtol(value, nullptr, 10);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// The free ring stands before the colon, the ready ring after it. `most` is printed in both
// halves, as one size serves the pair.
void ring_report(const RingFigures& f, const RingFigures& r, int most) {
  reply("%d %d %d nq=%d %d : %d %d %d nq=%d sval %d", f.start, f.end, most, f.queued, f.semaphore, r.start, r.end,
        most, r.queued, r.semaphore);
}

const char* state(const ControlService& s, const ConfigCommand&, const char* value) {
  if (reading(value)) {
    reply("%s", state_name(s.system_state()));
    return nullptr;
  }
  int command_word = -1;
  // The place of the name in eb_command_names is the command word itself, so that table has to
  // keep the order of the command values.
  for (int c = 0; c < N_COMMANDS; ++c)
    if (std::strcmp(eb_command_names[c], value) == 0) command_word = matched(s, value, c);
  // An unknown name never reaches state_set. In the event builder state_set only posts the word
  // into new_state, so the "0" below means accepted, not carried out; "state ?" shows when the
  // system state has changed.
  if (command_word < 0 || s.state_set(command_word) != 0) return "Invalid State Change";
  reply("0");
  return nullptr;
}

// Words such as trace and debug are read by every thread of a program while
// the service writes them.
const char* number(const ControlService&, const ConfigCommand& c, const char* value) {
  // The relaxed atomic access makes sure that a reader gets the old or the new value whole. It
  // orders no other data, so a word set here must not be used to announce that something else is
  // ready.
  if (reading(value)) {
    reply("%d", __atomic_load_n(c.word(), __ATOMIC_RELAXED));
  } else {
    __atomic_store_n(c.word(), number_of(value), __ATOMIC_RELAXED);
    reply("0");
  }
  return nullptr;
}

const char* field(const ControlService& s, const ConfigCommand& c, const char* value) {
  text_command(s, c.field(), value);
  return nullptr;
}

void index(const ControlService& s, const IoCommand&, const char* value) {
  if (reading(value)) {
    reply("%d", runindex);
    return;
  }
  int v = number_of(value);
  // The two refusals differ: an index that is too large puts the cursor on the last slot, a
  // negative one leaves it alone. The length of a list is not looked at here, since the cursor
  // serves several lists; run_list_get tests it.
  if (v >= EB_MAX_RUNINFO) {
    runindex = EB_MAX_RUNINFO - 1;
    refuse();
  } else if (v < 0) {
    refuse();
  } else {
    runindex = v;
    no_reply(s);
  }
}

// enable: for an output channel the output mode it carries.
void enable(const ControlService& s, const ChannelCommand&, const Channel& to, const char* value) {
  if (reading(value)) {
    // Only an output channel is bounded, to 0..output_modes - 1, because its value is used as a
    // mode. The input channel takes any number.
    reply("%d", to.ch.enabled);
  } else if (to.output && (number_of(value) < 0 || number_of(value) >= s.output_modes)) {
    refuse();
  } else {
    __atomic_store_n(&to.ch.enabled, number_of(value), __ATOMIC_RELAXED);
    // This has to follow the store, since the event builder's update_output_modes works the modes
    // out again from the `enabled` words.
    if (to.output) s.modes_changed();
    number_stored(s);
  }
}

void channel_number(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value) {
  // The row names the member through a pointer to member, so one handler serves every plain number
  // of a channel.
  int& word = to.ch.*c.word;
  if (reading(value)) {
    reply("%d", word);
  } else {
    word = number_of(value);
    number_stored(s);
  }
}

void channel_name(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value) {
  text_command(s, c.field(to.ch), value);
}

void run_list(const ControlService& s, const ChannelCommand&, const Channel& to, const char* value) {
  const RunList list = s.run_list(to.output, to.stream);
  if (reading(value))
    run_list_get(list);
  else
    run_list_set(s, list, value);
}

void counter(const ControlService& s, const StatisticsCommand&, const Numbered& n, const char* value) {
  const std::span<Stat> words = s.counters();
  if (!n.in(static_cast<int>(words.size()))) {
    refuse();
  } else if (reading(value)) {
    // The numbers of clients count from 1: number 1 is words[0]. The range test above has to come
    // before this subtraction.
    reply("%lld", static_cast<long long>(__atomic_load_n(&words[n.index - 1], __ATOMIC_RELAXED)));
  } else {
    // The stages count into the words while the service writes them.
    const Stat v = static_cast<Stat>(static_cast<int64_t>(static_cast<int32_t>(number_of(value))));
    // number_of holds the value at the bounds of an int, so a request for 3000000000 stores
    // 2147483647.
    __atomic_store_n(&words[n.index - 1], v, __ATOMIC_RELAXED);
    no_reply(s);
  }
}

// Names are read only; a set changes nothing.
void names(const ControlService& s, const StatisticsCommand& c, const Numbered& n, const char* value) {
  // The numbers count from 1 here too, and the limit comes from the row's own count instead of the
  // span of counters.
  if (!n.in(c.count))
    refuse();
  else if (reading(value))
    reply_field(std::span<const char>(c.name(n.index - 1), EB_NAME_LENGTH));
  else
    no_reply(s);
}

void all_counters(const ControlService& s, const StatisticsCommand&, const Numbered&, const char* value) {
  const std::span<Stat> words = s.counters();
  if (reading(value)) {
    size_t used = 0;
    retstring[0] = '\0';
    // snprintf returns the length the text would have had, so `used` can pass the size of the
    // buffer once the text is cut. The loop test then stops before the subtraction could wrap
    // round, and the client gets a shortened list.
    for (size_t k = 0; k < words.size() && used < sizeof retstring; ++k)
      used += std::snprintf(retstring + used, sizeof retstring - used, "%lld ",
                            static_cast<long long>(__atomic_load_n(&words[k], __ATOMIC_RELAXED)));
  } else {
    // Any value but "?" clears the counters; its text is not looked at. Each word is cleared by
    // itself, so a stage that goes on counting may already have raised the first when the last is
    // cleared.
    for (Stat& w : words) __atomic_store_n(&w, Stat{0}, __ATOMIC_RELAXED);
    reply("0");
  }
}

}  // namespace rows

const char* control_command(const ControlService& s, const char* classname, const char* commandname,
                            const char* value) {
  // Null arguments become empty strings, because the decoders compare and scan them without a test
  // of their own.
  classname = classname != nullptr ? classname : "";
  commandname = commandname != nullptr ? commandname : "";
  value = value != nullptr ? value : "";
  // A request holding a control character (a newline that would start a
  // line of the peer's in a log or a set-up file) is refused as a fault.
  for (const char* part : {classname, commandname, value}) {
    if (const size_t at = plosk::text::find_control(part); at != std::string_view::npos) {
      // The returned pointer must outlive this call, hence the static storage. It holds until the
      // next refusal on the same thread.
      static thread_local std::string fault;
      fault = "Request refused: it holds a " + plosk::text::control_named(static_cast<unsigned char>(part[at]));
      std::printf("ns__command refused: class %s command %s data %s: %s\n", plosk::text::escaped(classname).c_str(),
                  plosk::text::escaped(commandname).c_str(), plosk::text::escaped(value).c_str(), fault.c_str());
      return fault.c_str();
    }
  }
  if (s.trace(2))
    std::printf("\nns__command received class %s command %s data %s\n", classname, commandname, value);
  // Read first, so that this request sees what the run-control thread did
  // before it last published a state.
  (void)s.system_state();
  // The classes are looked up by the same exact match as the keywords. An unknown class is an
  // ordinary answer in retstring, not a fault.
  const int n = decode_string(s, std::span<const CommandClass>(classes), classname);
  const char* fault = nullptr;
  if (n >= 0)
    fault = classes[n].decode(s, commandname, value);
  else
    reply("%s", UNKNOWN);
  if (s.trace(2))
    std::printf("\nns__command: class %d command %s value %s ret %s ...\n", n, commandname, value,
                fault != nullptr ? fault : retstring);
  return fault;
}

// ---- the event builder's service -------------------------------------------

namespace {

using rows::ring_report;
using rows::RingFigures;

const char* basedir_command(const ControlService& s, const ConfigCommand& c, const char* value) {
  rows::field(s, c, value);
  // A set that succeeded has emptied retstring, while a refused one has left "-1" there, so the
  // empty buffer tells them apart. That holds only for a service without keep_reply.
  if (!reading(value) && retstring[0] == '\0') std::printf("Basedir command setting %s\n", value);
  return nullptr;
}

// setupdir, and the set-up files in it (paths of 128 characters).
const char* setupdir_command(const ControlService& s, const ConfigCommand& c, const char* value) {
  // The added name is 18 characters long, so a directory of up to 109 characters passes and makes
  // a path of 127 and its end. The test comes before the first write, so a refused value leaves
  // the directory and both file names as they were; ".ndef" is as long as ".cdef".
  if (reading(value)) {
    reply_field(c.field());
  } else if (std::strlen(value) + std::strlen("/currentsetup.cdef") >= 128) {
    refuse();
  } else {
    set_field(c.field(), value);
    std::snprintf(ebsh->cluster_setup_filename, sizeof ebsh->cluster_setup_filename, "%s/currentsetup.cdef", value);
    std::snprintf(ebsh->eventsearch_setup_filename, sizeof ebsh->eventsearch_setup_filename,
                  "%s/currentsetup.ndef", value);
    no_reply(s);
  }
  return nullptr;
}

// Each macro fills the last two members of a row, the one not used with null. They are functions,
// not addresses, because ebsh is still null when the table is made and is followed only when a
// command runs.
#define EB_NUMBER(member) [] { return &ebsh->member; }, nullptr
#define EB_FIELD(member) nullptr, [] { return std::span<char>(ebsh->member); }

const ConfigCommand config_commands[] = {
    {"state", rows::state, nullptr, nullptr},
    {"trace", rows::number, EB_NUMBER(trace)},
    {"debug", rows::number, EB_NUMBER(debug)},
    {"experiment", rows::field, EB_FIELD(experiment)},
    {"libdir", rows::field, EB_FIELD(libdir)},
    {"bindir", rows::field, EB_FIELD(bindir)},
    {"basedir", basedir_command, EB_FIELD(basedir)},
    {"setupdir", setupdir_command, EB_FIELD(setupdir)},
    {"configdir", rows::field, EB_FIELD(configdir)},
    {"specdir", rows::field, EB_FIELD(specdir)},
    {"resource", rows::field, EB_FIELD(resource_name)},
};

#undef EB_NUMBER
#undef EB_FIELD

RingFigures figures(const RingState& r) { return {r.start, r.end, r.queued, r.semaphore}; }

// The same whether read or set; both rings read together under the lock.
template <RingName Free, RingName Ready>
void eb_ring_report(const ControlService&, const IoCommand&, const char*, int most) {
  const RingPairState p = ring_pair_state(Free, Ready);
  ring_report(figures(p.free), figures(p.ready), most);
}

void cluster_time_ranges(const ControlService&, const IoCommand&, const char*) {
  const EBshared* b = ebsh;
  // The count is held to the size of the arrays it indexes, whatever the control block says.
  const int nc = std::min(std::max(b->nclusters, 0), EB_MAX_CLUSTERS);
  // An index outside the slots shows time 0 instead of reading beyond the array.
  auto ts = [&](int c, int slot) -> unsigned long long {
    return slot >= 0 && slot < EB_CLUSTER_SLOTS ? b->ClusterQ[c].slot_endTS[slot] : 0;
  };
  for (int c = 0; c < nc; ++c) {
    // The indices are copied first, so that each printed slot number and the time beside it belong
    // to the same slot. The table goes to standard output; the client only receives "0".
    int start = b->ClusterQ_slot_start[c], current = b->ClusterQ_slot_current[c], end = b->ClusterQ_slot_end[c];
    std::printf("Cluster%d: start %d %llx current %d end %d %llx\n", c, start, ts(c, start), current, end,
                ts(c, end));
  }
  reply("0");
}

// `most` is evaluated inside the function, on each request, so a pool size taken from the control
// block is the present one.
#define EB_RINGS(free, ready, most)                                             \
  [](const ControlService& s, const IoCommand& c, const char* v) {              \
    eb_ring_report<RingName::free, RingName::ready>(s, c, v, static_cast<int>(most)); \
  }

const IoCommand io_commands[] = {
    {"index", rows::index},
    {"rawbufferinfo", EB_RINGS(RAW_FREE, RAW_READY, EB_MAX_RAWDATA_BUFFERS)},
    {"filt1bufferinfo", EB_RINGS(PREFILTER1_FREE, PREFILTER1_READY, ebsh->maxprefilterbuffers)},
    {"filt2bufferinfo", EB_RINGS(PREFILTER2_FREE, PREFILTER2_READY, ebsh->maxprefilterbuffers)},
    {"filtbufferinfo", EB_RINGS(PREFILTER_FREE, PREFILTER_READY, ebsh->maxprefilterbuffers)},
    {"clusterbufferinfo", EB_RINGS(CLUSTER_FREE, CLUSTER_READY, ebsh->maxclusterbuffers)},
    // Output stream 0, and the ready semaphore of all four streams.
    {"outputbufferinfo", EB_RINGS(OUTPUT_FREE, OUTPUT_READY, ebsh->maxoutputbuffers)},
    {"clustertimeranges", cluster_time_ranges},
};

#undef EB_RINGS

#define EB_CHANNEL_NAME(member) nullptr, [](IOchannel& c) { return std::span<char>(c.member); }

// A number row names its member, a text row its accessor. "enable" and "data" have neither, since
// their handlers reach the channel or the run list directly.
const ChannelCommand channel_commands[] = {
    {"enable", rows::enable, nullptr, nullptr},
    {"handler", rows::channel_number, &IOchannel::handler, nullptr},
    {"stream", rows::channel_number, &IOchannel::stream, nullptr},
    {"device", rows::channel_name, EB_CHANNEL_NAME(device)},
    {"volume", rows::channel_name, EB_CHANNEL_NAME(volname)},
    {"file", rows::channel_name, EB_CHANNEL_NAME(filename)},
    {"data", rows::run_list, nullptr, nullptr},
};

#undef EB_CHANNEL_NAME

// The 0 of the two counter rows is not a limit: their handlers take the range from the service's
// counters.
const StatisticsCommand statistics_commands[] = {
    {"event", rows::counter, 0, nullptr},
    {"clnames", rows::names, EB_MAX_CLUSTERS, [](int i) -> const char* { return ebsh->clusterdesc[i].cluster_name; }},
    {"esnames", rows::names, EB_MAX_NODES, [](int i) -> const char* { return ebsh->eventsearchdesc[i].node_name; }},
    {"eventall", rows::all_counters, 0, nullptr},
};

// All modes are worked out afresh because several streams may carry the same one. If streams 0 and
// 1 both carry mode 2 and stream 0 goes to 0, mode 2 stays enabled through stream 1. Mode 0 is
// never marked.
void update_output_modes() {
  for (int m = 0; m < MAX_OUTPUT_MODES; ++m) ebsh->OutModeEnable[m] = 0;
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    int m = ebsh->OutChannel[s].enabled;
    if (m > 0 && m < MAX_OUTPUT_MODES) ebsh->OutModeEnable[m] = 1;
  }
}

// The values are matched to the members of ControlService by position, so the two have to keep the
// same order. The functions follow ebsh only when called.
const ControlService eb_service = {
    config_commands,
    eb_settings(),
    io_commands,
    channel_commands,
    statistics_commands,
    [] { return state_read(ebsh->systemState); },
    state_set,
    [](bool output, int stream) -> IOchannel& { return output ? ebsh->OutChannel[stream] : ebsh->InChannel; },
    [](bool output, int s) {
      // The list is handed over as pointers into the control block, so run_list_set changes the
      // count and the complete flag there directly.
      return output ? RunList{ebsh->OutRunInfo[s], &ebsh->NOutRunInfoRecords[s], &ebsh->NewOutRunInfoRecords[s]}
                    : RunList{ebsh->InRunInfo, &ebsh->NInRunInfoRecords, &ebsh->NewInRunInfoRecords};
    },
    MAX_OUTPUT_QUEUES,
    MAX_OUTPUT_MODES,
    update_output_modes,
    [] { return std::span<Stat>(statistics_words(&ebsh->stats), N_STATISTICS_WORDS); },
    trace_on,
    false,
    false,
};

}  // namespace

// The control block has to be attached before the first call: the engine reads the system state
// through ebsh even for a class it does not know.
const char* control_command(const char* classname, const char* commandname, const char* value) {
  return control_command(eb_service, classname, commandname, value);
}

}  // namespace eb
