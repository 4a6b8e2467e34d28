// Text that came from a peer (a command, a setting, a name), before a
// server acts on it or writes it into a log.  A command text holding a
// control character is refused: a newline in it would otherwise start a
// line of the peer's choosing in a log (or in any file a line is written
// to).  And what a log takes from a peer is written with its control
// characters escaped, so that no log line ever holds a raw line break of
// a peer's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plosk::text {

// A control character: C0 (NUL, newline, escape, ...) or DEL.  A tab is one
// only when `tab_too`: the command languages take it as a blank.
constexpr bool is_control(unsigned char c, bool tab_too = false) {
  return (c < 0x20 && (tab_too || c != '\t')) || c == 0x7f;
}

// The position of the first control character of `s` (a tab is a blank),
// or npos.
inline size_t find_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (is_control(static_cast<unsigned char>(s[i]))) return i;
  return std::string_view::npos;
}

// "control character 0x0a": what a refusal names.
inline std::string control_named(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "control character 0x";
  text += kHex[c >> 4];
  text += kHex[c & 15];
  return text;
}

// `s` with every control character but the tab (and with `keep_newlines`
// the newline: a text of the program's own that spans lines) written as an
// escape: \n, \r, else \xNN.  Everything else is kept as it is.
inline std::string escaped(std::string_view s, bool keep_newlines = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_control(c) || (keep_newlines && c == '\n')) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace plosk::text
