// The set-up modules of the action kinds: each parses its kind's "action"
// lines into its own tables (by node) and writes its share of the generated
// source: declarations and action records, lines of the pre-initialise,
// post-initialise, flush and tidy functions, and the calls in the search.
// Every name that reaches the generated text is an identifier (checked at
// config), every table ends where its array ends, and the braces of the
// output calls stay balanced.
#include "actionmodules.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actionsetup.h"
#include "ebcommon.h"
#include "gatemap.h"
#include "nodesetup.h"

namespace es {

// The config functions fill these tables while the node set-up is read, and the writing functions
// read them back, so a node's actions have to be configured before its source is written. The row
// is the node number, the column is the index stored in the node's action entry, and the counts in
// nodelist tell how many columns are filled.
histogram_struct hist[kNodes][kNodeActions];
tac_struct tac[kNodes][kNodeActions];
gate2d_struct gate2d[kNodes][kNodeActions];
// A node holds one position set and one match at most, so these two tables have no column and
// their actions are entered with index 0.
xyset_struct xyset[kNodes];
xymatch_struct xymatch[kNodes];
output_struct output[kNodes][kNodeActions];

namespace {

// ---- argument fields --------------------------------------------------------------

// The words of an argument text (at most 16, each below 128 characters).
struct Words {
  char w[16][128] = {};
  int n = 0;
  explicit Words(const char* s) {
    // Words after the sixteenth are dropped without a message, so a caller that must refuse extra
    // words has to compare n itself, as tac_config does.
    while (n < 16) {
      while (*s == ' ' || *s == '\t') ++s;
      if (*s == '\0') break;
      size_t k = 0;
      while (s[k] != '\0' && s[k] != ' ' && s[k] != '\t') ++k;
      // An overlong word is cut to 127 characters, but s still moves by its full length k, so the
      // cut-off tail does not turn up as a word of its own.
      const size_t c = k < sizeof w[0] ? k : sizeof w[0] - 1;
      std::memcpy(w[n], s, c);
      w[n][c] = '\0';
      ++n;
      s += k;
    }
  }
};

bool to_int(const char* s, int* v) {
  if (*s == '\0') return false;
  // strtol reports overflow through errno alone and does not clear it on success, so it is reset
  // here or an earlier error would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long x = std::strtol(s, &end, 10);
  // The whole word must be the number: "12a" stops at the "a" and fails. The explicit limits
  // matter where long is wider than int, since the cast below would otherwise change the value. On
  // failure *v keeps its old value.
  if (*end != '\0' || errno != 0 || x < -2147483647L - 1 || x > 2147483647L) return false;
  *v = static_cast<int>(x);
  return true;
}

// An int at the start of `s` (after blanks), ended by a blank or the end;
// *end (when given) is put after it.
bool leading_int(const char* s, int* v, const char** end) {
  while (*s == ' ' || *s == '\t') ++s;
  char word[32];
  size_t k = 0;
  while (s[k] != '\0' && s[k] != ' ' && s[k] != '\t') ++k;
  // The word buffer takes 31 characters and the terminator; a longer word is refused, not cut,
  // because a cut number would read as a different one.
  if (k == 0 || k >= sizeof word) return false;
  std::memcpy(word, s, k);
  word[k] = '\0';
  if (!to_int(word, v)) return false;
  // The position is stored on success alone, so after a failure the caller's pointer still stands
  // at the word that did not fit. gate2d_config relies on this to find text left over after the
  // points.
  if (end != nullptr) *end = s + k;
  return true;
}

// Reads the fields of `format` ('s' a name of at most 30 characters, 'd'
// an int) from the words in order, as a scan would: the number of fields
// read before the first that does not fit.
int scan(const Words& w, const char* format, char* const* names, int* const* ints) {
  int got = 0, ns = 0, ni = 0;
  for (const char* f = format; *f != '\0'; ++f, ++got) {
    // Running out of words ends the scan like a misfit does: the format "ssddsdd" on the four
    // words "h n:e 4096 0" gives 4. Words beyond the format are not looked at.
    if (got >= w.n) return got;
    if (*f == 's') {
      // The check comes before the copy because each name target is an array of kNameSize
      // characters, and one of them is needed for the terminator.
      if (std::strlen(w.w[got]) >= static_cast<size_t>(kNameSize)) return got;
      std::strcpy(names[ns++], w.w[got]);
    } else if (!to_int(w.w[got], ints[ni++])) {
      return got;
    }
  }
  return got;
}

int invalid_args(int got) {
  std::printf("%s Setup_action: Node %d Invalid action args ... %d\n", task, current_node, got);
  return -1;
}

int refuse_name(const char* what, const char* name) {
  std::printf("%s Setup_action: Node %d %s name %s is not an identifier ...\n", task, current_node, what, name);
  return -1;
}

int table_full(const char* what) {
  std::printf("%s Setup_action: Node %d too many %s actions ...\n", task, current_node, what);
  return -1;
}

eventdata& node() { return nodelist[current_node]; }

// Enters an action at the end of the current node's list. The index is the column in the kind's
// own table, so callers pass their count before raising it, and they store the entry after this
// succeeds so that a full list leaves their table unchanged.
bool append_action(int type, int index) {
  eventdata& d = node();
  if (d.nactions < 0 || d.nactions >= kNodeActions) return false;
  d.action[d.nactions++] = action_struct{type, index};
  return true;
}

// Resolves a parameter name into `p` (range and scale are the caller's).
bool resolve(const char* name, param_ref* p) {
  // The result 1 alone counts as found. The addresses of range and scale are not handed over, so
  // values that the scan has already put there survive the lookup.
  return find_param_offset(name, &p->node, &p->cluster, &p->group, &p->instance, &p->offset, &p->type, &p->indexed) ==
         1;
}

void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
  // Without an open output file the writers run through and produce nothing.
  if (codefp == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(codefp, format, ap);
  va_end(ap);
}

// Brings a count into 0..max before it bounds a loop, so a bad count cannot lead past a table row:
// with max 8, -1 gives 0 and 9 gives 8.
int count_of(int n, int max) { return n < 0 ? 0 : n > max ? max : n; }

// The cluster type of a node's cluster, when the generated text may carry
// it as part of a function name.
const char* family_of(int n) {
  const int c = find_cluster_from_node(n);
  if (c < 0 || eb::ebsh == nullptr) return nullptr;
  char t[kNameSize];
  std::memcpy(t, eb::ebsh->cluster_type_name[c], sizeof t);
  t[sizeof t - 1] = '\0';
  // The result lives in one static buffer that the next call overwrites, so use it before asking
  // for another node's family. The callers here put at most one result into each output line.
  static char out[kNameSize];
  std::memcpy(out, t, sizeof out);
  // Only the families the stage exports have position functions.
  static const char* const families[] = {"mwpc",  "sistrip", "sipin",    "planar",    "segclover",
                                         "phase1", "sacred", "quad", "afrodite", "solarcells"};
  for (const char* f : families)
    if (std::strcmp(out, f) == 0) return out;
  return nullptr;
}

// ---- 1 histogram ----------------------------------------------------------------------

int histogram_config(const char*, const char* args) {
  eventdata& d = node();
  if (d.nhistograms < 0 || d.nhistograms >= kNodeActions) return table_full("histogram");
  histogram_struct h{};
  const Words w(args);
  char* names[] = {h.name, h.x, h.y};
  int* ints[] = {&h.px.range, &h.px.scale, &h.py.range, &h.py.scale};
  // The long form is tried first. "h n:e 4096 0 n:t 512 2" fills all seven fields and is
  // two-dimensional; with a y range of 0 or less the same form counts as one-dimensional.
  int got = scan(w, "ssddsdd", names, ints);
  if (got == 7) {
    h.dimension = h.py.range > 0 ? 2 : 1;
  } else {
    // The failed long scan may have left a y name or range behind, so the entry is cleared before
    // the short form is read from the first word again. The pointers in names1 stay good because h
    // is overwritten in place.
    h = histogram_struct{};
    char* names1[] = {h.name, h.x};
    int* ints1[] = {&h.px.range, &h.px.scale};
    got = scan(w, "ssdd", names1, ints1);
    if (got < 4) return invalid_args(got);
    h.dimension = 1;
  }
  // The name becomes part of C variable names such as node_name in the generated source, so
  // anything but an identifier would break its compilation.
  if (!code_identifier(h.name)) return refuse_name("histogram", h.name);
  if (!resolve(h.x, &h.px)) {
    std::printf("find_param_offset returned %d for %s\n", 0, h.x);
    return -1;
  }
  if (h.dimension == 2 && !resolve(h.y, &h.py)) {
    std::printf("find_param_offset returned %d for %s\n", 0, h.y);
    return -1;
  }
  // A y axis that was given but is not used is wiped, so that histogram_data writes zeros for it
  // and not half-filled settings.
  if (h.dimension == 1) {
    h.y[0] = '\0';
    h.py = param_ref{};
  }
  if (!append_action(1, d.nhistograms)) return table_full("node");
  hist[current_node][d.nhistograms++] = h;
  return 0;
}

// Writes one define call per spectrum. The quoted name joins node and histogram with a dot, while
// the variable that receives the result joins them with an underscore and must match the
// declaration from histogram_data.
int histogram_preinit(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.nhistograms, kNodeActions); ++i) {
    const histogram_struct& h = hist[n][i];
    if (h.dimension == 2)
      emit("  ret=hist2d_define(\"%s.%s\",&%s_%s, %d, %d);\n", d.name, h.name, d.name, h.name, h.px.range, h.py.range);
    else
      emit("  ret=hist1d_define(\"%s.%s\",&%s_%s, %d);\n", d.name, h.name, d.name, h.name, h.px.range);
    emit("  if(ret) return -1;\n");
  }
  return 0;
}

// The record is declared with 0 in p0 because the spectrum does not exist until the define calls
// of the pre-initialise part have run. This line then copies the result over, and the run-time
// actions use p0 to find the spectrum to count in.
int histogram_postinit(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.nhistograms, kNodeActions); ++i)
    emit("  AR_%s_%s.p0=(int)%s_%s;\n", d.name, hist[n][i].name, d.name, hist[n][i].name);
  return 0;
}

int histogram_data(int n) {
  const eventdata& d = nodelist[n];
  const int k = count_of(d.nhistograms, kNodeActions);
  for (int i = 0; i < k; ++i) emit("int *%s_%s;\n", d.name, hist[n][i].name);
  for (int i = 0; i < k; ++i) {
    const histogram_struct& h = hist[n][i];
    // The initialiser is positional, and the run-time code reads the same order: group, instance,
    // offset, type, range, scale and indexed, each as an x and y pair from p1 to p14. Changing the
    // order here means changing histogram_x and histogram_y in actions.cpp too.
    emit("ActionRecord AR_%s_%s={\"Histogram\",0,0,0,0,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d};\n", d.name, h.name,
         h.px.group, h.py.group, h.px.instance, h.py.instance, h.px.offset, h.py.offset, h.px.type, h.py.type,
         h.px.range, h.py.range, h.px.scale, h.py.scale, h.px.indexed, h.py.indexed);
  }
  return 0;
}

// Writes the call for column i of the node's histograms. A histogram counts and does not select,
// so its result is not tested and no jump to the path's end is written.
int histogram_code(int n, int i, int) {
  if (i < 0 || i >= kNodeActions) return 0;
  const histogram_struct& h = hist[n][i];
  const char* nn = nodelist[n].name;
  if (!h.px.indexed) {
    if (h.dimension == 2)
      emit("  ESaction_histogram_2d_simple(&AR_%s_%s,current_clusptr[%d],current_clusptr[%d]);\n", nn, h.name, h.px.node,
           h.py.node);
    else
      emit("  ESaction_histogram_1d_simple(&AR_%s_%s,current_clusptr[%d]);\n", nn, h.name, h.px.node);
  } else {
    if (h.dimension == 2)
      emit("  ESaction_histogram_2d_indexedXY(&AR_%s_%s,current_clusptr[%d],current_clusptr[%d]);\n", nn, h.name,
           h.px.node, h.py.node);
    else
      emit("  ESaction_histogram_1d_indexed(&AR_%s_%s,current_clusptr[%d]);\n", nn, h.name, h.px.node);
  }
  return 0;
}

// ---- 2 tac ------------------------------------------------------------------------------

int tac_config(const char*, const char* args) {
  eventdata& d = node();
  if (d.ntacs < 0 || d.ntacs >= kNodeActions) return table_full("tac");
  tac_struct t{};
  const Words w(args);
  char* names[] = {t.name, t.start, t.stop};
  int* ints[] = {&t.px.range, &t.px.scale, &t.gate1, &t.gate2, &t.delay};
  const int got = scan(w, "sssddddd", names, ints);
  // The word count is tested as well as the scan result, so a ninth word is refused here, whereas
  // the histogram form ignores extra words.
  if (got != 8 || w.n != 8) return invalid_args(got);
  if (!code_identifier(t.name)) return refuse_name("tac", t.name);
  // One range and one scale are given for the difference, and the scan puts them into px. They are
  // kept aside and written to both ends after the lookups, since py has none of its own on the
  // line.
  const int range = t.px.range, scale = t.px.scale;
  if (!resolve(t.start, &t.px)) {
    std::printf("find_param_offset returned %d for %s\n", 0, t.start);
    return -1;
  }
  if (!resolve(t.stop, &t.py)) {
    std::printf("find_param_offset returned %d for %s\n", 0, t.stop);
    return -1;
  }
  t.px.range = t.py.range = range;
  t.px.scale = t.py.scale = scale;
  if (!append_action(2, d.ntacs)) return table_full("node");
  tac[current_node][d.ntacs++] = t;
  return 0;
}

int tac_preinit(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.ntacs, kNodeActions); ++i) {
    emit("  ret=hist1d_define(\"%s.%s\",&%s_%s, %d);\n", d.name, tac[n][i].name, d.name, tac[n][i].name,
         tac[n][i].px.range);
    emit("  if(ret) return -1;\n");
  }
  return 0;
}

int tac_postinit(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.ntacs, kNodeActions); ++i)
    emit("  AR_%s_%s.p0=(int)%s_%s;\n", d.name, tac[n][i].name, d.name, tac[n][i].name);
  return 0;
}

int tac_data(int n) {
  const eventdata& d = nodelist[n];
  const int k = count_of(d.ntacs, kNodeActions);
  for (int i = 0; i < k; ++i) emit("int *%s_%s;\n", d.name, tac[n][i].name);
  for (int i = 0; i < k; ++i) {
    const tac_struct& t = tac[n][i];
    // The positions differ from the histogram record: p7 and p8 carry the gate limits, p9 and p10
    // range and scale, p11 and p12 the indexed marks, and p13 the delay. The run-time tac function
    // reads the limits, range, scale and delay from these places.
    emit("ActionRecord AR_%s_%s={\"Tac\",0,0,0,0,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d};\n", d.name, t.name,
         t.px.group, t.py.group, t.px.instance, t.py.instance, t.px.offset, t.py.offset, t.gate1, t.gate2, t.px.range,
         t.px.scale, t.px.indexed, t.py.indexed, t.delay);
  }
  return 0;
}

// Picks the run-time form by which ends are indexed; an indexed end takes the group's first entry
// plus the offset, the other searches for the instance.
int tac_code(int n, int i, int path) {
  if (i < 0 || i >= kNodeActions) return 0;
  const tac_struct& t = tac[n][i];
  const char* fn = t.px.indexed && t.py.indexed ? "ESaction_tac_indexedXY"
                   : t.px.indexed               ? "ESaction_tac_indexedX"
                   : t.py.indexed               ? "ESaction_tac_indexedY"
                                                : "ESaction_tac_simple";
  emit("  ret=%s(&AR_%s_%s,current_clusptr[%d],current_clusptr[%d]);\n", fn, nodelist[n].name, t.name, t.px.node,
       t.py.node);
  // The action gives 0 when the difference plus delay lies outside the gate, and the search then
  // leaves this path. With limits 100 and 200, a result of 120 goes on and 250 jumps. A missing
  // parameter gives 1 and goes on. The label has to be written under the same search and path
  // numbers.
  emit("  if(!ret) goto search%dpath%dend;\n", current_search, path);
  return 0;
}

// ---- 3 xyset, 4 xymatch --------------------------------------------------------------

// Marks node k as having a position set (once).
void register_xyset(int k) {
  xyset_struct& s = xyset[k];
  s.node = k;
  s.cluster = find_cluster_from_node(k);
  if (nodelist[k].nxyset == 0) {
    // append_action works on current_node, but the position action belongs to node k, which may be
    // another node than the one being configured. The number is switched for the call and put back
    // at once.
    const int saved = current_node;
    current_node = k;
    if (append_action(3, 0)) nodelist[k].nxyset = 1;
    current_node = saved;
  }
}

int xyset_config(const char*, const char* args) {
  const int k = find_node_from_name(args);
  if (k < 0) return 0;  // a node without a name has nothing to position
  if (family_of(k) == nullptr) {
    std::printf("%s Setup_action: Node %d has no cluster type with position rules, no position set ...\n", task, k);
    return -1;
  }
  // nxyset makes repeats harmless: a node named in several lines, or named here and in a match,
  // gets a single position action.
  register_xyset(k);
  return 0;
}

// Resolves one parameter of node k's position names, "node:param".
bool resolve_xy(int k, const char* param, int* group, int* instance, int* offset) {
  // Sized for two names of full length, the colon and the terminator, so the joined name is not
  // cut.
  char name[2 * kNameSize + 2];
  std::snprintf(name, sizeof name, "%s:%s", nodelist[k].name, param);
  param_ref p{};
  // The lookup runs as if node k were being configured. The old number is restored before the
  // result is looked at, so the failure return cannot leave the wrong node current.
  const int saved = current_node;
  current_node = k;
  const bool ok = resolve(name, &p);
  current_node = saved;
  if (!ok) {
    std::printf("find_param_offset returned %d for %s\n", 0, name);
    return false;
  }
  *group = p.group;
  *instance = p.instance;
  *offset = p.offset;
  return true;
}

// Each axis takes up to two parameters. The second is looked at only when the first is given, and
// a parameter that is absent keeps the zeros of the static table.
bool resolve_xyparams(int k) {
  const eventdata& d = nodelist[k];
  xyset_struct& s = xyset[k];
  if (d.xyparam1[0] != '\0') {
    if (!resolve_xy(k, d.xyparam1, &s.groupx1, &s.instancex1, &s.offsetx1)) return false;
    if (d.xyparam2[0] != '\0' && !resolve_xy(k, d.xyparam2, &s.groupx2, &s.instancex2, &s.offsetx2)) return false;
  }
  if (d.xyparam3[0] != '\0') {
    if (!resolve_xy(k, d.xyparam3, &s.groupy1, &s.instancey1, &s.offsety1)) return false;
    if (d.xyparam4[0] != '\0' && !resolve_xy(k, d.xyparam4, &s.groupy2, &s.instancey2, &s.offsety2)) return false;
  }
  return true;
}

int xymatch_config(const char*, const char* args) {
  xymatch_struct m{};
  const Words w(args);
  char n1[kNameSize], n2[kNameSize];
  char* names[] = {m.name, n1, n2};
  int* ints[] = {&m.widthx, &m.widthy};
  const int got = scan(w, "sssdd", names, ints);
  if (got < 5) return invalid_args(got);
  if (!code_identifier(m.name)) return refuse_name("xymatch", m.name);
  m.node1 = find_node_from_name(n1);
  m.node2 = find_node_from_name(n2);
  if (m.node1 < 0 || m.node2 < 0) {
    std::printf("%s Setup_action: Node %d xymatch %s: no node %s ...\n", task, current_node, m.name,
                m.node1 < 0 ? n1 : n2);
    return -1;
  }
  // Both nodes need positions before they can be compared, so a node without a position set gets
  // one here, ahead of the match's own entry. A node that already has one is passed over, which
  // also covers a match of a node with itself.
  for (int k : {m.node1, m.node2}) {
    if (nodelist[k].nxyset != 0) continue;
    if (!resolve_xyparams(k)) return -1;
    if (family_of(k) == nullptr) {
      std::printf("%s Setup_action: Node %d xymatch %s: node %d has no cluster type to position ...\n", task,
                  current_node, m.name, k);
      return -1;
    }
    register_xyset(k);
  }
  if (node().nxymatch != 0) return table_full("xymatch");
  if (!append_action(4, 0)) return table_full("node");
  xymatch[current_node] = m;
  node().nxymatch = 1;
  return 0;
}

// The shared condition of the position writers. Declaration, initialise, search and tidy lines
// must appear together or not at all, or the generated source would use a record it does not
// declare. Node 0 is left out, as 0 marks the end of the node links.
bool has_xyset(int n) { return n != 0 && nodelist[n].nxyset != 0 && family_of(n) != nullptr; }

int xyset_preinit(int n) {
  if (!has_xyset(n)) return 0;
  emit("  ret=ESaction_%s_XYinit(&AR_%s_XYset);\n", family_of(n), nodelist[n].name);
  // An incomplete position map fails the set-up rather than position
  // records with it.
  emit("  if(ret) return -1;\n");
  return 0;
}

int xyset_data(int n) {
  if (!has_xyset(n)) return 0;
  const xyset_struct& s = xyset[n];
  emit("ActionRecord AR_%s_XYset={\"XYset\",0,0,0,0,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d};\n", nodelist[n].name,
       s.groupx1, s.groupx2, s.groupy1, s.groupy2, s.instancex1, s.instancex2, s.instancey1, s.instancey2, s.offsetx1,
       s.offsetx2, s.offsety1, s.offsety2);
  return 0;
}

int xyset_code(int n, int, int path) {
  if (!has_xyset(n)) return 0;
  emit("  ret=ESaction_%s_XYset(&AR_%s_XYset,current_clusptr[%d]);\n", family_of(n), nodelist[n].name, n);
  // A position action that gives 0 ends the path, so later actions on the path do not work with a
  // record that has no position.
  emit("  if(!ret) goto search%dpath%dend;\n", current_search, path);
  return 0;
}

int xyset_tidy(int n) {
  if (!has_xyset(n)) return 0;
  emit("  ret=ESaction_%s_XYtidy(&AR_%s_XYset);\n", family_of(n), nodelist[n].name);
  return 0;
}

int xymatch_data(int n) {
  if (nodelist[n].nxymatch == 0) return 0;
  const xymatch_struct& m = xymatch[n];
  // The variable is built from the match's own name without the node's, so matches on different
  // nodes need different names.
  emit("ActionRecord AR_%s_XYmatch={\"XYmatch\",0,0,0,%d,%d};\n", m.name, m.widthx, m.widthy);
  return 0;
}

int xymatch_code(int n, int, int path) {
  if (nodelist[n].nxymatch == 0) return 0;
  const xymatch_struct& m = xymatch[n];
  // The function is chosen by the family of the first node, and the records are passed in the
  // order in which the nodes were named.
  const char* f = family_of(m.node1);
  if (f == nullptr) return 0;
  emit("  ret=ESaction_%s_XYmatch(&AR_%s_XYmatch,current_clusptr[%d],current_clusptr[%d]);\n", f, m.name, m.node1,
       m.node2);
  emit("  if(!ret) goto search%dpath%dend;\n", current_search, path);
  return 0;
}

// ---- 5 gate2d --------------------------------------------------------------------------

int gate2d_config(const char*, const char* args) {
  eventdata& d = node();
  if (d.ngate2d < 0 || d.ngate2d >= kNodeActions) return table_full("gate2d");
  gate2d_struct g{};
  const Words w(args);
  char* names[] = {g.name, g.x, g.y};
  int* ints[] = {&g.px.range, &g.px.scale, &g.py.range, &g.py.scale};
  const int got = scan(w, "sssdddd", names, ints);
  if (got != 7) return invalid_args(got);
  // "gates", one character, the number of gates.
  const char* word = std::strstr(args, "gates");
  // The character after "gates" is skipped unread and the number starts behind it: for "gates=2"
  // word[5] is the "=" and leading_int reads "2". Testing word[5] first keeps word + 6 inside the
  // text.
  if (word == nullptr || word[5] == '\0') return -1;
  int ngates = 0;
  if (!leading_int(word + 6, &ngates, nullptr)) return -1;
  if (!code_identifier(g.name)) return refuse_name("gate2d", g.name);
  const int rx = g.px.range, sx = g.px.scale, ry = g.py.range, sy = g.py.scale;
  if (!resolve(g.x, &g.px)) {
    std::printf("gate2d: %d\n", 0);
    return -1;
  }
  if (!resolve(g.y, &g.py)) {
    std::printf("gate2d: %d\n", 0);
    return -1;
  }
  g.px.range = rx, g.px.scale = sx, g.py.range = ry, g.py.scale = sy;
  // The gate count bounds the writes to coords and npairs below, so it is checked before any gate
  // line is read. The y range is the row length of the map.
  if (ngates < 1 || ngates > kGates || rx < 1 || ry < 1 || ry > kMapRowCells) {
    std::printf("%s Setup_action: Node %d gate2d %s: %d gates over %d x %d channels cannot be mapped ...\n", task,
                current_node, g.name, ngates, rx, ry);
    return -1;
  }
  std::printf("gate2d: %d\n", ngates);
  std::printf("gate2d: %s\n", g.name);
  g.ngates = ngates;
  // The polygons follow on the next ngates set-up lines, which are consumed here. They must be
  // numbered 1, 2, 3 in order, and a missing or misnumbered line fails the action.
  for (int k = 1; k <= ngates; ++k) {
    char line[256];
    if (!next_setup_line(line, sizeof line)) return -1;
    // "gate2d", one character, the gate number, then the points.
    const char* q = line;
    while (*q == ' ' || *q == '\t') ++q;
    if (std::strncmp(q, "gate2d", 6) != 0) return -1;
    q += 6;
    while (*q == ' ' || *q == '\t') ++q;
    if (*q == '\0') return -1;
    // One non-blank character is skipped unread here, so a separator has to stand before the
    // number. "gate2d:1 10 20 30 20 30 40" gives gate 1 the points (10,20), (30,20) and (30,40),
    // and npairs[0] becomes 3.
    ++q;
    int number = 0;
    if (!leading_int(q, &number, &q) || number != k) return -1;
    int pairs = 0;
    for (;;) {
      int x = 0, y = 0;
      if (!leading_int(q, &x, &q)) break;
      if (!leading_int(q, &y, &q)) break;  // a last unpaired number is ignored
      // Tested after a full pair is read and before it is stored: exactly 32 points are accepted,
      // and the 33rd is refused before it could be written past the row.
      if (pairs == kGatePoints) {
        std::printf("%s Setup_action: Node %d gate2d %s: gate %d has more than %d points ...\n", task, current_node,
                    g.name, k, kGatePoints);
        return -1;
      }
      g.coords[k - 1][pairs++] = plosk::gates::window{x, y};
    }
    while (*q == ' ' || *q == '\t') ++q;
    // The point loop also stops at a word that is not a number, so whatever is left other than
    // blanks marks a malformed line.
    if (*q != '\0') return -1;
    g.npairs[k - 1] = pairs;
  }
  std::printf("gate2d: %d\n", g.ngates);
  if (!append_action(5, d.ngate2d)) return table_full("node");
  gate2d[current_node][d.ngate2d++] = g;
  return 0;
}

// Does two jobs: it writes the define call into the generated source and, while the source is
// being written, creates the map file itself from the polygons. Both use the name node.gate and
// the same ranges, so that the map found at run time has the expected layout.
int gate2d_preinit(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.ngate2d, kNodeActions); ++i) {
    const gate2d_struct& g = gate2d[n][i];
    emit("  ret=map2d_define(\"%s.%s\",&%s_%s, 0, %d, 0, %d);\n", d.name, g.name, d.name, g.name, g.px.range,
         g.py.range);
    emit("  if(ret) return -1;\n");
    const EBshared* b = eb::ebsh;
    if (b == nullptr) return -1;
    char file[512];
    // The directory field is read with a length limit because it may fill its array without a
    // terminator. The result is checked next, since a cut path would name a different file.
    const int len = std::snprintf(file, sizeof file, "%.*s/maps/%s.%s", static_cast<int>(strnlen(b->specdir, sizeof b->specdir)),
                                  b->specdir, d.name, g.name);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof file) return -1;
    const int ret = map2d_create(file, g.coords, g.npairs, g.ngates, 0, g.px.range, 0, g.py.range);
    if (ret < 0) return ret;
  }
  return 0;
}

int gate2d_postinit(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.ngate2d, kNodeActions); ++i) {
    const gate2d_struct& g = gate2d[n][i];
    // The map's address is a pointer: it goes to the record's pointer field.
    emit("  AR_%s_%s.pptr=map_address(\"%s.%s\",%d);\n", d.name, g.name, d.name, g.name, g.px.range * g.py.range);
    emit("  if(!AR_%s_%s.pptr) return -1;\n", d.name, g.name);
  }
  return 0;
}

int gate2d_data(int n) {
  const eventdata& d = nodelist[n];
  const int k = count_of(d.ngate2d, kNodeActions);
  for (int i = 0; i < k; ++i) emit("unsigned char *%s_%s;\n", d.name, gate2d[n][i].name);
  for (int i = 0; i < k; ++i) {
    const gate2d_struct& g = gate2d[n][i];
    // The twelve values follow the histogram order up to the scales, because the run-time gate
    // test reads its axes through the same histogram_x and histogram_y. The y range in p10 also
    // serves as the row length there.
    emit("ActionRecord AR_%s_%s={\"Gate2D\",0,0,0,0,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d};\n", d.name, g.name,
         g.px.group, g.py.group, g.px.instance, g.py.instance, g.px.offset, g.py.offset, g.px.type, g.py.type,
         g.px.range, g.py.range, g.px.scale, g.py.scale);
  }
  return 0;
}

int gate2d_code(int n, int i, int path) {
  if (i < 0 || i >= kNodeActions) return 0;
  const gate2d_struct& g = gate2d[n][i];
  emit("  ret=ESaction_gate2d_simple(&AR_%s_%s,current_clusptr[%d],current_clusptr[%d]);\n", nodelist[n].name, g.name,
       g.px.node, g.py.node);
  emit("  if(!ret) goto search%dpath%dend;\n", current_search, path);
  return 0;
}

// ---- 6 fold ----------------------------------------------------------------------------

int fold_config(const char*, const char* args) {
  // The name has to be present but is not kept. The fold is a single value of the node, so a later
  // fold action on the same node replaces an earlier one.
  const Words w(args);
  char name[kNameSize];
  int fold = 0;
  char* names[] = {name};
  int* ints[] = {&fold};
  const int got = scan(w, "sd", names, ints);
  if (got < 2) return invalid_args(got);
  node().fold = fold;
  if (!append_action(6, 0)) return table_full("node");
  return 0;
}

int fold_preinit(int n) {
  // A fold below 2 writes no line, so such a node keeps whatever clusters_fold holds by default.
  if (nodelist[n].fold >= 2) emit("  clusters_fold[%d]=%d;\n", n, nodelist[n].fold);
  return 0;
}

// ---- 9 output --------------------------------------------------------------------------

// The output module's state while the searches are written: the node that
// opened each channel, whether its flush line is written, the up marks.
int opener[4];
bool flush_written[4];
bool up_mark[kNodes];

int output_config(const char*, const char* args) {
  eventdata& d = node();
  if (d.noutputs < 0 || d.noutputs >= kNodeActions) return table_full("output");
  output_struct o{};
  const Words w(args);
  char mode[kNameSize];
  // "%s %d %s": name, channel, the mode word.
  char* n1[] = {o.name};
  int* i1[] = {&o.channel};
  int got = scan(w, "sd", n1, i1);
  // The mode word is taken by hand after the scan, and a missing or overlong one leaves the count
  // at 2, which is reported as invalid arguments. The output's name goes into messages alone, not
  // into the generated source, so it needs no identifier check.
  if (got == 2 && w.n >= 3 && std::strlen(w.w[2]) < sizeof mode) {
    std::strcpy(mode, w.w[2]);
    got = 3;
  }
  if (got < 3) return invalid_args(got);
  if (o.channel < 1 || o.channel > 2) {
    std::printf("%s Setup_action: Node %d output %s: channel %d is not an event channel (1 or 2) ...\n", task,
                current_node, o.name, o.channel);
    return -1;
  }
  if (std::strcmp(mode, "Events") == 0) {
    o.output_type = 0, o.output_mode = 0;
  } else if (std::strcmp(mode, "Tarquen_Events") == 0) {
    o.output_type = 0, o.output_mode = 1;
  } else if (std::strcmp(mode, "Clusters_Filtered") == 0) {
    // A node without up links has nothing above it to filter by, so it is written as a whole
    // event. This is decided from the links known when the action line is read.
    o.output_type = d.nup == 0 && d.up[0] == 0 ? 0 : 1, o.output_mode = 0;
  } else if (std::strcmp(mode, "Clusters_Filtered_PlusAll") == 0) {
    o.output_type = 2, o.output_mode = 0;
  } else {
    // Any other mode word falls back to filtered clusters and is not reported.
    o.output_type = 1, o.output_mode = 0;
  }
  if (!append_action(9, d.noutputs)) return table_full("node");
  output[current_node][d.noutputs++] = o;
  return 0;
}

// Writes no declarations, but uses the data step to clear the state of the previous run. It has to
// come before the output_code and output_flush calls, as a later call would forget the openers and
// the flush lines already written.
int output_data(int) {
  for (int& o : opener) o = 0;
  for (bool& f : flush_written) f = false;
  return 0;
}

void mark_up(int n, int depth) {
  // The mark stops the recursion at nodes already reached, so shared or circular up links end; the
  // depth is a second bound.
  if (n < 0 || n >= kNodes || up_mark[n] || depth > kNodes) return;
  up_mark[n] = true;
  for (int k = 0; k < kUpLinks; ++k)
    if (nodelist[n].up[k] > 0) mark_up(nodelist[n].up[k], depth + 1);
}

// Calls f(d) for the nodes down the chain from n, until the chain ends or
// reaches `stop`.
template <class F>
void down_chain(int n, int stop, F f) {
  int d = nodelist[n].down;
  // The start node itself is not passed to f. The step limit ends a chain that loops back on
  // itself, and a stop of -1 matches no node, so the chain is then followed to its end.
  for (int steps = 0; d > 0 && d < kNodes && d != stop && steps < kNodes; ++steps, d = nodelist[d].down) f(d);
}

int output_code(int n, int i, int path) {
  const eventdata& d = nodelist[n];
  const int k = count_of(d.noutputs, kNodeActions);
  if (i < 0 || i >= k) return 0;
  const output_struct& o = output[n][i];
  const int ch = o.channel;
  const bool qx = o.output_mode == 1;
  // Settled once before anything is written, because the opener may change at the end of this
  // function and the closing brace must match the opening one.
  const bool open = opener[ch] == 0;
  if (open) emit(qx ? "  if(ESoutputQXStart(%d))\n    {\n" : "  if(ESoutputStart(%d))\n    {\n", ch);
  const char* cluster_call = qx ? "ESoutputQXcluster" : "ESoutputcluster";
  const char* clusters_call = qx ? "ESoutputQXclusters" : "ESoutputclusters";
  if (o.output_type == 0) {
    emit(qx ? "    ret=ESoutputQXevent(%d,%d,%d);\n" : "    ret=ESoutputevent(%d,%d,%d);\n", ch, n,
         find_cluster_from_node(n));
    emit("    if(ret<0) return -1;\n");
    // The generated code tells two outcomes apart: a negative result ends the whole search with an
    // error, while a positive one gives up this path alone.
    emit("    if(ret) goto search%dpath%dend;\n", current_search, path);
    // Stops at the node that opened the channel, since its own output already covers the chain
    // from there down. With links 5 to 3 to 2, an output on node 5 writes 5, 3 and 2 when there is
    // no opener, but 5 alone when node 3 is the opener.
    down_chain(n, opener[ch], [&](int dn) {
      emit("    ret=%s(%d,%d,%d);\n", cluster_call, ch, dn, find_cluster_from_node(dn));
      emit("    if(ret<0) return -1;\n");
      emit("    if(ret) goto search%dpath%dend;\n", current_search, path);
    });
    emit(qx ? "    ESoutputQXend(%d);\n" : "    ESoutputEnd(%d);\n", ch);
    emit("    stats->eventsearch_events%d_found++;\n", ch);
  } else if (o.output_type == 1) {
    emit("    %s(%d,%d,%d);\n", cluster_call, ch, n, find_cluster_from_node(n));
    down_chain(n, -1, [&](int dn) { emit("    %s(%d,%d,%d);\n", cluster_call, ch, dn, find_cluster_from_node(dn)); });
  } else {
    // The marks are static and still hold the previous output's nodes, so they are cleared first.
    // After mark_up they cover n and the nodes above it, which are written in node order; n and
    // its down chain then follow with the clusters call.
    for (bool& m : up_mark) m = false;
    mark_up(n, 0);
    for (int u = 0; u < kNodes; ++u)
      if (up_mark[u]) emit("    %s(%d,%d,%d);\n", cluster_call, ch, u, find_cluster_from_node(u));
    emit("    %s(%d,%d);\n", clusters_call, ch, n);
    down_chain(n, -1, [&](int dn) { emit("    %s(%d,%d);\n", clusters_call, ch, dn); });
  }
  // Only a block this output opened is closed here.
  if (open) emit("    }\n");
  // After the node's last output, its channel's opener is this node.
  if (i == k - 1) opener[ch] = n;
  return 0;
}

int output_flush(int n) {
  const eventdata& d = nodelist[n];
  for (int i = 0; i < count_of(d.noutputs, kNodeActions); ++i) {
    const output_struct& o = output[n][i];
    // A channel is flushed once however many nodes write to it, and the first output met for that
    // channel decides which flush function is used.
    if (flush_written[o.channel]) continue;
    emit(o.output_mode == 1 ? "  ESoutputQXFlush(%d);\n" : "  ESoutputFlush(%d);\n", o.channel);
    flush_written[o.channel] = true;
  }
  return 0;
}

}  // namespace

void install_action_modules() {
  // The row number is the type that the kind passes to append_action, and the two must agree. The
  // hooks stand in the order config, pre-initialise, post-initialise, search code, data, flush,
  // tidy; a null marks a step for which the kind writes nothing.
  action_setup_fn[1] = {histogram_config, histogram_preinit, histogram_postinit, histogram_code, histogram_data,
                        nullptr, nullptr};
  action_setup_fn[2] = {tac_config, tac_preinit, tac_postinit, tac_code, tac_data, nullptr, nullptr};
  action_setup_fn[3] = {xyset_config, xyset_preinit, nullptr, xyset_code, xyset_data, nullptr, xyset_tidy};
  action_setup_fn[4] = {xymatch_config, nullptr, nullptr, xymatch_code, xymatch_data, nullptr, nullptr};
  action_setup_fn[5] = {gate2d_config, gate2d_preinit, gate2d_postinit, gate2d_code, gate2d_data, nullptr, nullptr};
  action_setup_fn[6] = {fold_config, fold_preinit, nullptr, nullptr, nullptr, nullptr, nullptr};
  action_setup_fn[9] = {output_config, nullptr, nullptr, output_code, output_data, output_flush, nullptr};
}

}  // namespace es
