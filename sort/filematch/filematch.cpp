// patternMatch and is_fileok.
//
// patternMatch walks pattern and name together.  A set "[...]" is replaced,
// in turn, by each alternative followed by the rest of the pattern; the name
// matches when one expansion does.  A numeric range [m-n] is not expanded
// number by number: an expansion "<k><rest>" matches exactly when the name
// begins with the digits of k, so the digit runs at the front of the name
// are read as numbers and tried against the range (the same answer, at the
// cost of the name's length instead of the range's width).  A "*" tries the
// rest of the pattern at every later place of the name.  Every (pattern
// text, name place) found not to match is remembered by its text, so that
// neither many stars nor many sets (whose expansions share their tails)
// cost more than a small multiple of pattern length times name length.
#include "filematch.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

class Matcher {
 public:

  bool match(const char* p, const char* n) {
    for (;;) {
      if (*n == '\0') {
        while (*p == '*') ++p;
        return *p == '\0';
      }
      if (*p == '[' || *p == '*') {
        const Key k{std::string_view(p), n};
        if (failed_.count(k) != 0) return false;
        if (*p == '[' ? set(p, n) : star(p, n)) return true;
        failed_.insert(k);
        return false;
      }
      if (*p == '?' || *p == *n) {
        ++p;
        ++n;
        continue;
      }
      return false;
    }
  }

 private:
  struct Key {
    std::string_view p;
    const char* n;
    bool operator==(const Key& o) const { return n == o.n && p == o.p; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.p) * 131u + std::hash<const char*>()(k.n);
    }
  };

  bool star(const char* p, const char* n) {
    while (*p == '*') ++p;
    if (*p == '\0') return true;
    for (const char* at = n; *at != '\0'; ++at)
      if (match(p, at)) return true;
    return false;
  }

  // The expansion `head` + `rest`, matched against n; refused when it is
  // longer than an expansion may be.
  bool expand(const char* head, size_t head_length, const char* rest, const char* n) {
    const size_t rest_length = std::strlen(rest);
    if (head_length + rest_length > FILEMATCH_MAX_EXPANSION) return false;
    std::string& e = store_.emplace_back(head, head_length);
    e.append(rest, rest_length);
    return match(e.c_str(), n);
  }

  static bool decimal(const char* s, size_t length, long long* value) {
    if (length == 0 || length > 10) return false;
    long long v = 0;
    for (size_t i = 0; i < length; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    if (v > 2147483647LL) return false;
    *value = v;
    return true;
  }

  bool numeric(long long lo, long long hi, const char* rest, const char* n) {
    if (lo > hi) return false;
    const size_t rest_length = std::strlen(rest);
    // "%d" of a number in range: a single "0", or digits without a leading 0.
    long long v = 0;
    for (size_t k = 1; k <= 10 && n[k - 1] >= '0' && n[k - 1] <= '9'; ++k) {
      v = v * 10 + (n[k - 1] - '0');
      if (k > 1 && n[0] == '0') break;
      if (v > hi) break;
      if (v >= lo && k + rest_length <= FILEMATCH_MAX_EXPANSION && match(rest, n + k)) return true;
    }
    return false;
  }

  bool set(const char* p, const char* n) {
    const char* close = std::strchr(p + 1, ']');
    if (close == nullptr) return false;
    const char* rest = close + 1;
    for (const char* a = p + 1; a < close;) {
      const char* end = a;
      while (end < close && *end != ',') ++end;
      const char* dash = static_cast<const char*>(std::memchr(a, '-', static_cast<size_t>(end - a)));
      if (dash == nullptr) {
        if (end > a && expand(a, static_cast<size_t>(end - a), rest, n)) return true;
      } else if (dash - a == 1 && end - dash == 2) {
        const unsigned char lo = static_cast<unsigned char>(a[0]), hi = static_cast<unsigned char>(dash[1]);
        for (unsigned c = lo; c <= hi && c != 0; ++c) {
          const char head = static_cast<char>(c);
          if (expand(&head, 1, rest, n)) return true;
        }
      } else {
        long long lo = 0, hi = 0;
        if (decimal(a, static_cast<size_t>(dash - a), &lo) && decimal(dash + 1, static_cast<size_t>(end - dash - 1), &hi) &&
            numeric(lo, hi, rest, n))
          return true;
      }
      a = end < close ? end + 1 : end;
    }
    return false;
  }

  std::deque<std::string> store_;
  std::unordered_set<Key, KeyHash> failed_;
};

// The item of `list` that starts at `at` (up to "," or "-" or the end):
// its length, or -1 when it is longer than an item may be.
int item_at(const char* list, int at, int size, char* out) {
  int n = 0;
  while (at + n < size && list[at + n] != '\0' && list[at + n] != ',' && list[at + n] != '-') {
    if (n == FILEMATCH_MAX_ITEM) return -1;
    out[n] = list[at + n];
    ++n;
  }
  out[n] = '\0';
  return n;
}

char separator_at(const char* list, int at, int size) { return at < size ? list[at] : '\0'; }

bool wildcard_item(const char* item) { return std::strchr(item, '*') != nullptr || std::strchr(item, '?') != nullptr; }

}  // namespace

extern "C" {

int patternMatch(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return 0;
  Matcher m;
  return m.match(pattern, name) ? 1 : 0;
}

int is_fileok(const char*, const char* name, datarec* record) {
  if (record == nullptr || name == nullptr) return -1;
  const char* list = record->file_name;
  const int size = static_cast<int>(sizeof record->file_name);
  char last[sizeof record->last_file_name + 1];
  std::memcpy(last, record->last_file_name, sizeof record->last_file_name);
  last[sizeof record->last_file_name] = '\0';
  for (;;) {
    const int at = record->filename_pointer;
    if (at < 0 || at >= size) return -1;
    char item[FILEMATCH_MAX_ITEM + 1], next[FILEMATCH_MAX_ITEM + 1];
    const int length = item_at(list, at, size, item);
    if (length <= 0) return -1;
    const char sep = separator_at(list, at + length, size);
    if (sep == '\0') return patternMatch(item, name);
    // While no file was taken since the cursor moved, only the item at the
    // cursor counts.
    if (last[0] == '\0') return patternMatch(item, name);
    const int next_at = at + length + 1;
    const int next_length = item_at(list, next_at, size, next);
    if (next_length < 0) return -1;
    if (sep == '-') {
      // Inside the range every file is taken until its last one was.
      if (patternMatch(next, last) == 0) return 1;
      const int after = next_at + next_length;
      record->filename_pointer = static_cast<int16_t>(separator_at(list, after, size) == '\0' ? after : after + 1);
    } else if (wildcard_item(item)) {
      if (patternMatch(next, last) == 0) return patternMatch(item, name);
      const int after = next_at + next_length;
      record->filename_pointer = static_cast<int16_t>(separator_at(list, after, size) == '\0' ? after : after + 1);
    } else {
      if (patternMatch(item, last) == 0) return 0;
      record->filename_pointer = static_cast<int16_t>(next_at);
    }
    std::memset(record->last_file_name, 0, sizeof record->last_file_name);
    last[0] = '\0';
  }
}

}  // extern "C"
