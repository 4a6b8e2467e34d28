// The sort scheduler ZQsortSchedule: its process state, the operations that
// the command language and the handler messages call, and the command
// language itself.  Everything here runs one command or message at a time,
// under the command lock (SOAP requests on the server shell's connection
// threads, queue commands and handler messages on the command thread),
// except start-up and close-down (main thread) and the crash path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "trusted_files.h"
#include "zqcommon.h"

namespace zqsched {

// ---- process state -------------------------------------------------------------

inline constexpr int kReplySize = 256;  // the reply holds at most 255 characters
inline constexpr int kCommandMax = 255; // longest command line accepted

extern char homedir[256];
extern char basedir[128];
extern char sortlog_path[256];
extern char zqlog_path[256];
extern char pidfile_path[256];
extern char binpath[256];
extern char libpath[256];
extern char input_runfile[256];   // the input run file ("" until named)
extern int soap_port;
extern int log_level;
extern int sort_key;
extern int run_state, input_state, event_state, output_state;
extern int input_handler_tid, event_handler_tid, output_handler_tid;
extern std::atomic<int> closing_down_received;
extern int closing_down;
extern int initiate_received;
extern int spectra_saved;
extern int current_output_stream;  // 1..4
extern char retmsg[kReplySize];
// Held by every SOAP request, queue command and handler message while it
// runs and its reply is taken.
extern std::mutex command_lock;

// Sets the reply of the current command (cut to 255 characters).
void set_reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text of the current command's reply.
const char* reply();

// ---- handler processes -------------------------------------------------------------

// The three handler processes by kind (INPUTHANDLER, EVENTHANDLER,
// OUTPUTHANDLER).
struct HandlerProcess {
  const char* program;    // "ZQsortInput", ...
  const char* send_tag;   // "Send_ih", ...
  const char* name;       // "input", ... (close-down lines)
  int command_sem;        // system semaphore of its commands
  int answer_sem;         // system semaphore of its answers
  pid_t pid;              // the process this scheduler started (0: none)
};
HandlerProcess& handler(int kind);
// The process of `kind` was started, has reported ready and is still alive.
bool handler_running(int kind);
// Reaps handler processes that have ended and forgets them.
void reap_handlers();
// The process of `kind` (started here or named by its pid file) still
// runs; one started here that has ended is reaped and forgotten.
bool handler_alive(int kind);
// The pid of the running process of `kind`, 0 when it does not run.
pid_t running_pid(int kind);
// The scheduler's view of the run state of the process of `kind`.
int& handler_state_of(int kind);
// send_ih, send_eh or send_oh by kind.
int send_handler(int kind, int code);

// The answer of the event process to the initialise command (the user
// code's event_init) after the last load: 1 set up, 0 no user code loaded
// since start, anything else a failure that refuses go.
extern int event_setup;
// True (the reply set) when the loaded user code failed its set-up.
bool event_setup_failed();

int start_static_handlers();
int start_handler(int kind, int stream);
int start_sort();
// Command go: the next records, the processes going, run_state Going; -1
// with the reply set when the sort cannot go.
int go_sort();
int stop_sort();

// Numeric commands: the handler's answer, or -2 when it did not answer in
// time or does not run.
int send_ih(int code);
int send_eh(int code);
// The flush command to the event process (send_eh(8)), and then, when its
// wait ended on the process's flushing state, a wait of at most a second
// for its answer, which comes once the user code's flush hooks have run.
int send_eh_flush();
int send_oh(int code);
void send_ih_nowait(int code);
void send_eh_nowait(int code);
void send_oh_nowait(int code);

int check_if_input_handler_loaded();
int check_if_event_handler_loaded();
int check_if_output_handler_loaded();
int check_if_stopped(int state);
int check_if_going(int state);
int check_if_paused(int state);

int construct_handler_filename(char* out, size_t size, const char* name);
int construct_sortdir_filename(char* out, size_t size, const char* name);

void save_spectra();
void log_message(const char* text, int raw);
void save_control_table();
// Writes the whole segment to `path` (through a new file renamed over it);
// 0 or -1 with errno.  Uses system calls only, so the crash path may call it.
int write_segment_image(const char* path);
void zero_statistics();

// ---- handler messages ----------------------------------------------------------------

// Decodes one handler message (the text after "<"); false when the sender
// does not wait for a reply (the exit messages).
bool decode_handler_message(const char* text);
// Takes the handler message waiting in the channel, answers it and frees
// the channel.  With `defer` (while a command waits for a handler's answer)
// the message is answered at once and decoded by run_deferred_work: the
// handler that sent it may be the one the command waits for.
void handle_message(bool defer);
// Called as a command (or a message decoded at once) starts: a message
// decoded after it does not set again a state it changed (a failure the
// message tells still stops what it names).
void note_command_start();
// For the command thread while it waits for something else: a handler
// message waiting in the channel is answered now and decoded after the
// command in hand (its sender may be what the wait is for).
void answer_waiting_message();
// Work left for after a command or a message's reply: the messages taken
// while a command waited, the input restart.  The reply of the command in
// hand is kept.
void run_deferred_work();
// The messages answered and not yet decoded, and whether one of those from
// the `from`th on tells the end of an input file.
size_t deferred_message_count();
bool input_end_deferred_since(size_t from);
void input_handler_eof_reached(int stream, int code);
// The last file of the input ended while the sort was stopped: the next go
// takes the sort on to the end of its input (go_on_after_input_end, once
// the processes go), unless a record is given meanwhile.
bool input_ended_while_stopped();
void forget_input_end();
void go_on_after_input_end();
void output_handler_eof_reached(int stream);

// ---- command language ---------------------------------------------------------------

// Dispatches one command line; the reply is left in retmsg.
void command_analysis(char* line, int length);
// One command as SOAP or the message queue delivers it: checks its length,
// runs it, logs it and returns the reply.
const char* run_command(const char* text, size_t length);

// Keyword tables: {keyword, length}, ended by an empty keyword.
struct CommandEntry {
  const char* keyword;
  int length;
};
extern const CommandEntry scheduler_commands[];
extern const CommandEntry input_handler_commands[];
extern const CommandEntry output_handler_commands[];
extern const CommandEntry event_handler_commands[];
int extract_command(const CommandEntry* table, const char* text);
void generate_command_list(const CommandEntry* table, char* out, size_t size);

void decode_scheduler_commands(const char* text);
void decode_input_handler_commands(const char* text);
void decode_output_handler_commands(const char* text);
void decode_event_handler_commands(const char* text);
// Reads the stream word of an output command; returns the rest of the
// argument, or null (with the reply set) when the argument is empty.
const char* decode_output_stream(const char* text);
void decode_event_variable(const char* text);

// ---- argument helpers -----------------------------------------------------------------

// The argument of a keyword: what follows it, blanks skipped.
const char* argument_of(const char* text);
// The argument is "?" alone.
bool is_query(const char* arg);
// A numeric setting.  An empty argument replies `empty_text`, "?" replies
// "OK " and the value; a number from lo to hi is stored, any other argument
// leaves the value as it was.
enum class Setting { Refused, Queried, Kept, Stored };
Setting number_setting(const char* arg, int* value, int lo, int hi, const char* empty_text);

// Skips blanks.
const char* skip_blanks(const char* p);
// The first word of `p` into `out` (cut to size - 1); returns what follows it.
const char* next_word(const char* p, char* out, size_t size);
// A decimal integer as "%d" reads it (blanks skipped, optional sign, digits),
// refused when it does not fit 32 bits; `end` (optional) gets the position
// after it.
bool parse_int(const char* p, int* value, const char** end = nullptr);

// ---- start-up and close-down -------------------------------------------------------------

// Fills the freshly created table with its creation values.
void init_control_table();
// false (after the system error) when ".key" cannot be written: then no
// handler or client can find the sort.
bool write_user_key();
// Writes sort-pid in the base directory (with the rights of its writer):
// false, with the reason printed, when it cannot be written.
bool write_scheduler_pid();
void close_down();
// The wake-up of the main thread (system semaphore 1).
void wake_main();

// Paths derived from basedir.
void set_basedir_paths();

// ---- whose rights ----------------------------------------------------------------------

// The user whose rights a path named by the command being served is written
// with: a local peer's uid when it is neither root nor the sort's own user;
// 0 (the sort's own rights) for those, for a remote peer (trusted as the
// allowed hosts list it) and for a command the sort gives itself.
uint32_t commanding_writer();
// The writers of the directories (after the table; zeros without a table).
sort_writers_struct& writers();
// The base directory's writer looked up ahead, for the fault path's image.
void note_basedir_writer(uint32_t uid);
const plosk::files::FileIdentity& basedir_identity();

}  // namespace zqsched
