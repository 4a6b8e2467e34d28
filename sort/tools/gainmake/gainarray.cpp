#include "gainarray.h"

#include <cstdlib>
#include <cstring>

namespace gainmake {

namespace {

// The next line that is not blank; false at the end of the file.
bool next_line(FILE* in, char** line, size_t* capacity) {
  while (getline(line, capacity, in) >= 0)
    if ((*line)[strspn(*line, " \t\r\n\f\v")] != '\0') return true;
  return false;
}

// `count` element lines of an index and `per` reals each.
ReadResult read_elements(FILE* in, int count, int per, std::vector<float>* values) {
  values->clear();
  values->reserve(static_cast<size_t>(count) * per);
  char* line = nullptr;
  size_t capacity = 0;
  ReadResult result = ReadResult::Good;
  for (int i = 0; i < count; ++i) {
    int index;
    float v[4];
    if (!next_line(in, &line, &capacity) ||
        sscanf(line, "%d %f %f %f %f", &index, &v[0], &v[1], &v[2], &v[3]) < 1 + per) {
      result = ReadResult::Bad;
      break;
    }
    values->insert(values->end(), v, v + per);
  }
  free(line);
  return result;
}

// The rest of the header's line.
void skip_line(FILE* in) {
  int c;
  while ((c = getc(in)) != EOF && c != '\n') {
  }
}

}  // namespace

ReadResult read_gainarray(FILE* in, std::string* name, std::vector<float>* values) {
  char word[256];
  int count, from = 0, to = 0;
  if (fscanf(in, " %n%255s%n %d", &from, word, &to, &count) != 2) return ReadResult::NoHeader;
  skip_line(in);
  // A NUL byte in the name (a name of NUL bytes reads as the empty one)
  // leaves no usable name.
  const size_t length = strlen(word);
  if (length == 0 || length != static_cast<size_t>(to - from) || length > kMaxNameChars || count < 0 ||
      count > kMaxGainElements)
    return ReadResult::Bad;
  *name = word;
  return read_elements(in, count, 3, values);
}

ReadResult read_peakarray(FILE* in, std::vector<float>* values) {
  int count;
  if (fscanf(in, "%d", &count) != 1) return ReadResult::NoHeader;
  skip_line(in);
  if (count < 0 || count > kMaxPeakElements) return ReadResult::Bad;
  return read_elements(in, count, 4, values);
}

}  // namespace gainmake
