// The named-option parser of the peak fitter: "-name value ...", each call
// for a name returning its next value.  Texts are blank-padded buffers of a
// declared length, as the spectrum libraries' calls take them.
#pragma once

#include <cstdint>

namespace plosk::fit {

// The arguments the parser reads (argv[1 ..]); set once at start-up.
void setargs(int argc, const char* const* argv);

// Parser state: the position of the option last found and of the value
// last returned (arguments counted from 1).
struct Fsargs {
  int16_t option = 0;
  int16_t value = 0;
};
extern Fsargs fsargs;

inline constexpr int kArgLength = 128;     // an argument as fetched
inline constexpr int kNumberLength = 32;   // the value text of intin and rlin

int countargs();
// The argument at `position` into text[kArgLength], blank-padded (cut at
// kArgLength; blank for a position with no argument).
void findarg(int16_t position, char* text);
// Length without trailing characters of code 32 or less; a length of 0 or
// less is returned unchanged.
int siglen(const char* text, int length);
// The next value of option `name`: status 2 with its significant characters
// in text (at most textDeclared of them) and their count in textLength, or
// -1 when there is none.
void fsarg(const char* name, int nameLength, char* text, int textDeclared, int* textLength, int* status);
// fsarg into a text blanked first: 0 when a value was found, else -1 (the
// text stays blank, textLength unchanged).
int txtin(const char* name, int nameLength, char* text, int textDeclared, int* textLength);
// The next value converted by ctoi_ / ctor_: -1 when there is none, else the
// conversion's status (0: converted).  A value longer than kNumberLength
// characters is not a number.
int intin(const char* name, int nameLength, int* value);
int rlin(const char* name, int nameLength, float* value);
// Output counterparts that do nothing.
void intout();
void rlout();

}  // namespace plosk::fit
