// What every Tcl hardware package shares: the load entry's steps, command
// registration, the banner, results, error codes and their message
// patterns, the conversion of argument words, option pairs, the Verbose
// command, and the choice of a simulated back end by a setting.
//
// A package keeps its state in process-wide variables; its commands are
// string-based procedures registered with null client data.  Link this
// library into the package's shared object (built with USE_TCL_STUBS and
// the stub library) and export only the load entry.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tclhw {

// ---- load entry ----------------------------------------------------------------

struct Command {
  const char* name;
  Tcl_CmdProc* proc;
};

struct Package {
  const char* name;                 // given to Tcl_PkgProvide
  const char* banner;               // printed at load; null: none
  std::span<const Command> commands;
  void (*startup)();                // the package's own start-up; may be null
  bool started = false;             // start-up ran in this process
};

// Binds the package to the loading Tcl through its stub table; false (with
// Tcl's message in the result) for a Tcl without stubs or older than 8.5.
bool init_stubs(Tcl_Interp* interp);
// Registers each command: string-based, null client data, no delete
// procedure.
void register_commands(Tcl_Interp* interp, std::span<const Command> commands);
// Prints the banner line (with its newline) on standard output.
void banner(const char* text);
// Provides the package at version "1.0".
int provide(Tcl_Interp* interp, const char* name);

// The usual load entry: stubs, the commands, the start-up (once per process:
// a second interpreter shares the connection and settings of the first),
// the banner, provide.  Packages with another order compose the steps.
int load(Tcl_Interp* interp, Package& package);
// The load entry of the board packages, which print their banner first:
// stubs, the banner, the commands, the start-up (once), provide.
int load_banner_first(Tcl_Interp* interp, Package& package);

// ---- output of the package and its lower layers --------------------------------

// printf-style lines on standard output and standard error.  Standard output
// is flushed at once, so the lines keep their order with the host's own.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- results ----------------------------------------------------------------

// A command's answer, formatted piecewise and handed to Tcl as a copy.
class Answer {
 public:
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Each byte as "0x%x " (so the list ends in a blank).
  void bytes(std::span<const uint8_t> data);
  const std::string& text() const { return text_; }
  // Sets the result and returns TCL_OK.
  int done(Tcl_Interp* interp) const;

 private:
  std::string text_;
};

// One-piece answers; answer_zero is "0", the answer of a command that has
// nothing to report.
int answer(Tcl_Interp* interp, const char* format, ...) __attribute__((format(printf, 2, 3)));
int answer_zero(Tcl_Interp* interp);

// ---- errors ----------------------------------------------------------------

// Fails the command: an empty result and the message as the one element of
// the interpreter's error code.  Returns TCL_ERROR.
int fail(Tcl_Interp* interp, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Fails with neither a result nor an error code.
int fail_bare(Tcl_Interp* interp);

// The message patterns; `name` is the command's device-word name
// ("Xport_Get", "XVESK_Set").
int wrong_count(Tcl_Interp* interp, const char* name);    // "Invalid number of parameters in "
int bad_parameter(Tcl_Interp* interp, const char* name);  // "Invalid parameter in "
int bad_value(Tcl_Interp* interp, const char* name);      // "Invalid parameter value in "
int no_data(Tcl_Interp* interp, const char* name);        // "No data in "
int returned(Tcl_Interp* interp, const char* name, uint32_t code);  // "<name> returned 0x%x"
int returned(Tcl_Interp* interp, const char* name, uint32_t code1, uint32_t code2);

// ---- argument words ----------------------------------------------------------

// The usual prefix rule: decimal, "0x" hexadecimal, leading "0" octal, an
// optional sign; conversion stops at the first character that does not
// belong to the number (no digits: 0).  The low 32 bits are kept.
int32_t to_integer(const char* word);
// Decimal only: leading blanks skipped, an optional sign, digits up to the
// first non-digit (none: 0).  The low 32 bits are kept.
int32_t to_decimal(const char* word);

// ---- option pairs ------------------------------------------------------------

enum class Options {
  ok,
  bad_parameter,  // a word that is not an option, or a letter not accepted
  no_value,       // an option word in the last position, without its value
};

// Reads the words from `first` as pairs of an option word and its value.
// An option word starts with "-" or "/" and is named by its second character
// in lower case; `take(letter, value)` stores the value and returns false
// for a letter the command does not accept.  Stops at the first refusal.
template <class Take>
Options parse_options(int argc, const char* const argv[], int first, Take&& take) {
  for (int i = first; i < argc; i += 2) {
    const char* option = argv[i];
    if (option[0] != '-' && option[0] != '/') return Options::bad_parameter;
    const char letter = static_cast<char>(
        option[1] >= 'A' && option[1] <= 'Z' ? option[1] - 'A' + 'a' : option[1]);
    if (i + 1 >= argc) return Options::no_value;
    if (!take(letter, argv[i + 1])) return Options::bad_parameter;
  }
  return Options::ok;
}

// Fails the command for a refused option list ("Invalid parameter in" or,
// for a missing value, "Invalid parameter value in").
int options_failed(Tcl_Interp* interp, Options status, const char* name);

// ---- Verbose ----------------------------------------------------------------

// The Verbose command: with at least one argument, the first, as a decimal
// number, becomes the verbose word.  Always answers "0".
int verbose_command(Tcl_Interp* interp, int argc, const char* const argv[], int32_t& word);

// ---- back ends ----------------------------------------------------------------

// A package whose device this machine lacks drives a simulated back end in
// its place.  The setting `variable` (an environment variable, read when the
// package asks, normally once at start-up) names one of `names`; unset or
// empty gives names[0].  Returns the index, or -1 for a name not in the list.
int choose_backend(const char* variable, std::initializer_list<std::string_view> names);
// The same for a package that goes on whatever the setting says: a name not
// in the list is reported on standard error and gives names[0].
int choose_backend_or_first(const char* variable, std::initializer_list<std::string_view> names);

}  // namespace tclhw
