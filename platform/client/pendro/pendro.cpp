// The Fortran-style spectrum calls: identifiers for names, blank-padded
// texts, status words from libqx.
#include "pendro.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx.h"

namespace {

std::vector<std::string> names;  // identifier n is names[n - 1]
int last_error = 0;

int failed() {
  last_error = QXerrno ? QXerrno : QX_FACILITY_QX;
  return last_error;
}

// The significant text of a blank-padded argument.
std::string text_of(const char* text, int given, int declared) {
  if (!text) return "";
  int n = given > 0 ? std::min(given, declared > 0 ? declared : given) : declared;
  if (n < 0) n = 0;
  while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') --n;
  return std::string(text, static_cast<size_t>(n));
}

void pad(char* out, int declared, const std::string& value) {
  if (!out || declared <= 0) return;
  const size_t n = std::min(value.size(), static_cast<size_t>(declared));
  memcpy(out, value.data(), n);
  memset(out + n, ' ', static_cast<size_t>(declared) - n);
}

const std::string* name_of(const int* id) {
  if (!id || *id < 1 || static_cast<size_t>(*id) > names.size()) return nullptr;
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

// Characters start .. length of a text without the blanks around them.
std::string number_text(const char* text, const int* start, const int* length, int declared) {
  if (!text || !start || !length) return "";
  int from = *start - 1, to = std::min(*length, declared);
  if (from < 0) from = 0;
  while (from < to && text[from] == ' ') ++from;
  while (to > from && static_cast<unsigned char>(text[to - 1]) <= ' ') --to;
  return to > from ? std::string(text + from, static_cast<size_t>(to - from)) : "";
}

// [sign] digits [. digits] or [sign] . digits, then [E|D [sign] digits].
bool real_syntax(std::string& s) {
  size_t i = 0, digits = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    s[i] = 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    if (e == 0) return false;
  }
  return i == s.size();
}

}  // namespace

extern "C" {

void ctoi_(const char* text, const int* start, int* value, int* status, const int* length, int textDeclared) {
  const std::string s = number_text(text, start, length, textDeclared);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool ok = i < s.size();
  for (size_t j = i; j < s.size(); ++j) ok = ok && isdigit(static_cast<unsigned char>(s[j]));
  long long v = 0;
  if (ok) {
    errno = 0;
    v = strtoll(s.c_str(), nullptr, 10);
    ok = errno == 0 && v >= INT32_MIN && v <= INT32_MAX;
  }
  if (ok && value) *value = static_cast<int>(v);
  set(status, ok ? 0 : 1);
}

void ctor_(const char* text, const int* start, float* value, int* status, const int* length, int textDeclared) {
  std::string s = number_text(text, start, length, textDeclared);
  bool ok = real_syntax(s);
  float v = 0;
  if (ok) {
    v = static_cast<float>(strtod(s.c_str(), nullptr));
    ok = std::isfinite(v);
  }
  if (ok && value) *value = v;
  set(status, ok ? 0 : 1);
}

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
  if (QXconnectExperiment(caps && *caps ? caps : "capabilities") != 0 &&
      QXerrno != QX_FACILITY_QX + QX_E_EXPERIMENT_CONNECTED) {
    set(status, failed());
    return;
  }
  set(status, 0);
}

void sname_(int* id, const char* name, const int* nameLength, int* status, int nameDeclared) {
  const std::string n = text_of(name, nameLength ? *nameLength : 0, nameDeclared);
  int dim = 0, bases[3], ranges[3], layout, type;
  if (n.empty()) {
    bad(status);
    return;
  }
  if (QXinquireSpectrum(n.c_str(), &dim, bases, ranges, &layout, &type) != 0) {
    set(status, failed());
    return;
  }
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
  std::string value(text, static_cast<size_t>(std::min<int>(length, static_cast<int>(strlen(text)))));
  if (static_cast<int>(value.size()) > limit) value.resize(static_cast<size_t>(std::max(limit, 0)));
  pad(title, titleDeclared, value);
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
  switch (*elementSize) {
    case 1: type = 1; break;
    case 2: type = 3; break;
    case 4: type = 5; break;
    default:
      bad(status);
      return;
  }
  const int ycount = yCount ? *yCount : 0;
  const int rc = ycount == 0 ? QXread1dSpectrum(n->c_str(), *xFirst, *xCount, counts, type)
                             : QXread2dSpectrum(n->c_str(), *xFirst, *xCount, yFirst ? *yFirst : 0, ycount, counts, type);
  set(status, rc == 0 ? 0 : failed());
}

void serror_(char* text, int* textLength, int textDeclared) {
  const std::string value = last_error ? QXerrorMessage(last_error) : "";
  pad(text, textDeclared, value);
  if (textLength) *textLength = static_cast<int>(std::min(value.size(), static_cast<size_t>(std::max(textDeclared, 0))));
}

}  // extern "C"
