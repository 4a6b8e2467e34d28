// ZQstardata's checker: the state the scanner keeps for messages (line
// numbers, the current and the previous line, the name table) and the
// semantic routines the parser calls for each declaration of a sort file's
// *DATA section, with their symbol tables, numbered messages, condition
// code, polygon files and trace output.
//
// Everything the checker prints goes to one stream (standard error for the
// program).  The fatal conditions (too many messages, no memory) throw Stop
// with the exit status, so that the caller can end the run cleanly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trusted_files.h"

namespace stardata {

inline constexpr int kMaxNameLength = 30;   // longer names draw P1 and are cut
inline constexpr int kNameListSize = 4096;  // distinct names the scanner keeps
inline constexpr int kReservedCount = 12;
inline constexpr int kMaxSortNames = 500;
inline constexpr int kMaxGateMaps = 255;
inline constexpr int kMaxArrays = 128;
inline constexpr int kGroups = 1024;
inline constexpr int kMaxGains = 512;
inline constexpr int kMaxArrayLists = 128;
inline constexpr int kMaxListMembers = 127;
inline constexpr int kMaxPolygonPoints = 32;
inline constexpr int kMaxMessages = 50;          // the next one ends the run
inline constexpr size_t kLineCopy = 254;         // characters kept of the previous line
inline constexpr int kDataBatch = 64;            // values per traced data batch
inline constexpr int64_t kTracePadding = 65536;  // zero values traced at most per array

// The numbered messages (and the two this program adds for numbers and
// polygons beyond what the checks can hold).
enum class Msg {
  P1,
  P4,
  P5,
  D3,
  D4,
  D5,
  D6,
  D7,
  D10,
  D11,
  D12,
  D13,
  D14,
  D15,
  D16,
  D17,
  D18,
  D19,
  NumberRange,
  PolygonPoints
};

// Kinds of value arrays in the array table; 3 is a gate array.
enum ArrayKind { kIntegerArray = 1, kRealArray = 2, kGateArray = 3 };

// Ends the run with `status`.
struct Stop {
  int status;
};

struct Options {
  std::string polygon_dir = ".";  // where the polygon files of 2-D maps go
  FILE* out = stderr;             // every message and trace line
};

class Checker {
 public:
  explicit Checker(Options options);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  FILE* out() const { return opt_.out; }

  // ---- scanner state ------------------------------------------------------
  int numres = 0;  // reserved words consulted (12 once the section begins)
  int trace = 0;   // 0..3
  bool kqdebug = false;
  int nthline = 1;                    // number of the next line
  int lineno = 0;                     // number of the line the latest line end closed
  const char* line_start = nullptr;   // start of the current line in the input
  const char* scan_end = nullptr;     // end of the most recently scanned text
  const char* token_begin = nullptr;  // text of the token last handed over
  const char* token_end = nullptr;
  bool token_is_line_end = false;  // that token was a line end or the end
  std::string lexbuf1;             // the previous line, without its line end

  // Starts scanning `text` (kept by the caller for the whole run).
  void start_input(const char* text);
  // A line end at `at` was matched as a token (not as part of a directive).
  void line_end(const char* at);
  // The scanner's reserved-word token for an upper-cased word, or 0.
  int reserved(std::string_view upper) const;
  // The value of a NAME token: index in the name table (negative: the table
  // was full, the name is kept aside all the same).
  int name_token(std::string_view text);
  const std::string& name(int value) const;

  // ---- parser entry points -------------------------------------------------
  void begin_data_section();
  void end_data_section();
  void syntax_error(const std::string& message);
  // The line text as messages show it: from the current line's start to the
  // end of the latest scanned text.
  std::string_view current_line() const;

  void begin_1dmap(int name, int64_t lo, int64_t hi);
  void gate_1d(int a, int b);
  void end_1dmap();
  void begin_2dmap(int name, int64_t xlo, int64_t xhi, int64_t ylo, int64_t yhi);
  void point_2d(int x, int y);
  void close_polygon();
  void end_2dmap();

  void value_array(int name, int64_t lo, int64_t hi);  // after the limits
  void value_dimensions(int dims, int64_t ylo, int64_t yhi, int64_t zlo, int64_t zhi);
  void value_save(bool save) { va_save_ = save; }
  void declare_values(ArrayKind kind);  // at the first datum or the end
  void datum();
  void end_value_array();

  void begin_gatearray(int name);
  void gatearray_element(int group, int lo, int hi);
  void end_gatearray();

  void gain_parms(double g0, double g1, double g2);
  void gainword(int name);
  void begin_gainarray(int name);
  void gain_element(int group);
  void end_gainarray();

  void begin_arraylist(int name);
  void list_member(int name);
  void end_arraylist();

  // The hexadecimal warning and the number check of the scanner.
  void number_out_of_range(std::string_view text);

  // ---- the semantic routines ------------------------------------------------
  int condcode = 0;
  void init_semantic_routines();
  void setcc(int severity);
  void sort_error(Msg message, const std::string& argument, int kind, int severity);
  int define_sort_name(const std::string& name);
  int declare_1dgatemap_name(const std::string& name, int64_t lo, int64_t hi);
  void declare_1dgatemaps(int count);
  int declare_2dgatemap_name(const std::string& name, int64_t xlo, int64_t xhi, int64_t ylo, int64_t yhi);
  void declare_2dgatemap(int count, const int* coordinates);
  void end_2dgatemaps();
  int declare_value_array(const std::string& name, int kind, int save, const int64_t x[2], const int64_t y[2],
                          const int64_t z[2]);
  void write_idata(int count);
  void write_rdata(int count);
  int declare_gatearray(const std::string& name);
  int def_gatearray_element(int group, int lo, int hi);
  void write_gatearray();
  int declare_gain_name(const std::string& name, int maxgroup);
  void def_gain_array_element(int group, double g0, double g1, double g2);
  void declare_gainword_parms(const std::string& name, double g0, double g1, double g2);
  void set_gain_maxgroup(const std::string& name, int group);
  void declare_arraylist_name(const std::string& name, const std::vector<std::string>& members);
  void prdatainfo();

  bool search_sort_names(const std::string& name, int* index);
  bool search_gate_names(const std::string& name, int* index);
  bool search_array_names(const std::string& name, int* index);
  bool search_gain_names(const std::string& name, int* index);
  bool search_arraylist_names(const std::string& name, int* index);
  bool search_data_names(const std::string& name);

 private:
  struct GateMap {
    std::string name;
    int kind;  // 1 or 2 dimensions
  };
  struct Array {
    std::string name;
    int kind;  // ArrayKind
  };
  struct Group {
    bool defined = false;
    int lo = 0, hi = 0;
  };
  struct Gain {
    std::string name;
    int maxgroup;
    std::vector<double> g0, g1, g2;
  };
  struct ArrayList {
    std::string name;
    int type;
    int count;
    std::vector<std::string> members;
  };

  // The checks before a gate map or an array is entered: a name of its own
  // table (D4), any other sort name (P4), a full table (`full`).
  bool may_enter(const std::string& name, bool (Checker::*own_table)(const std::string&, int*), size_t count, int limit,
                 Msg full, int kind);
  bool search(const char* routine, const std::string& name, int count, const std::string& (*entry)(const Checker&, int),
              int* index);
  [[noreturn]] void out_of_memory(const char* what, const std::string& name, int entry);
  void show_line(int kind);
  void trace_data_batch(int count);

  Options opt_;
  const char* input_ = nullptr;
  std::vector<std::string> namelist_;
  std::unordered_map<std::string, int> name_index_;  // namelist_ by name
  std::vector<std::string> overflow_names_;
  int messages_ = 0;

  std::vector<std::string> sort_names_;
  std::vector<GateMap> gates_;
  std::vector<Array> arrays_;
  std::vector<Group> groups_;
  std::vector<Gain> gains_;
  std::vector<ArrayList> lists_;

  // The statement in hand.
  bool decl_ok_ = false;
  std::string decl_name_;
  int64_t lim_[6] = {};  // x lo, hi, y lo, hi, z lo, hi
  int dims_ = 1;
  int gate_count_ = 0;
  std::vector<int> polygon_;
  bool polygon_overflow_ = false;
  std::unique_ptr<plosk::files::Replacement> polygon_file_;
  bool va_save_ = false;
  int va_kind_ = kIntegerArray;
  int64_t va_expected_ = 0, va_count_ = 0, va_traced_ = 0;
  int va_batch_ = 0;
  double parms_[3] = {0, 1, 0};
  int gain_max_ = 0;
  bool gain_refused_ = false;
  std::vector<std::string> members_;
  int member_count_ = 0;
};

}  // namespace stardata
