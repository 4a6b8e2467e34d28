// The merge's hook for on-line spectra.  The merge hands every group of
// items to Mergehistogram_data before it writes the group, and passes the
// spectrum actions of its command set (map, release, forget) here.  The
// base class counts nothing; merge_histogram.h fills the spectra.
#pragma once

#include <cstdint>

namespace plosk::merge {

class Histogrammer {
 public:
  virtual ~Histogrammer() = default;
  // Once at every set-up (thread attributes of the histogram thread).
  virtual void Merge_HistogramThread_Init() {}
  // A group of items (n 32-bit words, in output word order) handed on.
  virtual void Mergehistogram_data(const uint32_t* /*words*/, int /*nwords*/) {}
  // At the end of a run: counts what the histogram buffer still holds and
  // waits until every item handed on is in the spectra.
  virtual void Mergehistogram_flush() {}
  // SIGUSR1 4: map the spectra listed in a text-array variable.
  virtual void Merge_Get_spectra(const char* /*parameter*/) {}
  // SIGUSR1 10: map one spectrum ("name channel").
  virtual void Merge_Get_spectrum(const char* /*parameter*/) {}
  // SIGUSR1 11: release one spectrum.
  virtual void Merge_UnGet_spectrum(const char* /*name*/) {}
  // SIGUSR1 8: release every spectrum.
  virtual void Merge_UnGet_spectra() {}
  // SIGUSR1 16: forget every mapping without releasing it.
  virtual void Merge_Forget_spectra() {}
};

}  // namespace plosk::merge
