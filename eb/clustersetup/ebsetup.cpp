/*
 * Turns each cluster the reader accepts into its description in the control block, with spectra
 * and action functions. read_eb_setup points the label tables and the back end at the same block
 * and hands both to read_setup_file, which calls reset at the start and accept for each complete
 * cluster. A spectrum that cannot be named or defined makes accept return -1 at once, leaving the
 * slot partly written.
 */
#include "ebsetup.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"

namespace clustersetup {

namespace {

// The zero fill removes the tail of a longer earlier name; snprintf then cuts the text to fit.
void copy31(char (&to)[EB_NAME_LENGTH], const char* from) {
  std::memset(to, 0, sizeof to);
  std::snprintf(to, sizeof to, "%s", from);
}

// A spectrum name built from parts; false (refused) when it is longer than
// the store's names.
bool spectrum_name(char* out, size_t size, const char* what, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// vsnprintf returns the length the full text needs even when it cuts it, so an overlong name shows
// in n. A 6-character cluster, a dot and a 23-character entry make 30 and pass; one more is
// refused.
bool spectrum_name(char* out, size_t size, const char* what, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(out, size, format, ap);
  va_end(ap);
  if (n < 0 || n > SPECTRUM_NAME_MAX || static_cast<size_t>(n) >= size) {
    std::printf("%s-Setup: spectrum name of %s longer than %d characters\n", diagnostics.task, what, SPECTRUM_NAME_MAX);
    return false;
  }
  return true;
}

int define1d(ClusterDesc& d, const char* name, int* slot, int length) {
  if (eb::hist1d_define(name, slot, length) != 0) {
    std::printf("%s-Setup: spectrum %s cannot be defined\n", diagnostics.task, name);
    return -1;
  }
  d.nhistograms += 1;
  return 0;
}

int define2d(ClusterDesc& d, const char* name, int* slot, int x, int y) {
  if (eb::hist2d_define(name, slot, x, y) != 0) {
    std::printf("%s-Setup: spectrum %s cannot be defined\n", diagnostics.task, name);
    return -1;
  }
  d.nhistograms += 1;
  return 0;
}

}  // namespace

// The initialisers follow the member order of LabelTables, so reordering that struct means
// reordering these.
LabelTables eb_label_tables(EBshared* b) {
  return {b->clusterfromparam, b->clusterinstancefromparam, b->clusteroffsetfromparam, b->param_type,
          b->fast_slow,        b->bgo_filter_bgoparam,      b->bgo_filter_geparam,     b->tsadjust,
          &b->nclusters,       b->cluster_type_name,        b->cluster_name_name};
}

void EbDescriptions::reset() {
  for (ClusterDesc& d : b_->clusterdesc) d.cluster_name[0] = '\0';
}

int EbDescriptions::accept(int slot, const Cluster& c) {
  ClusterDesc& d = b_->clusterdesc[slot];
  d.length = 96;
  d.width = c.width;
  d.fold = c.fold;
  d.nhistograms = 0;
  copy31(d.cluster_name, c.name);
  copy31(d.cluster_type, c.type);
  const bool many_groups = c.ngroups > 1;
  for (int g = 0; g < c.ngroups; ++g) {
    const Group& gw = c.group[g];
    GroupRecord& gr = d.group[g];
    gr.histlength1d = gw.histlength1d;
    gr.histscale1d = gw.histscale1d;
    gr.histlength2d = gw.histlength2d;
    gr.histscale2d = gw.histscale2d;
    gr.outputmode = static_cast<int16_t>(gw.outputmode);
    copy31(gr.instance_name, gw.instance_name);
    // Runs to maxinstances, not ninstances, so instances without entries are written too, with
    // offset 0 and no parameters.
    for (int i = 0; i < gw.maxinstances; ++i) {
      const Instance& iw = gw.instance[i];
      InstanceRecord& ir = gr.instance[i];
      ir.clusteroffset = iw.nparams > 0 ? iw.entry[0].offset : 0;
      ir.number = iw.number;
      ir.nparams = iw.nparams;
      // Each entry adds 8 to the starting 96: two instances of three entries give 144.
      d.length += 8 * iw.nparams;
      ir.nrequired = 0;
      for (int p = 0; p < iw.nparams; ++p) {
        const Entry& e = iw.entry[p];
        ParamRecord& pr = ir.param[p];
        // Parameters and patterns share this storage, so fields left by the other kind must be
        // cleared first.
        std::memset(&pr, 0, sizeof pr);
        copy31(pr.param_name, e.name);
        if (e.kind == 0) {
          pr.param_type = 0;
          pr.label = e.label;
          pr.required = e.required;
          ir.nrequired += e.required;
          if (e.histogram) {
            char name[64];
            bool ok;
            // Entry e1 of instance 2 in group ge of cluster clover becomes clover_ge.2.e1 with
            // several groups and clover.2.e1 with one; a group with a single instance gives
            // clover.e1.
            if (many_groups && gw.maxinstances > 1)
              ok = spectrum_name(name, sizeof name, e.name, "%s_%s.%d.%s", c.name, gw.instance_name, i, e.name);
            else if (gw.maxinstances > 1)
              ok = spectrum_name(name, sizeof name, e.name, "%s.%d.%s", c.name, i, e.name);
            else
              ok = spectrum_name(name, sizeof name, e.name, "%s.%s", c.name, e.name);
            if (!ok || define1d(d, name, &pr.histogram, gw.histlength1d) != 0) return -1;
          }
        } else {
          auto& pat = reinterpret_cast<PatternRecord&>(pr);
          pat.param_type = 1;
          pat.group = e.group;
          pat.instance = e.instance;
          pat.param = e.entry;
          pat.pattern = 1 << e.bit;
        }
      }
    }
    gr.maxinstances = gw.maxinstances;
    gr.ninstances = gw.ninstances;
    gr.ninstancesrequired = gw.ninstancesrequired;
  }
  d.ngroups = c.ngroups;
  for (int a = 0; a < c.nactions; ++a) {
    const Action& aw = c.action[a];
    ActionRecord& ar = d.action[a];
    std::memset(&ar, 0, sizeof ar);
    copy31(ar.action_name, aw.name);
    ar.type = aw.type;
    // Where no branch below applies, fn stays null from the clearing above.
    if (binding_ != nullptr) {
      if (aw.type >= 0 && aw.type <= 7)
        ar.fn = binding_->functions[aw.type];
      else if (aw.type == ACTION_GENERIC && binding_->generic != nullptr)
        ar.fn = binding_->generic(c.type, aw.name);
    }
    ar.pptr = aw.pptr;
    // p0 to p15 must stay sixteen adjacent ints, as the loop writes them through this pointer. The
    // copy precedes the spectrum calls, which receive &ar.p0 as their slot.
    int* p = &ar.p0;
    for (int k = 0; k < 16; ++k) p[k] = aw.p[k];
    char name[64];
    // One spectrum per instance is made only for one-dimensional actions: a nonzero p10 is a y
    // length and selects the two-dimensional branch below.
    const bool per_instance =
        (aw.type >= 2 && aw.type <= 7 && ar.p15 != 0 && ar.p10 == 0) || (aw.type == ACTION_TAC && ar.p14 != 0);
    if (per_instance) {
      const int g = ar.p1;
      // A group index outside the cluster gives n = 0: no spectra and no error.
      const int n = g >= 0 && g < c.ngroups ? c.group[g].maxinstances : 0;
      for (int k = 0; k < n; ++k) {
        if (!spectrum_name(name, sizeof name, aw.name, "%s.%s.%d", c.name, aw.name, k) ||
            define1d(d, name, k == 0 ? &ar.p0 : nullptr, ar.p9) != 0)
          return -1;
      }
    } else if (aw.type >= 1 && aw.type <= 7) {
      if (!spectrum_name(name, sizeof name, aw.name, "%s.%s", c.name, aw.name)) return -1;
      const int ret = aw.type != ACTION_TAC && ar.p10 != 0 ? define2d(d, name, &ar.p0, ar.p9, ar.p10)
                                                           : define1d(d, name, &ar.p0, ar.p9);
      if (ret != 0) return -1;
    }
  }
  // The closing default action; with all eight slots used there is no slot
  // for it (it lets every record pass, so nothing is lost).
  if (c.nactions < MAX_ACTIONS) {
    // Three actions put the default in slot 3 and make nactions 4.
    ActionRecord& ar = d.action[c.nactions];
    std::memset(&ar, 0, sizeof ar);
    ar.fn = binding_ != nullptr ? binding_->default_action : nullptr;
    d.nactions = c.nactions + 1;
  } else {
    d.nactions = MAX_ACTIONS;
  }
  copy31(d.initialise_name, c.initialise_name);
  copy31(d.accept_name, c.accept_name);
  copy31(d.store_name, c.store_name);
  // Only the viable hook gets a substitute name; the others may stay empty.
  copy31(d.viable_name, c.viable_name[0] != '\0' ? c.viable_name : "default");
  return 0;
}

int read_eb_setup(EBshared* b, const char* path, const ActionBinding* binding) {
  char vxifile[300];
  // The precision bounds the read of configdir, which therefore needs no terminating null.
  std::snprintf(vxifile, sizeof vxifile, "%.*s/VXIconfig", static_cast<int>(strnlen(b->configdir, sizeof b->configdir)),
                b->configdir);
  LabelTables t = eb_label_tables(b);
  EbDescriptions d(b, binding);
  return read_setup_file(path, t, &d, Variant{}, vxifile);
}

}  // namespace clustersetup
