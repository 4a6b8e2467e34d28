// libpendro: the spectrum calls of the Fortran-style interface, over libqx.
// Every argument is passed by reference; each text argument is a
// blank-padded character buffer whose declared length follows the other
// arguments.  A status argument receives 0 on success, else the libqx status
// word of the failure.  Spectra are named by libqx paths and known by the
// identifier sname_ gives (1, 2, ...; 0 is never an identifier).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Connects the current experiment: the directory EXPERIMENTDIR with the
// capability file CAPABILITIES (default "capabilities").  An experiment
// connected already counts as success.
void sexpt_(int* status);
// Looks a spectrum up by name (the first *nameLength characters, or the
// text without trailing blanks when *nameLength is not positive) and gives
// its identifier.
void sname_(int* id, const char* name, const int* nameLength, int* status, int nameDeclared);
// Title (information text 1), at most *titleLength characters on entry (and
// at most the declared length); blank-padded; *titleLength gets its length.
void srtit_(const int* id, char* title, int* titleLength, int* status, int titleDeclared);
// Geometry: first channel and length of x and y (y 0 and 0 for a
// one-dimensional spectrum), and a real value (0: no calibration is kept).
void sinq_(const int* id, int* xFirst, int* xLength, int* yFirst, int* yLength, float* value, int* status);
// Reads channels xFirst .. xFirst + xCount - 1 (of rows yFirst ..
// yFirst + yCount - 1 when yCount is not 0) into `counts`, as integers of
// `elementSize` bytes (1, 2 or 4).
void sread_(const int* id, const int* xFirst, const int* xCount, const int* yFirst, const int* yCount, void* counts,
            const int* elementSize, int* status);
// Text of the last failure, blank-padded, and its length.
void serror_(char* text, int* textLength, int textDeclared);

// Number conversion of characters *start .. *length (counted from 1) of a
// text: an optionally signed decimal integer (ctoi_) or real (ctor_, with an
// optional exponent E or D), blanks around it allowed.  *status is 0 when
// the text was converted, 1 when it is not a number (an integer outside the
// int range, a real that is not finite in single precision, "nan", "inf" and
// hexadecimal texts included); the result is then left as it was.
void ctoi_(const char* text, const int* start, int* value, int* status, const int* length, int textDeclared);
void ctor_(const char* text, const int* start, float* value, int* status, const int* length, int textDeclared);

#ifdef __cplusplus
}
#endif
