// libqx: the experiment and spectrum client library.
//
// Experiments.  An experiment is a directory holding a capability file
// ("capabilities" unless the caller names another).  The file keeps the
// spectrum-server resources that were claimed for the experiment and the
// capabilities the servers gave for them, so that every later program that
// connects the experiment reaches the same servers without authorising
// again.  Apparatus files (in the apparatus directory, one file per
// apparatus, named after it) list an apparatus's resources; attaching an
// apparatus reads its file, claiming it authorises on every resource and
// records the capabilities in the experiment's capability file.
//
// Apparatus file syntax (# starts a comment to the end of the line):
//     resource "sort" host "localhost" port 10235 ;
//     resource "mem1" host "localhost" port 10231 program 28000231 kind memory ;
// `port` defaults to 10235; `program` to 28000235 on port 10235 and to
// 28000000 + port % 1000 otherwise; `kind` (shm or memory) to shm for
// program 28000235 and memory for every other program.  When the file of
// an apparatus named "<resource>.<host>" does not exist, the apparatus is
// that one resource on that host's shared-memory server.
//
// Spectrum paths.  A name without a leading "/" is taken relative to the
// spectrum path (QXsetSpectrumPath).  A path whose first component names a
// resource of the connected experiment ("/sort/data/run1/x") goes to that
// server, with the rest of the path ("/data/run1/x"; a doubled slash after
// the resource name counts once) as the server's path.  Every other path is
// a spectrum file on this host, handled by the library itself.
//
// A spectrum created on a shared-memory server (Pellorin) is a disc file
// whose counts live in the server's store: the library writes the file
// (header and count space) at the server path unless a file of the same
// geometry is there already, then asks the server to claim the counts area.
// Deleting it releases the area and keeps the file.  The path components
// "CreateAll", "CreateKey" and "DeleteAll" are passed to the server as they
// are.
//
// Status.  Every call returns 0 (or a kind, a count) on success and -1 on
// failure with the status word in QXerrno: 0x10000 + a library code
// (QX_E_*), or 0x30000 + the server's or the file access's status code
// (0x30004 "Pathname invalid", 0x3FFFF "RPC error" for a request that got
// no reply).  QXerrorMessage gives the text of a word.
//
// Counts travel in the caller's native byte order; types are the ARRAY_TYPE
// codes (0 u8, 1 s8, 2 u16, 3 s16, 4 u32, 5 s32, 6 float).
//
// Environment: QXTIMEOUT, seconds a server request may take before it
// fails with "RPC error" (default 25), read once.
//
// The library keeps process-wide state and is not thread-safe: one call
// at a time.
#pragma once

#include <stdio.h>

#include "qx_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

// Library codes (QXerrno = QX_FACILITY_QX + code), from qx_errors.h.
#define QX_E_ENUM(code, name, text) name = code,
enum { QX_ERROR_LIST(QX_E_ENUM) };
#undef QX_E_ENUM
#define QX_FACILITY_QX 0x10000
#define QX_FACILITY_SAS 0x30000

// Longest name or path the library takes.
#define QX_MAX_PATH 1024
// Bytes a directory-entry name buffer and an error-report buffer must hold.
#define QX_MAX_NAME 256

// Kinds of directory entries.
enum { QX_NO_MORE = 0, QX_SPECTRUM = 1, QX_DIRECTORY = 2, QX_OTHER = 3 };

extern int QXerrno;

// The library's texts, indexed by the code of a facility-1 status word
// (QX_ERROR_COUNT entries; QXerrorMessage gives the same texts).
#define QX_E_COUNT_ONE(code, name, text) +1
enum { QX_ERROR_COUNT = 0 QX_ERROR_LIST(QX_E_COUNT_ONE) };
#undef QX_E_COUNT_ONE
extern const char* const QXerrors[QX_ERROR_COUNT];

// Text of a status word: facility 1 the library's text of the code (code 0's
// for codes it does not know), facility 3 the spectrum service's status
// text, anything else "Unspecified error".  Static text.
const char* QXerrorMessage(int code);

// ---- Experiment and apparatus ---------------------------------------------

// Remembers the experiment directory (it need not exist yet).
int QXsetExperimentPath(const char* directory);
// Reads the capability file of the experiment directory and makes its
// resources known.  -1 with QX_E_EXPERIMENT_CONNECTED when one is connected.
int QXconnectExperiment(const char* capabilityFile);
// Makes a new, empty capability file (mode 0600) in the experiment directory.
int QXcreateExperiment(const char* capabilityFile);
// Removes the capability file; a connected experiment is disconnected.
int QXdeleteExperiment(const char* capabilityFile);
// Remembers the directory of the apparatus files.
int QXsetApparatusPath(const char* directory);
// Reads an apparatus's file (needs a connected experiment).
int QXattachApparatus(const char* apparatus);
// Forgets an attached apparatus; -1 with QX_E_RESOURCES_CLAIMED while any of
// its resources is claimed.
int QXdetachApparatus(const char* apparatus);
// Remembers who claims: login name and password (an empty password relies
// on the server trusting this host).
int QXauthorise(const char* user, const char* password);
// Authorises on every resource of an attached apparatus and records the
// capabilities in the capability file.
int QXclaimApparatus(const char* apparatus);
// Gives up the capabilities of an apparatus's resources.
int QXfreeApparatus(const char* apparatus);
// Lists the experiment, the attached apparatus and the resources.
int QXdisplayResources(FILE* stream);

// ---- Spectra ----------------------------------------------------------------

// Directory that names without a leading "/" are relative to; a local path
// must be a directory, a server path must name a claimed resource.
int QXsetSpectrumPath(const char* path);
// Debug mask of the library (bit 0x100: every failure and failed request
// is reported on standard error).  Result 0.
int QXsetSpectrumDebug(int mask);

int QXcreateSpectrum(const char* name, int dimension, const int* bases, const int* ranges, int layout,
                     int type);
int QXcreate1dSpectrum(const char* name, int base, int range, int layout, int type);
int QXcreate2dSpectrum(const char* name, int xbase, int xrange, int ybase, int yrange, int layout,
                       int type);
int QXdeleteSpectrum(const char* name);

// Dimension, the bases and ranges of at most the first 3 dimensions, and
// the layout and type of count array 1 (one int each).
int QXinquireSpectrum(const char* name, int* dimension, int* bases, int* ranges, int* layout, int* type);
// Where the counts can be reached directly.  Shared-memory server: the
// address word, key of the store's user object in bits 31-24 and its size in
// bits 23-0.  Local file: the byte offset of array 1's counts in the file.
int QXinquireAddress(const char* name, int* address);

// Windows of count array 1, in the caller's type.  Writes of 2-D windows
// give rows of `yrange` values, one row per x.
int QXread1dSpectrum(const char* name, int base, int range, void* buffer, int type);
int QXread2dSpectrum(const char* name, int xbase, int xrange, int ybase, int yrange, void* buffer,
                     int type);
int QXwrite1dSpectrum(const char* name, int base, int range, const void* buffer, int type);
int QXwrite2dSpectrum(const char* name, int xbase, int xrange, int ybase, int yrange,
                      const void* buffer, int type);
int QXwriteSpectrum(const char* name, int dimension, const int* bases, const int* ranges,
                    const void* buffer, int type);

// Information text `number` (1..32) of a spectrum.  Reading copies at most
// size - 1 bytes and a terminator; the result is the text's full length.
int QXwriteInformation(const char* name, int number, const char* text);
int QXreadInformation(const char* name, int number, char* text, int size);

// The last error report for the spectrum's server (local files: the last
// local failure), at most QX_MAX_NAME bytes with the terminator.
int QXspectrumErrorReport(const char* name, char* text);

// Lists a directory (or a wildcard pattern; empty: the spectrum path): the
// kind of the first entry and its name (QX_MAX_NAME bytes), then of each
// following one; QX_NO_MORE at the end, -1 on failure.  Servers give
// spectra and directories; local listings also give other files as
// QX_OTHER.
int QXinquireDirectory(const char* path, char* name);
int QXinquireDirectoryMore(char* name);

#ifdef __cplusplus
}
#endif
