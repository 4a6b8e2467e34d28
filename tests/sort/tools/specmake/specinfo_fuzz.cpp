// Fuzz entry point of ZQspecmake's reading of a "specinfo" line: any text
// is one of the line kinds, and a good line's name is a single word within
// the name limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "specinfo_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  specmake::SpecinfoLine l;
  if (specmake::parse_specinfo_line(line.c_str(), &l) == specmake::LineKind::Good) {
    if (l.name.empty() || l.name.size() > specmake::kMaxNameChars || l.name.find_first_of(" \t\n") != std::string::npos)
      abort();
    const int d = l.dimensions();
    if (d < 1 || d > 3) abort();
  }
  return 0;
}
