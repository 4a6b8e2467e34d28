/*
 * Checks a detector description against the shapes known here and writes two files from it, a list
 * of labels for the sort and a configuration table. FormCheck::run first reads the description
 * line by line into tables of subdetectors, formats and detectors. Then check_details pairs each
 * detector with the format of the same name and hands it to the check for its type, which also
 * writes the output. A format refers to a subdetector by its index, so the subdetector must be
 * defined first. Errors are counted in status_, from which the result is made.
 */
#include "formcheck.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "trusted_files.h"

namespace ebformcheck {

namespace {

constexpr size_t kMaxDetectors = 16;
constexpr size_t kMaxRecords = 16;  // subdetectors, and formats
constexpr size_t kMaxEntries = 16;
// A longer name is reported and counted as an error, but it is kept whole.
constexpr size_t kMaxName = 31;
constexpr int kTrace = 5;  // built in: the trace lines always print

// Entry kinds: 0 dummy, 1 item, 2 item with quality bits, 10 + k a
// reference to subdetector k.
constexpr int kDummy = 0;
constexpr int kItem = 1;
constexpr int kItemQ = 2;
// The rest above 10 is an index into sd_: kind 12 refers to sd_[2]. The counting and output
// methods take the whole range 1 to 9 as items, so a new kind placed there would be written out as
// one.
constexpr int kReference = 10;

// The values index detectorcodes, so both lists must keep the same order: CLOVER is 3 and stands
// at position 3 there.
enum Type {
  TAPERED,
  CLUSTER,
  CLUSTER_FULL,
  CLOVER,
  ANCILLARY_VXI,
  ANCILLARY_FERA,
  MASTER_TRIGGER,
  BGOBALL_RAW,
  BGOBALL,
  VXI_DIAGNOSTIC,
  USER_DEFINED,
  TOTAL_GE,
  ANCILLARY_SEGM
};

const char* const detectorcodes[] = {"TAPERED",        "CLUSTER",        "CLUSTER_FULL",   "CLOVER",  "ANCILLARY_VXI",
                                     "ANCILLARY_FERA", "MASTER_TRIGGER", "BGOBALL_RAW",    "BGOBALL", "VXI_DIAGNOSTIC",
                                     "USER_DEFINED",   "TOTAL_GE",       "ANCILLARY_SEGM", ""};

// The types checked alike: label of the direct list, numbers of the Taper
// line, bad-format message, configuration line (with the returned count
// where it has a %d).
struct Family {
  Type type;
  const char* label;
  int first, last;
  const char* bad;
  const char* config;
};

const Family kFamilies[] = {
    {ANCILLARY_VXI, "%s[171:174] (", 171, 174, "   bad AncillaryVXI format\n",
     "5      AncillaryVXI    5  171    %d    0    0\n"},
    {ANCILLARY_FERA, "%s[171:249] (", 171, 249, "   bad AncillaryFERA format\n",
     "6      AncillaryFERA  80  171    %d    0    0\n"},
    {MASTER_TRIGGER, "%s[255] (", 170, 170, "   bad MasterTrigger format\n",
     "7      AncillaryVXI    1  255    1    0    0\n"},
    {BGOBALL_RAW, "%s[157:168] (", 157, 168, "   bad BallRaw format\n",
     "9      BallRaw       157  168    12    0    0\n"},
    {BGOBALL, "%s[169] (", 169, 169, "   bad BallSum format\n", "10     BallSum       169  169     1    0    0\n"},
    {VXI_DIAGNOSTIC, "%s[256] (", 256, 256, "   bad VXIdiag format\n",
     "10     BallSum         1  256     1    0    0\n"},
    {USER_DEFINED, "%s[256] (", 300, 300, "   bad UserDefined format\n",
     "10     UserDef         1  300     1    0    0\n"},
    {TOTAL_GE, "%s[170] (", 170, 170, "   bad TotalGe format\n", "13     TotalGe       170  170     1    0    0\n"},
    {ANCILLARY_SEGM, "%s[300] (", 180, 219, "   bad ancillary_segm format\n",
     "10     UserDef        40  180     4    0    0\n"},
};

struct Entry {
  std::string name;
  int kind = kDummy;
};

// A subdetector or a format block.
struct Record {
  std::string name;
  std::vector<Entry> entries;
};

struct Detector {
  std::string name;
  // A Type value. Only detectors of a known type enter det_, so check_details can index
  // detectorcodes with it.
  int type;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line end is not a blank here, so the scan stops at it. The result is at most the string's
// size.
size_t skip_blanks(const std::string& s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// `at` may equal the size, which gives false, but may not exceed it, as compare would then throw.
// This tests a prefix and not a whole word: "items" also starts with "item".
bool starts_with(const std::string& s, size_t at, const char* word) { return s.compare(at, strlen(word), word) == 0; }

bool blank_line(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// printf into a string.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  // The first call only measures and the second fills the string; the extra byte is for the
  // terminating zero. A formatting error gives an empty string.
  const int n = snprintf(nullptr, 0, fmt, args...);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  snprintf(s.data(), s.size() + 1, fmt, args...);
  return s;
}

// One object serves one run: the tables and the error count only grow, and run does not clear them
// at its start.
class FormCheck {
 public:
  FormCheck(FILE* out, FILE* err) : out_(out), err_(err) {}
  int run(const std::string& description, const std::string& sort_file, const std::string& config_file);

 private:
  bool next_line();
  void error() { ++status_; }
  void check_name(const std::string& name);
  bool comment();
  void check_block(bool format_block);
  void check_subdet() { check_block(false); }
  void check_format() { check_block(true); }
  void check_detector_found();
  void read_entry(Record& r, size_t at, bool format_block);
  void check_details();

  const Record* subdet(const Record& f, size_t i) const;
  int get_subdet_items(const Record& r) const;
  void put(const std::string& line) { fputs(line.c_str(), sort_->stream()); }
  void config(const std::string& line) { fputs(line.c_str(), conf_->stream()); }
  void direct_list(const Record& f, const char* label);
  void output_taper(const Record& f, int a, int b);
  int output_clover(const Record& f, size_t which, int copies, int a, int b);
  bool entries_exactly(const Record& f, size_t i, size_t n);

  void check_tapered(const Record& f);
  void check_clover(const Record& f);
  void check_cluster(const Record& f);
  int check_family(const Record& f, const Family& family);

  FILE* out_;
  FILE* err_;
  std::ifstream in_;
  std::string buffer_;  // the current line, with its line end when it has one
  // The number of errors so far. Checking goes on after an error, so one run reports as many as it
  // can.
  int status_ = 0;
  bool format_missing_ = false;
  std::vector<Detector> det_;
  // References hold positions in sd_, so records are only appended; removing or reordering them
  // would redirect the formats read before.
  std::vector<Record> sd_, fm_;
  // Both point to locals of run and are set once the files are open, so put and config may be
  // called only from there on and within run.
  plosk::files::Replacement* sort_ = nullptr;
  plosk::files::Replacement* conf_ = nullptr;
  // Counts of the entries of the format being checked, set by check_details before it calls a
  // check. Items inside a referenced subdetector are not included.
  int nitems_ = 0, ndummies_ = 0, nsds_ = 0;
};

bool FormCheck::next_line() {
  buffer_.clear();
  if (!std::getline(in_, buffer_)) return false;
  // getline drops the line end, and it is put back unless the input stopped without one. The scans
  // that look for '\n' rely on this, and also stop at the end of the string for such a last line.
  if (!in_.eof()) buffer_ += '\n';
  return true;
}

void FormCheck::check_name(const std::string& name) {
  std::string shown = name;
  // A name read without ";" can carry the line end, which does not count: 31 characters and a
  // newline still pass.
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  if (shown.size() <= kMaxName) return;
  fprintf(out_, "   name too long (at most %zu characters) <%s>\n", kMaxName, shown.c_str());
  error();
}

// Comments outside blocks: "//" lines, and "/*" up to the line where a
// "*" is followed by "/" (only the first "*" of each later line counts).
bool FormCheck::comment() {
  const size_t at = skip_blanks(buffer_, 0);
  if (starts_with(buffer_, at, "//")) return true;
  if (!starts_with(buffer_, at, "/*")) return false;
  size_t star = buffer_.find('*', at + 2);
  if (star != std::string::npos && star + 1 < buffer_.size() && buffer_[star + 1] == '/') return true;
  // Reading on replaces buffer_, so the rest of the closing line is dropped with the comment. One
  // that is never closed runs to the end of the input.
  while (next_line()) {
    star = buffer_.find('*');
    if (star != std::string::npos && star + 1 < buffer_.size() && buffer_[star + 1] == '/') break;
  }
  return true;
}

// One line of a block: the entry keyword, then its name up to ";" (without
// one, the rest of the line, its line end included).
void FormCheck::read_entry(Record& r, size_t at, bool format_block) {
  struct Keyword {
    const char* word;
    int subdet_kind, format_kind;
  };
  // The first match wins and matching is by prefix, so "item_q" must stand before "item". Quality
  // bits count only in a subdetector; in a format block item_q is a plain item.
  static const Keyword kKeywords[] = {
      {"item_q", kItemQ, kItem}, {"item", kItem, kItem}, {"dummy_item", kDummy, kDummy}, {"skip_item", kDummy, kDummy}};
  Entry e;
  size_t name_at = std::string::npos;
  bool known = false;
  for (const Keyword& k : kKeywords) {
    if (!starts_with(buffer_, at, k.word)) continue;
    e.kind = format_block ? k.format_kind : k.subdet_kind;
    name_at = skip_blanks(buffer_, at + strlen(k.word));
    known = true;
    break;
  }
  std::string word;
  if (!known) {
    size_t end = at;
    while (end < buffer_.size() && !is_blank(buffer_[end]) && buffer_[end] != '\n' && buffer_[end] != ';') ++end;
    word = buffer_.substr(at, end - at);
    if (!format_block) {
      fprintf(out_, "   unknown type <%s> ...\n", word.c_str());
      error();
      // The unknown line still takes a place as a dummy, so it counts toward the number of entries
      // that entries_exactly compares.
      e = Entry{};
    } else {
      // A reference to a subdetector defined earlier; its label follows.
      e.kind = kDummy;
      // With two subdetectors of one name the earlier one is found. A match at index 2 gives kind
      // 12.
      for (size_t k = 0; k < sd_.size(); ++k) {
        if (sd_[k].name == word) {
          e.kind = kReference + static_cast<int>(k);
          break;
        }
      }
      // kDummy serves as "not found" here, since a reference is at least 10. The entry stays in
      // the format as a dummy.
      if (e.kind == kDummy) {
        fprintf(out_, "   found invalid item specifier <%s>\n", word.c_str());
        error();
      }
      name_at = skip_blanks(buffer_, end);
    }
  }
  if (name_at != std::string::npos) {
    const size_t semi = buffer_.find(';', name_at);
    e.name = buffer_.substr(name_at, semi == std::string::npos ? std::string::npos : semi - name_at);
    check_name(e.name);
    // For a reference the line shows the subdetector's name and then its label; for a keyword the
    // item's name appears twice.
    const std::string& first = known ? e.name : word;
    fprintf(out_, format_block ? "   found subdet <%s> <%s> %d...\n" : "   found  <%s> <%s> %d...\n", first.c_str(),
            e.name.c_str(), static_cast<int>(name_at));
  }
  if (r.entries.size() >= kMaxEntries) {
    // The 17th entry finds 16 stored and prints the message; the placeholder pushed below takes
    // the size past 16, so later entries of the block stay silent.
    if (r.entries.size() == kMaxEntries) {
      fprintf(out_, "   too many entries in %s (at most %zu)\n", r.name.c_str(), kMaxEntries);
      error();
    }
    r.entries.push_back(Entry{});  // counted for the message only; dropped below
    return;
  }
  r.entries.push_back(std::move(e));
}

// The name of a block: the text after "(" up to ")" or the end of the line.
// false for a statement without one.
bool block_name(const std::string& line, size_t after, std::string* name) {
  const size_t open = line.find('(', after);
  // A "(" that is the very last character counts as no name, while one followed directly by ")"
  // gives an empty name and true.
  if (open == std::string::npos || open + 1 >= line.size()) return false;
  size_t end = open + 1;
  while (end < line.size() && line[end] != ')' && line[end] != '\n') ++end;
  *name = line.substr(open + 1, end - open - 1);
  return true;
}

// A subdetector block ("subdetector(name)" ... "end_subdetector") or a
// format block ("format(name)" ... "end_format").
void FormCheck::check_block(bool format_block) {
  const char* keyword = format_block ? "format" : "subdetector";
  const size_t at = skip_blanks(buffer_, 0);
  Record r;
  // A bad header returns before the body is read. The body's lines then go to run, which passes
  // over those that begin with none of its keywords.
  if (!block_name(buffer_, at + strlen(keyword), &r.name)) {
    fprintf(out_, format_block ? "Invalid Format statement: <%s>\n" : "Invalid Subdetector statement: <%s>\n",
            buffer_.c_str());
    if (format_block) error();
    return;
  }
  fprintf(out_, format_block ? "Format %s  ...\n" : "Subdetector %s ...\n", r.name.c_str());
  check_name(r.name);
  const char* end = format_block ? "end_format" : "end_subdetector";
  while (next_line()) {
    // comment() is not used inside a block: only "//" in the first column marks a comment line
    // here.
    if (starts_with(buffer_, 0, "//") || blank_line(buffer_)) continue;
    const size_t p = skip_blanks(buffer_, 0);
    if (starts_with(buffer_, p, end)) break;
    read_entry(r, p, format_block);
  }
  // Cuts off the placeholders that read_entry added beyond the limit.
  r.entries.resize(std::min(r.entries.size(), kMaxEntries));
  fprintf(out_, format_block ? "   found %d subdets/adcs ...\n" : "   found %d adc words ...\n",
          static_cast<int>(r.entries.size()));
  std::vector<Record>& table = format_block ? fm_ : sd_;
  // The block has been read to its end by now, so the reading stays in step although the record is
  // dropped. A later reference to a dropped subdetector is reported as invalid.
  if (table.size() >= kMaxRecords) {
    fprintf(out_, "   too many %s (at most %zu): %s\n", format_block ? "formats" : "subdetectors", kMaxRecords,
            r.name.c_str());
    error();
    return;
  }
  table.push_back(std::move(r));
}

// Detector <name, TYPE>
void FormCheck::check_detector_found() {
  const size_t lt = buffer_.find('<');
  // The comma is looked for behind "<". For "Detector <ge, CLOVER>" the name is "ge", the type
  // text is "CLOVER" and d.type becomes 3.
  const size_t comma = lt == std::string::npos ? lt : buffer_.find(',', lt);
  if (lt == std::string::npos || lt + 1 >= buffer_.size() || comma == std::string::npos) {
    fprintf(out_, "Invalid Detector statement: <%s>\n", buffer_.c_str());
    error();
    return;
  }
  const size_t name_at = skip_blanks(buffer_, lt + 1);
  Detector d;
  // Blanks before the comma stay part of the name, and check_details compares names exactly.
  d.name = buffer_.substr(name_at, comma > name_at ? comma - name_at : 0);
  const size_t type_at = skip_blanks(buffer_, comma + 1);
  size_t type_end = buffer_.find('>', type_at);
  // Without ">" the type runs to the end of the line, less its line end.
  if (type_end == std::string::npos) {
    type_end = buffer_.size();
    while (type_end > type_at && (buffer_[type_end - 1] == '\n' || buffer_[type_end - 1] == '\r')) --type_end;
  }
  const std::string type = buffer_.substr(type_at, type_end - type_at);
  d.type = -1;
  for (int i = 0; detectorcodes[i][0]; ++i)
    if (type == detectorcodes[i]) d.type = i;
  fprintf(out_, "Detector %s found for detector type %s ...\n", d.name.c_str(),
          d.type >= 0 ? detectorcodes[d.type] : type.c_str());
  check_name(d.name);
  if (d.type < 0) {
    fprintf(out_, "   unknown detector type <%s>\n", type.c_str());
    error();
    return;
  }
  if (det_.size() >= kMaxDetectors) {
    fprintf(out_, "   too many detectors (at most %zu): %s\n", kMaxDetectors, d.name.c_str());
    error();
    return;
  }
  det_.push_back(std::move(d));
}

// Null when there is no entry i or when it is an item or a dummy, so callers use it as a test as
// well. The pointer goes into sd_ and holds only while no record is added, which is so once the
// description is read.
const Record* FormCheck::subdet(const Record& f, size_t i) const {
  if (i >= f.entries.size() || f.entries[i].kind < kReference) return nullptr;
  const size_t k = static_cast<size_t>(f.entries[i].kind - kReference);
  return k < sd_.size() ? &sd_[k] : nullptr;
}

int FormCheck::get_subdet_items(const Record& r) const {
  return static_cast<int>(
      std::count_if(r.entries.begin(), r.entries.end(), [](const Entry& e) { return e.kind >= 1 && e.kind <= 9; }));
}

// The label filled with the format's name, then its items.
void FormCheck::direct_list(const Record& f, const char* label) {
  std::string line = format(label, f.name.c_str());
  // Counted beforehand so that the last item gets the closing bracket: items a, b and c give
  // "a,b,c)". Without an item the bracket would never be closed, so callers make sure there is at
  // least one.
  const int n = get_subdet_items(f);
  int done = 0;
  for (const Entry& e : f.entries) {
    if (e.kind < 1 || e.kind > 9) continue;
    line += e.name;
    line += ++done == n ? ")\n" : ",";
  }
  put(line);
}

// Writes one line with the items of entry 0's subdetector, followed by those of entry 1's if that
// is a reference too. Nothing is written when the first is absent or holds only dummies.
void FormCheck::output_taper(const Record& f, int a, int b) {
  const Record* first = subdet(f, 0);
  const Record* second = subdet(f, 1);
  if (!first) return;
  const int n1 = get_subdet_items(*first);
  if (n1 == 0) return;
  // The total spans both parts, so the bracket closes after the last item of the second and not
  // between the two.
  const int total = n1 + (second ? get_subdet_items(*second) : 0);
  std::string line = format("Taper[%d:%d] (", a, b);
  int done = 0;
  for (const Record* part : {first, second}) {
    if (!part) continue;
    const int nsubitems = get_subdet_items(*part);
    for (size_t i = 0; i < part->entries.size(); ++i) {
      const Entry& e = part->entries[i];
      fprintf(out_, "Put: %d nsubitems %d type %d <%s>\n", static_cast<int>(i), nsubitems, e.kind, e.name.c_str());
      if (e.kind < 1 || e.kind > 9) continue;
      const bool last = ++done == total;
      // Quality items are split only in the first part: "e" becomes "eq:3,edat:13". In the second
      // part the same kind is written as its bare name.
      if (part == first && e.kind == kItemQ)
        line += e.name + "q:3," + e.name + (last ? "dat:13)\n" : "dat:13,");
      else
        line += e.name + (last ? ")\n" : ",");
    }
  }
  put(line);
}

// Writes the subdetector once for each copy, one line apiece, and returns the number of items in a
// single copy, which the callers put in the configuration row.
int FormCheck::output_clover(const Record& f, size_t which, int copies, int a, int b) {
  const Record* s = subdet(f, which);
  if (!s) return 0;
  static const char kLetters[] = "ABCDEFG";
  const int n = get_subdet_items(*s);
  const std::string prefix = format("%s[%d:%d] (", s->name.c_str(), a, b);
  for (int k = 0; k < copies; ++k) {
    // Several copies are told apart by a letter and open with a tag label: the second copy of a
    // quality item "e" reads "Beq:3,Bedat:13". A single copy gets a space in place of the letter
    // and no tag.
    const char letter = copies > 1 ? kLetters[k % 7] : ' ';
    // Later lines are indented by the length of the prefix so that the copies line up.
    std::string line = k == 0 ? prefix : std::string(prefix.size(), ' ');
    if (copies > 1) line += std::string(1, letter) + "tag,";
    int done = 0;
    for (size_t i = 0; i < s->entries.size(); ++i) {
      const Entry& e = s->entries[i];
      fprintf(out_, "Put: %d nsubitems %d type %d <%s>\n", static_cast<int>(i), n, e.kind, e.name.c_str());
      if (e.kind < 1 || e.kind > 9) continue;
      const bool last = ++done == n;
      const std::string item = letter + e.name;
      if (e.kind == kItemQ)
        line += item + "q:3," + item + (last ? "dat:13" : "dat:13,");
      else
        line += item + (last ? "" : ",");
    }
    // All copies form one list: each line but the last ends in a comma, and the last closes the
    // bracket.
    line += k + 1 == copies ? ")\n" : ",\n";
    put(line);
  }
  return n;
}

// Whether the subdetector of entry i has exactly n entries (dummies
// included); says which when not.
bool FormCheck::entries_exactly(const Record& f, size_t i, size_t n) {
  const Record* s = subdet(f, i);
  if (s && s->entries.size() == n) return true;
  fprintf(out_, "   subdetector %s must have %zu items (including dummies)\n",
          s ? s->name.c_str() : (i < f.entries.size() ? f.entries[i].name.c_str() : ""), n);
  return false;
}

void FormCheck::check_tapered(const Record& f) {
  bool good = false;
  // One to seven items listed directly need no subdetector. No item, or eight and more, falls
  // through to the error at the end.
  if (nsds_ == 0 && nitems_ >= 1 && nitems_ <= 7) {
    direct_list(f, "%s[0:35] (");
    config(format("3      Taper          36    0    %d    0    0\n", nitems_));
    return;
  }
  if (nsds_ == 1) {
    fputs("   1 subdetector found (assume GE only)\n", out_);
    if (entries_exactly(f, 0, 4)) {
      Record g = f;
      // Works on a copy of the format: with entry 1 a dummy, output_taper finds no second part and
      // writes only the first.
      if (g.entries.size() > 1) g.entries[1].kind = kDummy;
      output_taper(g, 0, 35);
      config(format("3      Taper          36    0    %d    0    %d\n", get_subdet_items(*subdet(g, 0)), 0));
      good = true;
    }
  } else if (nsds_ == 2) {
    fputs("   2 subdetectors found (assume GE+BGO)\n", out_);
    // The second check runs only when the first passes, so one mismatch is reported at a time.
    // Success also shows that both entries are references, which the dereferences below rely on.
    if (entries_exactly(f, 0, 4) && entries_exactly(f, 1, 3)) {
      output_taper(f, 0, 35);
      config(format("3      Taper          36    0    %d    0    %d\n", get_subdet_items(*subdet(f, 0)),
                    get_subdet_items(*subdet(f, 1))));
      good = true;
    }
  }
  if (!good) {
    fputs("   bad Taper format\n", out_);
    error();
  }
}

void FormCheck::check_clover(const Record& f) {
  bool good = false;
  // Entry 0 is taken as Ge and entry 1 as BGO by position alone; their names are not compared with
  // anything.
  if (nsds_ == 2 && nitems_ == 0) {
    if (!subdet(f, 0)) {
      fprintf(out_, "   First item must be Ge subdetector (%s)\n", f.entries.empty() ? "" : f.entries[0].name.c_str());
    } else if (!subdet(f, 1)) {
      fprintf(out_, "   Second item must be BGO subdetector (%s)\n",
              f.entries.size() < 2 ? "" : f.entries[1].name.c_str());
    } else if (entries_exactly(f, 0, 4) && entries_exactly(f, 1, 3)) {
      // Four copies, lettered A to D, for Ge and one without letters for BGO.
      const int ge = output_clover(f, 0, 4, 30, 55);
      const int bgo = output_clover(f, 1, 1, 56, 81);
      config(format("2      Clover         26   36    %d  116    %d\n", ge, bgo));
      good = true;
    }
  } else if (nsds_ == 1 && nitems_ == 0) {
    if (!subdet(f, 0)) {
      fprintf(out_, "   First item must be Ge subdetector (%s)\n", f.entries.empty() ? "" : f.entries[0].name.c_str());
    } else if (f.entries.size() > 1 && f.entries[1].kind != kDummy) {
      fputs("   Second item must not exist\n", out_);
    } else if (entries_exactly(f, 0, 4)) {
      const int ge = output_clover(f, 0, 4, 36, 61);
      config(format("2      Clover         26   36    %d  116    %d\n", ge, 0));
      good = true;
    }
  }
  if (!good) {
    fputs("   bad Clover format\n", out_);
    error();
  }
}

void FormCheck::check_cluster(const Record& f) {
  bool good = false;
  if (nsds_ >= 1 && nitems_ == 0) {
    if (!subdet(f, 0)) {
      fprintf(out_, "    subdetector definition missing (%s)\n", f.entries.empty() ? "" : f.entries[0].name.c_str());
    } else if (entries_exactly(f, 0, 3)) {
      // Seven copies, lettered A to G. These lines are written before entry 1 is looked at, so
      // they remain in the sort file when the BGO definition turns out to be missing.
      const int ge = output_clover(f, 0, 7, 62, 76);
      if (nsds_ == 1) {
        config(format("1      Cluster        15   62    %d  142    %d\n", ge, 0));
        good = true;
      } else if (!subdet(f, 1)) {
        fprintf(out_, "   BGOSum subdetector definition missing (%s)\n",
                f.entries.size() < 2 ? "" : f.entries[1].name.c_str());
      } else {
        const int bgo = output_clover(f, 1, 1, 97, 111);
        config(format("1      Cluster        15   62    %d  142    %d\n", ge, bgo));
        good = true;
      }
    }
  }
  if (!good) {
    fputs("   bad Cluster format\n", out_);
    error();
  }
}

// Returns the count for the configuration row, or 0 after an error. Items alone are listed
// directly; as soon as a subdetector is referenced, the output is taken from the subdetectors and
// the format's direct items are not written.
int FormCheck::check_family(const Record& f, const Family& family) {
  if (nsds_ == 0 && nitems_ >= 1) {
    direct_list(f, family.label);
    return nitems_;
  }
  if (nsds_ >= 1) {
    fprintf(out_, "   %d subdetectors found \n", nsds_);
    // The first reference must be entry 0. Since nsds_ is at least 1 the format has an entry, so
    // the message below can use entries[0].
    const Record* s = subdet(f, 0);
    if (s && !s->entries.empty()) {
      output_taper(f, family.first, family.last);
      return get_subdet_items(*s);
    }
    fprintf(out_, "   subdetector %s must have some items (including dummies)\n",
            s ? s->name.c_str() : f.entries[0].name.c_str());
  }
  fputs(family.bad, out_);
  error();
  return 0;
}

void FormCheck::check_details() {
  for (const Detector& d : det_) {
    fprintf(out_, "Checking detector %s: type %s ...\n", d.name.c_str(), detectorcodes[d.type]);
    // When several formats share the name, the earliest is used.
    const auto f = std::find_if(fm_.begin(), fm_.end(), [&](const Record& r) { return r.name == d.name; });
    if (f == fm_.end()) {
      fprintf(out_, "   no format found for %s\n", d.name.c_str());
      error();
      format_missing_ = true;
      continue;
    }
    nitems_ = ndummies_ = nsds_ = 0;
    for (const Entry& e : f->entries) {
      if (e.kind == kItem || e.kind == kItemQ) ++nitems_;
      if (e.kind == kDummy) ++ndummies_;
      if (e.kind >= kReference) ++nsds_;
    }
    fprintf(out_, "   %d items, plus %d dummied and %d subdetectors defined ...\n", nitems_, ndummies_, nsds_);
    switch (d.type) {
      case TAPERED:
        check_tapered(*f);
        break;
      case CLOVER:
        check_clover(*f);
        break;
      case CLUSTER:
        check_cluster(*f);
        break;
      // The row is fixed: a format must exist, but its entries are not checked and nothing goes to
      // the sort file.
      case CLUSTER_FULL:
        config(format("4      Cluster        15   62    %d  142    %d\n", 3, 2));
        break;
      default:
        for (const Family& family : kFamilies) {
          if (family.type != d.type) continue;
          const int n = check_family(*f, family);
          // The row is written even after a failed check, then with a count of 0 where it takes
          // one. Rows without %d are copied as they are.
          config(strstr(family.config, "%d") ? format(family.config, n) : std::string(family.config));
        }
    }
  }
}

int FormCheck::run(const std::string& description, const std::string& sort_file, const std::string& config_file) {
  in_.open(description);
  if (!in_) {
    const int e = errno;
    fflush(out_);
    fprintf(err_, "Description file opening: %s\n", strerror(e));
    return 255;
  }
  plosk::files::Replacement sort, conf;
  std::string why;
  if (!sort.open(sort_file, 0666, why) || sort.stream() == nullptr) {
    const int e = errno;
    fflush(out_);
    fprintf(err_, "Sort format file opening: %s\n", strerror(e));
    return 255;
  }
  if (!conf.open(config_file, 0666, why) || conf.stream() == nullptr) {
    const int e = errno;
    fflush(out_);
    fprintf(err_, "Euroball config file opening: %s\n", strerror(e));
    return 255;
  }
  sort_ = &sort;
  conf_ = &conf;
  config("0      Header          0    0    0    0    0\n");

  while (next_line()) {
    // comment() may read further lines itself, leaving buffer_ at the line that closed the
    // comment, and continue then moves on to the next.
    if (blank_line(buffer_) || comment()) continue;
    const size_t at = skip_blanks(buffer_, 0);
    // Lines that begin with none of these words are passed over, and eb_main ends the description.
    if (starts_with(buffer_, at, "subdetector"))
      check_subdet();
    else if (starts_with(buffer_, at, "format"))
      check_format();
    else if (starts_with(buffer_, at, "Detector"))
      check_detector_found();
    else if (starts_with(buffer_, at, "eb_main"))
      break;
  }
  // The loop also ends when reading fails, and only bad() tells that from the normal end of the
  // file.
  if (in_.bad()) {
    const int e = errno;
    fflush(out_);
    fprintf(err_, "Description file reading: %s\n", strerror(e));
    return 255;
  }

  // Runs after the whole description is read, so a Detector line may stand before its format.
  check_details();

  if (status_ > 0 || format_missing_)
    fprintf(out_, "\nFile %s\nis not compatible with Euroball event format (QDOC312)\n", description.c_str());
  else
    fprintf(out_, "\nFile %s \nis compatible with Euroball event format (QDOC312)\n", description.c_str());
  // Both files are committed for an incompatible description too; only the text and the result
  // tell the difference.
  fflush(out_);
  if (!sort.commit(why)) {
    const int e = errno;
    fprintf(err_, "Sort format file opening: %s\n", strerror(e));
    return 255;
  }
  if (!conf.commit(why)) {
    const int e = errno;
    fprintf(err_, "Euroball config file opening: %s\n", strerror(e));
    return 255;
  }
  // 255 stays the mark of a file that could not be opened.
  return std::min(status_, 254);
}

}  // namespace

// A fresh object for each call, so nothing carries over between descriptions. 0 means compatible,
// 1 to 254 is the number of errors, capped at 254, and 255 reports a file failure.
int check(const std::string& description, const std::string& sort_file, const std::string& config_file, FILE* out,
          FILE* err) {
  FormCheck c(out, err);
  return c.run(description, sort_file, config_file);
}

}  // namespace ebformcheck
