// Fuzz entry point of libqx's readers of the files users write: an
// apparatus file (first byte even) or an experiment's capability file (odd);
// the rest of the input is the file.
//  - An apparatus file that is attached gives at most 16 resources, each
//    with a valid name, a port of 1..65535 and a host without blanks; once
//    claimed they are written to the capability file and read back alike.
//  - A capability file that connects gives each claimed resource the 8
//    bytes that a word of 16 hexadecimal digits in the file spells, and is
//    read back alike once written again.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qx.h"
#include "qx_internal.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "qx_files_fuzz: %s\n", what);
  std::abort();
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) fail("cannot write the scratch file");
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

bool same(const qx::Resource& a, const qx::Resource& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port && a.program == b.program && a.shm == b.shm &&
         a.claimed == b.claimed && (!a.claimed || std::memcmp(a.cap, b.cap, sizeof a.cap) == 0);
}

// Writes the connected experiment's capability file, forgets the
// experiment and connects it again: the resources must come back alike.
void round_trip() {
  qx::State& s = qx::state();
  const std::vector<qx::Resource> before = s.resources;
  if (qx::save_capfile() != 0) fail("the capability file was not written");
  s.connected = false;
  s.resources.clear();
  if (QXconnectExperiment("capabilities") != 0) fail("a written capability file does not connect");
  if (s.resources.size() != before.size()) fail("resources lost in the capability file");
  for (size_t i = 0; i < before.size(); ++i)
    if (!same(before[i], s.resources[i])) fail("a resource changed in the capability file");
}

// True when `word` stands in the text as a whole whitespace-separated
// word, letters of either case.
bool holds_word(const std::string& text, const std::string& word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(lower[at - 1]));
    const size_t after = at + word.size();
    if (starts && (after == lower.size() || std::isspace(static_cast<unsigned char>(lower[after])))) return true;
  }
  return false;
}

void check_apparatus(const qx::Apparatus& a) {
  if (a.resources.size() > 16) fail("more than 16 resources");
  for (const qx::Resource& r : a.resources) {
    if (r.name.empty() || r.name.size() > 64) fail("a resource name of no valid length");
    for (char c : r.name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
        fail("a resource name with a character names may not hold");
    if (r.port < 1 || r.port > 65535) fail("a port out of range");
    if (r.host.empty()) fail("an empty host");
    for (char c : r.host)
      if (std::isspace(static_cast<unsigned char>(c))) fail("a host with a blank");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& dir = plosk::fuzz::scratch_dir();
  const std::string capfile = dir + "/capabilities";
  const bool capability_file = (data[0] & 1) != 0;
  qx::state() = qx::State{};
  if (QXsetExperimentPath(dir.c_str()) != 0 || QXsetApparatusPath(dir.c_str()) != 0) fail("no scratch directory");

  if (capability_file) {
    write(capfile, data + 1, size - 1);
    if (QXconnectExperiment("capabilities") != 0) return 0;
    // Each claim is spelt in the file: 16 hexadecimal digits.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const qx::Resource& r : qx::state().resources) {
      if (!r.claimed) continue;
      char hex[17];
      for (int k = 0; k < 8; ++k) std::snprintf(hex + 2 * k, 3, "%02x", static_cast<unsigned char>(r.cap[k]));
      if (!holds_word(text, hex)) fail("a capability taken from a word that does not spell it in hexadecimal");
    }
    round_trip();
  } else {
    const char magic[] = "qx-capabilities 1\n";
    write(capfile, reinterpret_cast<const uint8_t*>(magic), sizeof magic - 1);
    write(dir + "/apparatus", data + 1, size - 1);
    if (QXconnectExperiment("capabilities") != 0) fail("an empty experiment does not connect");
    if (QXattachApparatus("apparatus") == 0) {
      const qx::Apparatus a = qx::state().attached.back();
      check_apparatus(a);
      // Claimed as QXclaimApparatus records a claim, with capabilities of
      // every byte value.
      qx::State& s = qx::state();
      unsigned char byte = data[0];
      for (const qx::Resource& ar : a.resources) {
        qx::Resource* have = nullptr;
        for (qx::Resource& r : s.resources)
          if (r.name == ar.name) have = &r;
        if (have == nullptr) {
          s.resources.push_back(ar);
          have = &s.resources.back();
        } else {
          *have = ar;
        }
        for (char& c : have->cap) c = static_cast<char>(byte += 37);
        have->claimed = true;
      }
      round_trip();
    }
  }
  QXdisplayResources(plosk::fuzz::sink());
  qx::state() = qx::State{};
  unlink(capfile.c_str());
  return 0;
}
