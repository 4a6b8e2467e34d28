// Runs a fuzz entry point (LLVMFuzzerTestOneInput) as an ordinary test:
// every file of the seed corpus, then deterministic mutations of each seed
// (bytes flipped, inserted, cut, runs repeated, bytes that mean something
// to text formats put in, slices of other seeds spliced in, whole lines
// repeated up to hundreds of times to reach table limits), so that a build
// without a fuzzing engine still sweeps the decoder's neighbourhood of the
// seeds.  Inputs named by the SHA-1 of their content (40 hexadecimal
// digits: what a fuzzing run found and scripts/fuzz added to the corpus)
// run once each, without mutations, so that a grown corpus keeps the test
// about as short as its seeds make it.
//
//   <target> [--mutations N] CORPUS_DIR_OR_FILE...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  files.insert(files.end(), names.begin(), names.end());
}

// Bytes that mean something to the text formats being fuzzed.
constexpr char kTextBytes[] = " \t\n\r()[]{}<>,;:=*!/%@+-._|\"'0123456789AEZaez";

// Copies the line around `at` `times` times behind it.
void repeat_line(Bytes& b, size_t at, size_t times) {
  size_t start = at, end = at;
  while (start > 0 && b[start - 1] != '\n') --start;
  while (end < b.size() && b[end] != '\n') ++end;
  if (end < b.size()) ++end;
  const Bytes line(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(end));
  Bytes run;
  for (size_t i = 0; i < times && run.size() < (1u << 19); ++i) run.insert(run.end(), line.begin(), line.end());
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(end), run.begin(), run.end());
}

Bytes mutate(const Bytes& seed, const std::vector<Bytes>& seeds, std::mt19937& rng) {
  Bytes b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 8) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = static_cast<uint8_t>(rng());
        break;
      case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + rng() % 16)));
        break;
      case 4:
        if (!b.empty()) b[at] = static_cast<uint8_t>(kTextBytes[rng() % (sizeof kTextBytes - 1)]);
        break;
      case 5: {
        const Bytes& other = seeds[rng() % seeds.size()];
        if (other.empty()) break;
        const size_t from = rng() % other.size();
        const size_t n = std::min<size_t>(other.size() - from, 1 + rng() % 128);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 6:
        if (!b.empty()) repeat_line(b, at, 1 + rng() % (rng() % 2 ? 64 : 600));
        break;
      default: {
        const size_t n = std::min<size_t>(b.size() - std::min(b.size(), at), 1 + rng() % 32);
        const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
      }
    }
  }
  return b;
}

// A file that a fuzzing run found: its name is the SHA-1 of its content.
bool found_by_fuzzing(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  return name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  int mutations = 64;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutations") == 0 && i + 1 < argc) {
      mutations = std::atoi(argv[++i]);
    } else {
      collect(argv[i], files);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--mutations N] CORPUS...\n", argv[0]);
    return 2;
  }
  std::mt19937 rng(12345);
  std::vector<Bytes> seeds;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t runs = 0;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const Bytes& seed = seeds[i];
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++runs;
    if (found_by_fuzzing(files[i])) continue;
    for (int m = 0; m < mutations; ++m) {
      const Bytes b = mutate(seed, seeds, rng);
      LLVMFuzzerTestOneInput(b.data(), b.size());
      ++runs;
    }
  }
  std::printf("fuzz: %zu inputs from %zu seeds, no fault\n", runs, files.size());
  return 0;
}
