// The peak-fitting program: options, spectrum input, the fit and the
// brace-list output.  The spectrum comes through a SpectrumInput, so the
// same program reads spectra of the current experiment (Zestrel) or a file
// of counts (the developer harness koltex-run).
#pragma once

#include <cstdint>
#include <string>

namespace plosk::fit {

// The spectrum calls the program relies on; each returns a status, 0 on
// success.
class SpectrumInput {
 public:
  virtual ~SpectrumInput() = default;
  virtual int sexpt() = 0;                                          // connect the current experiment
  virtual int sname(const char* name, int length, int& id) = 0;     // find a spectrum
  virtual int srtit(int id) = 0;                                    // read its title
  virtual int sinq(int id, int& xFirst, int& xLength, int& yFirst, int& yLength) = 0;
  virtual int sread(int id, int first, int count, int32_t* counts) = 0;  // 32-bit counts
  virtual std::string serror() = 0;                                 // text of the last failure
  // True when `name` is a spectrum file on disc, which is read without a
  // connected experiment.
  virtual bool disc_file(const std::string& /*name*/) { return false; }
};

// The usage text of a program that runs zestrel() under the name `program`.
std::string usage_text(const char* program);

// Runs the program on the arguments given to setargs: appends everything it
// writes on standard output to `out` and returns the exit status (0, or 8
// after a one-line message).  Lines for the person at the terminal (the
// usage after a refused option, what lies outside the spectrum) go to `err`
// when given: the program that starts Zestrel reads standard output alone.
int zestrel(SpectrumInput& input, std::string& out, std::string* err = nullptr);

// The smallest and largest of the first `count` values (the first value for
// a count of 1 or less).
double vecmin(const double* values, int count);
double vecmax(const double* values, int count);

}  // namespace plosk::fit
