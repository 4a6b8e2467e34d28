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

// ---- writing, labels, extremes and calibrations --------------------------
//
// What the spectrum keeps beside its counts lives in its information texts:
// 1 the title, 2 the label, 3 the lowest and highest value recorded, 4 the
// real value of sinq_ (none: 0), 17 .. 32 the calibration texts 1 .. 16.

// Writes channels as sread_ reads them, from `counts`.
void swrite_(const int* id, const int* xFirst, const int* xCount, const int* yFirst, const int* yCount,
             const void* counts, const int* elementSize, int* status);
// The lowest and highest value: those swmax_ recorded, else the extremes
// of the counts.
void srmax_(const int* id, int* lowest, int* highest, int* status);
void swmax_(const int* id, const int* lowest, const int* highest, int* status);
// Defines a new spectrum of 32-bit counts named `name` (its significant
// characters), one-dimensional when *yLength is 0, with the real value and
// the label text (blank: none), and gives its identifier.  A blank name or
// an empty range is "Parameter invalid"; an existing name fails as the
// creation does.
void sdef_(int* id, const char* name, const int* xFirst, const int* xLength, const int* yFirst, const int* yLength,
           const float* value, const char* label, int* status, int nameDeclared, int labelDeclared);
// Gives identifier *id (1 or more) to the spectrum named `name`, which
// must exist (the name found as sname_ finds it).
void siden_(const int* id, const char* name, const int* nameLength, int* status, int nameDeclared);
// Writes the title (its first *titleLength characters, or the text without
// trailing blanks when *titleLength is not positive).
void swtit_(const int* id, const char* title, const int* titleLength, int* status, int titleDeclared);
// The label, blank-padded, at most *labelLength characters (and the
// declared length).
void srlab_(const int* id, char* label, const int* labelLength, int* status, int labelDeclared);

// Calibration texts: srcal_ and swcal_ read and write calibration 1,
// srcaln_ and swcaln_ calibration *number (1 .. 16); read texts are
// blank-padded (blank when none was written).
void srcal_(const int* id, char* text, int* status, int textDeclared);
void swcal_(const int* id, const char* text, int* status, int textDeclared);
void srcaln_(const int* id, const int* number, char* text, int* status, int textDeclared);
void swcaln_(const int* id, const int* number, const char* text, int* status, int textDeclared);
// A calibration is a polynomial of at most PENDRO_CALIBRATION_TERMS
// coefficients.  secal_ encodes *terms coefficients into a text ("CAL", the
// count, the coefficients), sdcal_ decodes one (a blank text: no terms).
// *status 0, or 1 for a count outside 0 .. PENDRO_CALIBRATION_TERMS, a
// text that does not hold the encoding, or one too long for the text.
#define PENDRO_CALIBRATION_TERMS 8
void secal_(const int* terms, const float* coefficients, char* text, int* status, int textDeclared);
void sdcal_(const char* text, int* terms, float* coefficients, int* status, int textDeclared);

// A program's failure with status *status: "exstop: status <hex>" and the
// text of the status on standard error.  The program goes on.
void exstop_(const int* status);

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
