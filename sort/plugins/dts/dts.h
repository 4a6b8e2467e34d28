// The dts tape library: ANSI-labelled tapes as files for the tape plug-ins.
// Mount a named volume on a drive, open a file on it (by name prefix or by
// the selection list of a run record), read or write its records, skip and
// rewind inside it, close it, dismount.  Four independent streams (1..4);
// every call takes the stream first and answers 0 or a count, or a negative
// code that dtsperror explains.  Each stream is used by one thread at a
// time.  The drive is reached through the tape device layer (tapedev.h), so
// that PLOSK_TAPESIM puts simulated drives in place of the device files.
// The Fortran forms (trailing underscore) take numbers by reference and
// blank-padded strings whose lengths follow as hidden arguments.
// Usable from C and C++.
#ifndef PLOSK_DTS_H
#define PLOSK_DTS_H

#include <stddef.h>

#include "sort_runfile.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DTS_STREAMS 4
#define DTS_VERSION 20
#define DTS_READ_MODE 0
#define DTS_WRITE_MODE 1

typedef int (*dts_bailout_routine)(void);

int dtsmount(int stream, const char* volume, const char* device, int mode);
int dtslabel(int stream, const char* volume, const char* device);
int dtsopen(int stream, const char* name, int mode, int* blocklen, int* reclen, int rewind, datarec* record);
int dtsread(int stream, void* buffer);
int dtswrite(int stream, const void* data, int length);
int dtsclose(int stream, int mode, int rewind);
int dtsskip(int stream, int records);
int dtsrewind(int stream, int device);
int dtsdismount(int stream, int mark, int unload);
int dtsperror(int code);
char* dtsgetfilename(int stream);
int dtsverbose(int stream, int level);
int dtsversion(void);
int dts_set_bailout_status_routine(int stream, dts_bailout_routine routine);

int dtsmount_(const int* stream, const char* volume, const char* device, const int* mode, size_t volume_len,
              size_t device_len);
int dtslabel_(const int* stream, const char* volume, const char* device, size_t volume_len, size_t device_len);
int dtsopen_(const int* stream, const char* name, const int* mode, int* blocklen, int* reclen, const int* rewind,
             size_t name_len);
int dtsread_(const int* stream, void* buffer);
int dtswrite_(const int* stream, const void* data, const int* length);
int dtsclose_(const int* stream, const int* mode, const int* rewind);
int dtsskip_(const int* stream, const int* records);
int dtsrewind_(const int* stream, const int* device);
int dtsdismount_(const int* stream, const int* mark, const int* unload);
int dtsperror_(const int* code);
int dtsverbose_(const int* stream, const int* level);
int dtsversion_(void);
int dts_set_bailout_status_routine_(const int* stream, dts_bailout_routine routine);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_DTS_H
