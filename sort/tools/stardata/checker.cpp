/*
 * Checks the declarations of a sort file's data section and reports what is wrong with them. The
 * parser entry points hold the statement in hand (name, limits, counts, parameters) and pass it to
 * the semantic routines, which search and extend the symbol tables. Problems go through
 * sort_error, which shows a source line, adds to condcode and ends the run by an exception after
 * too many messages. begin_data_section has to run before any declaration, because it empties the
 * tables and sizes the group table. Within a statement the begin, element and end calls must come
 * in that order, since they share the same members.
 */
#include "checker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "parser.hpp"

namespace stardata {

namespace {

struct MessageText {
  const char* text;
};

// One entry per Msg, in its order.
constexpr MessageText kMessages[] = {
    {"P1 : maximum name length exceeded"},
    {"P4 : program variable/spectrum/array name already defined"},
    {"P5 : maximum number of program variable names exceeded"},
    {"D3 : gatemap 1D: gate values wrong way round (need lowest first)"},
    {"D4 : gatemap/array/gain name already defined"},
    {"D5 : maximum number of gate names exceeded"},
    {"D6 : maximum number of gain names exceeded"},
    {"D7 : 1D gate: limits specified outside map range"},
    {"D10: VALUEARRAY: too few data items supplied"},
    {"D11: VALUEARRAY: too many data items supplied"},
    {"D12: maximum number of arrays already defined"},
    {"D13: group number out of range"},
    {"D14: gate array element already defined for this group number"},
    {"D15: 2D gate: x-limits specified outside map range"},
    {"D16: 2D gate: y-limits specified outside map range"},
    {"D17: ARRAYLIST: list member not a known gain or value array"},
    {"D18: ARRAYLIST: list members must all be of the same type"},
    {"D19: ARRAYLIST: number of list members exceeded"},
    {"number does not fit in 32 bits"},
    {"2D gate: more than 32 points, the rest ignored"},
};
// sort_error indexes the table by Msg, so a new message needs its text at the same position. This
// compares only the counts, and only while PolygonPoints stays the last enumerator.
static_assert(sizeof kMessages / sizeof kMessages[0] == static_cast<size_t>(Msg::PolygonPoints) + 1);

// The list is sized by kReservedCount, so the two change together: a shorter list would leave null
// names for reserved() to compare.
struct Reserved {
  const char* name;
  int token;
};

// The reserved words in the order the scanner compares them.
constexpr Reserved kReservedList[kReservedCount] = {
    {"ARRAYLIST", TOK_ARRAYLIST},
    {"AT", TOK_AT},
    {"FLOAT", TOK_FLOAT},
    {"GAINARRAY", TOK_GAINARRAY},
    {"GAINWORD", TOK_GAINWORD},
    {"GATEARRAY", TOK_GATEARRAY},
    {"GATEMAP", TOK_GATEMAP},
    {"GATES", TOK_GATES},
    {"LONG", TOK_LONG},
    {"SAVE", TOK_SAVE},
    {"VALUEARRAY", TOK_VALUEARRAY},
    {"WORD", TOK_WORD},
};

// name() returns a reference, so its "no such name" answer needs an object that outlives the call.
const std::string kNoName;

// Extent of limits lo .. hi.
int64_t extent(int64_t lo, int64_t hi) { return hi - lo + 1; }

// Multiplies without overflow: a product too large for 64 bits becomes the largest or smallest
// value, by the sign it would have had. Huge array limits thus still give a usable expected count.
int64_t saturating_product(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

}  // namespace

Checker::Checker(Options options) : opt_(std::move(options)) {}

Checker::~Checker() = default;

// ---- scanner state ------------------------------------------------------------

void Checker::start_input(const char* text) {
  input_ = text;
  line_start = scan_end = token_begin = token_end = text;
}

// Keeps the closed line for messages, cut to kLineCopy characters, and moves line_start past the
// line end. nthline is only read here, so it must still hold the closed line's number at this
// call.
void Checker::line_end(const char* at) {
  const size_t n = at >= line_start ? static_cast<size_t>(at - line_start) : 0;
  lexbuf1.assign(line_start, std::min(n, kLineCopy));
  line_start = at + 1;
  lineno = nthline;
}

// numres is 0 until begin_data_section, so before that no word is reserved and the answer is 0.
int Checker::reserved(std::string_view upper) const {
  for (int i = 0; i < numres && i < kReservedCount; ++i)
    if (upper == kReservedList[i].name) return kReservedList[i].token;
  return 0;
}

// Gives equal names the same index while the table has room. Names kept aside are not looked up
// again, so a repeated one gets a new negative value each time.
int Checker::name_token(std::string_view text) {
  if (const auto found = name_index_.find(std::string(text)); found != name_index_.end()) return found->second;
  if (namelist_.size() >= static_cast<size_t>(kNameListSize)) {
    fputs("***error: lexical name list full: namelist\n", opt_.out);
    // The checks still need the name; it is kept outside the table.
    overflow_names_.emplace_back(text);
    // The size is taken after the insertion, so the first name aside gets -2, the next -3. The
    // value -1 is not handed out.
    return -1 - static_cast<int>(overflow_names_.size());
  }
  if (trace >= 3)
    fprintf(opt_.out, "lex: add to list...%.*s [%d]\n", static_cast<int>(text.size()), text.data(),
            static_cast<int>(namelist_.size()));
  namelist_.emplace_back(text);
  name_index_.emplace(namelist_.back(), static_cast<int>(namelist_.size()) - 1);
  return static_cast<int>(namelist_.size()) - 1;
}

// Undoes the numbering of name_token: -2 gives place 0 aside, -3 place 1. Other values give the
// empty name. The reference may dangle once name_token adds another name, so the begin routines
// copy it into decl_name_.
const std::string& Checker::name(int value) const {
  if (value >= 0 && static_cast<size_t>(value) < namelist_.size()) return namelist_[static_cast<size_t>(value)];
  const size_t aside = static_cast<size_t>(-1 - static_cast<int64_t>(value)) - 1;
  if (value < -1 && aside < overflow_names_.size()) return overflow_names_[aside];
  return kNoName;
}

// The view points into the caller's input and is not terminated, hence the "%.*s" where it is
// printed. It is empty when nothing has been scanned since the last line end.
std::string_view Checker::current_line() const {
  if (!line_start || scan_end <= line_start) return {};
  return {line_start, static_cast<size_t>(scan_end - line_start)};
}

void Checker::number_out_of_range(std::string_view text) { sort_error(Msg::NumberRange, std::string(text), 1, 8); }

// ---- parser entry points ------------------------------------------------------

void Checker::begin_data_section() {
  // From here on the scanner's words are compared with the reserved list.
  numres = kReservedCount;
  init_semantic_routines();
}

void Checker::end_data_section() {
  if (trace >= 2) {
    fputs("[stardatasection completed...]\n", opt_.out);
    prdatainfo();
    fputs("[parser returning...]\n", opt_.out);
  }
}

// Sets the error bit directly and does not go through sort_error, so syntax errors do not count
// towards kMaxMessages.
void Checker::syntax_error(const std::string& message) {
  condcode |= 8;
  if (trace >= 3) {
    fputs("yywhere: (NULL include_name_ptr)\n", opt_.out);
    fprintf(opt_.out, "lineno = %d\n", lineno);
  }
  if (lineno > 0) {
    // lineno is the last closed line, so a token inside a line belongs to the next one: with
    // lineno 4 the message says 5. A line-end token is reported under lineno itself.
    const int line = token_is_line_end ? lineno : lineno + 1;
    const std::string_view text = current_line();
    fprintf(opt_.out, "***[line %-4d] \"%.*s...\"\n", line, static_cast<int>(text.size()), text.data());
  }
  // Quotes at most 20 characters of the token, stopping at a line end; an empty token or a line
  // end gets no quotation.
  if (token_end > token_begin && *token_begin != '\n') {
    size_t n = 0;
    const size_t len = static_cast<size_t>(token_end - token_begin);
    while (n < len && n < 20 && token_begin[n] != '\n') ++n;
    fprintf(opt_.out, "***near \"%.*s\": ", static_cast<int>(n), token_begin);
  }
  fprintf(opt_.out, "%s\n\n", message.c_str());
}

// The limits are stored even when the name is refused, so that the gates which follow are still
// checked against them.
void Checker::begin_1dmap(int name, int64_t lo, int64_t hi) {
  decl_name_ = this->name(name);
  lim_[0] = lo;
  lim_[1] = hi;
  gate_count_ = 0;
  decl_ok_ = declare_1dgatemap_name(decl_name_, lo, hi) != 0;
}

// The two checks are independent, so one gate can draw both messages: with limits 0 to 100, the
// gate 120, 110 gives D3 and then D7. A faulty gate is counted all the same.
void Checker::gate_1d(int a, int b) {
  if (a > b) sort_error(Msg::D3, "", 1, 8);
  if (a < lim_[0] || b > lim_[1]) sort_error(Msg::D7, "", 1, 8);
  ++gate_count_;
}

void Checker::end_1dmap() {
  // Each gate has two limits, so three gates are passed on as 6.
  if (decl_ok_) declare_1dgatemaps(2 * gate_count_);
}

void Checker::begin_2dmap(int name, int64_t xlo, int64_t xhi, int64_t ylo, int64_t yhi) {
  decl_name_ = this->name(name);
  lim_[0] = xlo;
  lim_[1] = xhi;
  lim_[2] = ylo;
  lim_[3] = yhi;
  // polygon_ holds x and y alternately in one flat list, so its size is twice the number of
  // points.
  polygon_.clear();
  polygon_overflow_ = false;
  decl_ok_ = declare_2dgatemap_name(decl_name_, xlo, xhi, ylo, yhi) != 0;
}

// A point outside the map draws a message but is still kept. The range checks come before the size
// check, so points beyond the maximum are checked too.
void Checker::point_2d(int x, int y) {
  if (x < lim_[0] || x > lim_[1]) sort_error(Msg::D15, "", 1, 8);
  if (y < lim_[2] || y > lim_[3]) sort_error(Msg::D16, "", 1, 8);
  // 32 points fill 64 entries. The 33rd draws the message, and the flag keeps later points of the
  // same polygon silent.
  if (polygon_.size() >= 2 * static_cast<size_t>(kMaxPolygonPoints)) {
    if (!polygon_overflow_) sort_error(Msg::PolygonPoints, decl_name_, 1, 8);
    polygon_overflow_ = true;
    return;
  }
  polygon_.push_back(x);
  polygon_.push_back(y);
}

// Runs once for each polygon of a map. The list and the flag are cleared even for a refused map,
// so the next polygon starts empty and can draw its own message.
void Checker::close_polygon() {
  if (decl_ok_) declare_2dgatemap(static_cast<int>(polygon_.size()), polygon_.data());
  polygon_.clear();
  polygon_overflow_ = false;
}

void Checker::end_2dmap() {
  if (decl_ok_) end_2dgatemaps();
}

void Checker::value_array(int name, int64_t lo, int64_t hi) {
  decl_name_ = this->name(name);
  lim_[0] = lo;
  lim_[1] = hi;
  // Drops the previous array's save flag, so value_save takes effect only when called after this.
  va_save_ = false;
}

void Checker::value_dimensions(int dims, int64_t ylo, int64_t yhi, int64_t zlo, int64_t zhi) {
  dims_ = dims;
  lim_[2] = ylo;
  lim_[3] = yhi;
  lim_[4] = zlo;
  lim_[5] = zhi;
}

// Works out how many values the array should have, from inclusive limits: x 0 to 9 and y 1 to 4
// give 10 * 4 = 40. The limits, dimensions and save flag must be set by now. The result of
// declare_value_array is not used, so the data of a refused array are counted as well.
void Checker::declare_values(ArrayKind kind) {
  va_kind_ = kind;
  va_expected_ = extent(lim_[0], lim_[1]);
  if (dims_ >= 2) va_expected_ = saturating_product(va_expected_, extent(lim_[2], lim_[3]));
  if (dims_ >= 3) va_expected_ = saturating_product(va_expected_, extent(lim_[4], lim_[5]));
  va_count_ = va_traced_ = 0;
  va_batch_ = 0;
  const int64_t none[2] = {0, 0};
  declare_value_array(decl_name_, kind, va_save_ ? 1 : 0, lim_, dims_ >= 2 ? lim_ + 2 : none,
                      dims_ >= 3 ? lim_ + 4 : none);
}

// va_traced_ adds up what has been traced, from which end_value_array works out what is left.
void Checker::trace_data_batch(int count) {
  if (va_kind_ == kRealArray)
    write_rdata(count);
  else
    write_idata(count);
  va_traced_ += count;
}

// Only the number of values matters here; the values themselves are not passed in. Surplus ones
// still raise va_count_, which is how end_value_array notices them.
void Checker::datum() {
  ++va_count_;
  if (va_count_ > va_expected_) return;  // counted, not kept
  if (++va_batch_ == kDataBatch) {
    trace_data_batch(va_batch_);
    va_batch_ = 0;
  }
}

void Checker::end_value_array() {
  // The data are padded with zeros up to the expected count (within reason:
  // the padding of a huge array is cut).
  const int64_t kept = std::min(va_count_, std::max<int64_t>(va_expected_, 0));
  const int64_t total = std::min(std::max<int64_t>(va_expected_, 0), kept + kTracePadding);
  // Covers the unfinished batch as well as the padding. With 100 values expected and 70 given, 64
  // are already traced, so one batch of 36 follows: 6 given values and 30 zeros.
  int64_t left = total - va_traced_;
  while (left > 0) {
    const int n = static_cast<int>(std::min<int64_t>(left, kDataBatch));
    trace_data_batch(n);
    left -= n;
  }
  // A wrong number of values is a warning (severity 4), and the array stays declared.
  if (va_count_ < va_expected_) sort_error(Msg::D10, decl_name_, 2, 4);
  if (va_count_ > va_expected_) sort_error(Msg::D11, decl_name_, 2, 4);
}

void Checker::begin_gatearray(int name) {
  decl_name_ = this->name(name);
  // A refused array's elements are checked among themselves too.
  if (!declare_gatearray(decl_name_)) std::fill(groups_.begin(), groups_.end(), Group{});
}

void Checker::gatearray_element(int group, int lo, int hi) { def_gatearray_element(group, lo, hi); }

void Checker::end_gatearray() { write_gatearray(); }

// The parameters stay in parms_ until replaced, so this has to be called before the gainword or
// gain_element that uses them.
void Checker::gain_parms(double g0, double g1, double g2) {
  parms_[0] = g0;
  parms_[1] = g1;
  parms_[2] = g2;
}

void Checker::gainword(int name) { declare_gainword_parms(this->name(name), parms_[0], parms_[1], parms_[2]); }

void Checker::begin_gainarray(int name) {
  decl_name_ = this->name(name);
  gain_max_ = 0;
  // The group number 0 is a starting value that end_gainarray raises to the largest one seen.
  gain_refused_ = declare_gain_name(decl_name_, 0) == 0;
}

void Checker::gain_element(int group) {
  if (group > gain_max_) gain_max_ = group;
  // The elements of a refused gain array would land in the previous gain.
  if (gain_refused_ && !gains_.empty()) return;
  def_gain_array_element(group, parms_[0], parms_[1], parms_[2]);
}

// Skipped for a refused array, because the name could belong to an earlier gain, whose largest
// group would then be raised.
void Checker::end_gainarray() {
  if (!gain_refused_) set_gain_maxgroup(decl_name_, gain_max_);
}

void Checker::begin_arraylist(int name) {
  decl_name_ = this->name(name);
  members_.clear();
  member_count_ = 0;
}

// Keeps one name more than a list may hold and only counts the rest, which bounds the memory while
// end_arraylist still learns the full number.
void Checker::list_member(int name) {
  if (members_.size() < static_cast<size_t>(kMaxListMembers) + 1) members_.push_back(this->name(name));
  ++member_count_;
}

void Checker::end_arraylist() {
  // Too many members does not refuse the list: it is declared next, cut to kMaxListMembers.
  if (member_count_ > kMaxListMembers) sort_error(Msg::D19, decl_name_, 2, 8);
  declare_arraylist_name(decl_name_, members_);
}

// ---- the semantic routines ------------------------------------------------------

void Checker::init_semantic_routines() {
  if (trace >= 1) fputs("[init_semantic_routines]\n", opt_.out);
  sort_names_.clear();
  gates_.clear();
  arrays_.clear();
  gains_.clear();
  lists_.clear();
  // The group table keeps this size for the whole run; def_gatearray_element checks its index
  // against kGroups, not against the vector.
  try {
    groups_.assign(kGroups, Group{});
  } catch (const std::bad_alloc&) {
    out_of_memory("gate", "", 0);
  }
  polygon_file_.reset();
  // Whatever was recorded in condcode before the section began is dropped here.
  condcode = 0;
  messages_ = 0;
}

// Severities are combined as bits: a warning (4) and an error (8) together give 12, and repeats
// change nothing.
void Checker::setcc(int severity) {
  if (trace >= 3) fprintf(opt_.out, "[setcc: %d]\n", severity);
  condcode |= severity;
}

// Kind 1 shows the line being scanned, which is one past lineno. Other kinds show the line closed
// last, for checks that run when its line end has already been read.
void Checker::show_line(int kind) {
  if (kind == 1) {
    const std::string_view text = current_line();
    fprintf(opt_.out, "[line %d] \"%.*s...\"\n", lineno + 1, static_cast<int>(text.size()), text.data());
  } else {
    fprintf(opt_.out, "[line %d] \"%s\"\n", lineno, lexbuf1.c_str());
  }
}

// May not return: past the limit it throws Stop. The condition code is set and the message printed
// before that, so neither is lost.
void Checker::sort_error(Msg message, const std::string& argument, int kind, int severity) {
  if (trace >= 2) {
    fputs("[sort_error]\n", opt_.out);
    fprintf(opt_.out, "...sort_error: errcode = %d\n", severity);
    fprintf(opt_.out, "...lineptr0=%p, lineptr1=%p, lineptr2=%p\n", static_cast<const void*>(line_start),
            static_cast<const void*>(token_begin), static_cast<const void*>(scan_end));
  }
  setcc(severity);
  show_line(kind);
  const char* text = kMessages[static_cast<int>(message)].text;
  // The widths 51 and 49 make up for the different lengths of "***error" and "***warning", so the
  // dashes line up unless the text is longer than its field.
  if (severity > 4)
    fprintf(opt_.out, "***error%-51s -- %s\n\n", text, argument.c_str());
  else
    fprintf(opt_.out, "***warning%-49s -- %s\n\n", text, argument.c_str());
  // Fifty messages pass; the fifty-first is still printed and then ends the run.
  if (++messages_ > kMaxMessages) {
    fputs("Too many semantic errors... quitting parser\n", opt_.out);
    throw Stop{8};
  }
}

void Checker::out_of_memory(const char* what, const std::string& name, int entry) {
  errno = ENOMEM;
  fflush(opt_.out);
  fprintf(opt_.out, "Memory allocation failure: %s\n", strerror(ENOMEM));
  fprintf(opt_.out, "...allocating memory for %s %s, entry %d\n", what, name.c_str(), entry);
  throw Stop{8};
}

// Does not look for duplicates; the callers have searched before. They have also entered the name
// in their own table by then, where it stays even if P5 is drawn here.
int Checker::define_sort_name(const std::string& name) {
  if (trace >= 1)
    fprintf(opt_.out, "[define_sort_name[%d]: (%s)]\n", static_cast<int>(sort_names_.size()), name.c_str());
  if (sort_names_.size() >= static_cast<size_t>(kMaxSortNames)) {
    sort_error(Msg::P5, name, 1, 8);
    return 0;
  }
  sort_names_.push_back(name);
  return 1;
}

// Compares in table order, with a trace line for each comparison at level 3. The index is written
// only on a match, and a null pointer means that the caller needs just the answer.
bool Checker::search(const char* routine, const std::string& name, int count,
                     const std::string& (*entry)(const Checker&, int), int* index) {
  if (trace >= 2) fprintf(opt_.out, "[%s: %s]\n", routine, name.c_str());
  for (int i = 0; i < count; ++i) {
    const std::string& e = entry(*this, i);
    if (trace >= 3) fprintf(opt_.out, "comparing %s and %s\n", name.c_str(), e.c_str());
    if (e == name) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

bool Checker::search_sort_names(const std::string& name, int* index) {
  return search(
      "search_sort_names", name, static_cast<int>(sort_names_.size()),
      [](const Checker& c, int i) -> const std::string& { return c.sort_names_[static_cast<size_t>(i)]; }, index);
}

bool Checker::search_gate_names(const std::string& name, int* index) {
  return search(
      "search_gate_names", name, static_cast<int>(gates_.size()),
      [](const Checker& c, int i) -> const std::string& { return c.gates_[static_cast<size_t>(i)].name; }, index);
}

bool Checker::search_array_names(const std::string& name, int* index) {
  return search(
      "search_array_names", name, static_cast<int>(arrays_.size()),
      [](const Checker& c, int i) -> const std::string& { return c.arrays_[static_cast<size_t>(i)].name; }, index);
}

bool Checker::search_gain_names(const std::string& name, int* index) {
  return search(
      "search_gain_names", name, static_cast<int>(gains_.size()),
      [](const Checker& c, int i) -> const std::string& { return c.gains_[static_cast<size_t>(i)].name; }, index);
}

bool Checker::search_arraylist_names(const std::string& name, int* index) {
  return search(
      "search_arraylist_names", name, static_cast<int>(lists_.size()),
      [](const Checker& c, int i) -> const std::string& { return c.lists_[static_cast<size_t>(i)].name; }, index);
}

// Looks in the four data tables but not in sort_names_, and stops at the first match, so the later
// searches then leave no trace.
bool Checker::search_data_names(const std::string& name) {
  if (trace >= 2) fprintf(opt_.out, "[search_data_names: %s]\n", name.c_str());
  return search_gain_names(name, nullptr) || search_gate_names(name, nullptr) || search_array_names(name, nullptr) ||
         search_arraylist_names(name, nullptr);
}

bool Checker::may_enter(const std::string& name, bool (Checker::*own_table)(const std::string&, int*), size_t count,
                        int limit, Msg full, int kind) {
  // The own table has to be searched first: an accepted name is in sort_names_ too, so the other
  // order would report a repeated gate map as P4 instead of D4.
  if ((this->*own_table)(name, nullptr)) {
    sort_error(Msg::D4, name, kind, 8);
    return false;
  }
  if (search_sort_names(name, nullptr)) {
    sort_error(Msg::P4, name, kind, 8);
    return false;
  }
  if (count >= static_cast<size_t>(limit)) {
    sort_error(full, name, kind, 8);
    return false;
  }
  return true;
}

int Checker::declare_1dgatemap_name(const std::string& name, int64_t, int64_t) {
  if (trace >= 1) fprintf(opt_.out, "[declare_1dgatemap_name: %s]\n", name.c_str());
  if (!may_enter(name, &Checker::search_gate_names, gates_.size(), kMaxGateMaps, Msg::D5, 2)) return 0;
  gates_.push_back({name, 1});
  return define_sort_name(name);
}

void Checker::declare_1dgatemaps(int count) {
  if (trace >= 1) fprintf(opt_.out, "[declare_1dgatemaps (%d)]\n", count);
}

// Returns 1 only when the name is entered and its polygon file is open. After a 0, decl_ok_ stays
// false, and close_polygon and end_2dmap do nothing for this map.
int Checker::declare_2dgatemap_name(const std::string& name, int64_t, int64_t, int64_t, int64_t) {
  if (trace >= 1) fprintf(opt_.out, "[declare_2dgatemap_name: %s]\n", name.c_str());
  if (!may_enter(name, &Checker::search_gate_names, gates_.size(), kMaxGateMaps, Msg::D5, 2)) return 0;
  gates_.push_back({name, 2});
  // The polygon file appears when the map is complete.
  auto file = std::make_unique<plosk::files::Replacement>();
  std::string why;
  if (!file->open(opt_.polygon_dir + "/" + name, 0666, why) || file->stream() == nullptr) {
    fprintf(opt_.out, "***Cannot open '%s'\n", name.c_str());
    return 0;
  }
  if (!define_sort_name(name)) return 0;  // the unfinished file goes
  // Handed over only once nothing more can refuse the map, so polygon_file_ belongs to an accepted
  // one.
  polygon_file_ = std::move(file);
  return 1;
}

// Writes one line per polygon; the coordinates 1 2 3 4 give "{{1 2} {3 4}}". The count is of
// numbers, not points, and an odd last number would be left out.
void Checker::declare_2dgatemap(int count, const int* coordinates) {
  if (trace >= 1) fprintf(opt_.out, "[declare_2dgatemap (%d)]\n", count);
  if (!polygon_file_) return;
  FILE* f = polygon_file_->stream();
  fputc('{', f);
  for (int i = 0; i + 1 < count; i += 2)
    fprintf(f, i == 0 ? "{%d %d}" : " {%d %d}", coordinates[i], coordinates[i + 1]);
  fputs("}\n", f);
}

void Checker::end_2dgatemaps() {
  if (trace >= 1) fputs("[end_2dgatemaps]\n", opt_.out);
  if (!polygon_file_) return;
  const std::string path = polygon_file_->path();
  std::string why;
  if (!polygon_file_->commit(why)) {
    // Saved at once, because the printing that follows may change errno.
    const int e = errno;
    fprintf(opt_.out, "***Cannot write '%s': %s\n", path.c_str(), strerror(e));
    setcc(8);
  }
  // Done after a failed commit as well, so that the next map cannot write into this file.
  polygon_file_.reset();
}

int Checker::declare_value_array(const std::string& name, int kind, int, const int64_t*, const int64_t*,
                                 const int64_t*) {
  if (trace >= 1) fprintf(opt_.out, "[declare_value_array: %s]\n", name.c_str());
  if (!may_enter(name, &Checker::search_array_names, arrays_.size(), kMaxArrays, Msg::D12, 2)) return 0;
  // The kind doubles as the member type when the array appears in an ARRAYLIST.
  arrays_.push_back({name, kind});
  return define_sort_name(name);
}

void Checker::write_idata(int count) {
  if (trace >= 1) fprintf(opt_.out, "[write_idata (%d)]\n", count);
}

void Checker::write_rdata(int count) {
  if (trace >= 1) fprintf(opt_.out, "[write_rdata (%d)]\n", count);
}

int Checker::declare_gatearray(const std::string& name) {
  if (trace >= 1) fprintf(opt_.out, "[declare_gatearray: %s]\n", name.c_str());
  if (!may_enter(name, &Checker::search_array_names, arrays_.size(), kMaxArrays, Msg::D12, 1)) return 0;
  arrays_.push_back({name, kGateArray});
  const int ok = define_sort_name(name);
  // Element numbers must be unique only within one gate array, so each new array starts with all
  // groups undefined.
  std::fill(groups_.begin(), groups_.end(), Group{});
  return ok;
}

// Returns 0 for success and 1 for a refused element, the reverse of the declare routines. Groups
// run from 0 to 1023, and a repeated group keeps its first limits.
int Checker::def_gatearray_element(int group, int lo, int hi) {
  if (trace >= 1) fputs("[def_gatearray_element]\n", opt_.out);
  if (group < 0 || group >= kGroups) {
    sort_error(Msg::D13, std::to_string(group), 1, 8);
    return 1;
  }
  Group& g = groups_[static_cast<size_t>(group)];
  if (g.defined) {
    sort_error(Msg::D14, std::to_string(group), 1, 8);
    return 1;
  }
  g = {true, lo, hi};
  return 0;
}

void Checker::write_gatearray() {
  if (trace >= 1) fputs("[write_gatearray]\n", opt_.out);
}

// A clash with any data table draws D4 here, whereas may_enter reports one with another table as
// P4. A maxgroup of -1 marks a gain word.
int Checker::declare_gain_name(const std::string& name, int maxgroup) {
  if (trace >= 1) fprintf(opt_.out, "[declare_gain_name: %s]\n", name.c_str());
  if (search_data_names(name)) {
    sort_error(Msg::D4, name, 1, 8);
    return 0;
  }
  if (gains_.size() >= static_cast<size_t>(kMaxGains)) {
    sort_error(Msg::D6, name, 1, 8);
    return 0;
  }
  try {
    // Each group starts with 0, 1, 0, so groups that the declaration leaves out still have defined
    // parameters.
    Gain g{name, maxgroup, std::vector<double>(kGroups, 0.0), std::vector<double>(kGroups, 1.0),
           std::vector<double>(kGroups, 0.0)};
    gains_.push_back(std::move(g));
  } catch (const std::bad_alloc&) {
    out_of_memory("gainarray", name, static_cast<int>(gains_.size()));
  }
  return define_sort_name(name);
}

// Writes into the gain entered last, whatever its name, so it must follow the matching
// declare_gain_name with no other gain in between. A group outside the table is passed over
// without a message.
void Checker::def_gain_array_element(int group, double g0, double g1, double g2) {
  if (trace >= 1) fprintf(opt_.out, "[def_gain_array_element: %d (%20.12f %20.12f %20.12f)]\n", group, g0, g1, g2);
  const int current = static_cast<int>(gains_.size()) - 1;
  if (current < 0) {
    fprintf(opt_.out, "\a***Sort bug: def_gain_array_element [%d]\n\n", current);
    return;
  }
  if (group < 0 || group >= kGroups) return;
  Gain& g = gains_[static_cast<size_t>(current)];
  g.g0[static_cast<size_t>(group)] = g0;
  g.g1[static_cast<size_t>(group)] = g1;
  g.g2[static_cast<size_t>(group)] = g2;
}

void Checker::declare_gainword_parms(const std::string& name, double g0, double g1, double g2) {
  if (trace >= 1) fprintf(opt_.out, "[declare_gainword_parms: %s]\n", name.c_str());
  // A gain word keeps its parameters in group 0. Without the test, those of a refused word would
  // overwrite the previous gain.
  if (declare_gain_name(name, -1)) def_gain_array_element(0, g0, g1, g2);
}

// Only ever raises the stored number, and does nothing for an unknown name.
void Checker::set_gain_maxgroup(const std::string& name, int group) {
  if (trace >= 1) fprintf(opt_.out, "[set_gain_maxgroup (%s,%d)]\n", name.c_str(), group);
  int index = 0;
  if (!search_gain_names(name, &index)) return;
  Gain& g = gains_[static_cast<size_t>(index)];
  if (group > g.maxgroup) g.maxgroup = group;
}

void Checker::declare_arraylist_name(const std::string& name, const std::vector<std::string>& members) {
  if (trace >= 1) {
    fprintf(opt_.out, "[declare_arraylist_name: %s]\n", name.c_str());
    for (const std::string& m : members) fprintf(opt_.out, "...*arraynames='%s'\n", m.c_str());
  }
  if (search_data_names(name)) {
    sort_error(Msg::D4, name, 2, 8);
    return;
  }
  // Types 1 to 3 are the array kinds, 4 is a gain, and 6 and 7 are 1-D and 2-D gate maps; 0 means
  // that the member was not found.
  int type = 0;
  bool mixed = false;
  for (size_t i = 0; i < members.size(); ++i) {
    int index = 0, t = 0;
    if (search_gain_names(members[i], &index))
      t = 4;
    else if (search_array_names(members[i], &index))
      t = arrays_[static_cast<size_t>(index)].kind;
    else if (search_gate_names(members[i], &index))
      t = gates_[static_cast<size_t>(index)].kind == 1 ? 6 : 7;
    // An unknown member ends the check at once. Mixed types are only noted until the loop is over,
    // so D17 takes precedence over D18.
    if (t == 0) {
      sort_error(Msg::D17, members[i], 2, 8);
      return;
    }
    if (i == 0)
      type = t;
    else if (t != type)
      mixed = true;
  }
  if (mixed) {
    sort_error(Msg::D18, name, 2, 8);
    return;
  }
  if (lists_.size() >= static_cast<size_t>(kMaxArrayLists)) {
    sort_error(Msg::D12, name, 1, 8);
    return;
  }
  // end_arraylist can pass 128 names. All of them have been checked above, but only the first 127
  // are stored.
  const size_t kept = std::min(members.size(), static_cast<size_t>(kMaxListMembers));
  try {
    lists_.push_back({name, type, static_cast<int>(kept),
                      std::vector<std::string>(members.begin(), members.begin() + static_cast<long>(kept))});
  } catch (const std::bad_alloc&) {
    out_of_memory("arraylist", name, static_cast<int>(lists_.size()));
  }
  define_sort_name(name);
}

void Checker::prdatainfo() {
  fputs("start of gain table:\n", opt_.out);
  for (const Gain& g : gains_) {
    fprintf(opt_.out, "%s (%d)\n", g.name.c_str(), g.maxgroup);
    if (g.maxgroup < 0) continue;  // a gain word
    // Shows the first five groups whatever the largest group number is; the vectors have kGroups
    // entries, so the index is in range.
    for (size_t i = 0; i < 5; ++i)
      fprintf(opt_.out, "    [%d] (%20.12f %20.12f %20.12f)\n", static_cast<int>(i), g.g0[i], g.g1[i], g.g2[i]);
  }
  fputs("arraylist table:\n", opt_.out);
  for (size_t i = 0; i < lists_.size(); ++i) {
    const ArrayList& l = lists_[i];
    fprintf(opt_.out, "[%d] %s (%d members) (type %d)\n", static_cast<int>(i), l.name.c_str(), l.count, l.type);
    for (const std::string& m : l.members) fprintf(opt_.out, " (%s)", m.c_str());
    fputc('\n', opt_.out);
  }
}

}  // namespace stardata
