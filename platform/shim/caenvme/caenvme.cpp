// The simulated VME bridge library.
//
// A crate of memory behind the bridge, and a digitiser's 64 KiB of memory
// per link board, each a separate address space per modifier group (A16,
// A24, A32, others by modifier).  Memory reads as 0 until written.  The
// scenario file "caenvme.scenario" of the simulation folder (devsim.h)
// shapes it, one item per line:
//
//   bridge v2718|v1718|none   the bridge that answers (default v2718)
//   board LINK BOARD          a digitiser on that optical link
//   fail TARGET ADDRESS CODE  cycles at that address answer CODE; TARGET is
//                             "bridge" or LINK.BOARD
//
// The journal "caenvme.journal" gets a line per call: init, end, read,
// write, blockread, blockwrite, busstate, with their target and arguments.
#include "caenvme.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "devsim.h"

namespace {

constexpr int kBridge = -1;  // the target of the bridge's own handle

struct Simulation {
  std::string bridge = "v2718";
  std::set<int> boards;                  // link * 16 + board
  std::map<std::pair<int, uint32_t>, int> failures;  // (target, address) -> code
  std::unordered_map<uint64_t, uint8_t> memory;     // target, space, address
  std::map<int32_t, int> handles;                   // handle -> target
  int32_t next_handle = 0;
  uint32_t last_address = 0, last_data = 0, last_modifier = 0;
  int16_t last_width = 0;
};

devsim::Journal journal("caenvme");
std::mutex lock;

int target_of(const std::string& word) {
  if (word == "bridge") return kBridge;
  int link = 0, board = 0;
  char end = 0;
  if (std::sscanf(word.c_str(), "%d.%d%c", &link, &board, &end) == 2 && link >= 0 && link < 16 &&
      board >= 0 && board < 16)
    return link * 16 + board;
  return -2;
}

Simulation& sim() {
  static Simulation* s = [] {
    auto* s = new Simulation;
    for (const devsim::Line& line : devsim::scenario("caenvme")) {
      const auto& w = line.words;
      int64_t a = 0, b = 0;
      if (w[0] == "bridge" && w.size() == 2 && (w[1] == "v2718" || w[1] == "v1718" || w[1] == "none")) {
        s->bridge = w[1];
      } else if (w[0] == "board" && w.size() == 3 && devsim::number(w[1], a) && devsim::number(w[2], b) &&
                 a >= 0 && a < 16 && b >= 0 && b < 16) {
        s->boards.insert(static_cast<int>(a * 16 + b));
      } else if (w[0] == "fail" && w.size() == 4 && target_of(w[1]) != -2 && devsim::number(w[2], a) &&
                 devsim::number(w[3], b)) {
        s->failures[{target_of(w[1]), static_cast<uint32_t>(a)}] = static_cast<int>(b);
      } else {
        devsim::refuse("caenvme", line, "not understood");
      }
    }
    return s;
  }();
  return *s;
}

std::string target_name(int target) {
  if (target == kBridge) return "bridge";
  return "link " + std::to_string(target / 16) + " board " + std::to_string(target % 16);
}

// The address space a modifier selects.
int space_of(int modifier) {
  if (modifier >= 0x08 && modifier <= 0x0F) return 32;
  if (modifier >= 0x38 && modifier <= 0x3F) return 24;
  if (modifier == 0x29 || modifier == 0x2D) return 16;
  return 0x100 + (modifier & 0xFF);
}

uint64_t cell(int target, int modifier, uint32_t address) {
  return (static_cast<uint64_t>(target + 1) << 48) | (static_cast<uint64_t>(space_of(modifier)) << 32) |
         address;
}

// The target of a handle, or -2.
int target_of_handle(Simulation& s, int32_t handle) {
  const auto it = s.handles.find(handle);
  return it == s.handles.end() ? -2 : it->second;
}

bool good_width(int width) { return width == 1 || width == 2 || width == 4; }

// A digitiser's memory is 64 KiB; the crate's is the whole 32-bit range.
bool reaches(int target, uint32_t address, uint32_t bytes) {
  if (target == kBridge) return address <= UINT32_MAX - (bytes - 1);
  return address + static_cast<uint64_t>(bytes) <= 0x10000;
}

int failure(Simulation& s, int target, uint32_t address) {
  const auto it = s.failures.find({target, address});
  return it == s.failures.end() ? 0 : it->second;
}

void note_cycle(Simulation& s, uint32_t address, uint32_t data, int modifier, int width) {
  s.last_address = address;
  s.last_data = data;
  s.last_modifier = static_cast<uint32_t>(modifier);
  s.last_width = static_cast<int16_t>(width);
}

// A block cycle of `size` bytes in items of `width`; `move(offset, cell)`
// carries one byte between the buffer and the memory.  It stops at the
// first item that fails.
template <class Move>
int block_cycle(const char* what, int32_t handle, uint32_t address, int size, int modifier, int width, int* count,
                Move move) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  const int target = target_of_handle(s, handle);
  *count = 0;
  if (target == -2 || !good_width(width) || size < 0) return CAENVME_InvalidParam;
  int rc = 0;
  int done = 0;
  for (; done + width <= size; done += width) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    if ((rc = failure(s, target, at)) != 0) break;
    if (!reaches(target, at, static_cast<uint32_t>(width))) {
      rc = CAENVME_BusError;
      break;
    }
    for (int i = 0; i < width; ++i) move(done + i, s.memory[cell(target, modifier, at + i)]);
  }
  *count = done;
  note_cycle(s, address, 0, modifier, width);
  journal.note("%s %s 0x%x am 0x%x width %d size %d: %d count %d", what, target_name(target).c_str(), address,
               modifier, width, size, rc, done);
  return rc;
}

}  // namespace

extern "C" {

int CAENVME_SwRelease(char* release) {
  std::snprintf(release, CAENVME_ReleaseSize, "%s", "2.0 (simulated)");
  return CAENVME_Success;
}

int CAENVME_BoardFWRelease(int32_t handle, char* release) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  const int target = target_of_handle(s, handle);
  if (target == -2) return CAENVME_InvalidParam;
  std::snprintf(release, CAENVME_ReleaseSize, "%s", target == kBridge ? "1.1 (simulated bridge)" : "0.9 (simulated digitiser)");
  return CAENVME_Success;
}

int CAENVME_Init(int board_type, short link, short board, int32_t* handle) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  int target = -2;
  if (board_type == 1 && link == 0 && board == 0 && s.bridge == "v2718") target = kBridge;
  else if (board_type == 0 && link == 0 && board == 0 && s.bridge == "v1718") target = kBridge;
  else if (board_type == 1 && link >= 0 && link < 16 && board >= 0 && board < 16 && s.boards.count(link * 16 + board))
    target = link * 16 + board;
  if (target == -2) {
    journal.note("init type %d link %d board %d: code %d", board_type, link, board, CAENVME_CommError);
    return CAENVME_CommError;
  }
  *handle = s.next_handle++;
  s.handles[*handle] = target;
  journal.note("init type %d link %d board %d: handle %d (%s)", board_type, link, board, *handle,
               target_name(target).c_str());
  return CAENVME_Success;
}

int CAENVME_End(int32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  if (s.handles.erase(handle) == 0) return CAENVME_InvalidParam;
  journal.note("end handle %d", handle);
  return CAENVME_Success;
}

int CAENVME_ReadCycle(int32_t handle, uint32_t address, void* data, int modifier, int width) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  const int target = target_of_handle(s, handle);
  if (target == -2 || !good_width(width)) return CAENVME_InvalidParam;
  int rc = failure(s, target, address);
  if (rc == 0 && !reaches(target, address, static_cast<uint32_t>(width))) rc = CAENVME_BusError;
  uint32_t value = 0;
  if (rc == 0) {
    for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(s.memory[cell(target, modifier, address + i)]) << (8 * i);
    std::memcpy(data, &value, static_cast<size_t>(width));
  }
  note_cycle(s, address, value, modifier, width);
  journal.note("read %s 0x%x am 0x%x width %d: %d 0x%x", target_name(target).c_str(), address, modifier, width,
               rc, value);
  return rc;
}

int CAENVME_WriteCycle(int32_t handle, uint32_t address, const void* data, int modifier, int width) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  const int target = target_of_handle(s, handle);
  if (target == -2 || !good_width(width)) return CAENVME_InvalidParam;
  uint32_t value = 0;
  std::memcpy(&value, data, static_cast<size_t>(width));
  int rc = failure(s, target, address);
  if (rc == 0 && !reaches(target, address, static_cast<uint32_t>(width))) rc = CAENVME_BusError;
  if (rc == 0)
    for (int i = 0; i < width; ++i) s.memory[cell(target, modifier, address + i)] = static_cast<uint8_t>(value >> (8 * i));
  note_cycle(s, address, value, modifier, width);
  journal.note("write %s 0x%x am 0x%x width %d 0x%x: %d", target_name(target).c_str(), address, modifier, width,
               value, rc);
  return rc;
}

int CAENVME_BlockReadCycle(int32_t handle, uint32_t address, void* buffer, int size, int modifier, int width,
                           int* count) {
  return block_cycle("blockread", handle, address, size, modifier, width, count,
                     [&](int done, uint8_t& cell) { static_cast<uint8_t*>(buffer)[done] = cell; });
}

int CAENVME_BlockWriteCycle(int32_t handle, uint32_t address, const void* buffer, int size, int modifier,
                            int width, int* count) {
  return block_cycle("blockwrite", handle, address, size, modifier, width, count,
                     [&](int done, uint8_t& cell) { cell = static_cast<const uint8_t*>(buffer)[done]; });
}

int CAENVME_BusState(int32_t handle, void* record) {
  std::lock_guard<std::mutex> g(lock);
  Simulation& s = sim();
  if (target_of_handle(s, handle) == -2) return CAENVME_InvalidParam;
  auto* r = static_cast<uint8_t*>(record);
  std::memset(r, 0, CAENVME_BusStateSize);
  std::memcpy(r + 0, &s.last_address, 4);
  std::memcpy(r + 4, &s.last_data, 4);
  std::memcpy(r + 8, &s.last_modifier, 4);
  std::memcpy(r + 30, &s.last_width, 2);
  journal.note("busstate handle %d", handle);
  return CAENVME_Success;
}

}
