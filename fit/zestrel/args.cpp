/*
 * Looks up "-name value ..." options in a stored copy of the command line and hands out one value
 * per call. setargs fills the copy and resets the place. fsarg searches and keeps its place in the
 * shared fsargs, so repeating a name steps to the next value, while finding another name moves the
 * place there. txtin, intin and rlin all go through it.
 */
#include "args.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pendro.h"

namespace plosk::fit {

Fsargs fsargs;

namespace {

std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

// Does the fetched argument read "?name" with exactly that significant length?
bool names(const char* arg, const char* name, int nameLength) {
  // The extra 1 is the leading '-', which fsarg tests when it searches. Name "ab" matches "-ab"
  // but not "-abc".
  return siglen(arg, kArgLength) == nameLength + 1 && memcmp(arg + 1, name, static_cast<size_t>(nameLength)) == 0;
}

int numeric(const char* name, int nameLength, char (&text)[kNumberLength], int& length) {
  char value[kArgLength];
  int status = -1;
  length = 0;
  fsarg(name, nameLength, value, kArgLength, &length, &status);
  if (status != 2) return -1;
  // A value of more than 32 characters gives 1 instead of being cut to a different number. It is
  // used up all the same, since fsarg has already moved on.
  if (length > kNumberLength) return 1;
  memset(text, ' ', sizeof text);
  memcpy(text, value, static_cast<size_t>(length));
  return 0;
}

}  // namespace

void setargs(int argc, const char* const* argv) {
  // The program name is skipped; an argc of 0 gives an empty list.
  arguments().assign(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  fsargs = {};
}

int countargs() { return static_cast<int>(std::min<size_t>(arguments().size(), INT16_MAX)); }

void findarg(int16_t position, char* text) {
  memset(text, ' ', kArgLength);
  if (position < 1 || position > countargs()) return;
  const std::string& a = arguments()[static_cast<size_t>(position - 1)];
  memcpy(text, a.data(), std::min<size_t>(a.size(), kArgLength));
}

int siglen(const char* text, int length) {
  if (length <= 0) return length;
  while (length > 0 && static_cast<unsigned char>(text[length - 1]) <= ' ') --length;
  return length;
}

void fsarg(const char* name, int nameLength, char* text, int textDeclared, int* textLength, int* status) {
  *status = -1;
  const int nargs = countargs();
  char arg[kArgLength];
  bool again = false;
  if (fsargs.option > 0) {
    findarg(fsargs.option, arg);
    if (names(arg, name, nameLength)) {
      ++fsargs.value;
      again = true;
    }
  }
  if (!again) {
    int16_t found = 0;
    for (int16_t i = 1; i <= nargs; ++i) {
      findarg(i, arg);
      if (siglen(arg, kArgLength) > 1 && arg[0] == '-' && names(arg, name, nameLength)) {
        found = i;
        break;
      }
    }
    // An option standing last has no value. Returning before fsargs is changed keeps the place of
    // the option found earlier.
    if (found == 0 || found == nargs) return;
    fsargs.option = found;
    fsargs.value = static_cast<int16_t>(found + 1);
  }
  // With "-r 5 7", calls for "r" read positions 2 and 3, then fail at 4. A leading '-' is not
  // tested here, so negative numbers pass as values.
  if (fsargs.value < 1 || fsargs.value > nargs) return;
  findarg(fsargs.value, arg);
  *textLength = siglen(arg, kArgLength);
  // The length reported may exceed what is copied, and the rest of the text is not blanked here.
  memcpy(text, arg, static_cast<size_t>(std::min(*textLength, textDeclared)));
  *status = 2;
}

int txtin(const char* name, int nameLength, char* text, int textDeclared, int* textLength) {
  memset(text, ' ', static_cast<size_t>(textDeclared));
  int length = *textLength, status = -1;
  fsarg(name, nameLength, text, textDeclared, &length, &status);
  if (status != 2) return -1;
  *textLength = std::min(length, textDeclared);
  return 0;
}

namespace {

// The next value of an option through a conversion routine.
template <class T>
int convert(const char* name, int nameLength, T* value,
            void (*conversion)(const char*, const int*, T*, int*, const int*, int)) {
  char text[kNumberLength];
  int length = 0;
  const int found = numeric(name, nameLength, text, length);
  // A missing or overlong value returns before the conversion, leaving the caller's value
  // untouched.
  if (found != 0) return found;
  int status = 1;
  const int one = 1;
  conversion(text, &one, value, &status, &length, kNumberLength);
  return status;
}

}  // namespace

int intin(const char* name, int nameLength, int* value) { return convert(name, nameLength, value, ctoi_); }

int rlin(const char* name, int nameLength, float* value) { return convert(name, nameLength, value, ctor_); }

void intout() {}
void rlout() {}

}  // namespace plosk::fit
