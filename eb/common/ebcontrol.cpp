// The command classes of the control service: config, option, io, ebio and
// statistics.  Each class is one list of rows, a keyword and what its
// command does (the place of a keyword in its list is the command's number
// in the trace lines); the options are the OPTION rows of the settings
// table.  Every index and string that arrives from a client is checked
// against the table or field it addresses; an out-of-range request answers
// "-1" and changes nothing.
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

#include "ebcommon.h"
#include "settings.h"

namespace eb {

char retstring[RETSTRING_SIZE];
int runindex = 0;

namespace {

const char* const UNKNOWN = "Unknown register class";

void reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reply(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(retstring, sizeof retstring, format, ap);
  va_end(ap);
}
void no_reply() { retstring[0] = '\0'; }
void refuse() { reply("-1"); }

bool reading(const char* value) { return std::strcmp(value, "?") == 0; }

// A decimal number as the service reads it: text that is no number is 0;
// values beyond an int are held at its bounds.
int number(const char* value) {
  long v = std::strtol(value, nullptr, 10);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// A string field of the block: copied only when it fits with its end.
bool set_field(std::span<char> field, const char* value) {
  size_t n = std::strlen(value);
  if (n >= field.size()) return false;
  std::memcpy(field.data(), value, n + 1);
  return true;
}
void reply_field(std::span<const char> field) {
  reply("%.*s", static_cast<int>(strnlen(field.data(), field.size())), field.data());
}
// Reads or sets a string field.
void text_command(std::span<char> field, const char* value) {
  if (reading(value))
    reply_field(field);
  else if (set_field(field, value))
    no_reply();
  else
    refuse();
}

bool trace_decoders() { return trace_on(3); }
void trace_received(const char* decoder, const char* command, const char* value) {
  if (trace_decoders()) std::printf("\n%s received command %s data %s\n", decoder, command, value);
}
void trace_answered(const char* decoder, int n, const char* value, const char* fault) {
  if (trace_decoders())
    std::printf("\n%s: command %d value %s ret %s ...\n", decoder, n, value, fault != nullptr ? fault : retstring);
}

// A keyword matched at place `n`.
int matched(const char* word, int n) {
  if (trace_on(4)) std::printf("decode_string: %s %d\n", word, n);
  return n;
}
const char* keyword_of(const char* word) { return word; }
template <class Row>
const char* keyword_of(const Row& row) {
  return row.keyword;
}
// The place of `word` among the keywords of `rows` (exact, case-sensitive
// match of the whole word), or -1.
template <class Row, size_t N>
int decode_string(const Row (&rows)[N], const char* word) {
  if (word == nullptr || word[0] == '\0') return -1;
  for (size_t i = 0; i < N; ++i)
    if (std::strcmp(keyword_of(rows[i]), word) == 0) return matched(word, static_cast<int>(i));
  return -1;
}

// ---- config --------------------------------------------------------------

struct ConfigCommand {
  const char* keyword;
  const char* (*run)(const ConfigCommand& c, const char* value);  // null, or the fault
  int* (*word)();                                                  // a number it reads and sets
  std::span<char> (*field)();                                      // a directory or name it reads and sets
};

const char* state_command(const ConfigCommand&, const char* value) {
  if (reading(value)) {
    reply("%s", state_name(state_read(ebsh->systemState)));
    return nullptr;
  }
  const int command_word = decode_string(eb_command_names, value);
  if (command_word < 0 || state_set(command_word) != 0) return "Invalid State Change";
  reply("0");
  return nullptr;
}

// trace and debug: read by every thread of the stages while the service
// writes them.
const char* number_command(const ConfigCommand& c, const char* value) {
  if (reading(value)) {
    reply("%d", __atomic_load_n(c.word(), __ATOMIC_RELAXED));
  } else {
    __atomic_store_n(c.word(), number(value), __ATOMIC_RELAXED);
    reply("0");
  }
  return nullptr;
}

const char* field_command(const ConfigCommand& c, const char* value) {
  text_command(c.field(), value);
  return nullptr;
}

const char* basedir_command(const ConfigCommand& c, const char* value) {
  text_command(c.field(), value);
  if (!reading(value) && retstring[0] == '\0') std::printf("Basedir command setting %s\n", value);
  return nullptr;
}

// setupdir, and the set-up files in it (paths of 128 characters).
const char* setupdir_command(const ConfigCommand& c, const char* value) {
  if (reading(value)) {
    reply_field(c.field());
  } else if (std::strlen(value) + std::strlen("/currentsetup.cdef") >= 128) {
    refuse();
  } else {
    set_field(c.field(), value);
    std::snprintf(ebsh->cluster_setup_filename, sizeof ebsh->cluster_setup_filename, "%s/currentsetup.cdef", value);
    std::snprintf(ebsh->eventsearch_setup_filename, sizeof ebsh->eventsearch_setup_filename,
                  "%s/currentsetup.ndef", value);
    no_reply();
  }
  return nullptr;
}

#define EB_NUMBER(member) [] { return &ebsh->member; }, nullptr
#define EB_FIELD(member) nullptr, [] { return std::span<char>(ebsh->member); }

const ConfigCommand config_commands[] = {
    {"state", state_command, nullptr, nullptr},
    {"trace", number_command, EB_NUMBER(trace)},
    {"debug", number_command, EB_NUMBER(debug)},
    {"experiment", field_command, EB_FIELD(experiment)},
    {"libdir", field_command, EB_FIELD(libdir)},
    {"bindir", field_command, EB_FIELD(bindir)},
    {"basedir", basedir_command, EB_FIELD(basedir)},
    {"setupdir", setupdir_command, EB_FIELD(setupdir)},
    {"configdir", field_command, EB_FIELD(configdir)},
    {"specdir", field_command, EB_FIELD(specdir)},
    {"resource", field_command, EB_FIELD(resource_name)},
};

#undef EB_NUMBER
#undef EB_FIELD

const char* decode_config(const char* command, const char* value) {
  trace_received("decode_config", command, value);
  const int n = decode_string(config_commands, command);
  const char* fault = nullptr;
  if (n >= 0)
    fault = config_commands[n].run(config_commands[n], value);
  else
    reply("%s", UNKNOWN);
  trace_answered("decode_config", n, value, fault);
  return fault;
}

// ---- option --------------------------------------------------------------

const char* decode_option(const char* command, const char* value) {
  trace_received("decode_option", command, value);
  int n = -1;
  const Setting* s = find_setting(eb_settings(), command, OPTION, &n);
  if (s == nullptr) {
    reply("%s", UNKNOWN);
  } else {
    matched(command, n);
    if (reading(value))
      reply("%d", option_value(*s));
    else if (set_option(*s, number(value)))
      reply("0");
    else
      refuse();
  }
  trace_answered("decode_option", n, value, nullptr);
  return nullptr;
}

// ---- io ------------------------------------------------------------------

struct IoCommand {
  const char* keyword;
  void (*run)(const IoCommand& c, const char* value);
  RingName free, ready;  // a report's rings
  int (*most)();         // a report's third number
};

void index_command(const IoCommand&, const char* value) {
  if (reading(value)) {
    reply("%d", runindex);
    return;
  }
  int v = number(value);
  if (v >= EB_MAX_RUNINFO) {
    runindex = EB_MAX_RUNINFO - 1;
    refuse();
  } else if (v < 0) {
    refuse();
  } else {
    runindex = v;
    no_reply();
  }
}

// The same whether read or set.
void ring_report(const IoCommand& c, const char*) {
  const RingPairState p = ring_pair_state(c.free, c.ready);
  const int most = c.most();
  reply("%d %d %d nq=%d %d : %d %d %d nq=%d sval %d", p.free.start, p.free.end, most, p.free.queued,
        p.free.semaphore, p.ready.start, p.ready.end, most, p.ready.queued, p.ready.semaphore);
}

void cluster_time_ranges(const IoCommand&, const char*) {
  const EBshared* b = ebsh;
  const int nc = std::min(std::max(b->nclusters, 0), EB_MAX_CLUSTERS);
  auto ts = [&](int c, int slot) -> unsigned long long {
    return slot >= 0 && slot < EB_CLUSTER_SLOTS ? b->ClusterQ[c].slot_endTS[slot] : 0;
  };
  for (int c = 0; c < nc; ++c) {
    int start = b->ClusterQ_slot_start[c], current = b->ClusterQ_slot_current[c], end = b->ClusterQ_slot_end[c];
    std::printf("Cluster%d: start %d %llx current %d end %d %llx\n", c, start, ts(c, start), current, end,
                ts(c, end));
  }
  reply("0");
}

#define EB_RINGS(free, ready, member) \
  ring_report, RingName::free, RingName::ready, [] { return static_cast<int>(ebsh->member); }

const IoCommand io_commands[] = {
    {"index", index_command, {}, {}, nullptr},
    {"rawbufferinfo", ring_report, RingName::RAW_FREE, RingName::RAW_READY, [] { return EB_MAX_RAWDATA_BUFFERS; }},
    {"filt1bufferinfo", EB_RINGS(PREFILTER1_FREE, PREFILTER1_READY, maxprefilterbuffers)},
    {"filt2bufferinfo", EB_RINGS(PREFILTER2_FREE, PREFILTER2_READY, maxprefilterbuffers)},
    {"filtbufferinfo", EB_RINGS(PREFILTER_FREE, PREFILTER_READY, maxprefilterbuffers)},
    {"clusterbufferinfo", EB_RINGS(CLUSTER_FREE, CLUSTER_READY, maxclusterbuffers)},
    // Output stream 0, and the ready semaphore of all four streams.
    {"outputbufferinfo", EB_RINGS(OUTPUT_FREE, OUTPUT_READY, maxoutputbuffers)},
    {"clustertimeranges", cluster_time_ranges, {}, {}, nullptr},
};

#undef EB_RINGS

const char* decode_io(const char* command, const char* value) {
  trace_received("decode_io", command, value);
  const int n = decode_string(io_commands, command);
  if (n >= 0)
    io_commands[n].run(io_commands[n], value);
  else
    reply("%s", UNKNOWN);
  trace_answered("decode_io", n, value, nullptr);
  return nullptr;
}

// ---- ebio ----------------------------------------------------------------

struct RunList {
  RunInfo* records;
  int* count;
  int* complete;
};

void run_list_set(const RunList& list, const char* value) {
  int n = std::min(std::max(*list.count, 0), EB_MAX_RUNINFO);
  // "index volume file first last"; fields beyond the record's sizes are
  // refused rather than cut.
  char vol[256] = "", file[256] = "";
  int index = 0, first = 0, last = 0;
  if (std::strlen(value) >= 256) return refuse();
  std::sscanf(value, "%d %255s %255s %d %d", &index, vol, file, &first, &last);
  if (index > n) return refuse();
  if (index < 0) {
    *list.count = 0;
    return no_reply();
  }
  if (std::strncmp(vol, "END", 3) == 0) {
    *list.count = index;
    *list.complete = 1;
    return no_reply();
  }
  if (index >= EB_MAX_RUNINFO || std::strlen(vol) >= sizeof(RunInfo::vol_name) ||
      std::strlen(file) >= sizeof(RunInfo::file_name))
    return refuse();
  RunInfo& rec = list.records[index];
  std::memset(rec.vol_name, 0, sizeof rec.vol_name);
  std::memcpy(rec.vol_name, vol, std::strlen(vol));
  std::memset(rec.file_name, 0, sizeof rec.file_name);
  std::memcpy(rec.file_name, file, std::strlen(file));
  rec.start_block = first;
  rec.end_block = last == 0 ? 2147483647 : last;
  rec.assigned = 0;
  rec.current_block = 0;
  runindex = index;
  if (index == n) *list.count = n + 1;
  no_reply();
}

void run_list_get(const RunList& list) {
  const int n = std::min(std::max(*list.count, 0), EB_MAX_RUNINFO);
  if (runindex < 0 || runindex >= n) return refuse();
  const RunInfo& r = list.records[runindex];
  reply("%d %.*s %.*s %d %d", runindex, static_cast<int>(strnlen(r.vol_name, sizeof r.vol_name)), r.vol_name,
        static_cast<int>(strnlen(r.file_name, sizeof r.file_name)), r.file_name, r.start_block, r.end_block);
  ++runindex;
}

void update_output_modes() {
  for (int m = 0; m < MAX_OUTPUT_MODES; ++m) ebsh->OutModeEnable[m] = 0;
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    int m = ebsh->OutChannel[s].enabled;
    if (m > 0 && m < MAX_OUTPUT_MODES) ebsh->OutModeEnable[m] = 1;
  }
}


// The channel a command addresses: the input channel, or output channel
// `stream`.
struct Channel {
  IOchannel& ch;
  bool output;
  int stream;
};

struct ChannelCommand {
  const char* keyword;
  void (*run)(const ChannelCommand& c, const Channel& to, const char* value);
  int IOchannel::*word;                  // a number it reads and sets
  std::span<char> (*field)(IOchannel&);  // a name it reads and sets
};

// enable: for an output channel the output mode it carries.
void enable_command(const ChannelCommand&, const Channel& to, const char* value) {
  if (reading(value)) {
    reply("%d", to.ch.enabled);
  } else if (to.output && (number(value) < 0 || number(value) >= MAX_OUTPUT_MODES)) {
    refuse();
  } else {
    to.ch.enabled = number(value);
    if (to.output) update_output_modes();
    no_reply();
  }
}

void channel_number(const ChannelCommand& c, const Channel& to, const char* value) {
  int& word = to.ch.*c.word;
  if (reading(value)) {
    reply("%d", word);
  } else {
    word = number(value);
    no_reply();
  }
}

void channel_name(const ChannelCommand& c, const Channel& to, const char* value) {
  text_command(c.field(to.ch), value);
}

void run_list_command(const ChannelCommand&, const Channel& to, const char* value) {
  const int s = to.stream;
  RunList list = to.output ? RunList{ebsh->OutRunInfo[s], &ebsh->NOutRunInfoRecords[s], &ebsh->NewOutRunInfoRecords[s]}
                           : RunList{ebsh->InRunInfo, &ebsh->NInRunInfoRecords, &ebsh->NewInRunInfoRecords};
  if (reading(value))
    run_list_get(list);
  else
    run_list_set(list, value);
}

#define EB_CHANNEL_NAME(member) nullptr, [](IOchannel& c) { return std::span<char>(c.member); }

const ChannelCommand channel_commands[] = {
    {"enable", enable_command, nullptr, nullptr},
    {"handler", channel_number, &IOchannel::handler, nullptr},
    {"stream", channel_number, &IOchannel::stream, nullptr},
    {"device", channel_name, EB_CHANNEL_NAME(device)},
    {"volume", channel_name, EB_CHANNEL_NAME(volname)},
    {"file", channel_name, EB_CHANNEL_NAME(filename)},
    {"data", run_list_command, nullptr, nullptr},
};

#undef EB_CHANNEL_NAME

const char* decode_iostream(const char* command, const char* value) {
  trace_received("decode_iostream", command, value);
  bool output = false;
  std::string keyword;
  if (std::strncmp(command, "input", 5) == 0) {
    keyword = command + 5;
  } else if (std::strncmp(command, "output", 6) == 0) {
    output = true;
    keyword = command + 6;
  } else {
    return "Invalid IO option";
  }
  int stream = 0;
  if (output) {
    char digit = keyword.empty() ? '\0' : keyword.back();
    if (!keyword.empty()) keyword.pop_back();
    stream = digit >= '0' && digit <= '3' ? digit - '0' : -1;
  }
  const int n = decode_string(channel_commands, keyword.c_str());
  if (trace_on(3))
    std::printf("decode_iostream: command %s %d output %d stream %d\n", command, n, output ? 1 : 0, stream);
  if (n < 0) {
    reply("%s", UNKNOWN);
    return nullptr;
  }
  if (stream < 0) {
    refuse();
    return nullptr;
  }
  const Channel to{output ? ebsh->OutChannel[stream] : ebsh->InChannel, output, stream};
  channel_commands[n].run(channel_commands[n], to, value);
  trace_answered("decode_iostream", n, value, nullptr);
  return nullptr;
}

// ---- statistics ----------------------------------------------------------

// The number N of a statistics command, when it has one.
struct Numbered {
  int index;
  bool given;
  bool in(int hi) const { return given && index >= 1 && index <= hi; }
};

struct StatisticsCommand {
  const char* keyword;
  void (*run)(const StatisticsCommand& c, const Numbered& n, const char* value);
  int count;                    // names: how many there are
  const char* (*name)(int i);   // names: the i-th, from 0, of EB_NAME_LENGTH characters
};

Stat* counters() { return statistics_words(&ebsh->stats); }

void counter_command(const StatisticsCommand&, const Numbered& n, const char* value) {
  if (!n.in(N_STATISTICS_WORDS)) {
    refuse();
  } else if (reading(value)) {
    reply("%lld", static_cast<long long>(counters()[n.index - 1]));
  } else {
    counters()[n.index - 1] = static_cast<Stat>(static_cast<int64_t>(static_cast<int32_t>(number(value))));
    no_reply();
  }
}

// Names are read only; a set changes nothing.
void name_command(const StatisticsCommand& c, const Numbered& n, const char* value) {
  if (!n.in(c.count))
    refuse();
  else if (reading(value))
    reply_field(std::span<const char>(c.name(n.index - 1), EB_NAME_LENGTH));
  else
    no_reply();
}

void all_counters(const StatisticsCommand&, const Numbered&, const char* value) {
  Stat* words = counters();
  if (reading(value)) {
    size_t used = 0;
    retstring[0] = '\0';
    for (int k = 0; k < N_STATISTICS_WORDS && used < sizeof retstring; ++k)
      used += std::snprintf(retstring + used, sizeof retstring - used, "%lld ", static_cast<long long>(words[k]));
  } else {
    for (int k = 0; k < N_STATISTICS_WORDS; ++k) words[k] = 0;
    reply("0");
  }
}

const StatisticsCommand statistics_commands[] = {
    {"event", counter_command, 0, nullptr},
    {"clnames", name_command, EB_MAX_CLUSTERS, [](int i) -> const char* { return ebsh->clusterdesc[i].cluster_name; }},
    {"esnames", name_command, EB_MAX_NODES, [](int i) -> const char* { return ebsh->eventsearchdesc[i].node_name; }},
    {"eventall", all_counters, 0, nullptr},
};

const char* decode_statistics(const char* command, const char* value) {
  trace_received("decode_statistics", command, value);
  // "type word": the number N is the second word after its first five
  // characters.
  std::string type = command;
  Numbered number_of{0, false};
  size_t space = type.find(' ');
  if (space != std::string::npos) {
    size_t w = type.find_first_not_of(' ', space);
    std::string word = w == std::string::npos ? "" : type.substr(w);
    type.resize(space);
    if (word.size() > 5) number_of = {number(word.c_str() + 5), true};
  }
  if (trace_decoders())
    std::printf("\ndecode_statistics received command %s data %s index %d\n", command, value, number_of.index);
  const int n = decode_string(statistics_commands, type.c_str());
  if (n >= 0)
    statistics_commands[n].run(statistics_commands[n], number_of, value);
  else
    no_reply();  // an unknown type does nothing
  trace_answered("decode_statistics", n, value, nullptr);
  return nullptr;
}

// ---- classes -------------------------------------------------------------

struct CommandClass {
  const char* keyword;
  const char* (*decode)(const char* command, const char* value);  // null, or the fault
};

const CommandClass classes[] = {
    {"config", decode_config}, {"option", decode_option}, {"io", decode_io},
    {"ebio", decode_iostream}, {"statistics", decode_statistics},
};

}  // namespace

const char* control_command(const char* classname, const char* commandname, const char* value) {
  classname = classname != nullptr ? classname : "";
  commandname = commandname != nullptr ? commandname : "";
  value = value != nullptr ? value : "";
  if (trace_on(2))
    std::printf("\nns__command received class %s command %s data %s\n", classname, commandname, value);
  // Read first, so that this request sees what the run-control thread did
  // before it last published a state.
  (void)state_read(ebsh->systemState);
  const int n = decode_string(classes, classname);
  const char* fault = nullptr;
  if (n >= 0)
    fault = classes[n].decode(commandname, value);
  else
    reply("%s", UNKNOWN);
  if (trace_on(2))
    std::printf("\nns__command: class %d command %s value %s ret %s ...\n", n, commandname, value,
                fault != nullptr ? fault : retstring);
  return fault;
}

}  // namespace eb
