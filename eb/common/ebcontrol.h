// Commands of the event builder's control service: each request names a
// class, a command and a value; the service reads or writes words of the
// control block and answers with a text or a fault.
//
// The classes (config, option, io, ebio, statistics) are one engine over
// lists of rows; a program with a control block of its own (VKNFilter)
// describes its vocabulary and block in a ControlService of its own and
// reuses the engine and the standard rows' routines.
#pragma once

#include <cstddef>
#include <span>

#include "settings.h"
#include "shared.h"

namespace eb {

// The reply of the last command.  Large enough for the longest reply (the
// 96 counters of "eventall").
inline constexpr size_t RETSTRING_SIZE = 2048;
extern char retstring[RETSTRING_SIZE];

// The run-list read cursor, shared by the input list and the output lists.
extern int runindex;

// Carries out one command of the event builder's service.  Returns null
// with the reply in `retstring`, or the fault string that the client
// receives as a receiver fault.
const char* control_command(const char* classname, const char* commandname, const char* value);

// ---- the engine, for services of other control blocks ----------------------

struct ControlService;

// A row of the "config" class.  `run` answers the command (null, or the
// fault); `word` and `field` are what the standard routines read and set.
struct ConfigCommand {
  const char* keyword;
  const char* (*run)(const ControlService& s, const ConfigCommand& c, const char* value);
  int* (*word)();
  std::span<char> (*field)();
};

// A row of the "io" class.
struct IoCommand {
  const char* keyword;
  void (*run)(const ControlService& s, const IoCommand& c, const char* value);
};

// The channel an "ebio" command addresses: the input channel, or output
// channel `stream`.
struct Channel {
  IOchannel& ch;
  bool output;
  int stream;
};

// A row of the "ebio" class (the keyword after "input" or "output").
struct ChannelCommand {
  const char* keyword;
  void (*run)(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value);
  int IOchannel::*word;                  // a number it reads and sets
  std::span<char> (*field)(IOchannel&);  // a name it reads and sets
};

// A run list: its records, their count and its "new records" word.
struct RunList {
  RunInfo* records;
  int* count;
  int* complete;
};

// The number N of a statistics command, when it has one.
struct Numbered {
  int index;
  bool given;
  bool in(int hi) const { return given && index >= 1 && index <= hi; }
};

// A row of the "statistics" class.
struct StatisticsCommand {
  const char* keyword;
  void (*run)(const ControlService& s, const StatisticsCommand& c, const Numbered& n, const char* value);
  int count;                   // names: how many there are
  const char* (*name)(int i);  // names: the i-th, from 0, of EB_NAME_LENGTH characters
};

// A service: its rows and what they address.
struct ControlService {
  std::span<const ConfigCommand> config;
  std::span<const Setting> settings;  // its OPTION rows are the "option" class
  std::span<const IoCommand> io;
  std::span<const ChannelCommand> channel;
  std::span<const StatisticsCommand> statistics;

  int (*system_state)();          // the system state word
  int (*state_set)(int command);  // 0 when the command is accepted (and written), -1 otherwise
  IOchannel& (*channel_of)(bool output, int stream);
  RunList (*run_list)(bool output, int stream);
  int output_channels;      // output channels 0 .. n-1
  int output_modes;         // an output channel's enable takes 0 .. n-1
  void (*modes_changed)();  // after an output channel's enable was set
  std::span<Stat> (*counters)();
  // Whether the diagnostic lines of `level` print (2: requests, 3: the
  // classes, 4: keyword matches).
  bool (*trace)(int level);
  // A command that writes no reply answers with the previous reply (else
  // with an empty one).
  bool keep_reply;
  // A numeric setting of a channel (enable, handler, stream) answers "0"
  // (else it writes no reply).
  bool numbers_answer_zero;
};

// Carries out one command of the service `s`.
const char* control_command(const ControlService& s, const char* classname, const char* commandname, const char* value);

// The routines of the standard rows, and the reply helpers they use.
namespace rows {
// config: "state" (the name of the system state, or a run command);
// a number; a text field.
const char* state(const ControlService& s, const ConfigCommand& c, const char* value);
const char* number(const ControlService& s, const ConfigCommand& c, const char* value);
const char* field(const ControlService& s, const ConfigCommand& c, const char* value);
// ebio: the enable (an output channel's output mode), a number, a name, the
// run list.
void enable(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value);
void channel_number(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value);
void channel_name(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value);
void run_list(const ControlService& s, const ChannelCommand& c, const Channel& to, const char* value);
// io: the run-list cursor.
void index(const ControlService& s, const IoCommand& c, const char* value);
// statistics: one counter, all counters, names (read only).
void counter(const ControlService& s, const StatisticsCommand& c, const Numbered& n, const char* value);
void all_counters(const ControlService& s, const StatisticsCommand& c, const Numbered& n, const char* value);
void names(const ControlService& s, const StatisticsCommand& c, const Numbered& n, const char* value);

// The reply text, as printf formats it (cut to the buffer).
void reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A command that writes no reply.
void no_reply(const ControlService& s);
// A numeric setting of a channel was stored.
void number_stored(const ControlService& s);
// True for the query value "?".
bool reading(const char* value);
// A decimal number as the service reads it (text that is no number is 0).
int number_of(const char* value);
// The ring report "start end most nq=queued sem : ..." of a free and a
// ready ring.
struct RingFigures {
  int start, end, queued, semaphore;
};
void ring_report(const RingFigures& free, const RingFigures& ready, int most);
}  // namespace rows

}  // namespace eb
