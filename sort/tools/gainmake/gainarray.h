// The gain-array and peak-array text files of a sort: a ".gainarray" file
// is a name and an element count, then a line per element of an index
// and three reals; a ".peakarray" file is a count, then a line per element
// of an index and four reals.  The index is not used; the reals are kept
// in file order.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace gainmake {

constexpr size_t kMaxNameChars = 59;
// The value buffer of 8196 floats: the most elements of each kind.
constexpr int kMaxGainElements = 2732;
constexpr int kMaxPeakElements = 2049;

enum class ReadResult {
  Good,
  NoHeader,  // end of file (or no name and count) where the header is
  Bad        // an element line without all its values, a count out of range, a
             // name with a NUL byte
};

ReadResult read_gainarray(FILE* in, std::string* name, std::vector<float>* values);
ReadResult read_peakarray(FILE* in, std::vector<float>* values);

}  // namespace gainmake
