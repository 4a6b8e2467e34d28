// The cluster set-up reader over the event builder's control block: the
// label tables of `ebshared`, and the back end that writes each accepted
// cluster into its ClusterDesc slot, defines the spectra of its entries and
// actions and binds its actions to the reading program's functions.
#pragma once

#include "clustersetup.h"
#include "shared.h"

namespace clustersetup {

// Spectrum names hold at most this many characters (the spectrum store's
// names).
inline constexpr int SPECTRUM_NAME_MAX = 30;

LabelTables eb_label_tables(EBshared* b);

// The functions an accepted cluster's actions get.  Without a binding the
// action slots get no functions.
struct ActionBinding {
  eb_function functions[8];    // by action type 0..7
  eb_function default_action;  // behind the last action
  // A generic action's function for (cluster type, action name), or null.
  eb_function (*generic)(const char* type, const char* action);
};

class EbDescriptions : public Descriptions {
 public:
  EbDescriptions(EBshared* b, const ActionBinding* binding) : b_(b), binding_(binding) {}
  // Clears the names of all 32 descriptions, so that a cluster the file no
  // longer gives is not defined any more.
  void reset() override;
  int accept(int slot, const Cluster& c) override;

 private:
  EBshared* b_;
  const ActionBinding* binding_;
};

// Reads `path` into the control block `b` (label tables, descriptions,
// spectra, time adjustments); VXIfile becomes `configdir`/VXIconfig.
int read_eb_setup(EBshared* b, const char* path, const ActionBinding* binding);

}  // namespace clustersetup
