// The command-line convention every program of the system follows:
//   -h or --help        the usage on standard output, status 0;
//   a wrong option      one line naming it, then the usage, on standard
//   or value            error, and the program's own non-zero status.
// A program records its usage text once at the start of main (usage());
// its parser then calls refuse() or bad_value() where it finds a fault.
#pragma once

#include <cstdio>
#include <string>

namespace plosk::cli {

// Which words ask for the usage: some programs use -h for an option of
// their own, and they answer --help alone.
enum class Help { dash_h_and_long, long_only };

// Records the usage text (lines, each ended by "\n") and the program's
// name (the last part of argv[0]).  When a word before any "--" asks for
// help, prints the usage on standard output and ends with status 0.
void usage(int argc, char* const* argv, std::string text, Help words = Help::dash_h_and_long);

// The usage on standard output, status 0: for a program whose parser finds
// -h or --help itself (one that takes free text after its options calls
// usage() with argc 1 and this where its options end).
[[noreturn]] void help();

// The program's name as recorded by usage(); "" before.
const std::string& name();

// The recorded usage text on `to`.
void print_usage(std::FILE* to);

// "<name>: <text>", then the usage, on standard error; ends with `status`.
[[noreturn]] void refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the line exactly as given (a message of the program's own
// wording that carries no name).
[[noreturn]] void refuse_as_is(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "<name>: bad value '<value>' for <option>: <why>", then the usage.
[[noreturn]] void bad_value(int status, const char* option, const char* value, const char* why);

// For a program that reads its input on standard input: when that is a
// terminal, says so on standard error, so that a wait for input is not
// taken for a hang.
void note_terminal_input(const char* what);

// The whole of `text` as an integer of `base` (0: C prefixes) within
// [low, high]; false (and *out untouched) for anything else.
bool number(const char* text, long long low, long long high, long long* out, int base = 10);

}  // namespace plosk::cli
