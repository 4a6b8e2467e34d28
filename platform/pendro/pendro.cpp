// The Fortran-style spectrum calls: identifiers for names, blank-padded
// texts, status words from libqx.
#include "pendro.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx.h"

namespace {

// Names are only ever appended, so an identifier stays valid for the life of the process.
std::vector<std::string> names;  // identifier n is names[n - 1]
// Set by failed, bad and sexpt_, and not cleared by a later success; serror_ turns it into text.
int last_error = 0;

int failed() {
  // The fallback gives a failure a code even when QXerrno is 0.
  last_error = QXerrno ? QXerrno : QX_FACILITY_QX;
  return last_error;
}

// The significant text of a blank-padded argument.
std::string text_of(const char* text, int given, int declared) {
  if (!text) return "";
  // A positive given length counts, but no further than the declared one: 10 of 80 gives 10, 0 of
  // 80 gives 80.
  int n = given > 0 ? std::min(given, declared > 0 ? declared : given) : declared;
  if (n < 0) n = 0;
  while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') --n;
  // Trailing blanks, zeros and control characters are gone by now. The unsigned comparison above
  // keeps bytes over 127, which a signed char would make negative.
  return std::string(text, static_cast<size_t>(n));
}

void pad(char* out, int declared, const std::string& value) {
  if (!out || declared <= 0) return;
  // No terminating zero is written: "AB" in a field of 5 becomes AB and three blanks, and a longer
  // value is cut.
  const size_t n = std::min(value.size(), static_cast<size_t>(declared));
  memcpy(out, value.data(), n);
  memset(out + n, ' ', static_cast<size_t>(declared) - n);
}

const std::string* name_of(const int* id) {
  if (!id || *id < 1 || static_cast<size_t>(*id) > names.size()) return nullptr;
  // The pointer leads into the vector and may dangle once sname_ adds a name, so it is used only
  // within one call.
  return &names[static_cast<size_t>(*id) - 1];
}

int set(int* status, int value) {
  if (status) *status = value;
  return value;
}

// A bad identifier or argument: the spectrum service's "Parameter invalid".
int bad(int* status) {
  last_error = QX_FACILITY_SAS + 5;
  return set(status, last_error);
}

}  // namespace

extern "C" {

void sexpt_(int* status) {
  const char* dir = getenv("EXPERIMENTDIR");
  if (!dir || !*dir) {
    last_error = QX_FACILITY_QX + QX_E_CANT_ACCESS_EXPERIMENT;
    set(status, last_error);
    return;
  }
  const char* caps = getenv("CAPABILITIES");
  if (QXsetExperimentPath(dir) != 0) {
    set(status, failed());
    return;
  }
  // Being connected already counts as success, so a program may call this more than once.
  if (QXconnectExperiment(caps && *caps ? caps : "capabilities") != 0 &&
      QXerrno != QX_FACILITY_QX + QX_E_EXPERIMENT_CONNECTED) {
    set(status, failed());
    return;
  }
  set(status, 0);
}

// The declared length comes last and by value, the way Fortran compilers pass the length of a
// character argument.
void sname_(int* id, const char* name, const int* nameLength, int* status, int nameDeclared) {
  const std::string n = text_of(name, nameLength ? *nameLength : 0, nameDeclared);
  int dim = 0, bases[3], ranges[3], layout, type;
  if (n.empty()) {
    bad(status);
    return;
  }
  // The inquiry only proves that the spectrum can be reached; its results are dropped.
  if (QXinquireSpectrum(n.c_str(), &dim, bases, ranges, &layout, &type) != 0) {
    set(status, failed());
    return;
  }
  // The same text gets the same identifier again. The comparison is exact, so two spellings of one
  // spectrum get two identifiers.
  auto it = std::find(names.begin(), names.end(), n);
  if (it == names.end()) it = names.insert(names.end(), n);
  if (id) *id = static_cast<int>(it - names.begin()) + 1;
  set(status, 0);
}

void srtit_(const int* id, char* title, int* titleLength, int* status, int titleDeclared) {
  const std::string* n = name_of(id);
  if (!n) {
    bad(status);
    return;
  }
  char text[QX_MAX_NAME * 4];
  const int length = QXreadInformation(n->c_str(), 1, text, sizeof text);
  if (length < 0) {
    set(status, failed());
    return;
  }
  int limit = titleDeclared;
  if (titleLength && *titleLength > 0) limit = std::min(limit, *titleLength);
  // QXreadInformation returns the full length even if it cut the text, so the length is bounded by
  // what is really in the buffer.
  std::string value(text, static_cast<size_t>(std::min<int>(length, static_cast<int>(strlen(text)))));
  if (static_cast<int>(value.size()) > limit) value.resize(static_cast<size_t>(std::max(limit, 0)));
  pad(title, titleDeclared, value);
  // The length before padding, after any cut to the limit.
  if (titleLength) *titleLength = static_cast<int>(value.size());
  set(status, 0);
}

void sinq_(const int* id, int* xFirst, int* xLength, int* yFirst, int* yLength, float* value, int* status) {
  const std::string* n = name_of(id);
  if (!n) {
    bad(status);
    return;
  }
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout, type;
  if (QXinquireSpectrum(n->c_str(), &dim, bases, ranges, &layout, &type) != 0) {
    set(status, failed());
    return;
  }
  if (xFirst) *xFirst = bases[0];
  if (xLength) *xLength = ranges[0];
  // A one-dimensional spectrum gives 0 and 0 for y, and sread_ takes a y count of 0 as a
  // one-dimensional read.
  if (yFirst) *yFirst = dim >= 2 ? bases[1] : 0;
  if (yLength) *yLength = dim >= 2 ? ranges[1] : 0;
  if (value) *value = 0.0f;
  set(status, 0);
}

void sread_(const int* id, const int* xFirst, const int* xCount, const int* yFirst, const int* yCount, void* counts,
            const int* elementSize, int* status) {
  const std::string* n = name_of(id);
  if (!n || !xFirst || !xCount || !counts || !elementSize) {
    bad(status);
    return;
  }
  int type;
  // Element sizes of 1, 2 and 4 bytes select types 1, 3 and 5; any other size is refused before
  // the buffer is touched.
  switch (*elementSize) {
    case 1: type = 1; break;
    case 2: type = 3; break;
    case 4: type = 5; break;
    default:
      bad(status);
      return;
  }
  // A missing y count also means one dimension. A negative one goes to the two-dimensional read,
  // where make_window refuses it.
  const int ycount = yCount ? *yCount : 0;
  const int rc = ycount == 0 ? QXread1dSpectrum(n->c_str(), *xFirst, *xCount, counts, type)
                             : QXread2dSpectrum(n->c_str(), *xFirst, *xCount, yFirst ? *yFirst : 0, ycount, counts, type);
  set(status, rc == 0 ? 0 : failed());
}

void serror_(char* text, int* textLength, int textDeclared) {
  const std::string value = last_error ? QXerrorMessage(last_error) : "";
  pad(text, textDeclared, value);
  // Reports the bytes of message placed in the text, without the padding; a negative declared
  // length counts as 0.
  if (textLength) *textLength = static_cast<int>(std::min(value.size(), static_cast<size_t>(std::max(textDeclared, 0))));
}

}  // extern "C"
