// The simulated digital-I/O board and the MPX device behind it
// (edrapi_sim.h).
#include "edrapi.h"

#include <deque>
#include <map>
#include <string>

#include "devsim.h"
#include "edrapi_sim.h"

namespace {

// The lines are active low: a set bit means released, a cleared bit asserted.
constexpr uint32_t kDready = 0x01, kTxactive = 0x02, kDaccept = 0x80;

// Both sides of the wire: the six port bytes the host sees, and the device's progress through one
// request and its reply. Port 5 writes and port 2 reads are what move the state on.
struct Simulation {
  bool present = true;
  int32_t board = 0;
  int delay = 0;
  std::map<uint32_t, uint16_t> registers;  // control << 16 | address
  std::deque<edrapi_sim::Reply> scripted;
  // A code stays in force for every call on that port, as entries are looked up but not removed.
  std::map<std::pair<bool, uint32_t>, int32_t> failures;  // (write, port) -> code

  // Ports 2 and 5 start with all three hand-shake lines released, so the host's first assertion
  // counts as an edge.
  uint8_t ports[6] = {0, 0, kDready | kTxactive | kDaccept, 0, 0, kDready | kTxactive | kDaccept};
  // The device's side.
  enum class State { idle, receiving, waiting, sending, ending, stalled } state = State::idle;
  std::vector<uint16_t> request;
  std::vector<uint16_t> reply;
  // The index of the reply word now on ports 0 and 1.
  size_t next = 0;
  // The number of words after which the device stalls; SIZE_MAX when the reply is to run to its
  // end.
  size_t stop_after = 0;
  int reads_to_start = 0;
  std::vector<std::vector<uint16_t>> requests;
};

devsim::Journal journal("edrapi");

// Null until sim() or edrapi_sim::reset() makes it; whichever comes first decides whether the
// scenario is read.
Simulation* the_sim = nullptr;

void load_scenario(Simulation& s) {
  for (const devsim::Line& line : devsim::scenario("edrapi")) {
    const auto& w = line.words;
    // n runs parallel to w, so n[i] is the value of w[i]; n[0] stays 0. In a "fail" line word 1 is
    // "read" or "write" and is left out of the number check.
    std::vector<int64_t> n(w.size(), 0);
    bool numbers = true;
    for (size_t i = 1; i < w.size(); ++i)
      if (w[0] != "fail" || i > 1) numbers = numbers && devsim::number(w[i], n[i]);
    auto words_from = [&](size_t first) {
      std::vector<uint16_t> out;
      for (size_t i = first; i < w.size(); ++i) out.push_back(static_cast<uint16_t>(n[i]));
      return out;
    };
    if (w[0] == "noboard" && w.size() == 1) {
      s.present = false;
    } else if (w[0] == "board" && w.size() == 2 && numbers && n[1] >= 0) {
      s.board = static_cast<int32_t>(n[1]);
    } else if (w[0] == "register" && w.size() == 4 && numbers) {
      // Control 2 and address 0x10 give the key 0x20010, the same key answer() builds from a
      // request's words 4 and 5.
      s.registers[static_cast<uint32_t>((n[1] & 0xFFFF) << 16 | (n[2] & 0xFFFF))] = static_cast<uint16_t>(n[3]);
    } else if (w[0] == "reply" && numbers) {
      s.scripted.push_back({words_from(1), false, std::nullopt});
    } else if (w[0] == "stall" && w.size() >= 2 && numbers && n[1] >= 0) {
      // "stall 1 0x1100 2" queues both words but stops after the first, with TXACTIVE still
      // asserted.
      s.scripted.push_back({words_from(2), false, static_cast<size_t>(n[1])});
    } else if (w[0] == "silent" && w.size() == 1) {
      s.scripted.push_back({{}, true, std::nullopt});
    } else if (w[0] == "delay" && w.size() == 2 && numbers && n[1] >= 0) {
      s.delay = static_cast<int>(n[1]);
    } else if (w[0] == "fail" && w.size() == 4 && (w[1] == "read" || w[1] == "write") && numbers) {
      s.failures[{w[1] == "write", static_cast<uint32_t>(n[2])}] = static_cast<int32_t>(n[3]);
    } else {
      devsim::refuse("edrapi", line, "not understood");
    }
  }
}

Simulation& sim() {
  if (the_sim == nullptr) {
    the_sim = new Simulation;
    load_scenario(*the_sim);
  }
  return *the_sim;
}

std::string words_text(const std::vector<uint16_t>& words) {
  std::string t;
  char item[12];
  for (uint16_t w : words) {
    std::snprintf(item, sizeof item, " 0x%x", w);
    t += item;
  }
  return t;
}

// The device's natural answer to a request.
std::vector<uint16_t> answer(Simulation& s, const std::vector<uint16_t>& r) {
  // The second word of each message is the byte count of what follows: 10 for the five words after
  // it here, 8 for the four of a register read.
  if (r.size() == 7 && r[0] == 0x1000 && r[1] == 10 && r[2] == 2 && r[3] == 2) {
    s.registers[static_cast<uint32_t>(r[4]) << 16 | r[5]] = r[6];
    return {0x1100, 2, 0};
  }
  if (r.size() == 6 && r[0] == 0x1000 && r[1] == 8 && r[2] == 8 && r[3] == 2) {
    const auto it = s.registers.find(static_cast<uint32_t>(r[4]) << 16 | r[5]);
    return {0x1100, 2, it == s.registers.end() ? uint16_t{0} : it->second};
  }
  if (r.size() == 7 && r[0] == 0x2000 && r[1] == 10) return {0x2100, 10, r[2], r[3], r[4], r[5], r[6]};
  if (r.size() == 2 && r[0] == 0 && r[1] == 0) return {0x0100, 0};
  return {0xEE00, 2, 1};
}

void show_word(Simulation& s) {
  // The low byte goes to port 0 and the high byte to port 1: 0x1234 shows as 0x34 and 0x12. Both
  // are set before DREADY is asserted, so the host never finds DREADY with an old word.
  s.ports[0] = static_cast<uint8_t>(s.reply[s.next]);
  s.ports[1] = static_cast<uint8_t>(s.reply[s.next] >> 8);
  s.ports[2] = static_cast<uint8_t>(s.ports[2] & ~kDready);  // DREADY asserted
}

// The device starts sending what it has for the request.
void start_sending(Simulation& s) {
  s.ports[2] = static_cast<uint8_t>((s.ports[2] | kDready) & ~kTxactive);
  s.next = 0;
  if (s.next < s.reply.size() && s.next < s.stop_after) {
    s.state = Simulation::State::sending;
    show_word(s);
  } else {
    // An empty reply without a stall ends after one read of port 2 has shown TXACTIVE. "stall 0"
    // gets here with stop_after 0 and holds TXACTIVE instead.
    s.state = s.reply.empty() && s.stop_after > 0 ? Simulation::State::ending : Simulation::State::stalled;
  }
}

void request_done(Simulation& s) {
  s.requests.push_back(s.request);
  journal.note("request%s", words_text(s.request).c_str());
  edrapi_sim::Reply r;
  // A scripted reply replaces answer() altogether, so a register write that meets one stores
  // nothing.
  if (!s.scripted.empty()) {
    r = s.scripted.front();
    s.scripted.pop_front();
  } else {
    r.words = answer(s, s.request);
  }
  if (r.silent) {
    journal.note("reply none");
    // Port 2 keeps the released lines that host_lines() set when the request began, so the host
    // sees no answer starting.
    s.state = Simulation::State::idle;
    return;
  }
  s.reply = r.words;
  s.stop_after = r.stall ? *r.stall : SIZE_MAX;
  journal.note("reply%s%s", words_text(s.reply).c_str(), r.stall ? " (stalls)" : "");
  s.state = Simulation::State::waiting;
  s.reads_to_start = s.delay;
  // Without a delay the answer starts within the host's own port 5 write. With a delay of 3,
  // EDRE_DioRead() counts down and the third read of port 2 already shows TXACTIVE.
  if (s.reads_to_start == 0) start_sending(s);
}

// The host wrote its lines.
void host_lines(Simulation& s, uint8_t before, uint8_t now) {
  // Edges are taken from the port's old and new values, so writing the same value twice does
  // nothing. A fall is an assertion, as the lines are active low.
  const bool tx_fell = (before & kTxactive) && !(now & kTxactive);
  const bool tx_rose = !(before & kTxactive) && (now & kTxactive);
  const bool dready_fell = (before & kDready) && !(now & kDready);
  const bool daccept_fell = (before & kDaccept) && !(now & kDaccept);
  const bool daccept_rose = !(before & kDaccept) && (now & kDaccept);
  if (tx_fell) {
    // A new request: whatever the device was sending is abandoned.
    s.ports[2] = kDready | kTxactive | kDaccept;
    s.state = Simulation::State::receiving;
    s.request.clear();
  }
  if (s.state == Simulation::State::receiving) {
    // The word is taken from ports 3 and 4 at this moment, so the host must write both before it
    // asserts DREADY. Words past the 256th are dropped.
    if (dready_fell && !(now & kTxactive) && s.request.size() < 256)
      s.request.push_back(static_cast<uint16_t>(s.ports[3] | s.ports[4] << 8));
    // Releasing TXACTIVE closes the request, even one without words. The return below keeps this
    // same write from also acting on the reply that may just have started.
    if (tx_rose) request_done(s);
    return;
  }
  if (s.state == Simulation::State::sending) {
    // The host's DACCEPT says it has the word; the device lets go of DREADY and waits for DACCEPT
    // to be released before it moves on.
    if (daccept_fell) s.ports[2] |= kDready;
    if (daccept_rose) {
      ++s.next;
      if (s.next < s.reply.size() && s.next < s.stop_after) {
        show_word(s);
      } else if (s.next >= s.reply.size()) {
        // DREADY was already released when DACCEPT fell, so letting go of TXACTIVE leaves the
        // device idle.
        s.ports[2] |= kTxactive;
        s.state = Simulation::State::idle;
      } else {
        // TXACTIVE stays asserted until the host begins a new request, which resets port 2.
        s.state = Simulation::State::stalled;
      }
    }
  }
}

}  // namespace

namespace edrapi_sim {

void reset(std::vector<Reply> replies, int delay) {
  // This also frees the list requests() refers to, so a reference taken earlier must not be used
  // after a reset.
  delete the_sim;
  the_sim = new Simulation;
  the_sim->scripted.assign(replies.begin(), replies.end());
  the_sim->delay = delay;
}

const std::vector<std::vector<uint16_t>>& requests() { return sim().requests; }

}  // namespace edrapi_sim

extern "C" {

int32_t EDRE_Query(uint32_t board, uint32_t query, uint32_t parameter) {
  Simulation& s = sim();
  journal.note("query %u %u %u", board, query, parameter);
  if (!s.present) return -1;
  return s.board;
}

int32_t EDRE_DioRead(uint32_t board, uint32_t port, uint32_t* value) {
  Simulation& s = sim();
  if (!s.present || board != static_cast<uint32_t>(s.board) || port > 5) return -3;
  // Looked up before anything else happens, so a failing read neither counts towards the delay nor
  // touches *value.
  const auto f = s.failures.find({false, port});
  if (f != s.failures.end()) return f->second;
  if (port == 2 && s.state == Simulation::State::waiting && --s.reads_to_start <= 0) start_sending(s);
  *value = s.ports[port];
  // A device with nothing to send shows TXACTIVE to one read, then lets go.
  if (port == 2 && s.state == Simulation::State::ending) {
    // *value was copied before this, so the current read still shows TXACTIVE and the next one
    // finds it released.
    s.ports[2] |= kTxactive;
    s.state = Simulation::State::idle;
  }
  return 0;
}

int32_t EDRE_DioWrite(uint32_t board, uint32_t port, uint32_t value) {
  Simulation& s = sim();
  if (!s.present || board != static_cast<uint32_t>(s.board) || port > 5) return -3;
  const auto f = s.failures.find({true, port});
  if (f != s.failures.end()) return f->second;
  if (port < 3) return -4;  // input ports
  // Kept so that host_lines() can tell which lines changed. Only port 5 drives the device; ports 3
  // and 4 just hold their bytes until DREADY falls.
  const uint8_t before = s.ports[port];
  s.ports[port] = static_cast<uint8_t>(value);
  if (port == 5) host_lines(s, before, s.ports[5]);
  return 0;
}

}
