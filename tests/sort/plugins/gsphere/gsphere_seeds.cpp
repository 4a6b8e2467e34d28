// Writes the seed corpora of the Gammasphere fuzz targets from the test
// generators:  gsphere_seeds <folder>  makes <folder>/corpus-<form>/ files.
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gsphere/gsphere_gen.h"

namespace {

using gsphere_test::Bytes;
using gsphere_test::Words;

void write(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// A translator seed: control byte, then blocks.
Bytes seed(uint8_t control, const std::vector<Words>& blocks) {
  // The count in front of a block is its number of 16-bit words, low byte first, so the block {21,
  // 1, 2} begins with the bytes 03 00. Two bytes hold at most 65535, which is the longest block
  // this form can describe.
  Bytes b{control};
  for (const Words& w : blocks) {
    b.push_back(static_cast<uint8_t>(w.size()));
    b.push_back(static_cast<uint8_t>(w.size() >> 8));
    const Bytes le = gsphere_test::le_bytes(w);
    b.insert(b.end(), le.begin(), le.end());
  }
  return b;
}

// Joins word lists in order; used below to put a loose word in front of a record's data.
Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  // The seed is fixed, so each run starts the generator in the same state.
  std::mt19937 rng(17);
  // Returns the folder with a trailing slash, so a file name can be appended directly. The result
  // of mkdir is not looked at, so a folder that already exists is simply used again. It makes one
  // level, so the root folder must exist beforehand.
  auto dir = [&](const std::string& name) {
    const std::string d = root + "/corpus-" + name;
    mkdir(d.c_str(), 0755);
    return d + "/";
  };
  // gsphere-format-fera (both tables), feraold, uball, format, format10.
  {
    gsphere_test::Event fera = gsphere_test::fera_event({3, 7}, 0x70, 9);
    fera.bgo = {{0x0009, 1, 2}};
    fera.tail = {0xFF00, 23, 0x0831, 0x1801, 0x0018, 0, 0x5055, 0x0119, 0, 0x1202, 0x1861, 0x1333, 0x0831, 0x1222,
                 0x0034, 0x0000, 0x0000, 0x0005, 0x0001, 0xE0, 0xE2, 0x0000, 0x0001, 0x70};
    // The word behind 0xFF00 counts what follows it, without the marker and the count itself. The
    // tail has 24 words, so this stores 22 in place of the 23 written above.
    fera.tail[1] = static_cast<uint16_t>(fera.tail.size() - 2);
    const std::vector<gsphere_test::Event> many = gsphere_test::random_fera_events(rng, 30, 0x70);
    for (const char* name : {"fera2003", "fera2006"}) {
      const std::string d = dir(name);
      write(d + "one-event", seed(0x0C | 2, {gsphere_test::record_data({fera})}));
      write(d + "small-buffers", seed(0x0C | 1, gsphere_test::pack_records(many, 2048)));
      // An event written out by hand: 18 is the number of words from the header to the final 10,
      // and the 6 behind 0xFF00 covers two groups of three words, 0x0142 and 0x0143. The pair
      // 0xFFFF, 0 ends the record.
      write(d + "simple-fera", seed(0x20 | 2, {{0x8000 | 18, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0xFF00, 6, 0x0142, 7, 8, 0x0143, 9, 10, 0xFFFF, 0}}));
    }
    gsphere_test::Event old = gsphere_test::fera_event({4}, 0, 5);
    old.tail = {0xFF00, 3, 0x1015, 0x0001, 0x0802, 0x0819, 0x4801, 0x0832, 0x5055};
    write(dir("feraold") + "one-event", seed(2, {gsphere_test::record_data({old, gsphere_test::fera_event({5}, 0, 1)})}));
    gsphere_test::Event ub = gsphere_test::fera_event({6}, 0, 5);
    ub.tail = {0xFF00, 1, 0x0003, 7, 8, 9, 0xFF11, 1, 0x0004, 1, 2, 3, 4};
    // The 0x1234 in front is no event header, so this seed also takes the translator through its
    // search for the first event.
    write(dir("uball") + "one-event", seed(2, {cat({{0x1234}, gsphere_test::record_data({ub})})}));
    for (const char* name : {"format", "format10"}) {
      gsphere_test::Event e;
      // The two forms differ in the length of their event header, 8 words against 10, so the same
      // groups are written behind each.
      e.header_words = std::string(name) == "format" ? 8 : 10;
      e.clean = {{0x0106, 21, 22, 23, 24, 25, 26, 27}, {0x0107, 1, 2, 3, 4, 5, 6, 7}};
      write(dir(name) + "one-event", seed(0x0C | 2, {cat({{0x4444}, gsphere_test::record_data({e, e})})}));
    }
  }
  // Prescan and skim.
  {
    gsphere_test::FmaPrescanEvent fma;
    fma.ge = {{0x0005, 500, 0}, {0x1106, 600, 66}};
    fma.neutrons = {{3, 30}, {40, 40}};
    fma.alphas = {{9, 90}};
    fma.protons = {{2, 20}};
    fma.fma = true;
    write(dir("fmaprescan") + "two-events", seed(2, {gsphere_test::raw_record(std::vector<gsphere_test::FmaPrescanEvent>{fma, fma}, 256)}));
    gsphere_test::UballPrescanEvent ub;
    ub.ge = {{2, 37, 0x100, 0x200}, {6, 110, 1, 2}};
    ub.protons = {{(12 << 9) + 300, 0x55}};
    ub.alphas = {{(13 << 9) + 30, 0x56}};
    ub.neutrons = {{4, 1, 2, 3, 4}, {60, 1, 2, 3, 4}};
    ub.disc_ids = 0xABCD;
    write(dir("uballprescan") + "two-events", seed(2, {gsphere_test::raw_record(std::vector<gsphere_test::UballPrescanEvent>{ub, ub}, 256)}));
    gsphere_test::SkimEvent s{{{1000, 0x8305}, {2000, 0x0306}, {3000, 0x7F07}}};
    // The second block starts with a count of 21, which ends a skim record instead of announcing
    // an event.
    write(dir("skim") + "events", seed(1, {gsphere_test::raw_record(std::vector<gsphere_test::SkimEvent>{s, s, s}, 128),
                                          {21, 1, 2}}));
  }
  // Disc files.
  {
    const std::string d = dir("disc");
    const std::vector<gsphere_test::Event> events = gsphere_test::random_fera_events(rng, 20, 0x70);
    Bytes f = gsphere_test::disc_file(gsphere_test::pack_records(events, 1024), 0x70, true, 1024);
    write(d + "headers-and-records", f);
    Bytes g = gsphere_test::file_header(3);
    // Just the first of the 20 events goes into this record, behind a file header of its own.
    const Bytes r = gsphere_test::event_record(gsphere_test::record_data({events[0]}), 0, 300);
    g.insert(g.end(), r.begin(), r.end());
    g.push_back(0);  // an odd size: the block length of 300 bytes
    write(d + "short-records", g);
  }
  return 0;
}
