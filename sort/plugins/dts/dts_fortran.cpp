// The Fortran forms of the dts calls, shared by every build of the library:
// numbers by reference, blank-padded strings whose lengths follow as
// hidden arguments.
#include <cstddef>

#include "dts.h"
#if __has_include("datatape.h")
#include "datatape.h"  // the build of a variant library
#endif

namespace {

// A Fortran string, cut at its first blank.
struct FortranText {
  // Holds up to 255 characters and a terminator; longer text is cut.
  char text[256];
  FortranText(const char* s, size_t len) {
    size_t n = 0;
    // The length is tested before s[n] is read, because a Fortran string has no terminator. "RUN1
    // " with length 8 gives "RUN1", and an all-blank string gives an empty one.
    while (n < len && n + 1 < sizeof text && s[n] != ' ' && s[n] != '\0') {
      text[n] = s[n];
      ++n;
    }
    text[n] = '\0';
  }
};

}  // namespace

extern "C" {

int dtsmount_(const int* stream, const char* volume, const char* device, const int* mode, size_t volume_len,
              size_t device_len) {
  // Both copies live until the call returns, so the C function may read them freely but must not
  // keep their addresses.
  const FortranText v(volume, volume_len), d(device, device_len);
  return dtsmount(*stream, v.text, d.text, *mode);
}
int dtslabel_(const int* stream, const char* volume, const char* device, size_t volume_len, size_t device_len) {
  const FortranText v(volume, volume_len), d(device, device_len);
  return dtslabel(*stream, v.text, d.text);
}
int dtsopen_(const int* stream, const char* name, const int* mode, int* blocklen, int* reclen, const int* rewind,
             size_t name_len) {
  const FortranText n(name, name_len);
  // Fortran callers have no run record to pass. With nullptr, a name holding *, ? or - is judged
  // by patternMatch in the variant library instead of by is_fileok.
  return dtsopen(*stream, n.text, *mode, blocklen, reclen, *rewind, nullptr);
}
int dtsread_(const int* stream, void* buffer) { return dtsread(*stream, buffer); }
int dtswrite_(const int* stream, const void* data, const int* length) { return dtswrite(*stream, data, *length); }
int dtsclose_(const int* stream, const int* mode, const int* rewind) { return dtsclose(*stream, *mode, *rewind); }
int dtsskip_(const int* stream, const int* records) { return dtsskip(*stream, *records); }
int dtsrewind_(const int* stream, const int* device) { return dtsrewind(*stream, *device); }
int dtsdismount_(const int* stream, const int* mark, const int* unload) {
  return dtsdismount(*stream, *mark, *unload);
}
int dtsperror_(const int* code) { return dtsperror(*code); }
int dtsverbose_(const int* stream, const int* level) { return dtsverbose(*stream, *level); }
int dtsversion_(void) { return dtsversion(); }
#if !defined(DTS_EARLIER_BUILD)
// The routine arrives as a plain procedure argument, already an address, so unlike the numbers it
// is not dereferenced.
int dts_set_bailout_status_routine_(const int* stream, dts_bailout_routine routine) {
  return dts_set_bailout_status_routine(*stream, routine);
}
#endif

}  // extern "C"
