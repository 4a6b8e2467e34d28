/*
 * Keeps one usage text and one program name for the whole process, and ends it with either the
 * help or an error. usage() has to run first: it stores both, then scans the arguments and may
 * exit through help(). The refusals all end in refuse_line(), which writes the message and the
 * stored text to standard error and exits.
 */
#include "plosk_cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace plosk::cli {
namespace {

std::string usage_text;
std::string program_name;

[[noreturn]] void refuse_line(int status, bool named, const char* format, va_list ap) {
  // Pending output goes out first, so it stays ahead of the error when both streams share a
  // terminal.
  std::fflush(stdout);
  if (named) std::fprintf(stderr, "%s: ", program_name.c_str());
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  print_usage(stderr);
  std::fflush(stderr);
  std::exit(status);
}

// A word before any "--" that asks for help.
bool help_asked(int argc, char* const* argv, Help words) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0) return true;
    if (words == Help::dash_h_and_long && std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

}  // namespace

void usage(int argc, char* const* argv, std::string text, Help words) {
  usage_text = std::move(text);
  const char* base = argc > 0 && argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
  // "/usr/bin/tool" gives "tool"; without a slash argv[0] is kept whole.
  program_name = base != nullptr ? base + 1 : (argc > 0 && argv[0] != nullptr ? argv[0] : "");
  if (help_asked(argc, argv, words)) help();
}

void help() {
  print_usage(stdout);
  std::fflush(stdout);
  std::exit(0);
}

const std::string& name() { return program_name; }

void print_usage(std::FILE* to) { std::fputs(usage_text.c_str(), to); }

void refuse(int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  refuse_line(status, true, format, ap);
}

void refuse_as_is(int status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  refuse_line(status, false, format, ap);
}

void bad_value(int status, const char* option, const char* value, const char* why) {
  // The value is passed as an argument, so a "%" in it is printed literally.
  refuse(status, "bad value '%s' for %s: %s", value, option, why);
}

void note_terminal_input(const char* what) {
  if (isatty(STDIN_FILENO) == 1)
    std::fprintf(stderr, "%s: reading %s from standard input (end it with Ctrl-D)\n", program_name.c_str(), what);
}

bool number(const char* text, long long low, long long high, long long* out, int base) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but never clears it, so a stale error would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, base);
  // "12x" fails because end stops at "x".
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace plosk::cli
