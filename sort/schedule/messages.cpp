// The messages the handler processes send the scheduler ("i open 1 0",
// "e ready", "o eof 2", ...) and what the scheduler does on them: the end of
// an input or an output file, the input restart.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "runfiles.h"
#include "scheduler.h"

namespace zqsched {

namespace {

bool restart_pending = false;
// Messages answered while a command waited for a handler, not yet decoded.
std::deque<std::string> deferred_messages;

// The handler states as the command in hand found them, and whether the
// message being decoded was taken while that command waited.
struct States {
  int input = 0, event = 0, output = 0;
} at_command_start;
bool decoding_deferred = false;

// A state a message reports (a file opened, a process ready).  Taken while
// a command waited, the message is older than the command's own word on
// the state, which the handler's answer gave: a state the command changed
// stands.
void report_state(int& state, int at_start, int value) {
  if (decoding_deferred && state != at_start) return;
  state = value;
}

// The exit messages (of a crash, or the event process's end) are sent
// without waiting for a reply.
bool sender_waits(const char* text) {
  char keyword[16];
  next_word(text[0] != '\0' ? text + 1 : text, keyword, sizeof keyword);
  return std::strcmp(keyword, "exit") != 0 || (text[0] != 'i' && text[0] != 'e' && text[0] != 'o');
}

// A message of the input telling the end of its file ("i eof", "i read").
bool tells_input_end(const std::string& m) {
  char keyword[16] = "";
  if (!m.empty()) next_word(m.c_str() + 1, keyword, sizeof keyword);
  return !m.empty() && m[0] == 'i' && (std::strcmp(keyword, "eof") == 0 || std::strcmp(keyword, "read") == 0);
}

// Marks a run record finished: its end block falls below its start block.
void mark_finished(datarec& r) {
  if (r.end_block >= r.start_block) r.end_block = r.start_block - 1;
}

// "<x ..." with stream and code numbers; false when they do not read.
bool two_numbers(const char* p, int* a, int* b) {
  const char* end = nullptr;
  return parse_int(p, a, &end) && parse_int(end, b);
}

bool input_stream_ok(int s) { return s >= 1 && s <= sort_cntl->input_streams_inuse && s <= 1; }
bool output_stream_ok(int s) { return s >= 1 && s <= SORT_OUTPUT_STREAMS; }

// The sort's input has ended: flush every process in turn and save spectra.
void end_of_input() {
  run_state = HS_FLUSHING;
  if (sort_cntl->input_streams_inuse > 1)
    for (int s = 0; s < sort_cntl->input_streams_inuse && s < 1; ++s)
      if (sort_cntl->input[s].stream_state != 0) return;
  // Each process is flushed once the one before has: the input answers when
  // its streams are flushed, the event process once the user code's flush
  // hooks have run, the output once its files are complete.
  send_ih(HC_FLUSH);
  input_state = HS_STOPPED;
  send_eh_flush();
  event_state = HS_STOPPED;
  send_oh(HC_FLUSH);
  output_state = HS_STOPPED;
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    output_stream_struct& o = sort_cntl->output[s - 1];
    if (o.enabled == 0) continue;
    mark_finished(o.data_record);
    put_output_runfile(s);
    output_runrec_removetape(s, o.nth_record);
  }
  save_spectra();
}

// The end of a file that came while the sort was stopped: the next go goes
// on from it (the next record, or the end of the sort's input).
struct InputEnd {
  bool pending = false;
  int stream = 0;
  int code = 0;
  bool synced = false;  // the event process had taken everything up to it
} input_end;

// Waits (bounded) until the event process has taken the end-of-file
// buffer; true when it had.
bool event_synced() {
  // The event process posts system semaphore 13 as it sets the flag: each
  // of the 100 checks ends there, or after 100 ms.
  const int key = sort_cntl->zqsort_syssemkey;
  const int step_ms = std::max(1, 100 / zq_wait_divisor());
  int checks = 0;
  while (__atomic_load_n(&sort_cntl->event_buffer_sync, __ATOMIC_ACQUIRE) == 0 && checks < 100 &&
         !closing_down_received) {
    if (sema_timedwait(key, SYSSEM_EVENT_SYNC, step_ms) < 0) zq_long_wait(100);
    ++checks;
  }
  const bool synced = __atomic_exchange_n(&sort_cntl->event_buffer_sync, 0, __ATOMIC_ACQ_REL) != 0;
  sema_setval(key, SYSSEM_EVENT_SYNC, 0);
  if (trace >= 3) std::printf("input_handler_eof_reached: sync after %d (0.1secs)\n", checks);
  return synced;
}

void after_input_eof(int stream, int code);

}  // namespace

void input_handler_eof_reached(int stream, int code) {
  std::printf("input_handler_eof_reached: stream %d code %d\n", stream, code);
  input_stream_struct& in = sort_cntl->input[stream - 1];
  if (code != 0) {
    mark_finished(in.data_record);
    put_input_runfile(stream);
  }
  input_end = InputEnd{};
  const bool synced = event_synced();
  if (run_state > HS_GOING || run_state == HS_STOPPED) {
    if (run_state == HS_STOPPED && code != 0) input_end = InputEnd{true, stream, code, synced};
    return;
  }
  after_input_eof(stream, code);
}

bool input_ended_while_stopped() { return input_end.pending; }

void forget_input_end() { input_end = InputEnd{}; }

void go_on_after_input_end() {
  if (!input_end.pending) return;
  const InputEnd e = input_end;
  input_end = InputEnd{};
  if (!e.synced) event_synced();
  if (run_state > HS_GOING || run_state == HS_STOPPED) return;
  after_input_eof(e.stream, e.code);
}

namespace {

// Steps 5 on of an input file's end, while the sort goes: the next record,
// the next output files, or the end of the sort's input.
void after_input_eof(int stream, int code) {
  if (code != 0) {
    if (allocate_input_runfile(stream) < 0) {
      end_of_input();
      return;
    }
    send_ih(HC_GO);
  }
  if ((sort_cntl->output_style & 4) != 0) {
    if (trace >= 3)
      std::printf("Opening new output file (from input stream %d) (style %d)...\n", stream, sort_cntl->output_style);
    for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
      output_stream_struct& o = sort_cntl->output[s - 1];
      if (o.enabled == 0) continue;
      mark_finished(o.data_record);
      put_output_runfile(s);
      if (allocate_output_runfile(s) < 0) {
        end_of_input();
        return;
      }
    }
    zq_long_wait(300);
    send_oh(HC_GO);
  }
}

}  // namespace

void output_handler_eof_reached(int stream) {
  output_stream_struct& o = sort_cntl->output[stream - 1];
  mark_finished(o.data_record);
  put_output_runfile(stream);
  output_runrec_removetape(stream, o.nth_record);
  if (run_state > HS_GOING) return;
  if (allocate_output_runfile(stream) >= 0) {
    send_oh(HC_GO);
    return;
  }
  run_state = HS_FLUSHING;
  if (sort_cntl->output_streams_inuse > 1)
    for (int s = 0; s < SORT_OUTPUT_STREAMS; ++s)
      if (sort_cntl->output[s].enabled != 0 && sort_cntl->output[s].stream_state != 0) return;
  send_ih(HC_STOP);
  send_ih(HC_FLUSH);
  input_state = HS_STOPPED;
  send_eh(HC_STOP);
  send_eh(HC_FLUSH);
  event_state = HS_STOPPED;
  send_oh(HC_FLUSH);
  output_state = HS_STOPPED;
  save_spectra();
}

bool decode_handler_message(const char* text) {
  const char letter = text[0];
  char keyword[16];
  const char* rest = next_word(letter != '\0' ? text + 1 : text, keyword, sizeof keyword);
  int a = 0, b = 0;
  switch (letter) {
    case 'i':
      if (std::strcmp(keyword, "open") == 0 && two_numbers(rest, &a, &b) && input_stream_ok(a)) {
        if (b < 0) {
          input_state = HS_STOPPED;
          std::printf("Input stream %d file error %d: Correct run-info and restart\n", a, b);
        } else if (b == 1) {
          input_state = HS_STOPPED;
        } else {
          report_state(input_state, at_command_start.input, run_state == HS_GOING ? HS_GOING : HS_OPENED);
        }
        return true;
      }
      if (std::strcmp(keyword, "read") == 0 && two_numbers(rest, &a, &b) && input_stream_ok(a)) {
        if (b >= 0) {
          put_input_runfile(a);
          run_state = HS_STOPPED;
        } else {
          input_handler_eof_reached(a, b);
        }
        return true;
      }
      if (std::strcmp(keyword, "eof") == 0 && two_numbers(rest, &a, &b) && input_stream_ok(a)) {
        input_handler_eof_reached(a, b);
        return true;
      }
      set_reply("<i Invalid command");
      // The crash path's exit message is sent without waiting for a reply.
      if (std::strcmp(keyword, "exit") == 0 && *skip_blanks(rest) == '\0') {
        std::printf("Scheduler: Input handler has crashed and exited ...\n");
        return false;
      }
      return true;
    case 'e':
      if (std::strcmp(keyword, "restart") == 0) {
        // Restarted after the reply: the event process waits for it and
        // answers the go that the restart sends only afterwards.
        restart_pending = true;
        return true;
      }
      if (std::strcmp(keyword, "ready") == 0) {
        report_state(event_state, at_command_start.event, HS_STOPPED);
        return true;
      }
      if (std::strcmp(keyword, "exit") == 0) {
        std::printf("Scheduler: Exiting due to Event Handler ...\n");
        wake_main();
        return false;
      }
      set_reply("<e Invalid command");
      return true;
    case 'o':
      if (std::strcmp(keyword, "eof") == 0 && parse_int(rest, &a) && output_stream_ok(a)) {
        output_handler_eof_reached(a);
        return true;
      }
      if (std::strcmp(keyword, "error") == 0) {
        const char* end = nullptr;
        char word[16];
        if (parse_int(rest, &a, &end) && output_stream_ok(a) && (next_word(end, word, sizeof word), true) &&
            std::strcmp(word, "open") == 0) {
          output_state = HS_STOPPED;
          run_state = HS_STOPPED;
          std::printf("Output file error: Correct run-info and restart\n");
          return true;
        }
      }
      if (std::strcmp(keyword, "ready") == 0) {
        report_state(output_state, at_command_start.output, HS_STOPPED);
        return true;
      }
      set_reply("<o Invalid command");
      if (std::strcmp(keyword, "exit") == 0 && *skip_blanks(rest) == '\0') {
        std::printf("Scheduler: Output handler has crashed and exited ...\n");
        return false;
      }
      return true;
    default:
      set_reply("Not valid command!");
      return true;
  }
}

void handle_message(bool defer) {
  const int key = sort_cntl->zqsort_syssemkey;
  if (!defer) note_command_start();
  char text[kReplySize];
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(sizeof sort_cntl->scheduler_command_message) - 1,
                sort_cntl->scheduler_command_message);
  const int source = __atomic_exchange_n(&sort_cntl->scheduler_command_source, 0, __ATOMIC_ACQ_REL);
  if (trace >= 1) std::printf("Handler Command: %s from %d%s\n", text, source, defer ? " (deferred)" : "");
  log_message(text, 0);
  const char* answer = "ERROR";
  bool wants_reply = true;
  if (source != 0) {
    if (defer) {
      deferred_messages.emplace_back(text);
      wants_reply = sender_waits(text);
    } else {
      wants_reply = decode_handler_message(text);
    }
    sort_cntl->scheduler_command_message[0] = '\0';
    answer = "OK";
  }
  if (wants_reply) {
    log_message(answer, 0);
    std::snprintf(sort_cntl->scheduler_response_message, sizeof sort_cntl->scheduler_response_message, "%s", answer);
    sema_post(key, SYSSEM_REPLY_READY);
    // A sender that died before taking its reply must not hold the channel.
    if (sema_timedwait(key, SYSSEM_REPLY_TAKEN, 10000) != 0) sema_setval(key, SYSSEM_REPLY_READY, 0);
  }
  sema_post(key, SYSSEM_CHANNEL_FREE);
}

void note_command_start() { at_command_start = States{input_state, event_state, output_state}; }

void answer_waiting_message() {
  if (sema_trywait(sort_cntl->zqsort_syssemkey, 0, SYSSEM_MESSAGE_WAITING) == 0) handle_message(true);
}

// The end of an input file told while the input restarted (before it
// answered the restart) is the end of a file of the run before the rewind:
// decoded now, it would mark the first record of the new run finished.
void drop_input_ends_after(size_t from) {
  for (size_t i = from; i < deferred_messages.size();) {
    const std::string& m = deferred_messages[i];
    if (tells_input_end(m)) {
      std::printf("Scheduler: %s from before the input restart dropped\n", m.c_str());
      deferred_messages.erase(deferred_messages.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
}

size_t deferred_message_count() { return deferred_messages.size(); }

bool input_end_deferred_since(size_t from) {
  for (size_t i = from; i < deferred_messages.size(); ++i)
    if (tells_input_end(deferred_messages[i])) return true;
  return false;
}

void run_deferred_work() {
  if (deferred_messages.empty() && !restart_pending) return;
  char reply[kReplySize];
  std::memcpy(reply, retmsg, sizeof reply);
  // Decoding a message may send commands, during which more messages may
  // be taken: they join the queue.
  while (!deferred_messages.empty() || restart_pending) {
    if (!deferred_messages.empty()) {
      const std::string text = deferred_messages.front();
      deferred_messages.pop_front();
      if (trace >= 1) std::printf("Handler Command: %s (decoded)\n", text.c_str());
      decoding_deferred = true;
      decode_handler_message(text.c_str());
      decoding_deferred = false;
      continue;
    }
    restart_pending = false;
    input_end = InputEnd{};
    restart_input_runfiles();
    const size_t before = deferred_messages.size();
    send_ih(HC_RESTART);
    drop_input_ends_after(before);
    zq_long_wait(1000);
    // A sort stopped meanwhile goes on from the first record at its next go.
    if (run_state != HS_GOING) continue;
    allocate_input_runfiles();
    send_ih(HC_GO);
    send_eh(HC_GO);
  }
  std::memcpy(retmsg, reply, sizeof reply);
}

}  // namespace zqsched
