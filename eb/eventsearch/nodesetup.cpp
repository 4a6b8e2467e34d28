// The node set-up file "currentsetup.ndef" of the event search, read in two
// passes: the first builds the nodes and their links, the second attaches
// the actions through the action set-up modules.  A keyword matches a row
// when its first n characters are the row's keyword (n the row keyword's
// length); rows are tried in table order.  Every line that would give the
// generated search code a name that is not an identifier, a node outside
// the 64 records, a link that is no node or a cluster that is not in the
// cluster set-up is refused with the line's number.
#include "nodesetup.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actionmodules.h"
#include "actionsetup.h"
#include "codegen.h"
#include "ebcommon.h"

namespace es {

eventdata nodelist[kNodes];
int nnodes = 0;
int current_node = 0;
// These three arrays run in parallel: entry i of each describes the same cluster, and only the
// first nclusters entries are valid. add_to_clusterlist fills them together.
char clusterlist[kListSize][kNameSize];
char clusternamelist[kListSize][kNameSize];
int clusterslotlist[kListSize];
int nclusters = 0;
const char* task = "EventSearch";

bool estrace(int level) {
  const EBshared* b = eb::ebsh;
  // The comparison is strict, so level 0 needs a trace of at least 1. A null control block simply
  // means no diagnostics.
  return b != nullptr && b->trace > level && (b->debug & kDebugEventSearch) != 0;
}

namespace {

// ---- words -----------------------------------------------------------------------

const char* skip_spaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// The next word of `p` (ended by a space or the end) into `out`; false when
// there is none.  A word longer than the buffer sets *too_long.
bool next_word(const char*& p, char* out, size_t size, bool* too_long = nullptr) {
  p = skip_spaces(p);
  if (*p == '\0') return false;
  const char* e = p;
  while (*e != '\0' && *e != ' ') ++e;
  const size_t n = static_cast<size_t>(e - p);
  if (too_long != nullptr) *too_long = n >= size;
  // A long word is cut to fit and terminated, but the cursor still moves past the whole of it, so
  // the next call starts at the following word and not in the tail of this one.
  const size_t k = n < size ? n : size - 1;
  std::memcpy(out, p, k);
  out[k] = '\0';
  p = e;
  return true;
}

// "node" followed by a decimal number below 64; -1 otherwise.
int node_number(const char* word) {
  if (std::strncmp(word, "node", 4) != 0) return -1;
  const char* d = word + 4;
  if (*d == '\0') return -1;
  int n = 0;
  for (; *d != '\0'; ++d) {
    if (!std::isdigit(static_cast<unsigned char>(*d))) return -1;
    n = n * 10 + (*d - '0');
    // Checking the limit after each digit also prevents overflow: n is below 64 before each
    // multiplication. "node007" gives 7, while "node64" is refused at its second digit.
    if (n >= kNodes) return -1;
  }
  return n;
}

// One signed 64-bit decimal number and nothing else; the scan result (the
// count of numbers read) in *count.
bool one_number(const char* arg, long long* value, int* count) {
  const char* p = skip_spaces(arg);
  // strtoll reports an out-of-range number only through errno and does not clear it on success, so
  // an earlier error must be wiped first. For "12 ab" the count is 1 but the result is false,
  // because text follows the number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  *count = (end != p && errno == 0) ? 1 : 0;
  if (*count == 0) return false;
  *value = v;
  return *skip_spaces(end) == '\0';
}

void copy_name(char (&out)[kNameSize], const char* in) {
  // The bounded length lets the input be longer than the field or lack a terminator within it; the
  // copy is then cut to kNameSize - 1 characters and terminated.
  const size_t n = strnlen(in, kNameSize - 1);
  std::memcpy(out, in, n);
  out[n] = '\0';
}

bool is_keyword(const char* s) {
  static const char* const keywords[] = {
      "auto",     "break",  "case",    "char",   "const",    "continue", "default",  "do",
      "double",   "else",   "enum",    "extern", "float",    "for",      "goto",     "if",
      "inline",   "int",    "long",    "register", "restrict", "return", "short",    "signed",
      "sizeof",   "static", "struct",  "switch", "typedef",  "union",    "unsigned", "void",
      "volatile", "while",  "asm",     "typeof", "_Bool",    "_Complex", "_Imaginary"};
  for (const char* k : keywords)
    if (std::strcmp(s, k) == 0) return true;
  return false;
}

// ---- the stage cluster list --------------------------------------------------------

// A cluster of slot `slot` in the list, once.
int add_to_clusterlist(int slot) {
  // Duplicates are recognised by slot, so a cluster watched by several nodes gets one entry and
  // keeps the position of its first registration.
  for (int i = 0; i < nclusters; ++i)
    if (clusterslotlist[i] == slot) return 0;
  if (nclusters >= kListSize) {
    std::printf("%s Setup_detectors: more than %d clusters ...\n", task, kListSize);
    return -1;
  }
  const ClusterDesc& d = eb::ebsh->clusterdesc[slot];
  // The precision in "%.*s" bounds how far the control block's field is read, so a name that fills
  // its field without a terminator is still copied correctly.
  std::snprintf(clusterlist[nclusters], kNameSize, "%.*s", kNameSize - 1, d.cluster_type);
  std::snprintf(clusternamelist[nclusters], kNameSize, "%.*s", kNameSize - 1, d.cluster_name);
  clusterslotlist[nclusters] = slot;
  ++nclusters;
  return 0;
}

// ---- handlers ------------------------------------------------------------------------

eventdata& node() { return nodelist[current_node]; }

// Runs in both passes, because current_node is the cursor that the handlers of the following lines
// write through. A line "node node5" selects record 5; in pass 1 it also raises nnodes to 6, so
// skipped numbers count as nodes with blank records.
int setup_node(int pass, const char* arg) {
  char w[64];
  const char* p = arg;
  int n = -1;
  if (next_word(p, w, sizeof w)) n = std::strncmp(w, "nodebase", 8) == 0 ? 0 : node_number(w);
  if (n < 0) {
    std::printf("%s Setup_node: invalid node <%s> (nodebase or node0 .. node%d) ...\n", task, arg, kNodes - 1);
    return -1;
  }
  current_node = n;
  if (pass == 1 && current_node >= nnodes) nnodes = current_node + 1;
  if (estrace(0)) std::printf("%s Node %d ...\n", task, current_node);
  return 0;
}

int setup_up(int, const char* arg) {
  if (estrace(0)) std::printf("%s Setup up: n %d nodes %s\n", task, current_node, arg);
  // The links are gathered here and copied only when the whole line is valid, so a refused line
  // leaves the node's links as they were. As the full array is copied, a later line replaces an
  // earlier one: "node1 node2" stores 1, 2, 0, 0 with nup 2.
  int up[kUpLinks] = {0, 0, 0, 0};
  int k = 0;
  char w[64];
  const char* p = arg;
  while (next_word(p, w, sizeof w)) {
    const int n = node_number(w);
    // The count is tested before the store, so a fifth link is refused and never written. Node 0
    // cannot be an up link.
    if (k >= kUpLinks || n <= 0 || n == current_node) {
      std::printf("%s Setup_up: Node %d invalid up link <%s> (at most %d of node1 .. node%d, not the node itself) ...\n",
                  task, current_node, w, kUpLinks, kNodes - 1);
      return -1;
    }
    up[k++] = n;
  }
  std::memcpy(node().up, up, sizeof up);
  node().nup = k;
  return 0;
}

int setup_down(int, const char* arg) {
  char w[64];
  const char* p = arg;
  int n = -1;
  if (next_word(p, w, sizeof w)) n = std::strcmp(w, "nodebase") == 0 ? 0 : node_number(w);
  // Only the base node may name itself as its down link. Whether the target has been described is
  // not checked, since its line may come later in the file.
  if (n < 0 || (n == current_node && n != 0)) {
    std::printf("%s Setup_down: Node %d invalid down link <%s> ...\n", task, current_node, arg);
    return -1;
  }
  node().down = n;
  if (estrace(0)) std::printf("%s Setup down: node %d\n", task, n);
  return 0;
}

int setup_delay(int, const char* arg) {
  long long v = 0;
  int count = 0;
  if (!one_number(arg, &v, &count)) {
    std::printf("%s Setup_delay: Node %d scan args <%s> ret %d ...\n", task, current_node, arg, count);
    return -1;
  }
  // A negative delay is accepted down to -1000, whereas setup_width takes nothing below 0.
  if (v < -1000 || v > 2000000000) {
    std::printf("%s Setup_delay: Node %d invalid delay %lld ...\n", task, current_node, v);
    return -1;
  }
  node().delay = v;
  return 0;
}

int setup_width(int, const char* arg) {
  long long v = 0;
  int count = 0;
  if (!one_number(arg, &v, &count)) {
    std::printf("%s Setup_width: Node %d scan args <%s> ret %d ...\n", task, current_node, arg, count);
    return -1;
  }
  if (v < 0 || v > 2000000000) {
    std::printf("%s Setup_width: Node %d invalid width %lld ...\n", task, current_node, v);
    return -1;
  }
  node().width = v;
  return 0;
}

int setup_weight(int, const char* arg) {
  long long v = 0;
  int count = 0;
  if (!one_number(arg, &v, &count)) {
    std::printf("%s Setup_weight: Node %d scan args <%s> ret %d ...\n", task, current_node, arg, count);
    return -1;
  }
  if (v < 0 || v > 100000) {
    // The value as the node's int would hold it.
    std::printf("%s Setup_weight: Node %d invalid weight %d ...\n", task, current_node,
                v < INT32_MIN || v > INT32_MAX ? (v < 0 ? INT32_MIN : INT32_MAX) : static_cast<int>(v));
    return -1;
  }
  // The range check above keeps the value within 0 to 100000, so the narrowing to int loses
  // nothing.
  node().weight = static_cast<int>(v);
  return 0;
}

int setup_detectors(int, const char* arg) {
  char words[kNodeClusters + 1][kNameSize];
  int n = 0;
  const char* p = arg;
  bool too_long = false;
  // The array has one entry more than a node may hold, so a ninth word is read and counted and the
  // line refused instead of being silently cut to eight clusters.
  while (n <= kNodeClusters && next_word(p, words[n], kNameSize, &too_long)) {
    if (too_long) {
      std::printf("%s Setup_detectors: Node %d cluster name longer than %d characters ...\n", task, current_node,
                  kNameSize - 1);
      return -1;
    }
    ++n;
  }
  if (n < 1 || n > kNodeClusters) return -1;
  int slots[kNodeClusters];
  for (int k = 0; k < n; ++k) {
    const int s = get_cluster_number(words[k]);
    if (s < 0) {
      std::printf("%s Setup_detectors: Node %d cluster %s is not in the cluster set-up ...\n", task, current_node,
                  words[k]);
      return -1;
    }
    char type[kNameSize];
    std::snprintf(type, sizeof type, "%.*s", kNameSize - 1, eb::ebsh->clusterdesc[s].cluster_type);
    // Both the name and the type are checked, since both may go into the generated C text as
    // identifiers.
    if (!code_identifier(words[k]) || !code_identifier(type)) {
      std::printf("%s Setup_detectors: Node %d cluster %s of type %s: the search code takes names of letters, "
                  "digits and _ only ...\n",
                  task, current_node, words[k], type);
      return -1;
    }
    slots[k] = s;
  }
  // The node's record changes only after every word has passed. A second line for the same node
  // replaces its clusters, but the entries the first line put in the stage list stay there.
  eventdata& d = node();
  d.nclusters = 0;
  for (int k = 0; k < n; ++k) copy_name(d.clusters[d.nclusters++], words[k]);
  // Registration goes from the last word to the first: for three new clusters a, b and c the stage
  // list gains c, b, a, while the node's own list keeps a, b, c.
  for (int k = n - 1; k >= 0; --k)
    if (add_to_clusterlist(slots[k]) != 0) return -1;
  return 0;
}

int setup_name(int, const char* arg) {
  char name[64];
  std::snprintf(name, sizeof name, "%s", arg);
  size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == ' ') name[--n] = '\0';
  // The copy in name may have been cut, so the length is tested on the argument itself; otherwise
  // the front part of an overlong name could pass as valid. Trailing spaces were removed
  // beforehand because an identifier cannot contain them.
  if (std::strlen(arg) >= sizeof name || !code_identifier(name)) {
    std::printf("%s Setup_name: Node %d invalid name <%s> (letters, digits and _, at most %d) ...\n", task,
                current_node, arg, kNameSize - 1);
    return -1;
  }
  copy_name(node().name, name);
  return 0;
}

int setup_xyparams(int, const char* arg) {
  char w[4][kNameSize];
  int n = 0;
  const char* p = arg;
  bool too_long = false;
  // Reading stops after four words, so further words on the line are ignored, while fewer than
  // four are refused below.
  while (n < 4 && next_word(p, w[n], kNameSize, &too_long)) {
    if (too_long) {
      std::printf("%s Setup_xyparams: Node %d parameter name longer than %d characters ...\n", task, current_node,
                  kNameSize - 1);
      return -1;
    }
    ++n;
  }
  if (n < 4) {
    if (estrace(0)) std::printf("%s Setup function: setup_xyparams: nparams %d\n", task, n);
    return -1;
  }
  copy_name(node().xyparam1, w[0]);
  copy_name(node().xyparam2, w[1]);
  copy_name(node().xyparam3, w[2]);
  copy_name(node().xyparam4, w[3]);
  return 0;
}

int setup_actions(int, const char* arg) {
  if (estrace(0)) std::printf("%s Setup actions: node %d %s\n", task, current_node, arg);
  // The module receives the node's name, which pass 1 has already stored, and not the text of the
  // line. Its result is not examined, and an absent module is no error here, unlike in
  // setup_action.
  if (action_setup_fn[kActionXyset].config != nullptr)
    action_setup_fn[kActionXyset].config(action_name[kActionXyset], node().name);
  return 0;
}

int setup_action(int, const char* arg) {
  if (*arg == '\0') return 0;
  char kind[32];
  size_t n = 0;
  while (arg[n] != '\0' && arg[n] != ' ') ++n;
  const size_t k = n < sizeof kind ? n : sizeof kind - 1;
  for (size_t i = 0; i < k; ++i) kind[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[i])));
  kind[k] = '\0';
  // Only the single space after the kind is dropped; any further spaces reach the module as part
  // of its arguments.
  const char* rest = arg[n] == ' ' ? arg + n + 1 : arg + n;
  // Row 0 stands for "not found", which is why the search stops at row 1. It runs from the last
  // row down, so the highest row wins if two share a name. Unlike line keywords, the kind must
  // match in full, and a word too long for the buffer is never compared in its cut form.
  int row = 0;
  if (n < sizeof kind)
    for (int r = kActionKinds - 1; r >= 1; --r)
      if (action_name[r][0] != '\0' && std::strcmp(action_name[r], kind) == 0) {
        row = r;
        break;
      }
  if (row == 0) {
    std::printf("%s Setup_action: Node %d Invalid action type ... %s\n", task, current_node, kind);
    return -1;
  }
  if (action_setup_fn[row].config == nullptr) {
    std::printf("%s Setup_action: Node %d action type %s has no set-up module in this build ...\n", task,
                current_node, kind);
    return -1;
  }
  return action_setup_fn[row].config(action_name[row], rest);
}

// The rows that one pass leaves to the other.
int ignored(int pass, const char* arg) {
  if (estrace(1)) std::printf("%s Setup function ignored in pass %d: %s\n", task, pass, arg);
  return 0;
}

// A handler gets the pass number and the rest of the line after the keyword, and returns 0 to go
// on or any other value to end the read.
struct Row {
  const char* keyword;
  int (*pass1)(int, const char*);
  int (*pass2)(int, const char*);
};

// namevalue_pass1 and namevalue_pass2 side by side: same keywords, the
// handler of each pass.
const Row namevalue[] = {
    {"node", setup_node, setup_node},
    {"up", setup_up, ignored},
    {"down", setup_down, ignored},
    {"delay", setup_delay, ignored},
    {"width", setup_width, ignored},
    {"weight", setup_weight, ignored},
    {"detectors", setup_detectors, ignored},
    {"actions", ignored, setup_actions},
    {"conditions", ignored, ignored},
    {"action", ignored, setup_action},
    {"condition", ignored, ignored},
    {"name", setup_name, ignored},
    {"xyparams", setup_xyparams, ignored},
    {"", nullptr, nullptr},
};

// As only the row keyword's length is compared, "widths" finds "width". Table order therefore
// matters: "actions" must stand before "action", and "conditions" before "condition", or the
// shorter row would take the longer word. The row with null handlers ends the search.
const Row* lookup(const char* keyword) {
  for (const Row* r = namevalue; r->pass1 != nullptr; ++r)
    if (std::strncmp(keyword, r->keyword, std::strlen(r->keyword)) == 0) return r;
  return nullptr;
}

// Clears what an earlier read left behind. It has to run before pass 1, because setup_node only
// ever raises nnodes and add_to_clusterlist only appends. The fold is set apart, as its starting
// value is 1 and not 0.
void reset_setup() {
  std::memset(nodelist, 0, sizeof nodelist);
  for (eventdata& n : nodelist) n.fold = 1;
  nnodes = 0;
  install_action_modules();
  current_node = 0;
  nclusters = 0;
  std::memset(clusterlist, 0, sizeof clusterlist);
  std::memset(clusternamelist, 0, sizeof clusternamelist);
  reset_searches();
}

// The file being read and the number of its last line read.
FILE* setupfp = nullptr;
// Shared with next_setup_line, so that lines taken by an action module are counted too and later
// messages give the right line number.
int setup_lineno = 0;

// One pass over the file; 0, or -1 after the line's message.
int read_pass(const char* path, int pass) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    std::perror("Setup File Open");
    return -1;
  }
  if (estrace(0)) std::printf("%s Read setupfile pass%d: %s\n", task, pass, path);
  char line[128];
  setupfp = f;
  setup_lineno = 0;
  // A reference and not a copy, since a handler may advance the count through next_setup_line
  // while this loop is running.
  int& lineno = setup_lineno;
  // Despite its name this only clears setupfp; each exit closes the file itself. Once the pass
  // returns, next_setup_line finds no file and gives false.
  struct Closer {
    ~Closer() { setupfp = nullptr; }
  } closer;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++lineno;
    line[std::strcspn(line, "\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#') continue;
    if (estrace(2)) std::printf("%s Read setupfile line %d: %s\n", task, lineno, line);
    const char* p = skip_spaces(line);
    if (*p == '\0') continue;
    char keyword[32];
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ') ++n;
    const size_t k = n < sizeof keyword ? n : sizeof keyword - 1;
    for (size_t i = 0; i < k; ++i) keyword[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
    keyword[k] = '\0';
    // Only the keyword is put in lower case; the argument keeps its case, which matters for node,
    // cluster and parameter names.
    const char* arg = skip_spaces(p + n);
    const Row* row = lookup(keyword);
    if (row == nullptr) {
      // In pass 1 an action line is ignored, so the further lines that belong to it arrive here as
      // if they were set-up lines and must be tolerated. In pass 2 the action's module can take
      // them through next_setup_line first, so an unknown keyword is then an error.
      if (pass == 1) continue;
      std::fclose(f);
      std::printf("%s Read setupfile line %d: Error at %s, no setup function\n", task, lineno, line);
      return -1;
    }
    if ((pass == 1 ? row->pass1 : row->pass2)(pass, arg) != 0) {
      std::fclose(f);
      if (pass == 1)
        std::printf("%s Read setupfile line %d: Error return\n", task, lineno);
      else
        std::printf("%s Read setupfile line %d: Error return from setup of %s\n", task, lineno, line);
      return -1;
    }
  }
  std::fclose(f);
  return 0;
}

}  // namespace

bool next_setup_line(char* out, size_t size) {
  // A buffer of one byte could hold nothing but the terminator, and the loop would then read
  // without advancing.
  if (setupfp == nullptr || size < 2) return false;
  // Reads from the same stream as read_pass, so a line handed out here is consumed and does not
  // come back as a set-up line. Leading spaces stay in the result.
  while (std::fgets(out, static_cast<int>(size), setupfp) != nullptr) {
    ++setup_lineno;
    out[std::strcspn(out, "\n")] = '\0';
    const char* p = skip_spaces(out);
    if (*p == '\0' || *p == '#') continue;
    return true;
  }
  return false;
}

bool code_identifier(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  if (!std::isalpha(static_cast<unsigned char>(*s)) && *s != '_') return false;
  size_t n = 0;
  for (const char* p = s; *p != '\0'; ++p, ++n)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  // The length limit matches what copy_name can hold, so a name accepted here is stored without
  // being cut.
  return n <= static_cast<size_t>(kNameSize - 1) && !is_keyword(s);
}

int read_eventsearchsetupfile(const char* directory, const char* code_directory) {
  char path[512];
  const int n = std::snprintf(path, sizeof path, "%s/currentsetup.ndef", directory);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
    std::printf("%s Read setupfile: directory name too long\n", task);
    return -1;
  }
  // A path that is too long returns before this point and leaves the previous set-up intact; after
  // it, a failed pass leaves the records partly filled.
  reset_setup();
  // Pass 1 must complete before any action is set up, because an action may refer to a node
  // described further down, and the name lookups need the final nnodes, names and clusters.
  if (read_pass(path, 1) != 0) return -1;
  if (read_pass(path, 2) != 0) return -1;
  // A search that cannot be generated fails the read: the build would
  // otherwise take an older file.
  return event_arrays_process(code_directory != nullptr ? code_directory : directory, "eventsearch.c") == 0 ? 0 : -1;
}

int find_node_from_name(const char* name) {
  if (std::strncmp(name, "=node", 5) == 0) {
    // Skips the "=" so that node_number sees "node<n>". The number must also be below nnodes: with
    // nnodes 3, "=node2" gives 2 and "=node3" gives -1.
    const int n = node_number(name + 1);
    return n >= 0 && n < nnodes ? n : -1;
  }
  for (int n = 0; n < nnodes; ++n)
    if (std::strncmp(nodelist[n].name, name, kNameSize) == 0) return n;
  return -1;
}

int get_cluster_number(const char* name) {
  const EBshared* b = eb::ebsh;
  // The count comes from the control block, which must be present, and is clamped so that the scan
  // stays inside the cluster table. Unnamed slots are passed over, and the first of several equal
  // names wins.
  const int n = b->nclusters < 0 ? 0 : b->nclusters > EB_MAX_CLUSTERS ? EB_MAX_CLUSTERS : b->nclusters;
  for (int k = 0; k < n; ++k)
    if (b->clusterdesc[k].cluster_name[0] != '\0' && std::strncmp(b->clusterdesc[k].cluster_name, name, kNameSize) == 0)
      return k;
  return -1;
}

int find_cluster_from_node(int n) {
  if (n < 0 || n >= kNodes || nodelist[n].nclusters < 1) return -1;
  // Only the first detector counts, and its name is looked up afresh on each call, so the answer
  // follows the control block's current contents.
  return get_cluster_number(nodelist[n].clusters[0]);
}

int find_param_offset(const char* name, int* node, int* cluster, int* group, int* instance, int* offset, int* type,
                      int* index) {
  // The outputs are meaningful only when 1 is returned, since node, cluster and index may already
  // be set when a plain name is not found. For "&=node2:seg.energy" the type is 2, the node 2, the
  // instance name "seg" and the parameter "energy".
  int t = 0;
  const char* s = name;
  switch (*s) {
    case '!': t = 1, ++s; break;
    case '&': t = 2, ++s; break;
    case '@': t = 3, ++s; break;
    // The "=" is not skipped, because "=node<n>", "=xpos" and "=ypos" are compared with it in
    // place.
    case '=': break;
    default:
      if (*s < '1' || *s > 'z') return 0;
  }
  // Without a "node:" prefix the name refers to the node whose set-up lines are being read.
  int n = current_node;
  const char* rest = s;
  if (const char* colon = std::strchr(s, ':')) {
    char nodename[64];
    const size_t len = static_cast<size_t>(colon - s);
    if (len >= sizeof nodename) return 0;
    std::memcpy(nodename, s, len);
    nodename[len] = '\0';
    n = find_node_from_name(nodename);
    if (n < 0) return 0;
    rest = colon + 1;
  }
  const int cl = find_cluster_from_node(n);
  if (cl < 0) return 0;
  const ClusterDesc& d = eb::ebsh->clusterdesc[cl];
  // The counts in the cluster record are clamped to 8 groups, 256 instances and 16 parameters
  // before they serve as loop limits.
  const int ngroups = d.ngroups < 0 ? 0 : d.ngroups > 8 ? 8 : d.ngroups;
  auto instances = [](const GroupRecord& g) { return g.maxinstances < 0 ? 0 : g.maxinstances > 256 ? 256 : g.maxinstances; };
  auto params = [](const InstanceRecord& i) { return i.nparams < 0 ? 0 : i.nparams > 16 ? 16 : i.nparams; };
  const char* dot = std::strchr(rest, '.');
  if (dot == nullptr) {
    *node = n;
    *cluster = cl;
    *index = 0;
    // The two positions are accepted without a search of the cluster's parameters, and their type
    // 4 replaces whatever a leading "!", "&" or "@" selected.
    if (std::strcmp(rest, "=xpos") == 0 || std::strcmp(rest, "=ypos") == 0) {
      *group = *instance = *offset = 0;
      *type = 4;
      return 1;
    }
    // A name without a dot is sought through every group and instance in order, and the first
    // match gives the exact group, instance and offset, with index 0.
    for (int g = 0; g < ngroups; ++g)
      for (int i = 0; i < instances(d.group[g]); ++i)
        for (int p = 0; p < params(d.group[g].instance[i]); ++p)
          if (std::strncmp(d.group[g].instance[i].param[p].param_name, rest, kNameSize) == 0) {
            *group = g;
            *instance = i;
            *offset = p;
            *type = t;
            return 1;
          }
    return 0;
  }
  const size_t alen = static_cast<size_t>(dot - rest);
  const char* b = dot + 1;
  for (int g = 0; g < ngroups; ++g) {
    const GroupRecord& gr = d.group[g];
    // The lengths are compared as well, so "seg" does not match a group called "segment".
    if (strnlen(gr.instance_name, kNameSize) != alen || std::strncmp(gr.instance_name, rest, alen) != 0) continue;
    for (int i = 0; i < instances(gr); ++i) {
      const InstanceRecord& in = gr.instance[i];
      // The first instance that has parameters decides for the whole group: if the name is not
      // among them, the search fails without trying later instances. A match is returned as
      // instance 0 with the index flag set.
      if (params(in) == 0) continue;
      for (int p = 0; p < params(in); ++p)
        if (std::strncmp(in.param[p].param_name, b, kNameSize) == 0) {
          *node = n;
          *cluster = cl;
          *group = g;
          *instance = 0;
          *offset = p;
          *type = t;
          *index = 1;
          return 1;
        }
      return 0;
    }
    return 0;
  }
  return 0;
}

}  // namespace es
