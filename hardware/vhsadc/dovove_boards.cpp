// The board list and the board registers (both builds).
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "dovove.h"
#include "dovove_internal.h"

namespace dovove {

namespace {

// Keeps a linked list of the boards whose drivers opened and answered with a known identifier, and
// gives the rest of the layer its lookups, state claims and register requests. Vhsadac16_Open
// fills the list through addBoard, and getBoardHandle then turns a type and slot into the handle
// that the other calls take. The list lock guards links and counters, while each node's own mutex
// guards its state and last error. Register requests go straight to the device through
// detail::control and need no list entry.
struct Identifier {
  int type;
  const char* part;
};

// Identifiers 130 to 143.
constexpr Identifier kIdentifiers[] = {
    {0, "2v3000"},  {0, "2v4000"},  {0, "2v6000"},  {0, "2v8000"},  {1, "2v3000"},
    {1, "2v4000"},  {1, "2v6000"},  {1, "2v8000"},  {1, "4vlx100"}, {1, "4vlx160"},
    {1, "4vsx55"},  {0, "4vlx100"}, {0, "4vlx160"}, {0, "4vsx55"},
};
// The table is indexed by identifier minus this, so entries must stay in identifier order: 138
// gives index 8, which is type 1 with "4vlx100".
constexpr int kFirstIdentifier = 130;

std::mutex list_lock;  // the list's links and counters
board_node* head = nullptr;
// Boards registered per type. removeBoard does not lower them, so they count registrations, not
// the boards now listed.
int counts[2] = {0, 0};

}  // namespace

namespace detail {

void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

// `returned` is written only on success; on failure the driver's error code is printed under
// `name`.
bool control(HANDLE handle, uint32_t code, const char* name, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* returned) {
  uint32_t got = 0;
  if (vhsadac::DeviceIoControl(handle, code, in, in_size, out, out_size, &got)) {
    if (returned) *returned = got;
    return true;
  }
  report("%s failed:  %d\n", name, static_cast<int>(vhsadac::GetLastError()));
  return false;
}

// Test and change happen under one lock, so two callers cannot both find the board idle. After
// true the caller must set the state back to idle; after false the state is untouched.
bool claim(board_node* node, int state) {
  std::lock_guard<std::recursive_mutex> guard(node->mutex);
  if (node->state != kStateIdle) {
    node->last_error = kErrorBusy;
    return false;
  }
  node->state = state;
  return true;
}

}  // namespace detail

int boardType(int identifier) {
  const int i = identifier - kFirstIdentifier;
  return i >= 0 && i < static_cast<int>(std::size(kIdentifiers)) ? kIdentifiers[i].type : -1;
}

const char* fpgaPartText(int identifier) {
  const int i = identifier - kFirstIdentifier;
  return i >= 0 && i < static_cast<int>(std::size(kIdentifiers)) ? kIdentifiers[i].part : nullptr;
}

int Vhsadac16_Open() {
  for (int n = 0; n <= 64; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\VHSADAC_%d", n);
    const HANDLE h = vhsadac::CreateFile(name);
    if (h != kInvalidHandle) addBoard(h);
  }
  // Taken only after the loop, because addBoard locks this non-recursive mutex itself.
  std::lock_guard<std::mutex> guard(list_lock);
  return counts[0] + counts[1];
}

// The node is made only once the board has answered with a known
// identifier, so that a board whose ID request fails leaves nothing behind.
int addBoard(HANDLE handle) {
  {
    // Released again before the ID request, so a slow device does not hold up other users of the
    // list.
    std::lock_guard<std::mutex> guard(list_lock);
    for (board_node* n = head; n; n = n->next)
      if (n->handle == handle) return -1;
  }
  uint8_t id[6] = {};
  if (!detail::control(handle, vhsadac::IOCTL_GET_BOARD_ID, "IOCTL_GET_BOARD_ID", nullptr, 0, id, sizeof id))
    return -2;
  // The last of the six ID bytes is the board identifier.
  const int type = boardType(id[5]);
  if (type < 0) {
    detail::report("[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n");
    return -3;
  }
  auto* node = new board_node;
  node->handle = handle;
  node->type = type;
  node->identifier = id[5];
  node->state = kStateIdle;
  std::lock_guard<std::mutex> guard(list_lock);
  node->index = counts[type]++;
  // Appending at the tail keeps discovery order, which getBoardHandle's slot numbers rely on.
  board_node** tail = &head;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  return 0;
}

int removeBoard(HANDLE handle) {
  board_node* node = nullptr;
  {
    std::lock_guard<std::mutex> guard(list_lock);
    for (board_node** link = &head; *link; link = &(*link)->next) {
      if ((*link)->handle == handle) {
        // Unlinked before the wait below, so no new lookup can find the node.
        node = *link;
        *link = node->next;
        break;
      }
    }
  }
  if (node == nullptr) return -1;
  // Whoever still holds the board finishes first.
  node->mutex.lock();
  node->mutex.unlock();
  delete node;
  return 0;
}

board_node* findBoard(HANDLE handle) {
  board_node* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(list_lock);
    for (board_node* n = head; n && !found; n = n->next)
      if (n->handle == handle) found = n;
  }
  if (found) {
    // Waits until another thread's operation on the board ends, outside the list lock so that
    // other lookups go on meanwhile. The mutex is not held on return.
    found->mutex.lock();
    found->mutex.unlock();
  }
  return found;
}

void setBoardState(board_node* node, int state) {
  std::lock_guard<std::recursive_mutex> guard(node->mutex);
  node->state = state;
}

void setBoardError(board_node* node, int error) {
  std::lock_guard<std::recursive_mutex> guard(node->mutex);
  node->last_error = error;
}

HANDLE getBoardHandle(int type, int slot) {
  // Only the low byte counts: 256 means slot 0 and -1 means slot 255.
  const unsigned wanted = static_cast<uint8_t>(slot);
  std::lock_guard<std::mutex> guard(list_lock);
  unsigned count = 0;
  for (board_node* n = head; n; n = n->next) {
    // With types 0, 1, 0 in the list, type 0 slot 1 is the third node.
    if (n->type != type) continue;
    if (count == wanted) return n->handle;
    ++count;
  }
  return kInvalidHandle;
}

void boardSleep(HANDLE, int milliseconds) {
  static const long divisor = [] {
    const char* v = std::getenv("DOVOVE_WAIT_DIVISOR");
    const long d = v ? std::strtol(v, nullptr, 10) : 1;
    // Text that is not a number parses as 0 and, like a negative value, falls back to 1.
    return d > 0 ? d : 1;
  }();
  // Microseconds keep short waits from vanishing when divided: 5 ms with divisor 10 sleeps 500 µs.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(milliseconds * 1000L / divisor));
}

// Does not wait for board mutexes, so no thread may still be using a node.
void resetBoardList() {
  std::lock_guard<std::mutex> guard(list_lock);
  while (head) {
    board_node* n = head;
    head = n->next;
    delete n;
  }
  counts[0] = counts[1] = 0;
}

namespace detail {

// Success is returned apart from the value, so a register that really holds 0xFFFFFFFF can be told
// from a failed request, unlike in Vhsadac16_ReadFpgaReg.
bool readRegister(HANDLE handle, uint32_t offset, uint32_t& value) {
  value = 0;
  return control(handle, vhsadac::IOCTL_GET_HSREG, "IOCTL_GET_HSREG", &offset, sizeof offset, &value, sizeof value);
}

bool writeRegister(HANDLE handle, uint32_t offset, uint32_t value) {
  const uint32_t in[2] = {offset, value};
  uint32_t out = 0;
  return control(handle, vhsadac::IOCTL_WRITE_SET_HSREG, "IOCTL_WRITE_SET_HSREG", in, sizeof in, &out, sizeof out);
}

}  // namespace detail

uint32_t Vhsadac16_ReadFpgaReg(HANDLE handle, uint32_t offset) {
  uint32_t value = 0;
  return detail::readRegister(handle, offset, value) ? value : 0xFFFFFFFF;
}

// Writing 0xFFFFFFFF also returns -1 on success, and other values with the top bit set come back
// negative.
int Vhsadac16_WriteFpgaReg(HANDLE handle, uint32_t offset, uint32_t value) {
  return detail::writeRegister(handle, offset, value) ? static_cast<int>(value) : -1;
}

}  // namespace dovove
