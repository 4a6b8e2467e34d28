// ZQspeccopy's pieces.  The sort scheduler runs it in the sort directory
// with the sort's spectrum list on standard input to save the spectra to
// disc ("ZQspeccopy <specinfo -p<dir> -ssort -w"); operators run it with -r
// to put the saved counts back into the store, or -r -n to zero them.
//
// The store's spectra object is writable by every histogramming program
// (the user object, read only here, by the server), so nothing read there
// is trusted: each entry is
// paired with the store record of its own name (its counts behind the header
// area when the server keeps one), at most the record's size is
// copied, and every area is checked against the mapped length.  Any spectrum
// that could not be copied whole makes the exit status 8.  Options, the
// list, the pairing and the disc copy are here; the run is speccopy_main.cpp.
#include "plosk_cli.h"
#include "speccopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shm_records.h"

namespace speccopy {

namespace {

// One line of `in` without its newline, at most kMaxLine characters; its
// length, 0 at the end.  A longer line is taken whole and flagged.
size_t getline(FILE* in, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  int c;
  bool any = false;
  while ((c = fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < static_cast<size_t>(kMaxLine))
      line->push_back(static_cast<char>(c));
    else
      *too_long = true;
  }
  if (!any) return 0;
  return line->size() + 1;  // the newline counts, so an empty line is not the end
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r") == std::string::npos;
}

// Parses one list line exactly: 11 current fields and nothing after them,
// else the older 12-field form; the number of fields recognised (11 or 12),
// or 0.
int parse_line(const std::string& line, SpecEntry* e) {
  char name[kMaxLine + 1];
  int n = 0;
  int got = sscanf(line.c_str(), "%255s %d %d %u %d %d %d %d %d %d %d %n", name, &e->type,
                   &e->precision, &e->space, &e->discbased, &e->base[0], &e->range[0],
                   &e->base[1], &e->range[1], &e->base[2], &e->range[2], &n);
  if (got == 11 && line[static_cast<size_t>(n)] == '\0') {
    if (strlen(name) > static_cast<size_t>(kMaxName)) return -1;
    memcpy(e->name, name, strlen(name) + 1);
    e->dimension = e->range[1] == 0 ? 1 : (e->range[2] == 0 ? 2 : 3);
    return 11;
  }
  char oldname[9];
  int v[11];
  unsigned space;
  got = sscanf(line.c_str(), "%8s %d %d %u %d %d %d %d %d %d %d %d", oldname, &v[0], &v[1], &space,
               &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
  return got == 12 ? 12 : 0;
}

bool name_equal(const char* a, const std::string& b) { return b == a; }

}  // namespace

void report_errno(const std::string& text, int err) {
  fprintf(stderr, "%s: %s\n", text.c_str(), strerror(err));
}


int trace_level(const char* value) {
  int level = 5;
  if (!value) return 0;
  if (sscanf(value, "%d", &level) != 1) level = 5;
  return level;
}

bool parse_options(int argc, char** argv, Options* opt, int* status) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') plosk::cli::refuse_as_is(kFailed, "Invalid argument format found");
    const char letter = a[1];
    const char* value = a + (letter ? 2 : 1);
    while (*value == ' ' || *value == '\t') ++value;
    switch (letter) {
      case 'a': opt->memonly = false; break;
      case 'd': opt->have_disc = true; opt->disc = value; break;
      case 'n': opt->newsetup = true; break;
      case 'p': opt->have_path = true; opt->path = value; break;
      case 'r': opt->direction = 0; ++opt->reads; break;
      case 's': opt->have_shm = true; opt->shm = value; break;
      case 'v':
        printf("ZQsort speccopy version %s ...\n", kVersion);
        plosk::cli::print_usage(stdout);
        *status = kFailed;
        return false;
      case 'w': opt->direction = 1; ++opt->writes; break;
      case 'z': break;
      default:
        plosk::cli::refuse_as_is(kFailed, "Unknown argument -%c specified", letter);
    }
  }
  if (opt->reads + opt->writes != 1) plosk::cli::refuse_as_is(kFailed, "Read/write option(s) invalid");
  return true;
}

std::string absolute_directory(const std::string& path, const std::string& home) {
  if (!path.empty() && path[0] == '/') return path;
  return home + "/" + path;
}

std::string disc_path(const Options& opt, const std::string& directory) {
  if (!opt.have_disc || opt.disc == "direct") return directory;
  return "/" + opt.disc + "/" + directory;
}

std::string shm_path(const Options& opt, const std::string& directory) {
  return (opt.have_shm ? "/" + opt.shm : std::string("/sort")) + "/" + directory;
}

int read_specinfo(FILE* in, int tr, std::vector<SpecEntry>* list) {
  puts("ZQspeccopy: Reading specinfo ...");
  std::string line;
  bool too_long = false;
  while (getline(in, &line, &too_long) > 0) {
    if (!too_long && blank(line)) continue;
    SpecEntry e;
    const int fields = too_long ? 0 : parse_line(line, &e);
    if (fields == 12) {
      fputs(">>>error: cannot create spectra: old specinfo format\n", stderr);
      fputs(">>>       ....recompile sortfile to recreate spectra\n", stderr);
      return kOldFormat;
    }
    if (fields == -1) {
      fprintf(stderr, "***sort bug: spectrum name longer than %d characters: %.*s\n", kMaxName,
              kMaxLine, line.c_str());
      return kFailed;
    }
    if (fields != 11) {
      fputs("***sort bug: incorrect number of parameters\n", stderr);
      return kFailed;
    }
    if (list->size() >= static_cast<size_t>(kMaxEntries)) {
      fprintf(stderr, "***sort bug: more than %d spectra in the list\n", kMaxEntries);
      return kFailed;
    }
    if (tr >= 2)
      printf("ZQspeccopy: $%.*s$ %d %d %u %d %d %d %d %d %d %d\n", 64, e.name, e.type, e.precision,
             e.space, e.discbased, e.base[0], e.range[0], e.base[1], e.range[1], e.base[2],
             e.range[2]);
    list->push_back(e);
  }
  return kDone;
}

int spectrum_requested(const std::vector<SpecEntry>& list, const char* name, int tr) {
  if (tr >= 2) printf("ZQspeccopy: [spectrum_requested: %s]\n", name);
  for (size_t i = 0; i < list.size(); ++i)
    if (strcmp(list[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

uint32_t records_offset(int32_t version) {
  return version < 0x402 ? plosk::shm::kOldRecordsOffset : plosk::shm::kRecordsOffset;
}

std::vector<StoreRecord> store_records(const uint8_t* user, uint32_t length) {
  std::vector<StoreRecord> out;
  SHM_HDR_DESC h;
  if (length < sizeof h) return out;
  memcpy(&h, user, sizeof h);
  const uint64_t base = records_offset(h.version);
  for (int n = 0; n < plosk::shm::kRecords; ++n) {
    const uint64_t at = base + static_cast<uint64_t>(n) * sizeof(SHM_SPEC_DESC);
    if (at + sizeof(SHM_SPEC_DESC) > length) break;
    SHM_SPEC_DESC r;
    memcpy(&r, user + at, sizeof r);
    if (r.chars == 0) continue;
    StoreRecord s;
    s.name.assign(r.name, strnlen(r.name, std::min<size_t>(r.chars, sizeof r.name)));
    s.index = r.shmdesc_index;
    s.offset = r.shmdesc_offset;
    s.size = r.size;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<int> pair_entries(std::vector<SpecEntry>* list, bool memonly,
                              const std::vector<StoreRecord>& records, uint64_t* extent) {
  std::vector<int> paired(list->size(), -1);
  *extent = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    SpecEntry& e = (*list)[i];
    if (!qualifies(e, memonly)) continue;
    for (size_t r = 0; r < records.size(); ++r) {
      const StoreRecord& rec = records[r];
      if (rec.index == -1 || !name_equal(e.name, rec.name)) continue;
      paired[i] = static_cast<int>(r);
      const long long lead = plosk::shm::counts_lead(rec.size, e.space);
      e.lead = lead > 0 ? static_cast<uint32_t>(lead) : 0;
      e.length = std::min(e.space, rec.size - e.lead);
      e.stored = rec.size;
      e.mismatch = lead < 0;
      *extent = std::max(*extent, uint64_t{rec.offset} + e.lead + e.length);
      break;
    }
  }
  return paired;
}

bool write_disc(int fd, const std::string& file, uint64_t offset, const uint8_t* from, uint32_t length) {
  bool ok = true;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t chunk = std::min(length - done, kChunk);
    const ssize_t n = pwrite(fd, from + done, chunk, static_cast<off_t>(offset + done));
    if (n == 0) return false;
    if (n < 0) {
      report_errno("Spectrum " + file + ": Disc write:", errno);
      ok = false;
      done += chunk;  // the next chunk still goes to its own place
      continue;
    }
    done += static_cast<uint32_t>(n);
  }
  return ok;
}

bool read_disc(int fd, const std::string& file, uint64_t offset, uint8_t* to, uint32_t length) {
  bool ok = true;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t chunk = std::min(length - done, kChunk);
    printf("Spectrum %s: Disc read: space %d len %d toaddr %p\n", file.c_str(),
           static_cast<int>(length - done), static_cast<int>(chunk), static_cast<void*>(to + done));
    const ssize_t n = pread(fd, to + done, chunk, static_cast<off_t>(offset + done));
    if (n == 0) return false;  // the file ends before the counts do
    if (n < 0) {
      report_errno("Spectrum " + file + ": Disc read:", errno);
      ok = false;
      done += chunk;
      continue;
    }
    done += static_cast<uint32_t>(n);
  }
  return ok;
}

}  // namespace speccopy
