// The group configuration reader (see group_config.h).
#include "group_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace group_config {

namespace {

// Reads a group configuration line by line, cuts each line into tokens and hands the numbers to
// the caller's tables. Reader::run decides whether a line opens a group or continues one;
// begin_group and value check the numbers before anything reaches GroupConfigTables, so "group 3
// 0x10 17" gives group_begin(3), item(3, 0, 16) and item(3, 1, 17). in_group_, group_ and items_
// carry the group across lines, and end_group sends its group_end once, on success and on failure
// alike. Values already passed on stay in the tables when a later line is refused.
constexpr const char* kSeparators = " \t\r\n";

// The next token of the line at *p, terminated in place; nullptr at the end.
char* next_token(char*& p) {
  p += std::strspn(p, kSeparators);
  if (*p == '\0') return nullptr;
  char* token = p;
  p += std::strcspn(p, kSeparators);
  // Steps past the separator just ended, so the next call starts behind it; at the line's end p
  // stays on the null and later calls give nullptr.
  if (*p != '\0') *p++ = '\0';
  return token;
}

// A number as "%d" reads it: optional sign and decimal digits at the start
// (what follows is ignored).  Values beyond int are clamped.
bool read_decimal(const char* token, long long& value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(token, &end, 10);
  if (end == token) return false;
  value = v;
  return true;
}

// A value token: hexadecimal from its third character when its second is
// 'x', else decimal.
bool read_value(const char* token, long long& value) {
  // The first character is not looked at: "0x1f" gives 31 and so does "1x1f". An upper-case 'X'
  // takes the decimal way, where "0X1f" reads as 0.
  if (token[0] != '\0' && token[1] == 'x') {
    const char* digits = token + 2;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(digits, &end, 16);
    if (end == digits) return false;
    // "%x" stores the low 32 bits; anything that does not fit is out of range.
    value = v > 0xFFFFFFFFull ? LLONG_MAX : static_cast<long long>(v);
    return true;
  }
  return read_decimal(token, value);
}

// Clamps for the messages only; the range checks use the unclamped value.
int as_int(long long v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

class Reader {
 public:
  Reader(const GroupConfigSyntax& s, GroupConfigTables& t, int trace) : s_(s), t_(t), trace_(trace) {}

  int run(std::FILE* f) {
    char line[kLineBytes + 2];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::size_t n = std::strlen(line);
      const bool ended = n > 0 && line[n - 1] == '\n';
      if (!ended && n == sizeof line - 1 && !std::feof(f)) {
        // A longer line would be split, and a value cut in two.
        line[n] = '\0';
        return invalid(line);
      }
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
      if (line[0] == '#') {
        // A comment ends the group, so further values count only after a new group line.
        end_group();
        continue;
      }
      // next_token cuts the line up in place, so the message for a refused line needs this whole
      // copy.
      std::strcpy(text_, line);
      char* p = line;
      char* first = next_token(p);
      if (in_group_) {
        if (first != nullptr && std::strcmp(first, "group") == 0) {
          end_group();
          if (begin_group(p) != 0) return -1;
        } else if (first == nullptr) {
          if (s_.empty_continuation_fails) return invalid(text_);
          continue;
        } else if (value(first) != 0) {
          return -1;
        }
      } else {
        if (s_.skip_short_lines && n <= 2) continue;
        if (first == nullptr || std::strcmp(first, "group") != 0) return invalid(text_);
        if (begin_group(p) != 0) return -1;
      }
      for (char* token = next_token(p); token != nullptr; token = next_token(p))
        if (value(token) != 0) return -1;
    }
    end_group();
    return 0;
  }

  // Ends a group still open when the reading fails.
  void finish() { end_group(); }

 private:
  int invalid(const char* what) {
    end_group();
    std::printf("%s init: Invalid config record <%s>\n", s_.variant, what);
    return -1;
  }

  int begin_group(char*& p) {
    const char* token = next_token(p);
    long long g = 0;
    if (token == nullptr || !read_decimal(token, g)) return invalid(text_);
    if (trace_ > 1) std::printf("%s init: New group %d\n", s_.variant, as_int(g));
    if (g < 0 || g > kMaxGroup) return invalid(text_);
    group_ = static_cast<int>(g);
    items_ = 0;
    in_group_ = true;
    // Reached only after the number has passed its check, so a refused group line never produces a
    // group_begin.
    t_.group_begin(group_);
    return 0;
  }

  int value(const char* token) {
    long long v = 0;
    if (!read_value(token, v)) return invalid(token);
    if (trace_ > 1)
      std::printf("%s: token %s value %d group %d item %d ...\n", s_.value_prefix, token, as_int(v), group_, items_);
    if (v < 0 || v > s_.value_max) {
      end_group();
      std::printf("%s: Invalid %s value in config file  %s value %d ...\n", s_.value_prefix, s_.value_name, token,
                  as_int(v));
      return -1;
    }
    // With max_items 4 the items 0 to 3 are taken and the fifth value refuses the whole
    // configuration.
    if (items_ >= s_.max_items) {
      end_group();
      std::printf("%s init: Group %d has more than %d items\n", s_.variant, group_, s_.max_items);
      return -1;
    }
    t_.item(group_, items_, static_cast<int>(v));
    ++items_;
    return 0;
  }

  void end_group() {
    // The flag lets only the first call through: failing paths end the group themselves and
    // finish() calls once more.
    if (!in_group_) return;
    in_group_ = false;
    t_.group_end(group_, items_);
  }

  const GroupConfigSyntax& s_;
  GroupConfigTables& t_;
  const int trace_;
  bool in_group_ = false;
  int group_ = -1;
  int items_ = 0;
  char text_[kLineBytes + 2] = {};
};

}  // namespace

int read_group_config(std::FILE* file, const GroupConfigSyntax& syntax, GroupConfigTables& tables, int trace) {
  Reader reader(syntax, tables, trace);
  const int r = reader.run(file);
  reader.finish();
  return r;
}

int read_group_config(const char* path, const GroupConfigSyntax& syntax, GroupConfigTables& tables, int trace) {
  if (path == nullptr || path[0] == '\0') {
    std::printf("%s init:Config file not specified ... \n ", syntax.variant);
    return -1;
  }
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::printf("%s init: File open error <%s> ... \n ", syntax.variant, path);
    return -1;
  }
  // The other overload leaves the file open, so the close is here, after success and failure
  // alike.
  const int r = read_group_config(f, syntax, tables, trace);
  std::fclose(f);
  return r;
}

}  // namespace group_config
