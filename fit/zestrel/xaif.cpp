// The unit-based spectrum adapter (xaif.h) over libpendro.
//
// A unit's buffer holds up to 256 consecutive channels of one row (of the
// one-dimensional spectrum, or of row y of a two-dimensional one).  A
// buffer written into is stored before another takes its place and when
// the unit is closed for writing.  A new buffer for writing starts with
// the spectrum's own counts, so that channels not written keep theirs.
#include "xaif.h"

#include <climits>
#include <cstring>

#include "pendro.h"

extern "C" {
// Static storage starts this table zeroed, so each unit begins with status 0, closed. The table
// has external C linkage, while the buffers below stay private to this file; the two are paired by
// the same unit index.
xaif1_table xaif1c;
}

// Three units of seven four-byte fields each. A field added to xaif1_unit, or padding inside it,
// stops the build here.
static_assert(sizeof(xaif1_table) == 21 * 4, "the unit table is 21 words");

namespace {

constexpr int kNoRow = INT_MIN;  // a buffer of a one-dimensional read or write

struct UnitBuffer {
  int32_t values[XAIF_BUFFER_CHANNELS];
  // Channel number of values[0]; channel x sits at values[x - first].
  int first = 0;
  int count = 0;  // 0: nothing loaded
  int row = kNoRow;
  bool written = false;  // holds values not yet stored
  bool wrote = false;    // a value was written since the unit was opened
  // Filled by srmax_ when a unit is opened for reading, and by put as values are written; both are
  // 0 until then.
  int lowest = 0, highest = 0;
  // The row must match as well as the channel, so a buffer loaded without a row (kNoRow) does not
  // serve a request for row 0, nor the other way round.
  bool holds(int x, int y) const { return count > 0 && row == y && x >= first && x < first + count; }
};

UnitBuffer buffers[XAIF_UNITS];

// Returns the same code it hands to exstop_, so that an entry can report and leave in one
// statement if exstop_ comes back.
int stop(int status) {
  exstop_(&status);
  return status;
}

// Only the low 16 bits of each half count, so a sign-extended half does no harm: low -1 gives
// 0xFFFF. Low 5 and high 2 give 0x00020005.
int id_of(const int* lo, const int* hi) {
  return static_cast<int>((static_cast<uint32_t>(*hi & 0xFFFF) << 16) | static_cast<uint32_t>(*lo & 0xFFFF));
}
// The inverse of id_of. Both halves come out in the range 0 .. 65535, also for a negative
// identifier, because the shift is done unsigned.
void halves(int id, int* lo, int* hi) {
  *lo = id & 0xFFFF;
  *hi = static_cast<int>((static_cast<uint32_t>(id) >> 16) & 0xFFFF);
}

// The unit index (0 .. 2) of a unit number in *index, or the failure:
// XAIF_BAD_UNIT for a number outside 1 .. 3, XAIF_NOT_OPEN for a closed
// unit when `open` is asked for, XAIF_UNIT_OPEN for an open one when not.
int check(const int* unit, bool open, int* index) {
  // A null unit pointer counts as a bad number. The index is set only past this line, so it can be
  // used on the table without a further range test.
  if (unit == nullptr || *unit < 1 || *unit > XAIF_UNITS) return XAIF_BAD_UNIT;
  *index = *unit - 1;
  const bool is_open = xaif1c.unit[*index].status != 0;
  if (open && !is_open) return XAIF_NOT_OPEN;
  if (!open && is_open) return XAIF_UNIT_OPEN;
  return 0;
}

// Writes a buffer that holds values not yet stored: 0 or swrite_'s status.
int store(int u) {
  UnitBuffer& b = buffers[u];
  // Without unsaved values there is nothing to do, which lets get and put call this before every
  // reload, also on units that are only read.
  if (!b.written || b.count == 0) return 0;
  const xaif1_unit& t = xaif1c.unit[u];
  const int y = b.row == kNoRow ? 0 : b.row, ycount = b.row == kNoRow ? 0 : 1, four = 4;
  // Starts as a failure, so a call that leaves the status untouched is not taken for success.
  int status = -1;
  swrite_(&t.id, &b.first, &b.count, &y, &ycount, b.values, &four, &status);
  // Cleared only on success. After a failed write the buffer keeps its values and the mark, and
  // the callers return before fetch could overwrite them.
  if (status == 0) b.written = false;
  return status;
}

// Makes the buffer hold up to 256 channels from channel x of row y (kNoRow:
// the one-dimensional row), read from the spectrum: 0 or sread_'s status.
int fetch(int u, int x, int y) {
  UnitBuffer& b = buffers[u];
  xaif1_unit& t = xaif1c.unit[u];
  // Channels from x to the end of the spectrum. With xfirst 0 and xlength 1000, x = 900 loads 100
  // channels and x = 100 loads 256. The caller must have checked x with in_x, so that at least one
  // is left. The buffer begins at x itself, so stepping downwards through channels reloads on
  // every step.
  const int left = t.xfirst + t.xlength - x;
  const int count = left < XAIF_BUFFER_CHANNELS ? left : XAIF_BUFFER_CHANNELS;
  const int yfirst = y == kNoRow ? 0 : y, ycount = y == kNoRow ? 0 : 1, four = 4;
  int status = -1;
  sread_(&t.id, &x, &count, &yfirst, &ycount, b.values, &four, &status);
  if (status != 0) {
    // The read may have changed part of the values; a count of 0 makes holds refuse them, and the
    // next access reads again.
    b.count = 0;
    return status;
  }
  b.first = x;
  b.count = count;
  b.row = y;
  t.status = 2;
  return 0;
}

// Compares the distance from the first channel, which avoids forming xfirst + xlength. With xfirst
// 10 and xlength 5, channels 10 .. 14 pass.
bool in_x(const xaif1_unit& t, int x) { return x >= t.xfirst && x - t.xfirst < t.xlength; }
// A one-dimensional spectrum has ylength 0, so no row passes and the point entries refuse it.
bool in_y(const xaif1_unit& t, int y) { return y >= t.yfirst && y - t.yfirst < t.ylength; }

// Opens unit u on the spectrum: geometry and real value from sinq_.
int open_unit(int u, int id) {
  xaif1_unit& t = xaif1c.unit[u];
  int status = -1;
  t.id = id;
  sinq_(&id, &t.xfirst, &t.xlength, &t.yfirst, &t.ylength, &t.value, &status);
  // The status in the table is still 0 here, so a failed inquiry leaves the unit closed although
  // its other fields may have changed.
  if (status != 0) return status;
  buffers[u] = UnitBuffer{};
  t.status = 1;
  return 0;
}

int get(const int* unit, int x, int y, bool point, int* value) {
  int u = 0;
  if (const int r = check(unit, true, &u); r != 0) return stop(r);
  const xaif1_unit& t = xaif1c.unit[u];
  // For a channel access (point false) y is kNoRow and is not checked against the rows.
  if (value == nullptr || !in_x(t, x) || (point && !in_y(t, y))) return stop(XAIF_NOT_OPEN);
  UnitBuffer& b = buffers[u];
  if (!b.holds(x, y)) {
    // The order matters: fetch reuses the same array, so unsaved values have to be stored first.
    if (const int r = store(u); r != 0) return stop(r);
    if (const int r = fetch(u, x, y); r != 0) return stop(r);
  }
  *value = b.values[x - b.first];
  return 0;
}

int put(const int* unit, int x, int y, bool point, int value) {
  int u = 0;
  if (const int r = check(unit, true, &u); r != 0) return stop(r);
  const xaif1_unit& t = xaif1c.unit[u];
  if (!in_x(t, x) || (point && !in_y(t, y))) return stop(XAIF_NOT_OPEN);
  UnitBuffer& b = buffers[u];
  if (!b.holds(x, y)) {
    if (const int r = store(u); r != 0) return stop(r);
    // Reading before writing is what preserves the neighbours: store later writes the whole
    // buffer, not just the channels that were put.
    if (const int r = fetch(u, x, y); r != 0) return stop(r);
  }
  b.values[x - b.first] = value;
  b.written = true;
  // The first value sets both extremes, whatever they held before. Writing 5 and then 9 gives 5
  // and 9; without the wrote test the lowest would stay at the initial 0. The extremes run on
  // across buffer changes, since fetch does not touch them.
  if (!b.wrote || value < b.lowest) b.lowest = value;
  if (!b.wrote || value > b.highest) b.highest = value;
  b.wrote = true;
  return 0;
}

int define(int* idlo, int* idhi, const int* xfirst, const int* xlength, const int* yfirst, const int* ylength,
           const float* value, const char* name, int nameDeclared) {
  int id = 0, status = -1;
  sdef_(&id, name, xfirst, xlength, yfirst, ylength, value, " ", &status, nameDeclared, 1);
  if (status != 0) return stop(status);
  // The halves are given only when both pointers are present; the spectrum has been defined in
  // either case.
  if (idlo != nullptr && idhi != nullptr) halves(id, idlo, idhi);
  return 0;
}

}  // namespace

extern "C" {

int xaif1(void) { return 0; }
int xaif11(void) { return 0; }

int opnspr(const int* unit, const int* idlo, const int* idhi) {
  int u = 0;
  if (const int r = check(unit, false, &u); r != 0) return stop(r);
  if (const int r = open_unit(u, id_of(idlo, idhi)); r != 0) return stop(r);
  int status = -1;
  // Must follow open_unit, which resets the buffer and with it the extremes. If this call fails
  // the unit is closed again, so the same number can be opened anew.
  srmax_(&xaif1c.unit[u].id, &buffers[u].lowest, &buffers[u].highest, &status);
  if (status != 0) {
    xaif1c.unit[u].status = 0;
    return stop(status);
  }
  return 0;
}

// Stores nothing: the buffer is simply dropped. A unit that has been written to must be closed
// with clsspw instead.
int clsspr(const int* unit) {
  int u = 0;
  if (const int r = check(unit, true, &u); r != 0) return stop(r);
  xaif1c.unit[u].status = 0;
  buffers[u] = UnitBuffer{};
  return 0;
}

int igtchn(const int* unit, const int* channel, int* value) {
  return channel == nullptr ? stop(XAIF_NOT_OPEN) : get(unit, *channel, kNoRow, false, value);
}

int igtpnt(const int* unit, const int* x, const int* y, int* value) {
  return x == nullptr || y == nullptr ? stop(XAIF_NOT_OPEN) : get(unit, *x, *y, true, value);
}

// Each result pointer may be null and is then skipped. On a unit opened with opnspw the extremes
// are 0 until the first value is put.
int infsp(const int* unit, int* xfirst, int* xlength, int* lowest, int* highest, int* yfirst, int* ylength) {
  int u = 0;
  if (const int r = check(unit, true, &u); r != 0) return stop(r);
  const xaif1_unit& t = xaif1c.unit[u];
  if (xfirst) *xfirst = t.xfirst;
  if (xlength) *xlength = t.xlength;
  if (lowest) *lowest = buffers[u].lowest;
  if (highest) *highest = buffers[u].highest;
  if (yfirst) *yfirst = t.ylength > 0 ? t.yfirst : 0;
  if (ylength) *ylength = t.ylength > 0 ? t.ylength : 0;
  return 0;
}

int presp(const int* unit, float* value) {
  int u = 0;
  if (const int r = check(unit, true, &u); r != 0) return stop(r);
  if (value) *value = xaif1c.unit[u].value;
  return 0;
}

int newsp(int* idlo, int* idhi, const int* xfirst, const int* xlength, const float* value, const char* name,
          int nameDeclared) {
  // Zero first row and zero row count describe a one-dimensional spectrum.
  const int zero = 0;
  return define(idlo, idhi, xfirst, xlength, &zero, &zero, value, name, nameDeclared);
}

int newsp2(int* idlo, int* idhi, const int* xfirst, const int* xlength, const int* yfirst, const int* ylength,
           const float* value, const char* name, int nameDeclared) {
  return define(idlo, idhi, xfirst, xlength, yfirst, ylength, value, name, nameDeclared);
}

int opnspw(const int* unit, const int* idlo, const int* idhi) {
  int u = 0;
  if (const int r = check(unit, false, &u); r != 0) return stop(r);
  if (const int r = open_unit(u, id_of(idlo, idhi)); r != 0) return stop(r);
  return 0;
}

int iptchn(const int* unit, const int* channel, const int* value) {
  return channel == nullptr || value == nullptr ? stop(XAIF_NOT_OPEN) : put(unit, *channel, kNoRow, false, *value);
}

int iptpnt(const int* unit, const int* x, const int* y, const int* value) {
  return x == nullptr || y == nullptr || value == nullptr ? stop(XAIF_NOT_OPEN) : put(unit, *x, *y, true, *value);
}

int clsspw(const int* unit) {
  int u = 0;
  if (const int r = check(unit, true, &u); r != 0) return stop(r);
  UnitBuffer& b = buffers[u];
  int status = store(u);
  // Skipped when the last store failed or nothing was put, so opening and closing a unit without
  // writing leaves the recorded extremes alone.
  if (status == 0 && b.wrote) swmax_(&xaif1c.unit[u].id, &b.lowest, &b.highest, &status);
  // The unit is closed even after a failure, and values that could not be stored are then lost;
  // the status is the caller's only sign of it.
  xaif1c.unit[u].status = 0;
  b = UnitBuffer{};
  return status == 0 ? 0 : stop(status);
}

int xaif2(void) { return 0; }
int xaif22(void) { return 0; }

int getid(int* idlo, int* idhi, const char* name, const int* nameLength, int nameDeclared) {
  int id = 0, status = -1;
  sname_(&id, name, nameLength, &status, nameDeclared);
  if (status == 0 && idlo != nullptr && idhi != nullptr) halves(id, idlo, idhi);
  return status;
}

int putid(const int* idlo, const int* idhi, const char* name, const int* nameLength, int nameDeclared) {
  const int id = id_of(idlo, idhi);
  int status = -1;
  siden_(&id, name, nameLength, &status, nameDeclared);
  return status;
}

int gettit(const int* idlo, const int* idhi, char* title, int* titleLength, int titleDeclared) {
  const int id = id_of(idlo, idhi);
  int status = -1;
  srtit_(&id, title, titleLength, &status, titleDeclared);
  return status;
}

int puttit(const int* idlo, const int* idhi, const char* title, const int* titleLength, int titleDeclared) {
  const int id = id_of(idlo, idhi);
  int status = -1;
  swtit_(&id, title, titleLength, &status, titleDeclared);
  return status;
}

int gethdr(const int* idlo, const int* idhi, char* text, int textDeclared) {
  const int id = id_of(idlo, idhi), length = 80;
  int status = -1;
  // Blanks the whole declared length first, so that what srlab_ does not fill reads as padding.
  if (text != nullptr && textDeclared > 0) std::memset(text, ' ', static_cast<size_t>(textDeclared));
  srlab_(&id, text, &length, &status, textDeclared);
  return status;
}

// Unlike putid and puttit, this makes a new spectrum, with a blank name and zero geometry, and
// passes the text where define passes a blank. The identifier halves are therefore results, set
// only on success.
int puthdr(int* idlo, int* idhi, const char* text, int textDeclared) {
  const int zero = 0;
  const float none = 0;
  int id = 0, status = -1;
  sdef_(&id, " ", &zero, &zero, &zero, &zero, &none, text, &status, 1, textDeclared);
  if (status == 0 && idlo != nullptr && idhi != nullptr) halves(id, idlo, idhi);
  return status;
}

int getcal(const int* idlo, const int* idhi, int* terms, float* coefficients) {
  const int id = id_of(idlo, idhi);
  char text[256];
  int status = -1;
  srcal_(&id, text, &status, sizeof text);
  // Two stages share one status: the calibration text is read, then decoded into coefficients. A
  // failed read skips the decoding.
  if (status == 0) sdcal_(text, terms, coefficients, &status, sizeof text);
  return status;
}

int putcal(const int* idlo, const int* idhi, const int* terms, const float* coefficients) {
  const int id = id_of(idlo, idhi);
  char text[256];
  int status = -1;
  secal_(terms, coefficients, text, &status, sizeof text);
  // The text is encoded before anything is written, so coefficients that secal_ rejects never
  // reach swcal_.
  if (status == 0) swcal_(&id, text, &status, sizeof text);
  return status;
}

// Works as getcal does, with the number passed on to choose among the calibrations of a spectrum.
int getcaln(const int* idlo, const int* idhi, const int* number, int* terms, float* coefficients) {
  const int id = id_of(idlo, idhi);
  char text[256];
  int status = -1;
  srcaln_(&id, number, text, &status, sizeof text);
  if (status == 0) sdcal_(text, terms, coefficients, &status, sizeof text);
  return status;
}

int putcaln(const int* idlo, const int* idhi, const int* number, const int* terms, const float* coefficients) {
  const int id = id_of(idlo, idhi);
  char text[256];
  int status = -1;
  secal_(terms, coefficients, text, &status, sizeof text);
  if (status == 0) swcaln_(&id, number, text, &status, sizeof text);
  return status;
}

}  // extern "C"
