/*
 * Reads the cluster set-up text file line by line, picks a handler by each line's first word and
 * lets it fill one working cluster. The next cluster line, or the end of the file, accepts that
 * cluster: it gets a slot, its entries are written to the caller's label tables and the back end
 * receives the description. Within a cluster the order matters: maxinstances starts a group,
 * instance selects where param and pattern lines go, and hook and action lines close the groups.
 * Handlers return 0 to go on; another value ends the reading. All of them share one process-wide
 * state, so two readings must not overlap.
 */
#include "clustersetup.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vxiconfig.h"

namespace clustersetup {

namespace {

// ---- the reader's state -----------------------------------------------------

struct ReadState {
  const LabelTables* tables = nullptr;
  // May be null; then only the label tables are filled.
  Descriptions* back_end = nullptr;
  Variant variant;
  Cluster work;  // the cluster in hand
  // True from a good cluster line until that cluster is accepted, so that nothing is accepted
  // before the first cluster or twice.
  bool in_hand = false;
  // An index while a group is open, and the number of groups once close_groups has run.
  int g = 0;           // the current group
  int f = 0;           // groups started since the last close
  int instance = 0;    // the selected instance of the current group
  // Kept apart from the caller's table, which receives them once every line has been read.
  int tsadjust[4096];  // time adjustments read so far
};

// One working record for the process (about 2.3 MB, kept off the stack).
ReadState& state() {
  static std::unique_ptr<ReadState> s = std::make_unique<ReadState>();
  return *s;
}

const char* task() { return diagnostics.task; }

// Copies a word that is known to fit.
void copy_name(char (&to)[NAME_SIZE], const char* from) { std::snprintf(to, sizeof to, "%s", from); }

// A refusal that names what reached past a table: always printed.
int refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always returns -1, so that a handler can print and fail in one statement.
int refuse(const char* format, ...) {
  std::printf("%s-Setup: ", task());
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::printf("\n");
  return -1;
}

// "scan args" when the words do not scan.
int scan_error(const char* arg, int count) {
  // Printed only under trace; the -1 stops the reading either way, and the caller then names the
  // line.
  if (trace_with(diagnostics.bit)) std::printf("%s-Setup: scan args <%s> ret %d ...\n", task(), arg, count);
  return -1;
}

// A word that must fit a name: false (with the refusal printed) when it is
// longer than 30 characters.
bool name_word(Scanner& s, char (&out)[NAME_SIZE], bool* got) {
  // A return of true does not mean that a word was found: an exhausted line gives true with *got
  // false, and callers must look at both.
  bool too_long = false;
  *got = s.word(out, sizeof out, &too_long);
  if (*got && too_long) {
    refuse("name longer than %d characters", NAME_SIZE - 1);
    return false;
  }
  return true;
}

// The type names a library file and symbol names: letters, digits and "_".
bool identifier(const char* s) {
  // An empty word is refused, as it would leave a gap in the file or symbol name.
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (!std::isalnum(static_cast<unsigned char>(*s)) && *s != '_') return false;
  return true;
}

// ---- group counting ------------------------------------------------------------

// Closes the group list: after it, g is the number of groups.  (Every group
// started since the last close is counted, also after an earlier close.)
void close_groups(ReadState& r) {
  // Three maxinstances lines leave g = 2 and f = 3; closing makes g = 3 and f = 0, and closing
  // again changes nothing. A group started after a close then takes index 3, because
  // setup_maxinstances advances g only while f is not 0.
  if (r.f > 0) {
    r.g += 1;
    r.f = 0;
  }
}

// The current group, or null (with a refusal) when it lies past the 8 groups.
Group* current_group(ReadState& r) {
  // A group need not have been started for this: after a close the result is the next, still
  // unused position, and with 8 groups closed it is a refusal.
  if (r.g < 0 || r.g >= MAX_GROUPS) {
    refuse("more than %d groups", MAX_GROUPS);
    return nullptr;
  }
  return &r.work.group[r.g];
}

// A group that was started with "maxinstances" (entries outside one would
// never reach the tables).
Group* started_group(ReadState& r, const char* keyword) {
  // f is 0 before a cluster's first group and after any close, so an entry line that follows a
  // hook or action line needs a new maxinstances line first.
  if (r.f == 0) {
    refuse("%s before the group's maxinstances line", keyword);
    return nullptr;
  }
  return current_group(r);
}

// Puts the working cluster back to its defaults, for example width 1, fold 1 and one required
// instance per group. It must run after the previous cluster is accepted, because acceptance reads
// this same record.
void reset_working_record(ReadState& r) {
  Cluster& c = r.work;
  c.type[0] = c.name[0] = '\0';
  c.width = 1;
  c.maxgroups = 0;
  c.prefilter = 0;
  c.bgocluster = 0;
  c.nactions = 0;
  c.ngroups = 0;
  c.fold = 1;
  std::memset(c.action, 0, sizeof c.action);
  for (Group& g : c.group) {
    g.instance_name[0] = '\0';
    g.maxinstances = 0;
    g.ninstances = 0;
    g.ninstancesrequired = 1;
    g.outputmode = 0;
    // The spectrum parameters of a group position carry over from an
    // earlier cluster of the file.
    for (Instance& i : g.instance) {
      i.number = 0;
      i.nparams = 0;
      // Kind, label and offset are left alone here; setup_param and setup_pattern write them
      // before they count the entry in nparams.
      for (Entry& e : i.entry) {
        e.name[0] = '\0';
        e.required = 0;
        e.histogram = 0;
      }
    }
  }
  c.initialise_name[0] = c.accept_name[0] = c.viable_name[0] = c.store_name[0] = '\0';
  c.offset = 0;
  r.g = 0;
  r.f = 0;
  r.instance = 0;
}

// ---- acceptance -----------------------------------------------------------------

// The slot of a cluster: the slot that already holds a cluster of the same
// name, else the next free one; -1 when all 32 are used.
int cluster_slot(ReadState& r, const Cluster& c) {
  const LabelTables& t = *r.tables;
  // The search comes before the test for free slots, so a cluster can be defined anew even when
  // all 32 are taken. In that case the type is replaced and the count stays as it is.
  const int n = *t.nclusters;
  for (int s = 0; s < n && s < MAX_CLUSTERS; ++s)
    if (std::strncmp(t.cluster_name_name[s], c.name, NAME_SIZE) == 0) {
      std::printf("%s-Setup: cluster %s given again, slot %d defined anew\n", task(), c.name, s);
      copy_name(t.cluster_type_name[s], c.type);
      return s;
    }
  if (n >= MAX_CLUSTERS) return -1;
  copy_name(t.cluster_type_name[n], c.type);
  copy_name(t.cluster_name_name[n], c.name);
  *t.nclusters = n + 1;
  return n;
}

// The label tables of one entry of (g, i) at position p, running index k.
int tables_of_entry(ReadState& r, int slot, int g, int i, int p, const Entry& e) {
  // Writes one entry into the tables that are indexed by label. These are plain assignments, so a
  // label used more than once keeps what was written last.
  const LabelTables& t = *r.tables;
  const Cluster& c = r.work;
  int L = e.label;
  if (e.kind == 0) {
    t.clusterfromparam[L] = slot;
    // Two numbers packed into one: group 2, instance 5 is stored as 2 * 65536 + 5 = 131077. The
    // next line packs position and offset in the same way.
    t.clusterinstancefromparam[L] = g << 16 | i;
    t.clusteroffsetfromparam[L] = p << 16 | e.offset;
    t.param_type[L] = 0;
  } else {
    // A pattern has no label of its own: it marks its source parameter's label, and the cluster,
    // instance and offset tables are left as they are.
    L = e.source_label;
    t.param_type[L] = 1;
  }
  t.fast_slow[L] = c.prefilter;
  const Instance& in = c.group[g].instance[i];
  // The first entry of the instance stands for the whole of it. With label 100 the stored number
  // is 1600, that is 16 times the label plus element 0. The same values are written again for each
  // further entry of the instance.
  if (c.bgocluster == 1 && g == 0 && in.nparams > 0) {
    const int L0 = in.entry[0].kind == 0 ? in.entry[0].label : in.entry[0].source_label;
    t.bgo_filter_bgoparam[L0] = 16 * L0;
    t.bgo_filter_geparam[L0][0] = 1;
  }
  // Ties the entries that stand before this pattern in its instance to the pattern's source, so a
  // pattern at position 0 has nothing to tie.
  if (c.bgocluster == 2 && g == 1 && e.kind == 1 && p > 0) {
    const Instance& i00 = c.group[0].instance[0];
    // The source is looked up by its entry number in group 0, instance 0, whatever instance the
    // pattern line found it in; a number past that instance's entries is refused.
    if (e.entry < 0 || e.entry >= i00.nparams || c.group[0].maxinstances < 1)
      return refuse("pattern %s: group 0, instance 0 has no entry %d for the BGO tables", e.name, e.entry);
    const Entry& src = i00.entry[e.entry];
    const int S0 = src.kind == 0 ? src.label : src.source_label;
    // The row written below has 16 elements, of which bit to bit + p - 1 are used. Bit 14 with two
    // entries before it just fits; with three it is refused.
    if (e.bit + p - 1 >= 16)
      return refuse("pattern %s: bit %d and %d entries before it pass the 16 BGO elements", e.name, e.bit, p);
    // With source label 50, bit 3 and two earlier entries, elements 3 and 4 of row 50 receive
    // their labels. Both labels are given 16 * 50 + 3 = 803, or 803 and 804 when the variant
    // counts the position.
    for (int k2 = 0; k2 < p; ++k2) {
      const Entry& m = in.entry[k2];
      const int M = m.kind == 0 ? m.label : m.source_label;
      t.bgo_filter_bgoparam[M] = 16 * S0 + e.bit + (r.variant.pattern_position ? k2 : 0);
      t.bgo_filter_geparam[S0][e.bit + k2] = M;
    }
  }
  return 0;
}

// Turns the working cluster into a table slot. A refusal after the slot is taken leaves the tables
// partly written, so the caller has to treat the whole reading as failed.
int cluster_arrays_accept(ReadState& r) {
  close_groups(r);
  Cluster& c = r.work;
  c.ngroups = r.g;
  // Cleared before anything can fail, so a refused cluster is not offered a second time.
  r.in_hand = false;
  // A record must fit the largest record of the buffer format.
  const int slots = record_slots(c);
  // Tested before a slot is taken, so an oversized cluster uses none up.
  if (slots > MAX_RECORD_SLOTS)
    return refuse("cluster %s: a record of every entry needs %d data slots, more than %d", c.name, slots,
                  MAX_RECORD_SLOTS);
  const int slot = cluster_slot(r, c);
  if (slot < 0) return refuse("cluster %s: all %d cluster slots are in use", c.name, MAX_CLUSTERS);
  for (int g = 0; g < c.ngroups; ++g) {
    const Group& gr = c.group[g];
    for (int i = 0; i < gr.maxinstances; ++i) {
      const Instance& in = gr.instance[i];
      for (int p = 0; p < in.nparams; ++p)
        if (tables_of_entry(r, slot, g, i, p, in.entry[p]) != 0) return -1;
    }
  }
  // The back end comes last and sees only clusters whose label tables were written without a
  // refusal.
  if (r.back_end != nullptr && r.back_end->accept(slot, c) != 0) return -1;
  return 0;
}

// ---- name resolution ---------------------------------------------------------------

// Groups of the cluster so far (the current one too, once started).
int groups_so_far(const ReadState& r) {
  // The limit keeps loops over the groups inside the array of 8.
  int n = r.g + (r.f > 0 ? 1 : 0);
  return n > MAX_GROUPS ? MAX_GROUPS : n;
}

// The first entry called `name` (parameters only when `params_only`).
bool find_plain(const ReadState& r, const char* name, bool params_only, int* g, int* i, int* e) {
  // Searches by group, then instance, then entry, and the first match wins. The three results are
  // written only on a match.
  const Cluster& c = r.work;
  for (int gg = 0; gg < groups_so_far(r); ++gg)
    for (int ii = 0; ii < c.group[gg].maxinstances && ii < MAX_INSTANCES; ++ii) {
      const Instance& in = c.group[gg].instance[ii];
      for (int ee = 0; ee < in.nparams; ++ee)
        if ((!params_only || in.entry[ee].kind == 0) && std::strcmp(in.entry[ee].name, name) == 0) {
          *g = gg;
          *i = ii;
          *e = ee;
          return true;
        }
    }
  return false;
}

// ---- keyword handlers -------------------------------------------------------------

int setup_cluster(ReadState& r, const char* arg) {
  Scanner s(arg);
  char type[NAME_SIZE], name[NAME_SIZE];
  bool got_type = false, got_name = false;
  if (!name_word(s, type, &got_type)) return -1;
  if (got_type && !name_word(s, name, &got_name)) return -1;
  const int count = got_type + got_name;
  if (trace_set()) std::printf("%s-Setup: scan args <%s> ret %d ...\n", task(), arg, count);
  int ret = 0;
  // Accepted even if the new line turns out to lack a word, and before the record is reset, since
  // the record still holds the earlier cluster. Its result is kept and returned at the end.
  if (r.in_hand) ret = cluster_arrays_accept(r);
  reset_working_record(r);
  if (count != 2) return -1;
  // The type becomes part of a file name and of symbol names, so characters such as "/" or "." are
  // refused.
  if (!identifier(type)) return refuse("cluster type <%s>: only letters, digits and _ name a hook library", type);
  copy_name(r.work.type, type);
  copy_name(r.work.name, name);
  r.in_hand = true;
  return ret;
}

// One number into `value`; "scan args" when there is none.
bool one_number(const char* arg, int* value) {
  Scanner s(arg);
  if (!s.number(value)) {
    scan_error(arg, 0);
    return false;
  }
  return true;
}

int setup_width(ReadState& r, const char* arg) {
  int w = 0;
  if (!one_number(arg, &w)) return -1;
  if (w < 1 || w > 100000000) {
    // The message depends on the trace setting, but the refusal does not: the reading stops in
    // both cases.
    if (trace_with(diagnostics.bit)) std::printf("%s-Setup: invalid width %d ...\n", task(), w);
    return -1;
  }
  r.work.width = w;
  return 0;
}

int setup_maxgroups(ReadState& r, const char* arg) {
  int n = 0;
  if (!one_number(arg, &n)) return -1;
  if (n < 1 || n > MAX_GROUPS) {
    if (trace_with(diagnostics.bit)) std::printf("%s-Setup: invalid maxgroups %d ...\n", task(), n);
    return -1;
  }
  r.work.maxgroups = n;
  return 0;
}

bool instance_count_ok(int n) {
  if (n >= 1 && n <= MAX_INSTANCES) return true;
  if (trace_with(diagnostics.bit)) std::printf("%s-Setup: invalid instance %d ...\n", task(), n);
  return false;
}

// Starts a new group. All the words are checked before the group counters move.
int setup_maxinstances(ReadState& r, const char* arg) {
  Scanner s(arg);
  int n = 0;
  char name[NAME_SIZE] = "";
  bool got_name = false;
  if (!s.number(&n)) return scan_error(arg, 0);
  if (!name_word(s, name, &got_name)) return -1;
  if (!instance_count_ok(n)) return -1;
  // The name may be left out only for a group of one instance.
  if (!got_name && n != 1) return scan_error(arg, 1);
  if (r.f != 0) r.g += 1;
  r.f += 1;
  Group* g = current_group(r);
  if (g == nullptr) return -1;
  g->maxinstances = n;
  // All instances count as present until an ninstances line says otherwise.
  g->ninstances = n;
  copy_name(g->instance_name, got_name ? name : "");
  // A param line that follows without an instance line goes to instance 0.
  r.instance = 0;
  return 0;
}

int setup_ninstances(ReadState& r, const char* arg) {
  int n = 0;
  if (!one_number(arg, &n)) return -1;
  if (!instance_count_ok(n)) return -1;
  Group* g = current_group(r);
  if (g == nullptr) return -1;
  g->ninstances = n;
  // A group declared with one instance is widened: maxinstances 1 followed by ninstances 4 makes
  // both 4. A larger declared size is kept.
  if (g->maxinstances == 1) g->maxinstances = n;
  return 0;
}

int setup_histparams(ReadState& r, const char* arg) {
  Scanner s(arg);
  int v[4] = {0, 0, 0, 0};
  int n = 0;
  while (n < 4 && s.number(&v[n])) ++n;
  Group* g = current_group(r);
  if (g == nullptr) return -1;
  // Two numbers set the 1D pair and leave the 2D pair at 1024 and 0; four set everything. Any
  // other count discards what was read: "4096 2 512" gives 16384, 0, 1024, 0.
  if (n == 2) {
    v[2] = 1024;
    v[3] = 0;
  } else if (n != 4) {
    v[0] = 16384;
    v[1] = 0;
    v[2] = 1024;
    v[3] = 0;
  }
  g->histlength1d = v[0];
  g->histscale1d = v[1];
  g->histlength2d = v[2];
  g->histscale2d = v[3];
  return 0;
}

int setup_instance(ReadState& r, const char* arg) {
  int i = 0;
  if (!one_number(arg, &i)) return -1;
  if (i < 0 || i > 255) {
    if (trace_with(diagnostics.bit)) std::printf("%s-Setup: invalid instance %d ...\n", task(), i);
    return -1;
  }
  Group* g = started_group(r, "instance");
  if (g == nullptr) return -1;
  // Entries of an instance at or past maxinstances would never reach the
  // tables: the instance numbers run 0 .. maxinstances - 1.
  if (i >= g->maxinstances) {
    std::printf("%s-Setup:  invalid instance %d ...\n", task(), i);
    return -1;
  }
  r.instance = i;
  g->instance[i].number = i;
  // Selecting an instance again starts its entry list over; entries given for it earlier no longer
  // count.
  g->instance[i].nparams = 0;
  return 0;
}

// A "key=value" word: the key must be `key`; the value follows the "=".
bool keyed(const char* word, const char* key, const char** value) {
  const char* eq = std::strchr(word, '=');
  if (eq == nullptr) return false;
  // The lengths are compared as well, so that neither "re=Y" nor "required=Y" passes for the key
  // "req". The value points into the word and may be empty, which callers have to test.
  if (static_cast<size_t>(eq - word) != std::strlen(key) || std::strncmp(word, key, std::strlen(key)) != 0)
    return false;
  *value = eq + 1;
  return true;
}

// The next entry of the selected instance, or null (refused).
Entry* next_entry(ReadState& r, const char* keyword) {
  Group* g = started_group(r, keyword);
  if (g == nullptr) return nullptr;
  Instance& in = g->instance[r.instance];
  // The entry is not counted here. The caller fills it and then raises nparams, so a line refused
  // before that leaves no half-filled entry in the count.
  if (in.nparams >= MAX_ENTRIES) {
    refuse("%s: instance %d of group %d already has %d entries", keyword, r.instance, r.g, MAX_ENTRIES);
    return nullptr;
  }
  return &in.entry[in.nparams];
}

int setup_param(ReadState& r, const char* arg) {
  Scanner s(arg);
  char w[5][64];
  int count = 0;
  bool too_long = false;
  while (count < 5 && s.word(w[count], sizeof w[count], &too_long)) {
    if (too_long) return refuse("param: word longer than %zu characters", sizeof w[0] - 1);
    ++count;
  }
  char extra[8];
  // Exactly five words are wanted: the name, the label, and the req, hist and dts settings in that
  // order. A sixth word is refused as well.
  if (count != 5 || s.word(extra, sizeof extra)) return scan_error(arg, count + (count == 5 ? 1 : 0));
  if (std::strlen(w[0]) >= NAME_SIZE) return refuse("param name %s longer than %d characters", w[0], NAME_SIZE - 1);
  const char *req = nullptr, *hist = nullptr, *dts = nullptr;
  if (!keyed(w[2], "req", &req) || !keyed(w[3], "hist", &hist) || !keyed(w[4], "dts", &dts) || req[0] == '\0' ||
      hist[0] == '\0')
    return scan_error(arg, count);
  Scanner ds(dts);
  int adjust = 0;
  if (!ds.number(&adjust)) return scan_error(arg, count);
  int label;
  // A pair of quote characters in place of the label is accepted: the parameter stays in the
  // cluster without a channel, and a warning is printed.
  if (std::strcmp(w[1], "\"\"") == 0) {
    label = NO_CHANNEL;
    std::printf("%s-Setup Warning: param %s ... VXI label not allocated\n", task(), w[0]);
  } else {
    label = VXIlabel(w[1]);
    // NO_CHANNEL is kept for parameters without a label, so a label that resolves to that value or
    // above is invalid.
    if (label < 0 || label >= NO_CHANNEL) {
      if (trace_with(diagnostics.bit)) std::printf("%s-Setup: param %s ... Invalid VXI label %s\n", task(), w[0], w[1]);
      return -1;
    }
  }
  Entry* e = next_entry(r, "param");
  if (e == nullptr) return -1;
  copy_name(e->name, w[0]);
  e->kind = 0;
  e->label = label;
  // Only the first letter counts, in either case; anything other than Y means no.
  e->required = req[0] == 'Y' || req[0] == 'y';
  e->histogram = hist[0] == 'Y' || hist[0] == 'y';
  // The offset runs on through the whole cluster, over instances and groups, and patterns draw
  // from the same count.
  e->offset = r.work.offset++;
  // The table has 4096 places, so the adjustment of a higher label, NO_CHANNEL included if it lies
  // there, is not stored.
  if (label < 4096) r.tsadjust[label] = adjust;
  r.work.group[r.g].instance[r.instance].nparams += 1;
  return 0;
}

int setup_pattern(ReadState& r, const char* arg) {
  Scanner s(arg);
  char name[NAME_SIZE], word[64];
  bool got = false, too_long = false;
  int bit = 0;
  int count = 0;
  if (!name_word(s, name, &got)) return -1;
  if (got) {
    ++count;
    // The second word has to be there but is used only in the diagnostic print.
    if (s.word(word, sizeof word, &too_long)) {
      ++count;
      if (s.number(&bit)) ++count;
    }
  }
  if (count != 3) return scan_error(arg, count);
  if (bit < 0 || bit > 15) return refuse("pattern %s: bit %d outside 0..15", name, bit);
  if (diag_on(2)) std::printf("%s-Setup: pattern %s %s bit %d\n", task(), name, too_long ? "?" : word, bit);
  int g = 0, i = 0, e = 0;
  // A pattern entry carries the same name as its source, so the search is limited to parameters;
  // otherwise a second pattern could be matched to the first one.
  if (!find_plain(r, name, true, &g, &i, &e))
    return refuse("pattern %s: no earlier parameter of that name in the cluster", name);
  const int source_label = r.work.group[g].instance[i].entry[e].label;
  Entry* en = next_entry(r, "pattern");
  if (en == nullptr) return -1;
  copy_name(en->name, name);
  en->kind = 1;
  en->label = source_label;
  // Group, instance and entry record where the source stands, which tables_of_entry uses again at
  // acceptance.
  en->group = g;
  en->instance = i;
  en->entry = e;
  en->source_label = source_label;
  en->bit = bit;
  en->required = 0;
  en->histogram = 0;
  en->offset = r.work.offset++;
  r.work.group[r.g].instance[r.instance].nparams += 1;
  return 0;
}

// A hook name: the first word of the line.
int hook_name(ReadState& r, const char* arg, char (&to)[NAME_SIZE], const char* which) {
  // A hook line ends the group list, so ngroups is settled even if more hook or action lines
  // follow.
  close_groups(r);
  Scanner s(arg);
  char name[NAME_SIZE];
  bool got = false;
  if (!name_word(s, name, &got)) return -1;
  if (!got) {
    if (trace_with(diagnostics.bit)) std::printf("%s-%s: arg <%s> ...\n", task(), which, arg);
    return -1;
  }
  copy_name(to, name);
  return 0;
}

int setup_init(ReadState& r, const char* arg) { return hook_name(r, arg, r.work.initialise_name, "Accept"); }
int setup_accept(ReadState& r, const char* arg) { return hook_name(r, arg, r.work.accept_name, "Accept"); }
int setup_store(ReadState& r, const char* arg) { return hook_name(r, arg, r.work.store_name, "Store"); }

int setup_viable(ReadState& r, const char* arg) {
  close_groups(r);
  Scanner s(arg);
  char name[NAME_SIZE], word[64];
  bool got = false;
  int fold = 1;
  int count = 0;
  if (!name_word(s, name, &got)) return -1;
  if (got) {
    ++count;
    // In variants with a fold the name stands alone or is followed by a word and a number: "sum
    // fold 3" sets the fold to 3, while "sum fold" is refused. In the others the rest of the line
    // is not read.
    if (r.variant.viable_fold && s.word(word, sizeof word)) {
      ++count;
      if (s.number(&fold)) ++count;
    }
  }
  if (count == 0 || count == 2) {
    if (trace_with(diagnostics.bit)) std::printf("%s-Viable: arg <%s> ...\n", task(), arg);
    return -1;
  }
  copy_name(r.work.viable_name, name);
  r.work.fold = count == 3 ? fold : 1;
  return 0;
}

// Resolves an action's parameter name; false (refused) when it names no
// entry of the cluster.
bool resolve(ReadState&, const char* action, const char* name, int* g, int* i, int* e, int* type) {
  // The lookup works on the process-wide state, which is the record in hand here, so the reader's
  // argument goes unused.
  if (find_param_offset(name, g, i, e, type) != 0) return true;
  refuse("action %s: no parameter %s in the cluster", action, name);
  return false;
}

// The value mode an axis's name prefix gives, the prefix removed.
int axis_mode(char* name) {
  int mode = 0;
  if (name[0] == '&')
    mode = 1;
  else if (name[0] == '@')
    mode = 3;
  else if (name[0] == '!')
    mode = 2;
  // Moving strlen bytes from the second character on takes the terminator along: "&e1" becomes
  // "e1" with mode 1.
  if (mode != 0) std::memmove(name, name + 1, std::strlen(name));
  return mode;
}

int setup_action(ReadState& r, const char* arg) {
  close_groups(r);
  Cluster& c = r.work;
  Scanner s(arg);
  char kind[NAME_SIZE], name[NAME_SIZE];
  bool got_kind = false, got_name = false;
  if (!name_word(s, kind, &got_kind)) return -1;
  if (!got_kind) {
    if (trace_with(diagnostics.bit)) std::printf("%s-Action: scan args <%s> ...\n", task(), arg);
    return -1;
  }
  // The slot is filled in place and counted only at the end of the function, so a refused line
  // does not add an action.
  if (c.nactions >= MAX_ACTIONS) return refuse("action %s: the cluster already has %d actions", kind, MAX_ACTIONS);
  Action& a = c.action[c.nactions];
  std::memset(&a, 0, sizeof a);
  const bool builtin = std::strcmp(kind, "tac") == 0 || std::strcmp(kind, "histogram") == 0;
  if (builtin) {
    if (!name_word(s, name, &got_name)) return -1;
    copy_name(a.name, got_name ? name : kind);
  }
  int* p = a.p;
  if (std::strcmp(kind, "tac") == 0) {
    // name, mode, start, stop, offset, low, high and one further number
    int mode = 0, off = 0, low = 0, high = 0, last = 0;
    bool got1 = false, got2 = false;
    // Each step runs only when all those before it succeeded, so count tells how far the line
    // scanned. A line without a name stays at 0 and is refused.
    int count = got_name;
    if (count == 1 && s.number(&mode)) ++count;
    if (count == 2) {
      if (!name_word(s, a.name1, &got1)) return -1;
      if (got1) ++count;
    }
    if (count == 3) {
      if (!name_word(s, a.name2, &got2)) return -1;
      if (got2) ++count;
    }
    if (count == 4 && s.number(&off)) ++count;
    if (count == 5 && s.number(&low)) ++count;
    if (count == 6 && s.number(&high)) ++count;
    if (count == 7 && s.number(&last)) ++count;
    if (count != 8) return scan_error(arg, count);
    a.type = ACTION_TAC;
    p[13] = off;
    p[7] = low;
    p[8] = high;
    p[9] = 16384;
    p[14] = mode;
    // Group, instance and entry of the first parameter go to p[1], p[3] and p[5], and those of the
    // second to p[2], p[4] and p[6]. p[11] and p[12] tell whether each name had the dotted form.
    // Code that runs the action must use the same layout.
    if (!resolve(r, a.name, a.name1, &p[1], &p[3], &p[5], &p[11])) return -1;
    if (!resolve(r, a.name, a.name2, &p[2], &p[4], &p[6], &p[12])) return -1;
    p[0] = 0;
  } else if (std::strcmp(kind, "histogram") == 0) {
    // name, split, x param, x length, x value [, y param, y length, y value]
    int split = 0, xlen = 0, xval = 0, ylen = 0, yval = 0;
    bool gx = false, gy = false;
    int count = got_name;
    if (count == 1 && s.number(&split)) ++count;
    if (count == 2) {
      if (!name_word(s, a.name1, &gx)) return -1;
      if (gx) ++count;
    }
    if (count == 3 && s.number(&xlen)) ++count;
    if (count == 4 && s.number(&xval)) ++count;
    if (count == 5) {
      if (!name_word(s, a.name2, &gy)) return -1;
      if (gy) ++count;
    }
    if (count == 6 && s.number(&ylen)) ++count;
    if (count == 7 && s.number(&yval)) ++count;
    if (count != 5 && count != 8) return scan_error(arg, count);
    const bool two_d = count == 8;
    // The prefix has to come off before the lookup, since entry names are compared whole.
    p[7] = axis_mode(a.name1);
    if (!resolve(r, a.name, a.name1, &p[1], &p[3], &p[5], &p[13])) return -1;
    if (two_d) {
      p[8] = axis_mode(a.name2);
      if (!resolve(r, a.name, a.name2, &p[2], &p[4], &p[6], &p[14])) return -1;
    }
    // In a histogram p[11] and p[12] hold the axis values, and the name forms are in p[13] and
    // p[14], unlike in a tac.
    p[11] = xval;
    p[12] = two_d ? yval : 0;
    p[15] = split;
    p[0] = 0;
    if (!two_d) {
      // A length of 0 asks for the default: 16384 channels in one dimension, and 1024 per axis in
      // two.
      p[9] = xlen != 0 ? xlen : 16384;
      p[10] = 0;
      a.type = p[13] == 1 ? ACTION_HIST1D_INDEXED : ACTION_HIST1D;
    } else {
      p[9] = xlen != 0 ? xlen : 1024;
      p[10] = ylen != 0 ? ylen : 1024;
      // A dotted x name adds 1 and a dotted y name adds 2, so both together give ACTION_HIST2D +
      // 3. The four two-dimensional types must therefore stay consecutive.
      a.type = ACTION_HIST2D + (p[13] == 1 ? 1 : 0) + (p[14] == 1 ? 2 : 0);
    }
  } else {
    // A generic action of the cluster type's library.
    if (!identifier(kind)) return refuse("action <%s>: only letters, digits and _ name a library function", kind);
    copy_name(a.name, kind);
    a.type = ACTION_GENERIC;
    int v = 0;
    char second[64];
    Scanner t(s.rest());
    // The second word is optional: "smooth 5" puts 5 into p[1], while a missing or non-numeric
    // word leaves the 0 from the clearing above.
    if (t.word(second, sizeof second)) {
      Scanner n(second);
      if (n.number(&v)) p[1] = v;
    }
  }
  c.nactions += 1;
  return 0;
}

int setup_prefilter(ReadState& r, const char* arg) {
  Scanner s(arg);
  char w[64];
  if (!s.word(w, sizeof w)) return scan_error(arg, 0);
  if (trace_set()) std::printf("%s-Setup: scan args <%s> ret %d ...\n", task(), arg, 1);
  // Any other word is accepted too and means no prefilter, so a misspelt one brings no message.
  r.work.prefilter = std::strcmp(w, "fast") == 0 ? 2 : std::strcmp(w, "slow") == 0 ? 1 : 0;
  return 0;
}

int setup_bgocluster(ReadState& r, const char* arg) {
  Scanner s(arg);
  char w[64];
  if (!s.word(w, sizeof w)) return scan_error(arg, 0);
  if (trace_set()) std::printf("%s-Setup: scan args <%s> ret %d ...\n", task(), arg, 1);
  // These values choose the branches in tables_of_entry: 1 takes an instance's first entry in
  // group 0, 2 takes the patterns of group 1, and 0 leaves the BGO tables alone.
  r.work.bgocluster = std::strcmp(w, "true") == 0 || std::strcmp(w, "adc") == 0 ? 1
                      : std::strcmp(w, "pattern") == 0                          ? 2
                                                                                : 0;
  return 0;
}

int setup_outputmode(ReadState& r, const char* arg) {
  int v = 0;
  if (!one_number(arg, &v)) return -1;
  if (trace_set()) std::printf("%s-Setup: scan args <%s> ret %d ...\n", task(), arg, 1);
  // The description keeps it in 16 bits.
  if (v < -32768 || v > 32767) return refuse("outputmode %d does not fit 16 bits", v);
  Group* g = current_group(r);
  if (g == nullptr) return -1;
  g->outputmode = v;
  return 0;
}

struct Keyword {
  const char* keyword;
  // Receives the text after the space that follows the keyword, and returns 0 to let the reading
  // go on.
  int (*handler)(ReadState&, const char*);
};

// The table `namevalue`, searched in order.
const Keyword namevalue[] = {
    {"cluster", setup_cluster},       {"width", setup_width},
    {"maxgroups", setup_maxgroups},   {"maxinstances", setup_maxinstances},
    {"ninstances", setup_ninstances}, {"histparams", setup_histparams},
    {"instance", setup_instance},     {"param", setup_param},
    {"pattern", setup_pattern},       {"init", setup_init},
    {"accept", setup_accept},         {"viable", setup_viable},
    {"store", setup_store},           {"action", setup_action},
    {"prefilter", setup_prefilter},   {"bgocluster", setup_bgocluster},
    {"outputmode", setup_outputmode}, {"", nullptr},
};

const Keyword* lookup(const ReadState& r, const char* keyword) {
  for (const Keyword* k = namevalue; k->handler != nullptr; ++k) {
    // For a variant without it the keyword counts as unknown, which ends the reading with an
    // error.
    if (k->handler == setup_outputmode && !r.variant.outputmode) continue;
    if (std::strcmp(k->keyword, keyword) == 0) return k;
  }
  return nullptr;
}

void reset_tables(ReadState& r) {
  const LabelTables& t = *r.tables;
  for (int s = 0; s < MAX_CLUSTERS; ++s) t.cluster_type_name[s][0] = '\0';
  *t.nclusters = 0;
  for (int l = 0; l < LABELS; ++l) {
    t.param_type[l] = 0;
    t.fast_slow[l] = 0;
    // -1 marks labels and elements that no cluster has tied together; 0 could not, since it is a
    // valid label.
    t.bgo_filter_bgoparam[l] = -1;
    for (int k = 0; k < 16; ++k) t.bgo_filter_geparam[l][k] = -1;
  }
  std::memset(r.tsadjust, 0, sizeof r.tsadjust);
  for (int l = 0; l < 4096; ++l) t.tsadjust[l] = 0;
}

}  // namespace

// Adds up the entries of every instance in every group: four instances of three entries and one of
// two need 14 slots. It relies on ngroups, so the groups must be closed first.
int record_slots(const Cluster& c) {
  int n = 0;
  for (int g = 0; g < c.ngroups && g < MAX_GROUPS; ++g)
    for (int i = 0; i < c.group[g].maxinstances && i < MAX_INSTANCES; ++i) n += c.group[g].instance[i].nparams;
  return n;
}

// Returns 1 when the name is found and 0 when not. A plain name gives the first entry so called;
// "ge.energy" means entry "energy" of the group named "ge". The type, 0 for plain and 1 for
// dotted, is set even when nothing is found.
int find_param_offset(const char* name, int* group, int* instance, int* entry, int* type) {
  const ReadState& r = state();
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) {
    *type = 0;
    return find_plain(r, name, false, group, instance, entry) ? 1 : 0;
  }
  *type = 1;
  const size_t alen = static_cast<size_t>(dot - name);
  const char* b = dot + 1;
  const Cluster& c = r.work;
  for (int g = 0; g < groups_so_far(r); ++g) {
    const Group& gr = c.group[g];
    if (std::strlen(gr.instance_name) != alen || std::strncmp(gr.instance_name, name, alen) != 0) continue;
    for (int i = 0; i < gr.maxinstances && i < MAX_INSTANCES; ++i) {
      const Instance& in = gr.instance[i];
      // The first instance that has entries stands for the group: if the name is not among them
      // the search ends, and later instances and groups of the same name are not tried. The
      // instance reported is 0, whichever one was looked at.
      if (in.nparams == 0) continue;
      for (int e = 0; e < in.nparams; ++e)
        if (std::strcmp(in.entry[e].name, b) == 0) {
          *group = g;
          *instance = 0;
          *entry = e;
          return 1;
        }
      return 0;
    }
    return 0;
  }
  return 0;
}

int read_setup_file(const char* path, const LabelTables& tables, Descriptions* back_end, const Variant& variant,
                    const char* vxifile) {
  ReadState& r = state();
  r.tables = &tables;
  r.back_end = back_end;
  r.variant = variant;
  r.in_hand = false;
  // Set before any line is read, since param lines resolve their labels through VXIlabel; null
  // keeps the name already there.
  if (vxifile != nullptr) std::snprintf(VXIfile, sizeof VXIfile, "%s", vxifile);
  FILE* f = path != nullptr ? std::fopen(path, "re") : nullptr;
  if (f == nullptr) {
    // The printing in between may change errno, so it is saved for perror.
    const int err = errno;
    std::printf("%s: read_clustersetupfile %s ...\n", task(), path != nullptr ? path : "");
    errno = err;
    std::perror("Setup File Open");
    return -1;
  }
  if (diag_on(0)) std::printf("%s: Read setupfile %s\n", task(), path);
  // Cleared only once the file is open, so a missing file leaves the earlier tables as they were.
  reset_tables(r);
  if (back_end != nullptr) back_end->reset();
  reset_working_record(r);
  // A line may have up to 126 characters and its newline; fgets would hand over the rest of a
  // longer one as a line of its own.
  char line[128];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++lineno;
    // A comment sign counts only in the first column, while keywords may be indented with spaces.
    if (line[0] == '#' || line[0] == '\n') continue;
    if (diag_on(2)) std::printf("%s: Read setupfile line %d: %s\n", task(), lineno, line);
    const char* p = line;
    while (*p == ' ') ++p;
    const char* space = std::strchr(p, ' ');
    const Keyword* k = nullptr;
    char keyword[16];
    const size_t klen = space != nullptr ? static_cast<size_t>(space - p) : 0;
    // A keyword needs a space after it, so one that stands alone on its line is refused like an
    // unknown one. The length test leaves room for the terminator in the 16 bytes.
    if (space != nullptr && klen < sizeof keyword) {
      // Keywords match in either case, as the table holds small letters; the arguments keep
      // theirs.
      for (size_t i = 0; i < klen; ++i) keyword[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
      keyword[klen] = '\0';
      k = lookup(r, keyword);
    }
    if (k == nullptr) {
      std::fclose(f);
      std::printf("%s: Read setupfile line %d: Error at %s, no setup function\n", task(), lineno, line);
      return -1;
    }
    if (k->handler(r, space + 1) != 0) {
      std::fclose(f);
      std::printf("%s: Read setupfile line %d: Error at %s in setup function\n", task(), lineno, line);
      return -1;
    }
  }
  std::fclose(f);
  int ret = 0;
  // No cluster line follows the last cluster, so it is accepted here.
  if (r.in_hand) ret = cluster_arrays_accept(r);
  // Reached only when every line was handled without error; after an earlier stop the caller's
  // table holds the zeros from the reset.
  for (int l = 0; l < 4096; ++l) tables.tsadjust[l] = r.tsadjust[l];
  return ret;
}

}  // namespace clustersetup
