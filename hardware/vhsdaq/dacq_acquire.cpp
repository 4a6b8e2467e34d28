// vhsdaq's acquisition threads: reading the boards, histogramming their
// items, packing events into output buffers and shipping the buffers with
// the threaded transfer client.
//
// Every output block is accounted for: a block the receiver got counts as
// shipped (counters 4 and 5), one that was refused, lost with its
// connection or not sent because the connection is down counts as failed
// (14).  A block still on the wire when its call returns (overlap on) is
// counted once the sender is done with it.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "transfer_multi.h"
#include "vhsdaq_program.h"
#include "vhsdaq_timing.h"

namespace plosk::vhsdaq {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kEndMark4 = 0xFFFFFFFF, kEndMark3 = 0x0000FFFF;
constexpr long kReconnectMs = 1000;  // between attempts on a connection that is down

// Waiting for data: the processor is yielded, and after a long idle
// spell the thread naps briefly rather than spin.
void idle(int& spins) {
  if (++spins < 256) {
    sched_yield();
  } else {
    usleep(20);
  }
}

uint32_t* output_data(Board& bd) { return bd.output[bd.current] + program().reserve_words(); }

bool connection_up(int b) { return transferMultiStatus(b) != 0; }

// A connection that is down is tried again only after a pause, so that a
// receiver that refuses is not hammered (nor the log flooded).
bool may_connect(const Board& bd) {
  return !bd.connect_failed || Clock::now() - bd.last_connect_failure >= std::chrono::microseconds(scaled_us(kReconnectMs));
}

void note_connection(Board& bd, int b) {
  bd.connect_failed = !connection_up(b);
  if (bd.connect_failed) bd.last_connect_failure = Clock::now();
}

// The shipment still with the sender, now that it is done: the receiver
// has it when the connection outlived it.
void settle(Board& bd, int b) {
  if (bd.pending_bytes < 0) return;
  Statistics& st = program().stats;
  if (connection_up(b)) {
    st.count(b, kBlocksShipped);
    st.count(b, kBytesShipped, static_cast<uint32_t>(bd.pending_bytes));
  } else {
    st.count(b, kBlocksFailed);
  }
  bd.pending_bytes = -1;
}

// One send of the block; its result, or 1 when it was not tried because
// the connection is down.
int send_block(Board& bd, int b, uint32_t* data, int length, bool stopped) {
  Program& p = program();
  if (TransferTxWait(b)) p.stats.count(b, kSenderBusy);
  settle(bd, b);
  int status = 1;
  if (connection_up(b) || may_connect(bd)) {
    const bool was_up = connection_up(b);
    status = transferMultiTxData(b, data, 1, length);
    if (!was_up) note_connection(bd, b);
    if (tracing()) say("dacq_int: transferMultiTxData returned status = %d\n", status);
  }
  if (status != 0) p.stats.count(b, kBlocksFailed);
  if (stopped) TransferTxWait(b);
  return status;
}

bool all_threads_ready() {
  for (int b = 1; b <= kBoards; ++b) {
    const Board& bd = board(b);
    if (bd.present() && !bd.thread_ready.load()) return false;
  }
  return true;
}

void below_normal_priority() {
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), now + 1) != 0)
    error_report("SetThreadPriority", errno, std::strerror(errno), false);
}

// Histogramming and shipping of the event just read.
void process_event(int b) {
  Program& p = program();
  Board& bd = board(b);
  p.stats.count(b, kEventsProcessed);
  {
    HistogramRun run{p.spectra, p.stats, p.DACQ_HistEnable.address(), p.group_base, p.decode.plosk_word_order};
    TableSection section(p.spectra, b);
    if (p.format_option == 4) dacq_histogram_items(run, b, bd.events, bd.event_words, bd.extended);
    else dacq_histogram_groups(run, bd.events, bd.event_words);
  }
  if (p.DACQ_TxEnable.get() && p.scan_table.load() != 2) xfer_event(b, 0);
}

}  // namespace

void dacq_connect_transfer(int b) {
  Program& p = program();
  const std::string server = p.server();
  if (server.empty()) return;
  const int port = p.ts_port.load() + b - 1;
  say("Data Acquisition using transport stream server %s on port %d for board %d initialising\n", server.c_str(), port,
      b);
  transferMultiBlockSize(b, p.block_bytes);
  transferMultiMode(b, p.transfer_mode);
  transferMultiPort(b, port);
  transferMultiUseOverlap(b, p.xfer_overlap);
  transferMultiNice(p.xfer_priority);
  transferMultiInit(b, server.c_str());
  note_connection(board(b), b);
}

void xfer_event(int b, int) {
  Program& p = program();
  Board& bd = board(b);
  if (!bd.thread_running.load()) return;
  const int words = bd.event_words;
  if (tracing()) say("xfer_event for event of length %d - output buffer contains %d\n", words, bd.fill);
  if (words == 0 && p.DACQ_IgnoreNullEvents.get() == 1) {
    p.stats.count(b, kEmptyEvents);
    return;
  }
  const int copies = p.DACQ_MultFactor.get();
  const int usable = p.usable_bytes();
  for (int k = 0; k < copies; ++k) {
    if (p.format_option == 4) {
      if (words == 0) p.stats.count(b, kEmptyEvents);
      if ((bd.fill + words) * 4 + 4 >= usable) {
        xfer_block(b);
        if (bd.fill != 0) say("xfer_event#3:%d length = %d %d\n", b, bd.fill, words);
        bd.fill = 0;
      }
      std::copy(bd.events, bd.events + words, output_data(bd) + bd.fill);
      bd.fill += words;
    } else if (p.format_option == 3) {
      if (words == 0) p.stats.count_total(kEmptyEvents);
      if ((bd.fill + words) * 4 + 8 >= usable) xfer_block(b);
      uint32_t* out = output_data(bd) + bd.fill;
      out[0] = static_cast<uint32_t>(words) * 0x40000u + 0x4FFFFu;
      std::copy(bd.events, bd.events + words, out + 1);
      bd.fill += 1 + words;
    } else {
      return;
    }
    ++bd.events_in_buffer;
  }
}

void xfer_block(int b) {
  Program& p = program();
  Board& bd = board(b);
  if (!bd.thread_running.load()) return;
  if (bd.xfer_running.exchange(true)) {
    say("xfer_block busy\n");
    return;
  }
  const bool stopped = p.run_state.load() != kGoing;
  const bool tx = p.DACQ_TxEnable.get() != 0, eb = p.DACQ_EBTxEnable.get() != 0;
  if (stopped) {
    if (tx) TransferTxWait(b);
    if (eb) TransferTxWait(b);
  }
  if (bd.events_in_buffer == 0) {
    bd.xfer_running.store(false);
    return;
  }
  uint32_t* data = output_data(bd);
  data[bd.fill++] = p.format_option == 4 ? kEndMark4 : kEndMark3;
  const int length = bd.fill * 4;
  if (tracing()) say("xfer_block: calling transferTxData- address = 0x%p; length = %d\n", static_cast<void*>(data), length);

  int first = -1, second = -1;
  if (tx) first = send_block(bd, b, data, length, stopped);
  if (eb) second = send_block(bd, b, data, length, stopped);
  if (first == 0 || second == 0) {
    if (transferMultiBusy(b)) {
      bd.pending_bytes = length;  // counted when the sender is done
    } else if (connection_up(b)) {
      p.stats.count(b, kBlocksShipped);
      p.stats.count(b, kBytesShipped, static_cast<uint32_t>(length));
    } else {
      p.stats.count(b, kBlocksFailed);  // the send failed and closed the connection
    }
  }
  bd.current ^= 1;
  bd.fill = 0;
  bd.events_in_buffer = 0;
  bd.xfer_running.store(false);
}

void dacq_acquisition_loop(int b) {
  Program& p = program();
  Board& me = board(b);
  const bool threads = p.readout_threads;
  below_normal_priority();
  // The thread goes once the go has configured the boards.
  while (!p.go_released.load()) std::this_thread::yield();
  if (threads) say("Starting acquisition loop for board %d\n", b);
  else say("Starting acquisition loop\n");
  for (int x = 1; x <= kBoards; ++x) {
    if (threads && x != b) continue;
    board(x).reader.sequence = 0;
    board(x).started.store(false);
  }
  me.thread_running.store(true);

  bool entered = false;
  int spins = 0;
  for (;;) {
    // A pause request is answered by pausing.
    int requested = kPauseRequested;
    p.pause_state.compare_exchange_strong(requested, kPaused);
    if (p.pause_state.load() == kPaused && p.run_state.load() == kGoing) {
      idle(spins);
      continue;
    }
    if (p.run_state.load() != kGoing) break;
    if (p.DACQ_RunControl.get() != 0) {
      idle(spins);
      continue;
    }
    const int fpga_trace = p.DACQ_DebugMode3.get();
    for (int x = 1; x <= kBoards; ++x)
      if (x == b || !threads) board(x).fpga_trace = fpga_trace;
    if (p.DACQ_TxEnable.get() && !connection_up(b) && may_connect(me) && !p.server().empty()) {
      settle(me, b);
      dacq_connect_transfer(b);
      // Events gathered while the connection was down stay for it.
      if (me.events_in_buffer == 0) {
        me.fill = 0;
        if (tracing()) say("xfer_event for event of length %d - output buffer contains %d\n", me.event_words, me.fill);
      }
    }

    me.thread_ready.store(true);
    if (threads) {
      if (!me.started.load()) {
        if (!all_threads_ready()) {
          idle(spins);
          continue;
        }
        dacq_start_board(b);
        me.started.store(true);
      }
    } else {
      for (int x = 1; x <= kBoards; ++x) {
        if (board(x).present() && !board(x).started.load()) {
          dacq_start_board(x);
          board(x).started.store(true);
        }
      }
    }
    if (b == 1 && !entered) {
      say("***** Readout loop entered *****\n");
      entered = true;
    }
    p.stats.count(b, kPasses);

    if (me.push.load()) {
      if (p.run_state.load() == kGoing && !me.xfer_running.load() && !transferMultiBusy(b)) xfer_block(b);
      me.push.store(false);
    }

    bool ready = false;
    if (threads) {
      ready = dacq_board_data_ready(b) != 0;
    } else {
      for (int x = 1; x <= kBoards; ++x)
        if (dacq_board_data_ready(x)) ready = true;
    }
    if (!ready) {
      idle(spins);
      continue;
    }
    spins = 0;

    me.event_words = 0;
    int got = 0;
    if (threads) {
      got = dacq_read_event(b);
    } else {
      for (int x = 1; x <= kBoards; ++x)
        if (board(x).present() && dacq_read_event(x)) got = 1;
    }
    if (got == 0) {
      p.stats.count(b, kReadsWithoutEvent);
      continue;
    }
    if (me.event_words == 0) {
      p.stats.count(b, kReadsWithoutItems);
      p.stats.count(b, kReadsWithoutEvent);
      continue;
    }
    process_event(b);
  }

  if (tracing() && me.fill > 0)
    say("xfer_event for event of length %d - output buffer contains %d\n", me.event_words, me.fill);
  xfer_block(b);
  if (p.DACQ_TxEnable.get()) {
    TransferTxWait(b);
    settle(me, b);
    usleep(static_cast<useconds_t>(scaled_us(1000)));
  }
  if (!p.server().empty()) {
    transferMultiClose(b);
    say("Data Acquisition using transport stream server for board %d terminated\n", b);
  }
  if (threads) say("Ending acquisition loop for board %d\n", b);
  else say("Ending acquisition loop\n");
  me.thread_running.store(false);
  me.thread_ready.store(false);
}

void dacq_start_readout_threads() {
  Program& p = program();
  for (int b = 1; b <= kBoards; ++b) {
    if (p.readout_threads ? !board(b).present() : b != 1) continue;
    try {
      p.readout.emplace_back(dacq_acquisition_loop, b);
    } catch (const std::system_error& e) {
      error_report("CreateThread", e.code().value(), e.code().message(), false);
    }
  }
}

void dacq_join_readout_threads() {
  Program& p = program();
  for (std::thread& t : p.readout)
    if (t.joinable()) t.join();
  p.readout.clear();
}

}  // namespace plosk::vhsdaq
