// Fuzz entry point of ZQmapmake's reader: any stream ends with status 0 or
// 8, and every write stays inside the spectrum the record created.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mapmake.h"

namespace {

// Spectra held as their geometry only; a create larger than a few million
// cells fails as a server would.
class Geometry : public zqmapmake::Spectra {
 public:
  int setSpectrumDebug(int) override { return 0; }
  int setSpectrumPath(const char*) override { return 0; }
  // An unknown name gives -1, which is what the first record of a given name meets, since a run
  // deletes before it creates.
  int deleteSpectrum(const char* name) override { return spectra_.erase(name) ? 0 : -1; }
  int create1d(const char* name, int base, int range, int, int type) override {
    return create(name, 1, &base, &range, 0, type);
  }
  int create2d(const char* name, int xbase, int xrange, int ybase, int yrange, int, int type) override {
    const int b[2] = {xbase, ybase}, r[2] = {xrange, yrange};
    return create(name, 2, b, r, 0, type);
  }
  // Shape has room for three axes, so dimension must not exceed 3.
  int create(const char* name, int dimension, const int* bases, const int* ranges, int, int type) override {
    Shape s{dimension, {}, {}};
    long long cells = 1;
    for (int d = 0; d < dimension; ++d) {
      if (bases[d] < 0 || ranges[d] <= 0) return -1;
      s.base[d] = bases[d];
      s.range[d] = ranges[d];
      cells *= ranges[d];
      // Tested after each factor, not once at the end: the product so far is at most 1 << 18 =
      // 262144, and multiplying that by an int cannot overflow a long long.
      if (cells > (1 << 18)) return -1;
    }
    // A name already held is refused, so a repeated record succeeds only if its delete came first.
    if (type < 0 || type > 6 || spectra_.count(name)) return -1;
    spectra_[name] = s;
    return 0;
  }
  int write1d(const char* name, int base, int range, const void*, int) override {
    const int b[1] = {base}, r[1] = {range};
    return write(name, 1, b, r, nullptr, 0);
  }
  int write2d(const char* name, int xbase, int xrange, int ybase, int yrange, const void*, int) override {
    const int b[2] = {xbase, ybase}, r[2] = {xrange, yrange};
    return write(name, 2, b, r, nullptr, 0);
  }
  // Compares the written region with the stored shape and never reads the data, which is why the
  // callers above can pass nullptr. An abort is what the fuzzer records as a finding. The end is
  // summed in 64 bits so that a base near the int limit cannot wrap: with base 2 and range 3, a
  // write of 1 at 4 ends at 5 and passes, a write of 2 does not.
  int write(const char* name, int dimension, const int* bases, const int* ranges, const void*, int) override {
    const auto s = spectra_.find(name);
    if (s == spectra_.end() || s->second.dimension != dimension) abort();
    for (int d = 0; d < dimension; ++d)
      if (ranges[d] < 0 || bases[d] < s->second.base[d] ||
          static_cast<long long>(bases[d]) + ranges[d] > static_cast<long long>(s->second.base[d]) + s->second.range[d])
        abort();
    return 0;
  }
  int error() override { return 0x30004; }
  const char* errorMessage(int) override { return "refused"; }

 private:
  struct Shape {
    int dimension;
    int base[3], range[3];
  };
  std::map<std::string, Shape> spectra_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input becomes a one-byte stream, because some C libraries refuse a zero-length
  // buffer.
  FILE* in = fmemopen(const_cast<uint8_t*>(size ? data : reinterpret_cast<const uint8_t*>("")), size ? size : 1, "r");
  if (!in) return 0;
  // Opened once and kept for the life of the process, as this function runs once per input.
  static FILE* devnull = fopen("/dev/null", "w");
  FILE* saved_err = stderr;
  FILE* saved_out = stdout;
  stderr = devnull;
  stdout = devnull;
  // Created anew for each input, so a result depends on that input alone and can be reproduced.
  Geometry spectra;
  char arg0[] = "ZQmapmake", arg1[] = "-d/maps";
  char* argv[] = {arg0, arg1, nullptr};
  const int status = zqmapmake::run(2, argv, in, 0, spectra);
  // Both streams are put back before the status check, so that output from an abort is not lost in
  // /dev/null.
  stderr = saved_err;
  stdout = saved_out;
  fclose(in);
  if (status != 0 && status != 8) abort();
  return 0;
}
