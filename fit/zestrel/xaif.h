// The unit-based spectrum adapter the peak fitter holds for programs that
// reach spectra through units rather than identifiers (nothing in Zestrel
// calls it): xaif1's entries read and write spectra through three units,
// each with a buffer of 256 channel values; xaif2's entries pass names,
// titles, labels and calibrations to the spectrum calls (libpendro).
//
// Arguments are passed by reference, texts as blank-padded buffers whose
// declared lengths follow the other arguments.  A spectrum identifier
// travels as two integers, its low and high 16-bit halves.  Results: 0, a
// status of the spectrum calls, or one of the adapter's own codes below; a
// failure of an xaif1 entry is also handed to exstop_ before it is
// returned, those of xaif2 are only returned.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XAIF_UNITS 3
#define XAIF_BUFFER_CHANNELS 256
#define XAIF_BAD_UNIT 0x112300      // unit number outside 1 .. 3
#define XAIF_UNIT_OPEN 0x122300     // the unit is open already
#define XAIF_NOT_OPEN 0x132300      // the unit is not open, or the channel lies outside its spectrum

// The unit table: per unit its status (0 closed, 1 open, 2 open with a
// loaded or written buffer), the identifier (high half in the upper 16
// bits), the first x channel and x length, the first y channel and y length
// (0 and 0 for a one-dimensional spectrum), and the spectrum's real value.
typedef struct xaif1_unit {
  int32_t status;
  int32_t id;
  int32_t xfirst, xlength;
  int32_t yfirst, ylength;
  float value;
} xaif1_unit;
typedef struct xaif1_table {
  xaif1_unit unit[XAIF_UNITS];
} xaif1_table;
extern xaif1_table xaif1c;

// ---- xaif1 ------------------------------------------------------------------------

int xaif1(void);
int xaif11(void);
// Opens a unit for reading the spectrum: its geometry, real value and
// extremes from sinq_ and srmax_.
int opnspr(const int* unit, const int* idlo, const int* idhi);
int clsspr(const int* unit);
// One channel (of row *y for igtpnt); the unit's buffer is loaded with up
// to 256 channels from it when it does not hold it.
int igtchn(const int* unit, const int* channel, int* value);
int igtpnt(const int* unit, const int* x, const int* y, int* value);
int infsp(const int* unit, int* xfirst, int* xlength, int* lowest, int* highest, int* yfirst, int* ylength);
int presp(const int* unit, float* value);
// Defines a new one- or two-dimensional spectrum and gives its identifier.
int newsp(int* idlo, int* idhi, const int* xfirst, const int* xlength, const float* value, const char* name,
          int nameDeclared);
int newsp2(int* idlo, int* idhi, const int* xfirst, const int* xlength, const int* yfirst, const int* ylength,
           const float* value, const char* name, int nameDeclared);
// Opens a unit for writing the spectrum, which must exist: its channel
// range is the spectrum's; the extremes start afresh.
int opnspw(const int* unit, const int* idlo, const int* idhi);
// Stores one channel (of row *y for iptpnt) in the unit's buffer, which is
// first written out when it does not hold the channel.
int iptchn(const int* unit, const int* channel, const int* value);
int iptpnt(const int* unit, const int* x, const int* y, const int* value);
// Writes the buffer out, records the lowest and highest value written.
int clsspw(const int* unit);

// ---- xaif2 ------------------------------------------------------------------------

int xaif2(void);
int xaif22(void);
int getid(int* idlo, int* idhi, const char* name, const int* nameLength, int nameDeclared);
int putid(const int* idlo, const int* idhi, const char* name, const int* nameLength, int nameDeclared);
int gettit(const int* idlo, const int* idhi, char* title, int* titleLength, int titleDeclared);
int puttit(const int* idlo, const int* idhi, const char* title, const int* titleLength, int titleDeclared);
int gethdr(const int* idlo, const int* idhi, char* text, int textDeclared);
int puthdr(int* idlo, int* idhi, const char* text, int textDeclared);
// Calibrations: a polynomial of *terms (at most 8) coefficients.
int getcal(const int* idlo, const int* idhi, int* terms, float* coefficients);
int putcal(const int* idlo, const int* idhi, const int* terms, const float* coefficients);
int getcaln(const int* idlo, const int* idhi, const int* number, int* terms, float* coefficients);
int putcaln(const int* idlo, const int* idhi, const int* number, const int* terms, const float* coefficients);

#ifdef __cplusplus
}  // extern "C"
#endif
