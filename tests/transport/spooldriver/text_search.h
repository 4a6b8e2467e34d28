// Text searches of the tape driver tests over its output and journals.
#pragma once

#include <cstddef>
#include <string>

namespace tapetest {

inline bool has(const std::string& t, const std::string& w) { return t.find(w) != std::string::npos; }

inline size_t count(const std::string& t, const std::string& w) {
  size_t n = 0;
  for (size_t k = t.find(w); k != std::string::npos; k = t.find(w, k + 1)) ++n;
  return n;
}

}  // namespace tapetest
