// logmsg: sends one line to the message logger through libvorsk, for
// operators and scripts.
//
//   logmsg [--host H] [--class N] [--severity N] text...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorsk.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: logmsg [--host H] [--class N] [--severity N] text...\n");
  std::exit(2);
}

int number_arg(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 65535) usage();
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = nullptr;
  int msgclass = MSG_C_EB, severity = MSG_S_INFORMATION;
  std::string text;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) host = argv[++i];
    else if (a == "--class" && i + 1 < argc) msgclass = number_arg(argv[++i]);
    else if (a == "--severity" && i + 1 < argc) severity = number_arg(argv[++i]);
    else if (a == "--") { ++i; break; }
    else if (a.rfind("--", 0) == 0) usage();
    else break;
  }
  for (; i < argc; ++i) text += (text.empty() ? "" : " ") + std::string(argv[i]);
  if (text.empty()) usage();
  if (msgInitialise(host) == -1) {
    std::fprintf(stderr, "logmsg: no message logger (Errno: %d).\n", errno);
    return 1;
  }
  if (msgDefineMessage(0, msgclass, severity, 0, text.c_str()) == -1) {
    std::fprintf(stderr, "Couldn't log message (Errno: %d).\n", errno);
    return 1;
  }
  return 0;
}
