// logmsg: sends one line to the message logger through libvorsk, for
// operators and scripts.
//
//   logmsg [--host H] [--class N] [--severity N] text...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plosk_cli.h"
#include "vorsk.h"

namespace {

int number_arg(const char* option, const char* s) {
  long long v = 0;
  if (!plosk::cli::number(s, 0, 65535, &v)) plosk::cli::bad_value(2, option, s, "0 to 65535");
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = nullptr;
  int msgclass = MSG_C_EB, severity = MSG_S_INFORMATION;
  std::string text;
  // The words of the text are the message, whatever they are: only the
  // options in front of it ask for help.
  plosk::cli::usage(1, argv, "usage: logmsg [--host H] [--class N] [--severity N] text...\n");
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    const bool valued = a == "--host" || a == "--class" || a == "--severity";
    if (valued && i + 1 >= argc) plosk::cli::refuse(2, "%s needs a value", a.c_str());
    if (a == "--help" || a == "-h") plosk::cli::help();
    else if (a == "--host") host = argv[++i];
    else if (a == "--class") msgclass = number_arg("--class", argv[++i]);
    else if (a == "--severity") severity = number_arg("--severity", argv[++i]);
    else if (a == "--") { ++i; break; }
    else if (a.rfind("--", 0) == 0) plosk::cli::refuse(2, "unknown option %s", a.c_str());
    else break;
  }
  for (; i < argc; ++i) text += (text.empty() ? "" : " ") + std::string(argv[i]);
  if (text.empty()) plosk::cli::refuse(2, "no text");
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
