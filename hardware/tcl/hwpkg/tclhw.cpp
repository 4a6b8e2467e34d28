// The shared conventions of the Tcl hardware packages.
#include "tclhw.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tclhw {

namespace {

std::string vformat(const char* format, va_list args) {
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass over the same arguments needs this copy,
  // taken beforehand.
  va_copy(again, args);
  char small[256];
  // `n` is the full length the text needs, without its terminator, even when `small` cut it short.
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    // A formatting error gives an empty text.
    text.clear();
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // A text of 255 characters still fits `small` with its terminator; one of 256 comes here, is
    // written into 257 bytes and then trimmed back to 256, so that size() leaves out the
    // terminator.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

// ---- load entry ----------------------------------------------------------------

bool init_stubs(Tcl_Interp* interp) { return Tcl_InitStubs(interp, "8.5", 0) != nullptr; }

void register_commands(Tcl_Interp* interp, std::span<const Command> commands) {
  for (const Command& c : commands) Tcl_CreateCommand(interp, c.name, c.proc, nullptr, nullptr);
}

void banner(const char* text) { say("%s\n", text); }

int provide(Tcl_Interp* interp, const char* name) { return Tcl_PkgProvide(interp, name, "1.0"); }

int load(Tcl_Interp* interp, Package& package) {
  // With USE_TCL_STUBS the other Tcl calls go through the table this fills, so it has to come
  // before them.
  if (!init_stubs(interp)) return TCL_ERROR;
  register_commands(interp, package.commands);
  // The flag belongs to the package, not the interpreter: a second interpreter gets its own
  // commands, banner and provide, but no second start-up. It is set before the call, so a load
  // nested in the start-up would not run it again.
  if (!package.started) {
    package.started = true;
    if (package.startup) package.startup();
  }
  if (package.banner) banner(package.banner);
  return provide(interp, package.name);
}

int load_banner_first(Tcl_Interp* interp, Package& package) {
  if (!init_stubs(interp)) return TCL_ERROR;
  // Printed ahead of the start-up, so whatever the start-up prints follows the banner; load() has
  // it the other way round.
  if (package.banner) banner(package.banner);
  register_commands(interp, package.commands);
  if (!package.started) {
    package.started = true;
    if (package.startup) package.startup();
  }
  return provide(interp, package.name);
}

// ---- output ----------------------------------------------------------------

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// ---- results ----------------------------------------------------------------

void Answer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  text_ += vformat(format, args);
  va_end(args);
}

void Answer::bytes(std::span<const uint8_t> data) {
  char item[8];
  for (uint8_t b : data) {
    // The longest item, "0xff " with its terminator, takes 6 of the 8 bytes; there is no zero
    // padding, so 5 gives "0x5 ".
    const int n = std::snprintf(item, sizeof item, "0x%x ", b);
    text_.append(item, static_cast<size_t>(n));
  }
}

int Answer::done(Tcl_Interp* interp) const {
  // TCL_VOLATILE makes Tcl take its own copy, so the answer may be destroyed as soon as the
  // command returns.
  Tcl_SetResult(interp, const_cast<char*>(text_.c_str()), TCL_VOLATILE);
  return TCL_OK;
}

int answer(Tcl_Interp* interp, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  Tcl_SetResult(interp, const_cast<char*>(text.c_str()), TCL_VOLATILE);
  return TCL_OK;
}

int answer_zero(Tcl_Interp* interp) { return answer(interp, "0"); }

// ---- errors ----------------------------------------------------------------

int fail(Tcl_Interp* interp, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  // Resetting the result also resets the error code: set the code after it.
  Tcl_ResetResult(interp);
  // The whole message is one argument and so one list element, blanks included. The list ends at a
  // null that must have pointer type, since a variadic call converts nothing.
  Tcl_SetErrorCode(interp, text.c_str(), static_cast<char*>(nullptr));
  return TCL_ERROR;
}

int fail_bare(Tcl_Interp* interp) {
  Tcl_ResetResult(interp);
  return TCL_ERROR;
}

int wrong_count(Tcl_Interp* interp, const char* name) {
  return fail(interp, "Invalid number of parameters in %s", name);
}
int bad_parameter(Tcl_Interp* interp, const char* name) {
  return fail(interp, "Invalid parameter in %s", name);
}
int bad_value(Tcl_Interp* interp, const char* name) {
  return fail(interp, "Invalid parameter value in %s", name);
}
int no_data(Tcl_Interp* interp, const char* name) { return fail(interp, "No data in %s", name); }
int returned(Tcl_Interp* interp, const char* name, uint32_t code) {
  return fail(interp, "%s returned 0x%x", name, code);
}
int returned(Tcl_Interp* interp, const char* name, uint32_t code1, uint32_t code2) {
  return fail(interp, "%s returned 0x%x 0x%x", name, code1, code2);
}

// ---- argument words ----------------------------------------------------------

int32_t to_integer(const char* word) {
  // The unsigned conversion accepts a sign and wraps: "-1" and "0xffffffff" both give -1. A number
  // beyond 64 bits saturates to all ones and also gives -1.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoull(word, nullptr, 0)));
}

int32_t to_decimal(const char* word) {
  // Going through 64 bits keeps the low half of larger numbers: "4294967295" gives -1 and
  // "4294967296" gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(word, nullptr, 10)));
}

int options_failed(Tcl_Interp* interp, Options status, const char* name) {
  // Meant for a refused list only: any status but no_value, ok included, is reported as a bad
  // parameter.
  return status == Options::no_value ? bad_value(interp, name) : bad_parameter(interp, name);
}

// ---- Verbose ----------------------------------------------------------------

int verbose_command(Tcl_Interp* interp, int argc, const char* const argv[], int32_t& word) {
  // Without an argument the word keeps its value; an argument without digits sets it to 0.
  if (argc > 1) word = to_decimal(argv[1]);
  return answer_zero(interp);
}

// ---- back ends ----------------------------------------------------------------

int choose_backend(const char* variable, std::initializer_list<std::string_view> names) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return names.size() > 0 ? 0 : -1;
  int i = 0;
  for (std::string_view n : names) {
    // The comparison is exact, including case; of equal names the first one wins.
    if (n == value) return i;
    ++i;
  }
  return -1;
}

int choose_backend_or_first(const char* variable, std::initializer_list<std::string_view> names) {
  const int chosen = choose_backend(variable, names);
  if (chosen >= 0) return chosen;
  // A string_view need not end in a null character, so the name is copied into a string for "%s".
  const std::string first(names.size() > 0 ? *names.begin() : std::string_view());
  complain("%s: no back end \"%s\", \"%s\" is used\n", variable, std::getenv(variable), first.c_str());
  return 0;
}

}  // namespace tclhw
