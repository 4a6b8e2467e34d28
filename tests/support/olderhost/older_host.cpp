// The older-generation host of older_host.h.
#include "older_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace older_host {

// Appended to by sort_message and emptied by reset, both under sortlog_lock.
std::string sortlog;

namespace {

constexpr int kGuardBytes = 4096;
constexpr unsigned char kFill = 0xA5, kGuard = 0x5A;
std::mutex sortlog_lock;
unsigned char buffers[OLDER_INPUT_BUFFERS][kBufferBytes + kGuardBytes];
// Owns the table that sort_cntl points to.
std::unique_ptr<sort_cntl_struct> table;

// Adds an absent name to the list instead of stopping, so one load reports the whole set, as in
// "input_handler_flush, input_handler_setpos".
template <class Fn>
Fn bind(void* handle, const char* name, std::string* missing) {
  void* p = dlsym(handle, name);
  if (p == nullptr) *missing += std::string(missing->empty() ? "" : ", ") + name;
  return reinterpret_cast<Fn>(p);
}

}  // namespace

void reset(const std::string& sortdir) {
  // Frees the table of the previous reset, so a copy of sort_cntl taken before this call dangles
  // afterwards.
  table = std::make_unique<sort_cntl_struct>();
  std::memset(table.get(), 0, sizeof *table);
  sort_cntl = table.get();
  // basedir has 128 bytes, so a longer path is cut to 127 characters.
  std::snprintf(basedir, sizeof basedir, "%s", sortdir.c_str());
  for (int k = 0; k < OLDER_INPUT_BUFFERS; ++k) {
    std::memset(buffers[k], kFill, kBufferBytes);
    std::memset(buffers[k] + kBufferBytes, kGuard, kGuardBytes);
    input_buffer_address[k] = reinterpret_cast<char*>(buffers[k]);
  }
  for (int k = OLDER_INPUT_BUFFERS; k < 16; ++k) input_buffer_address[k] = nullptr;
  input_handler_type = 0;
  input_deferred_close = 0;
  input_streams_supported_by_handler = 1;
  // Stored with release order after the other globals, so a thread that sees this value through an
  // acquire load also sees the fresh table and buffers.
  __atomic_store_n(&input_run_state, HS_GOING, __ATOMIC_RELEASE);
  std::lock_guard<std::mutex> hold(sortlog_lock);
  sortlog.clear();
}

unsigned char* buffer(int k) { return buffers[k]; }

// The static buffers start out zeroed, so this returns false until reset has written the guards.
bool guards_intact() {
  for (auto& b : buffers)
    for (int i = 0; i < kGuardBytes; ++i)
      if (b[kBufferBytes + i] != kGuard) return false;
  return true;
}

Plugin::Plugin(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // The text is taken at once, because a later dl call may replace it.
    error_ = dlerror();
    return;
  }
  std::string missing;
  init_ = bind<input_handler_init_fn>(handle_, "input_handler_init", &missing);
  open_ = bind<input_handler_open_fn>(handle_, "input_handler_open", &missing);
  read_ = bind<older_input_handler_read_fn>(handle_, "input_handler_read", &missing);
  close_ = bind<input_handler_close_fn>(handle_, "input_handler_close", &missing);
  flush_ = bind<input_handler_flush_fn>(handle_, "input_handler_flush", &missing);
  setpos_ = bind<input_handler_setpos_fn>(handle_, "input_handler_setpos", &missing);
  command_ = bind<input_handler_command_fn>(handle_, "input_handler_command", &missing);
  if (!missing.empty()) {
    // The handle stays open, so symbol still works on a plug-in that lacks entries, and the
    // destructor closes it.
    error_ = "missing entries: " + missing;
    return;
  }
  ok_ = true;
}

Plugin::~Plugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool Plugin::has_translator_entries() const {
  return symbol("tarquen_translator") != nullptr || symbol("tarquen_translator_init") != nullptr;
}

void* Plugin::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

// Needs ok(), since read_ may be null otherwise. The turn moves on even when the read fails.
Block Plugin::read(int stream) {
  unsigned char* b = buffers[next_buffer_];
  next_buffer_ = (next_buffer_ + 1) % OLDER_INPUT_BUFFERS;
  Block r;
  r.result = read_(stream, b);
  // The copy is capped at kBufferBytes while result keeps the returned number; zero or a negative
  // result leaves bytes empty.
  if (r.result > 0) r.bytes.assign(b, b + (r.result < kBufferBytes ? r.result : kBufferBytes));
  return r;
}

}  // namespace older_host

using older_host::sortlog;

extern "C" {
sort_cntl_struct* sort_cntl = nullptr;
char basedir[128];
char* input_buffer_address[16];
int input_handler_type = 0;
int input_deferred_close = 0;
int input_streams_supported_by_handler = 1;
int input_run_state = HS_GOING;

void sort_message(const char* text, int) {
  std::lock_guard<std::mutex> hold(older_host::sortlog_lock);
  sortlog += text;
}
// Prints nothing and returns the address moved on by count bytes.
void* print_lines(const void* address, int count) { return static_cast<char*>(const_cast<void*>(address)) + count; }
}  // extern "C"
