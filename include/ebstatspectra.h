// The statistics spectra of the event builder's stages: the cluster stage
// defines them in the control block's spectrum table at every INITIALISE
// (one dimension, 32-bit channels), the master creates them in the spectrum
// store, and the prefilter and cluster stages count into them.  The store
// keeps names of at most 30 characters, so the one name of the list that
// would be longer ("bgofilter.params.pileupaccepted") is kept as
// "bgofilter.params.pileupaccept"; every stage names the spectra from this
// one list.
#pragma once

#include <string_view>

struct EbStatisticsSpectrum {
  const char* name;
  int channels;
};

inline constexpr const char* EB_SPECTRUM_BGO_PILEUP_ACCEPTED = "bgofilter.params.pileupaccept";

// In the order the cluster stage defines them.
inline constexpr EbStatisticsSpectrum eb_statistics_spectra[] = {
    {"bgofilter.params.incoming", 4096},
    {"bgofilter.params.accepted", 4096},
    {"bgofilter.params.rejected", 4096},
    {"bgofilter.params.failed", 4096},
    {"bgofilter.params.vetoed", 4096},
    {"bgofilter.params.pileup", 4096},
    {EB_SPECTRUM_BGO_PILEUP_ACCEPTED, 4096},
    {"fastfilter.params.incoming", 4096},
    {"fastfilter.params.accepted", 4096},
    {"fastfilter.params.rejected", 4096},
    {"fastfilter.params.failed", 4096},
    {"fastfilter.params.vetoed", 4096},
    {"fastfilter.params.pileup", 4096},
    {"cluster.params.incoming", 4096},
    {"cluster.params.accepted", 4096},
    {"cluster.params.rejected", 4096},
    {"cluster.params.failed", 4096},
    {"cluster.params.vetoed", 4096},
    {"cluster.params.pileup", 4096},
    {"cluster.params.pileupdiff", 16384},
    {"fastfilter.params.defined", 4096},
    {"fastfilter.params.undefined", 4096},
    {"cluster.params.defined", 4096},
    {"cluster.params.undefined", 4096},
    {"clusters.found", 32},
    {"clusters.rejected", 32},
};

inline constexpr bool eb_statistics_names_fit_the_store() {
  for (const EbStatisticsSpectrum& s : eb_statistics_spectra)
    if (std::string_view(s.name).size() > 30) return false;
  return true;
}
static_assert(eb_statistics_names_fit_the_store());
static_assert(sizeof eb_statistics_spectra / sizeof eb_statistics_spectra[0] == 26);
