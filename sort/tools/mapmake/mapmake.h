// ZQmapmake's reader of the map-description stream and its map builder.
#pragma once

#include <cstdio>

namespace zqmapmake {

// The spectrum calls the maker makes; the defaults are libqx's.  Tests and
// the fuzz entry point put their own in place.
class Spectra {
 public:
  virtual ~Spectra() = default;
  virtual int setSpectrumDebug(int mask);
  virtual int setSpectrumPath(const char* path);
  virtual int deleteSpectrum(const char* name);
  virtual int create1d(const char* name, int base, int range, int layout, int type);
  virtual int create2d(const char* name, int xbase, int xrange, int ybase, int yrange, int layout, int type);
  virtual int create(const char* name, int dimension, const int* bases, const int* ranges, int layout, int type);
  virtual int write1d(const char* name, int base, int range, const void* data, int type);
  virtual int write2d(const char* name, int xbase, int xrange, int ybase, int yrange, const void* data, int type);
  virtual int write(const char* name, int dimension, const int* bases, const int* ranges, const void* data,
                    int type);
  // Status word and text of the last failure.
  virtual int error();
  virtual const char* errorMessage(int code);
};

// Runs the program over `in` (the command line as main has it, the
// diagnostic level); the result is the exit status.
int run(int argc, char** argv, FILE* in, int trace, Spectra& spectra);

}  // namespace zqmapmake
