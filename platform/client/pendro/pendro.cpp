// The Fortran-style spectrum calls: identifiers for names, blank-padded
// texts, status words from libqx.
#include "pendro.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qx.h"

namespace {

// Filled by sname_, sdef_ and siden_, and no entry is erased here. siden_ can put the same name
// under a second identifier or give an identifier a new name.
std::map<int, std::string> names;  // identifier -> spectrum name
// Status of the latest failure that went through failed() or bad(), kept for serror_. A later
// success does not clear it, and the plain status 1 of the text conversions is not recorded here.
int last_error = 0;

// Information texts beside the title (1).
constexpr int kLabelText = 2;
// Two decimal integers, lowest then highest, as swmax_ writes them and srmax_ scans them.
constexpr int kExtremesText = 3;
// The real number given to sdef_, stored as decimal text and read back by sinq_.
constexpr int kValueText = 4;
constexpr int kCalibrationTexts = 16;  // calibration n in 16 + n
constexpr int kCalibrationBase = 16;

// Call this directly after the libqx call that failed, since another call may change QXerrno. If
// QXerrno is 0, the bare facility code stands in for it.
int failed() {
  last_error = QXerrno ? QXerrno : QX_FACILITY_QX;
  return last_error;
}

// The significant text of a blank-padded argument.
std::string text_of(const char* text, int given, int declared) {
  if (!text) return "";
  // A positive given length counts, but not beyond a positive declared length; otherwise the
  // declared length is used. With declared 8, a given 12 yields 8, a given 5 yields 5 and a given
  // 0 yields 8.
  int n = given > 0 ? std::min(given, declared > 0 ? declared : given) : declared;
  if (n < 0) n = 0;
  while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') --n;
  // Leading blanks stay part of the text; the loop above drops only trailing characters up to and
  // including the blank, thus also NULs and control characters.
  return std::string(text, static_cast<size_t>(n));
}

// Fortran texts carry no terminator: the value is cut or blank-filled to exactly the declared
// length, so "AB" in 5 characters becomes "AB" and three blanks.
void pad(char* out, int declared, const std::string& value) {
  if (!out || declared <= 0) return;
  const size_t n = std::min(value.size(), static_cast<size_t>(declared));
  memcpy(out, value.data(), n);
  memset(out + n, ' ', static_cast<size_t>(declared) - n);
}

// The pointer refers to the string inside the map and stays valid while other entries are added.
// Null means an unknown identifier, which the callers report through bad().
const std::string* name_of(const int* id) {
  if (!id) return nullptr;
  const auto it = names.find(*id);
  return it == names.end() ? nullptr : &it->second;
}

// The identifier of a name: the one it has, else the next one unused.
int identify(const std::string& name) {
  // The map is ordered by identifier, so a name held under several identifiers yields the
  // smallest.
  for (const auto& [id, n] : names)
    if (n == name) return id;
  // Counting goes on from the largest identifier in use and gaps are not filled: with 1 and 7
  // taken, the next is 8.
  const int id = names.empty() ? 1 : names.rbegin()->first + 1;
  names[id] = name;
  return id;
}

// Returns the value it stores, so that a caller can store a status and test it in one expression
// even when the status pointer is null.
int set(int* status, int value) {
  if (status) *status = value;
  return value;
}

// A bad identifier or argument: the spectrum service's "Parameter invalid".
int bad(int* status) {
  // Recorded as well as returned, so that serror_ has a text for it although no libqx call failed.
  last_error = QX_FACILITY_SAS + 5;
  return set(status, last_error);
}

// Information text `number` of a spectrum: 0, or the failure status.
int read_text(const std::string& name, int number, std::string* text) {
  std::vector<char> buffer(4096);
  // Only a negative result is a failure; an empty text is a success, and sinq_ and srmax_ take it
  // as "not recorded".
  if (QXreadInformation(name.c_str(), number, buffer.data(), static_cast<int>(buffer.size())) < 0) return failed();
  text->assign(buffer.data());
  return 0;
}
int write_text(const std::string& name, int number, const std::string& text) {
  return QXwriteInformation(name.c_str(), number, text.c_str()) < 0 ? failed() : 0;
}

// The libqx type of counts of `elementSize` bytes (1, 2, 4), or -1.
int count_type(const int* elementSize) {
  // A null pointer is read as size 0 and so ends in -1 like an unsupported size.
  switch (elementSize ? *elementSize : 0) {
    case 1: return 1;
    case 2: return 3;
    case 4: return 5;
    default: return -1;
  }
}

// The calibration text slot of calibration `number`, or 0.
int calibration_slot(const int* number) {
  // Calibrations 1 to 16 map to texts 17 to 32, clear of the texts 1 to 4. The 0 for a null or
  // out-of-range number makes read_calibration and write_calibration answer with bad().
  return number && *number >= 1 && *number <= kCalibrationTexts ? kCalibrationBase + *number : 0;
}

void read_calibration(const int* id, int slot, char* text, int* status, int declared) {
  const std::string* n = name_of(id);
  if (!n || slot == 0 || !text) {
    bad(status);
    return;
  }
  std::string value;
  // On failure the status is already stored and the caller's text is left as it was.
  if (set(status, read_text(*n, slot, &value)) != 0) return;
  pad(text, declared, value);
}

void write_calibration(const int* id, int slot, const char* text, int* status, int declared) {
  const std::string* n = name_of(id);
  if (!n || slot == 0 || !text) {
    bad(status);
    return;
  }
  set(status, write_text(*n, slot, text_of(text, 0, declared)));
}

// Characters start .. length of a text without the blanks around them.
std::string number_text(const char* text, const int* start, const int* length, int declared) {
  if (!text || !start || !length) return "";
  // The start counts from 1, and the length is the position of the last character, not a count
  // from the start. For "  42 " with start 1 and length 5, the range 0..5 shrinks to 2..4 and
  // gives "42".
  int from = *start - 1, to = std::min(*length, declared);
  if (from < 0) from = 0;
  while (from < to && text[from] == ' ') ++from;
  while (to > from && static_cast<unsigned char>(text[to - 1]) <= ' ') --to;
  // An empty result covers null arguments, a blank field and a start beyond the end; ctoi_ and
  // ctor_ both refuse it.
  return to > from ? std::string(text + from, static_cast<size_t>(to - from)) : "";
}

// [sign] digits [. digits] or [sign] . digits, then [E|D [sign] digits].
bool real_syntax(std::string& s) {
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and a
  // lone sign do not.
  size_t i = 0, digits = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    // strtod does not know the Fortran exponent letter D, so the caller's string is changed in
    // place: "1.5D3" becomes "1.5e3", which is 1500.
    s[i] = 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    if (e == 0) return false;
  }
  // The whole text must be used up. This check also keeps out forms that strtod itself would
  // accept, such as "inf", "nan" and hexadecimal numbers.
  return i == s.size();
}

}  // namespace

extern "C" {

void ctoi_(const char* text, const int* start, int* value, int* status, const int* length, int textDeclared) {
  const std::string s = number_text(text, start, length, textDeclared);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // A sign with nothing after it is refused here, as is an empty field.
  bool ok = i < s.size();
  for (size_t j = i; j < s.size(); ++j) ok = ok && isdigit(static_cast<unsigned char>(s[j]));
  long long v = 0;
  if (ok) {
    // strtoll sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    v = strtoll(s.c_str(), nullptr, 10);
    // The conversion is done in 64 bits so that 2147483648 is seen to be out of range instead of
    // wrapping to a negative number.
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
    // A number too large for a float, such as 1e39, becomes infinite in the conversion and is
    // refused; value then keeps its old content.
    ok = std::isfinite(v);
  }
  if (ok && value) *value = v;
  set(status, ok ? 0 : 1);
}

void sexpt_(int* status) {
  const char* dir = getenv("EXPERIMENTDIR");
  if (!dir || !*dir) {
    // The status is put together here because no libqx call has been made that could set QXerrno.
    last_error = QX_FACILITY_QX + QX_E_CANT_ACCESS_EXPERIMENT;
    set(status, last_error);
    return;
  }
  const char* caps = getenv("CAPABILITIES");
  if (QXsetExperimentPath(dir) != 0) {
    set(status, failed());
    return;
  }
  // An experiment that is already connected counts as success, so sexpt_ may be called repeatedly.
  // An unset or empty CAPABILITIES selects the name "capabilities".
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
  // The inquiry only proves that the spectrum exists; its results are not used. A name that fails
  // here gets no identifier.
  if (QXinquireSpectrum(n.c_str(), &dim, bases, ranges, &layout, &type) != 0) {
    set(status, failed());
    return;
  }
  const int found = identify(n);
  if (id) *id = found;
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
  // titleLength works both ways: a positive value on entry limits the title, and on return it
  // holds the characters delivered. With a declared length of 80, an entry value of 20 and a title
  // of 30 characters, 20 characters and 60 blanks are stored and 20 is returned.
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
  // The limits are stored before the real value is read, so they are set even when that read fails
  // and the status reports it.
  if (xFirst) *xFirst = bases[0];
  if (xLength) *xLength = ranges[0];
  // A one-dimensional spectrum gives 0 for both y values, and a y count of 0 is what selects the
  // one-dimensional call in sread_ and swrite_.
  if (yFirst) *yFirst = dim >= 2 ? bases[1] : 0;
  if (yLength) *yLength = dim >= 2 ? ranges[1] : 0;
  std::string real;
  if (set(status, read_text(*n, kValueText, &real)) != 0) return;
  if (value) *value = real.empty() ? 0.0f : std::strtof(real.c_str(), nullptr);
}

void sread_(const int* id, const int* xFirst, const int* xCount, const int* yFirst, const int* yCount, void* counts,
            const int* elementSize, int* status) {
  const std::string* n = name_of(id);
  if (!n || !xFirst || !xCount || !counts || !elementSize) {
    bad(status);
    return;
  }
  const int type = count_type(elementSize);
  if (type < 0) {
    bad(status);
    return;
  }
  // A null or zero y count selects the one-dimensional read; yFirst is looked at only for the
  // two-dimensional one.
  const int ycount = yCount ? *yCount : 0;
  const int rc = ycount == 0 ? QXread1dSpectrum(n->c_str(), *xFirst, *xCount, counts, type)
                             : QXread2dSpectrum(n->c_str(), *xFirst, *xCount, yFirst ? *yFirst : 0, ycount, counts, type);
  set(status, rc == 0 ? 0 : failed());
}

void serror_(char* text, int* textLength, int textDeclared) {
  // Before the first recorded failure the text is all blanks and its length 0.
  const std::string value = last_error ? QXerrorMessage(last_error) : "";
  pad(text, textDeclared, value);
  if (textLength) *textLength = static_cast<int>(std::min(value.size(), static_cast<size_t>(std::max(textDeclared, 0))));
}

void swrite_(const int* id, const int* xFirst, const int* xCount, const int* yFirst, const int* yCount,
             const void* counts, const int* elementSize, int* status) {
  const std::string* n = name_of(id);
  const int type = count_type(elementSize);
  // A null elementSize needs no test of its own, because count_type has already turned it into -1.
  if (!n || !xFirst || !xCount || !counts || type < 0) {
    bad(status);
    return;
  }
  const int ycount = yCount ? *yCount : 0;
  const int rc = ycount == 0
                     ? QXwrite1dSpectrum(n->c_str(), *xFirst, *xCount, counts, type)
                     : QXwrite2dSpectrum(n->c_str(), *xFirst, *xCount, yFirst ? *yFirst : 0, ycount, counts, type);
  set(status, rc == 0 ? 0 : failed());
}

void srmax_(const int* id, int* lowest, int* highest, int* status) {
  const std::string* n = name_of(id);
  if (!n || !lowest || !highest) {
    bad(status);
    return;
  }
  std::string recorded;
  // This stores status 0 on success, which is why the successful ends of this function set no
  // status again.
  if (set(status, read_text(*n, kExtremesText, &recorded)) != 0) return;
  int lo = 0, hi = 0;
  // A recorded pair is returned as it stands, without a look at the counts; swrite_ does not touch
  // this text.
  if (std::sscanf(recorded.c_str(), "%d %d", &lo, &hi) == 2) {
    *lowest = lo;
    *highest = hi;
    return;
  }
  // None recorded: the extremes of the counts, read a row (or a slice of
  // a one-dimensional spectrum) at a time.
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout, type;
  if (QXinquireSpectrum(n->c_str(), &dim, bases, ranges, &layout, &type) != 0) {
    set(status, failed());
    return;
  }
  constexpr int kSlice = 65536;
  const int rows = dim >= 2 ? ranges[1] : 1;
  // A two-dimensional spectrum is read one whole row per call, so the inner loop runs once per
  // row. A one-dimensional one of 150000 channels is read in slices of 65536, 65536 and 18928.
  const int per_read = dim >= 2 ? ranges[0] : std::min(ranges[0], kSlice);
  std::vector<int32_t> counts(static_cast<size_t>(std::max(per_read, 1)));
  // The first count sets both extremes; starting from 0 would give a wrong lowest for counts that
  // are all positive and a wrong highest for counts that are all negative.
  bool first = true;
  for (int row = 0; row < rows; ++row) {
    for (int x = 0; x < ranges[0]; x += per_read) {
      const int count = std::min(per_read, ranges[0] - x);
      // Type 5 makes the library deliver four-byte counts, matching the int32_t buffer. Positions
      // are given from the spectrum's own bases, not from 0.
      const int rc = dim >= 2 ? QXread2dSpectrum(n->c_str(), bases[0] + x, count, bases[1] + row, 1, counts.data(), 5)
                              : QXread1dSpectrum(n->c_str(), bases[0] + x, count, counts.data(), 5);
      // The caller's lowest and highest are written only after the last slice, so a failed read
      // leaves them unchanged.
      if (rc != 0) {
        set(status, failed());
        return;
      }
      for (int i = 0; i < count; ++i) {
        const int v = counts[static_cast<size_t>(i)];
        if (first || v < lo) lo = v;
        if (first || v > hi) hi = v;
        first = false;
      }
    }
  }
  *lowest = lo;
  *highest = hi;
}

// The pair is stored without comparing the two values; -3 and 120 become "-3 120", the form srmax_
// looks for before it scans the counts.
void swmax_(const int* id, const int* lowest, const int* highest, int* status) {
  const std::string* n = name_of(id);
  if (!n || !lowest || !highest) {
    bad(status);
    return;
  }
  set(status, write_text(*n, kExtremesText, std::to_string(*lowest) + " " + std::to_string(*highest)));
}

void sdef_(int* id, const char* name, const int* xFirst, const int* xLength, const int* yFirst, const int* yLength,
           const float* value, const char* label, int* status, int nameDeclared, int labelDeclared) {
  const std::string n = text_of(name, 0, nameDeclared);
  const int ylength = yLength ? *yLength : 0;
  // yFirst may be null only for a one-dimensional spectrum, which a null or zero yLength selects.
  if (n.empty() || !id || !xFirst || !xLength || *xLength < 1 || ylength < 0 || (ylength > 0 && !yFirst)) {
    bad(status);
    return;
  }
  const int rc = ylength == 0 ? QXcreate1dSpectrum(n.c_str(), *xFirst, *xLength, 0, 5)
                              : QXcreate2dSpectrum(n.c_str(), *xFirst, *xLength, *yFirst, ylength, 0, 5);
  if (rc != 0) {
    set(status, failed());
    return;
  }
  const std::string text = text_of(label, 0, labelDeclared);
  // From here on the spectrum exists. If writing a text fails, the call returns the failure
  // without giving an identifier, and sname_ can still supply one.
  if (!text.empty() && set(status, write_text(n, kLabelText, text)) != 0) return;
  // Zero is not stored, since sinq_ returns 0 for an empty value text anyway.
  if (value && *value != 0.0f) {
    char real[32];
    // Nine significant digits are enough to bring a float back unchanged.
    std::snprintf(real, sizeof real, "%.9g", static_cast<double>(*value));
    if (set(status, write_text(n, kValueText, real)) != 0) return;
  }
  *id = identify(n);
  set(status, 0);
}

void siden_(const int* id, const char* name, const int* nameLength, int* status, int nameDeclared) {
  const std::string n = text_of(name, nameLength ? *nameLength : 0, nameDeclared);
  int dim = 0, bases[3], ranges[3], layout, type;
  // Identifiers start at 1, in line with the first one identify() hands out.
  if (!id || *id < 1 || n.empty()) {
    bad(status);
    return;
  }
  if (QXinquireSpectrum(n.c_str(), &dim, bases, ranges, &layout, &type) != 0) {
    set(status, failed());
    return;
  }
  // Here the caller chooses the identifier, and a name already under it is replaced. Using 50 also
  // moves identify() on, so that the next new name gets 51 or higher.
  names[*id] = n;
  set(status, 0);
}

void swtit_(const int* id, const char* title, const int* titleLength, int* status, int titleDeclared) {
  const std::string* n = name_of(id);
  // text_of would turn a null title into an empty text, so it is refused here before it can
  // overwrite the stored title.
  if (!n || !title) {
    bad(status);
    return;
  }
  set(status, write_text(*n, 1, text_of(title, titleLength ? *titleLength : 0, titleDeclared)));
}

void srlab_(const int* id, char* label, const int* labelLength, int* status, int labelDeclared) {
  const std::string* n = name_of(id);
  if (!n || !label) {
    bad(status);
    return;
  }
  std::string value;
  if (set(status, read_text(*n, kLabelText, &value)) != 0) return;
  int limit = labelDeclared;
  // Unlike in srtit_, the length is input only; the label is cut to it and then blank-filled to
  // the full declared length.
  if (labelLength && *labelLength > 0) limit = std::min(limit, *labelLength);
  if (static_cast<int>(value.size()) > limit) value.resize(static_cast<size_t>(std::max(limit, 0)));
  pad(label, labelDeclared, value);
}

void srcal_(const int* id, char* text, int* status, int textDeclared) {
  // The calls without a number are those for calibration 1, held in text 17.
  const int one = 1;
  read_calibration(id, calibration_slot(&one), text, status, textDeclared);
}
void swcal_(const int* id, const char* text, int* status, int textDeclared) {
  const int one = 1;
  write_calibration(id, calibration_slot(&one), text, status, textDeclared);
}
void srcaln_(const int* id, const int* number, char* text, int* status, int textDeclared) {
  read_calibration(id, calibration_slot(number), text, status, textDeclared);
}
void swcaln_(const int* id, const int* number, const char* text, int* status, int textDeclared) {
  write_calibration(id, calibration_slot(number), text, status, textDeclared);
}

void secal_(const int* terms, const float* coefficients, char* text, int* status, int textDeclared) {
  if (!terms || *terms < 0 || *terms > PENDRO_CALIBRATION_TERMS || (*terms > 0 && !coefficients) || !text) {
    set(status, 1);
    return;
  }
  // The text is the term count followed by the coefficients, so 0.5 and 1.25 give "CAL 2 0.5
  // 1.25", which sdcal_ reads back.
  std::string out = "CAL " + std::to_string(*terms);
  for (int i = 0; i < *terms; ++i) {
    char c[32];
    std::snprintf(c, sizeof c, " %.9g", static_cast<double>(coefficients[i]));
    out += c;
  }
  // Too long a text is refused rather than cut, because a cut coefficient could still be read as a
  // different number.
  if (static_cast<int>(out.size()) > textDeclared) {
    set(status, 1);
    return;
  }
  pad(text, textDeclared, out);
  set(status, 0);
}

void sdcal_(const char* text, int* terms, float* coefficients, int* status, int textDeclared) {
  const std::string in = text_of(text, 0, textDeclared);
  if (!terms || !coefficients) {
    set(status, 1);
    return;
  }
  // A blank text is valid and means no calibration terms.
  if (in.empty()) {
    *terms = 0;
    set(status, 0);
    return;
  }
  const char* p = in.c_str();
  int count = 0, used = 0;
  // The %n conversion is not counted in sscanf's result, so 1 means that the count was read; used
  // then tells how far to move on.
  if (std::sscanf(p, "CAL %d%n", &count, &used) != 1 || count < 0 || count > PENDRO_CALIBRATION_TERMS) {
    set(status, 1);
    return;
  }
  // The coefficients are collected here first, so that a text failing part way leaves the caller's
  // terms and coefficients unchanged.
  float c[PENDRO_CALIBRATION_TERMS];
  p += used;
  for (int i = 0; i < count; ++i) {
    if (std::sscanf(p, " %f%n", &c[i], &used) != 1) {
      set(status, 1);
      return;
    }
    p += used;
  }
  while (*p == ' ') ++p;
  // Anything but blanks after the announced terms is an error: "CAL 1 0.5 7" is refused.
  if (*p != '\0') {
    set(status, 1);
    return;
  }
  *terms = count;
  // The caller learns the count only now, so its array needs room for PENDRO_CALIBRATION_TERMS
  // values unless it knows the text.
  std::copy(c, c + count, coefficients);
  set(status, 0);
}

// Only reports the status on stderr, in hexadecimal with its message, and returns; it does not end
// the process. A null pointer is reported as status 0.
void exstop_(const int* status) {
  const int code = status ? *status : 0;
  std::fprintf(stderr, "exstop: status %x: %s\n", static_cast<unsigned>(code), QXerrorMessage(code));
}

}  // extern "C"
