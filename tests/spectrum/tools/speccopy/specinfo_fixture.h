// Writes spectrum lists as the sort compiler does: one line per spectrum,
// "name type precision space disc-update base0 range0 base1 range1 base2
// range2", or the older twelve-field lines with the index base and range
// after the space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace specinfo_fixture {

struct Spectrum {
  std::string name;
  int type = 0;       // 0 one-dimensional, 1 two-dimensional
  int precision = 4;  // bytes per channel
  int discupdate = 0;
  int base[3] = {};
  int range[3] = {};
  // Bytes of counts, as the compiler computes them.
  uint32_t space() const {
    uint64_t cells = static_cast<uint64_t>(range[0]);
    if (range[1]) cells *= static_cast<uint64_t>(range[1]);
    if (range[1] && range[2]) cells *= static_cast<uint64_t>(range[2]);
    return static_cast<uint32_t>(cells * static_cast<uint64_t>(precision ? precision : 1));
  }
};

inline Spectrum one_d(const std::string& name, int range, int precision = 4, int discupdate = 0) {
  Spectrum s;
  s.name = name;
  s.precision = precision;
  s.discupdate = discupdate;
  s.range[0] = range;
  return s;
}

inline Spectrum two_d(const std::string& name, int xrange, int yrange, int precision = 2) {
  Spectrum s;
  s.name = name;
  s.type = 1;
  s.precision = precision;
  s.range[0] = xrange;
  s.range[1] = yrange;
  return s;
}

// One current-format line; `space` overrides the computed space when not 0.
inline std::string line(const Spectrum& s, uint32_t space = 0) {
  return s.name + " " + std::to_string(s.type) + " " + std::to_string(s.precision) + " " +
         std::to_string(space ? space : s.space()) + " " + std::to_string(s.discupdate) + " " +
         std::to_string(s.base[0]) + " " + std::to_string(s.range[0]) + " " +
         std::to_string(s.base[1]) + " " + std::to_string(s.range[1]) + " " +
         std::to_string(s.base[2]) + " " + std::to_string(s.range[2]) + "\n";
}

inline std::string old_line(const Spectrum& s) {
  return s.name.substr(0, 8) + " " + std::to_string(s.type) + " " + std::to_string(s.precision) +
         " " + std::to_string(s.space()) + " 0 " + std::to_string(s.range[0]) + " " +
         std::to_string(s.base[0]) + " " + std::to_string(s.range[0]) + " " +
         std::to_string(s.base[1]) + " " + std::to_string(s.range[1]) + " " +
         std::to_string(s.base[2]) + " " + std::to_string(s.range[2]) + "\n";
}

inline std::string specinfo(const std::vector<Spectrum>& list) {
  std::string out;
  for (const Spectrum& s : list) out += line(s);
  return out;
}

}  // namespace specinfo_fixture
