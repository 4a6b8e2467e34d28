// fakelaser: a stand-in for the laser DAQ driver process.  It attaches the
// control block, queue, events and semaphores the way the driver does,
// takes every command code posted on "/Cmnd_Sem" and records it, and lets
// a test read and write the control block and hold "/Ctrl_Sem".
//
//   fakelaser [--record FILE]
//
// Prints "ready" once attached.  The record file gets "command N" for each
// post taken (N the code at offset 8 when it was taken).  Code 7 (exit the
// driver) is recorded, "exit" printed, and the fake ends.  Commands on
// standard input, one answer line each:
//   peek OFFSET i32|u16|f32         the field's value
//   poke OFFSET i32|u16|f32 VALUE   "ok"
//   hold-ctrl                       takes "/Ctrl_Sem": "held"
//   release-ctrl                    "released"
//   count                           posts taken so far
//   quit                            ends (so does the end of input)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "laser_link.h"

namespace {

namespace win = plosk::win;
using namespace plosk::laser;

Link g_link;
std::mutex g_out;
std::atomic<bool> g_stop{false};
std::atomic<int> g_posts{0};
std::string g_record;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void record(const std::string& line) {
  if (g_record.empty()) return;
  FILE* f = std::fopen(g_record.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void take_posts() {
  while (!g_stop) {
    if (win::WaitForSingleObject(g_link.command, 100) != win::WAIT_OBJECT_0) continue;
    const int code = g_link.statics->command;
    ++g_posts;
    record("command " + std::to_string(code));
    if (code == CMD_EXIT_DRIVER) {
      say("exit");
      std::_Exit(0);
    }
  }
}

std::string field(std::istringstream& in, bool write) {
  size_t offset;
  std::string type;
  if (!(in >> offset >> type)) return "bad command";
  const size_t width = type == "u16" ? 2 : 4;
  if ((type != "i32" && type != "u16" && type != "f32") || offset + width > kStaticsUsed) return "bad field";
  auto* at = reinterpret_cast<unsigned char*>(g_link.statics) + offset;
  if (write) {
    double value;
    if (!(in >> value)) return "bad value";
    if (type == "i32") {
      const int32_t v = static_cast<int32_t>(value);
      std::memcpy(at, &v, 4);
    } else if (type == "u16") {
      const uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(at, &v, 2);
    } else {
      const float v = static_cast<float>(value);
      std::memcpy(at, &v, 4);
    }
    return "ok";
  }
  std::ostringstream out;
  if (type == "i32") {
    int32_t v;
    std::memcpy(&v, at, 4);
    out << v;
  } else if (type == "u16") {
    uint16_t v;
    std::memcpy(&v, at, 2);
    out << v;
  } else {
    float v;
    std::memcpy(&v, at, 4);
    out << v;
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      g_record = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fakelaser [--record FILE]\n");
      return 2;
    }
  }
  if (attach(g_link) != AttachStep::done) {
    const uint32_t e = win::GetLastError();
    std::fprintf(stderr, "fakelaser: cannot attach the shared objects: %s\n", win::ErrorText(e).c_str());
    return 1;
  }
  std::thread poster(take_posts);
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "peek" || command == "poke") {
      say(field(in, command == "poke"));
    } else if (command == "hold-ctrl") {
      win::WaitForSingleObject(g_link.control, win::INFINITE);
      say("held");
    } else if (command == "release-ctrl") {
      win::ReleaseSemaphore(g_link.control, 1, nullptr);
      say("released");
    } else if (command == "count") {
      say(std::to_string(g_posts.load()));
    } else {
      say("bad command");
    }
  }
  g_stop = true;
  poster.join();
  detach(g_link);
  return 0;
}
