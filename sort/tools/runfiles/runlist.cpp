// Reading the run-file description line by line into native records.
#include "runlist.h"

#include <climits>
#include <cstring>

namespace runfiles {

namespace {

// Turns the run description into flags and records in one pass that stops at the first bad line.
// read_run_list cuts the text at newlines, checks the raw line, splits it with words_of and has
// block_number convert the optional third and fourth words. On failure the message is in *error,
// and *list keeps what was read before the bad line. Empty text succeeds with clear flags and no
// records.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first `max` words of a line.
std::vector<std::string_view> words_of(std::string_view line, size_t max) {
  // The words are views into the caller's text and stay valid only as long as it does.
  std::vector<std::string_view> words;
  size_t at = 0;
  while (words.size() < max) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    const size_t start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    words.push_back(line.substr(start, at - start));
  }
  return words;
}

// A block number: decimal digits (a "+" in front allowed) of a value that
// fits 32 bits.  Blocks count from 1; 0 stands for the default.
bool block_number(std::string_view word, int32_t* out) {
  // Reading word[0] needs a non-empty word, which words_of guarantees.
  const size_t first = word[0] == '+' ? 1 : 0;
  if (first == word.size()) return false;
  long long v = 0;
  for (size_t i = first; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    v = v * 10 + (word[i] - '0');
    // Checked after each digit, so v cannot overflow however long the word is: 2147483648 is
    // refused at its last digit.
    if (v > INT32_MAX) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

std::string line_error(int number, const std::string& what) {
  return "***runfiles error: " + what + " on line " + std::to_string(number) + "\n";
}

}  // namespace

bool read_run_list(std::string_view text, RunList* list, std::string* error, int trace, FILE* trace_out) {
  *list = RunList{};
  // Counts skipped lines too, so messages give the line's position in the input.
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Steps over the newline. For a last line without one, at passes the end of the text and the
    // loop stops.
    at = end + 1;
    ++number;
    if (line.size() > kMaxLine) {
      *error = line_error(number, "line longer than " + std::to_string(kMaxLine) + " characters");
      return false;
    }
    if (line.find('\0') != std::string_view::npos) {
      *error = line_error(number, "zero byte");
      return false;
    }
    const std::vector<std::string_view> w = words_of(line, 4);
    if (number == 1) {
      if (w.size() < 4 || w[0] != "AUTOGAIN") {
        *error = "***runfiles error: invalid file format for autogain\n";
        return false;
      }
      if (w[2] != "INIT") {
        *error = "***runfiles error: invalid file format for autogain INIT\n";
        return false;
      }
      list->flags.autogain_requested = w[1] == "T" ? 1 : 0;
      list->flags.init_autogain_flag = w[3] == "T" ? 1 : 0;
      continue;
    }
    if (w.size() < 2) continue;
    datarec r{};
    // A name must be shorter than its field: r starts zeroed, so at least one zero byte then
    // follows the copied name.
    if (w[0].size() >= sizeof r.vol_name) {
      *error = line_error(number, "volume name longer than " + std::to_string(sizeof r.vol_name - 1) + " characters");
      return false;
    }
    if (w[1].size() >= sizeof r.file_name) {
      *error = line_error(number, "file name longer than " + std::to_string(sizeof r.file_name - 1) + " characters");
      return false;
    }
    std::memcpy(r.vol_name, w[0].data(), w[0].size());
    std::memcpy(r.file_name, w[1].data(), w[1].size());
    r.start_block = 0;
    r.end_block = 0;
    // Without a third word block_number is not called, and the start stays 0.
    if (w.size() > 2 && !block_number(w[2], &r.start_block)) {
      *error = line_error(number, "invalid start block '" + std::string(w[2]) + "'");
      return false;
    }
    if (w.size() > 3 && !block_number(w[3], &r.end_block)) {
      *error = line_error(number, "invalid end block '" + std::string(w[3]) + "'");
      return false;
    }
    // A missing end block and a written 0 both arrive here as 0.
    if (r.end_block == 0) r.end_block = RUNFILE_END_BLOCK_ALL;
    // Tested before the push, so the record count still fits a signed 32-bit integer.
    if (list->records.size() >= static_cast<size_t>(INT32_MAX)) {
      *error = line_error(number, "more records than a run file can count");
      return false;
    }
    list->records.push_back(r);
    if (trace >= 1 && trace_out != nullptr)
      std::fprintf(trace_out, "volume '%8.*s'/ file '%8.*s'/ start block: %8d/ end block: %8d\n",
                   static_cast<int>(strnlen(r.vol_name, sizeof r.vol_name)), r.vol_name,
                   static_cast<int>(strnlen(r.file_name, sizeof r.file_name)), r.file_name, r.start_block, r.end_block);
  }
  return true;
}

}  // namespace runfiles
