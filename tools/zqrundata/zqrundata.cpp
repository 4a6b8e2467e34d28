// zqrundata: run-file maker and dumper.
//   zqrundata make FILE [--autogain A] [--init I] [--nfiles N] [--little]
//                       [--size BYTES] < records
//   zqrundata dump FILE
// Records on standard input, one a line: volume file [start [end]] (blocks
// written as given, 0 when missing; lines with fewer than two words and
// lines starting with '#' are skipped).  --nfiles writes another record
// count into the header, --little writes every integer in little-endian
// order, --size cuts or zero-pads the file to BYTES.  The file is replaced
// atomically.  dump prints the headers and records of a file that checks, or
// the reason it does not (status 8).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "runfile.h"

namespace {

const char* const kUsage =
    "usage: zqrundata make FILE [--autogain A] [--init I] [--nfiles N] [--little] [--size BYTES] < records\n"
    "       zqrundata dump FILE\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

bool number(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

template <size_t N>
bool put_name(char (&field)[N], const std::string& v) {
  if (v.size() >= N) return false;
  std::memcpy(field, v.data(), v.size());
  return true;
}

// Every 32-bit field of the encoded file in the other byte order.
void to_little(std::vector<uint8_t>& bytes) {
  auto swap32 = [&](size_t at) {
    if (at + 4 <= bytes.size()) std::swap(bytes[at], bytes[at + 3]), std::swap(bytes[at + 1], bytes[at + 2]);
  };
  for (size_t at = 0; at < zqrun::kHeaderSize; at += 4) swap32(at);
  for (size_t r = zqrun::kHeaderSize; r + zqrun::kRecordSize <= bytes.size(); r += zqrun::kRecordSize) {
    for (size_t f : {offsetof(datarec, start_block), offsetof(datarec, end_block), offsetof(datarec, current_block)})
      swap32(r + f);
    std::swap(bytes[r + offsetof(datarec, filename_pointer)], bytes[r + offsetof(datarec, filename_pointer) + 1]);
  }
}

int make(int argc, char** argv) {
  if (argc < 3) usage("make: no file");
  const std::string path = argv[2];
  headerrec1 flags{};
  long long nfiles = 0, size = -1, v = 0;
  bool little = false, set_nfiles = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--little") {
      little = true;
    } else if (a == "--autogain" || a == "--init" || a == "--nfiles" || a == "--size") {
      if (i + 1 >= argc) usage(a + " needs a value");
      if (!number(argv[i + 1], &v)) plosk::cli::bad_value(2, a.c_str(), argv[i + 1], "not a number");
      ++i;
      if (a == "--autogain") flags.autogain_requested = static_cast<int32_t>(v);
      else if (a == "--init") flags.init_autogain_flag = static_cast<int32_t>(v);
      else if (a == "--nfiles") nfiles = v, set_nfiles = true;
      else size = v;
    } else {
      usage("make: unknown option " + a);
    }
  }
  std::vector<datarec> records;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line[0] == '#') continue;
    std::istringstream in(line);
    std::string vol, file;
    long long start = 0, end = 0;
    if (!(in >> vol >> file)) continue;
    std::string word;
    if (in >> word && !number(word.c_str(), &start)) {
      std::fprintf(stderr, "zqrundata: bad start block in <%s>\n", line.c_str());
      return 8;
    }
    if (in >> word && !number(word.c_str(), &end)) {
      std::fprintf(stderr, "zqrundata: bad end block in <%s>\n", line.c_str());
      return 8;
    }
    datarec r{};
    if (!put_name(r.vol_name, vol) || !put_name(r.file_name, file)) {
      std::fprintf(stderr, "zqrundata: name too long in <%s>\n", line.c_str());
      return 8;
    }
    r.start_block = static_cast<int32_t>(start);
    r.end_block = static_cast<int32_t>(end);
    records.push_back(r);
  }
  std::vector<uint8_t> bytes = zqrun::encode_runfile(flags, records);
  if (set_nfiles) zqrun::RunFileView(bytes.data(), bytes.size()).set_nfiles(static_cast<int32_t>(nfiles));
  if (little) to_little(bytes);
  if (size >= 0) bytes.resize(static_cast<size_t>(size), 0);
  std::string error;
  if (!zqrun::write_runfile(path, bytes, &error)) {
    std::fprintf(stderr, "zqrundata: %s: %s\n", path.c_str(), error.c_str());
    return 8;
  }
  return 0;
}

int dump(int argc, char** argv) {
  if (argc != 3) usage("dump: one file");
  FILE* f = std::fopen(argv[2], "rb");
  if (f == nullptr) {
    std::perror(argv[2]);
    return 8;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  headerrec1 flags{};
  headerrec2 header{};
  std::vector<datarec> records;
  std::string error;
  if (!zqrun::decode_runfile(bytes, &flags, &header, &records, &error)) {
    std::printf("%s: %s\n", argv[2], error.c_str());
    return 8;
  }
  std::printf("autogain %d init %d nfiles %d nthfile %d assigned_flag %d\n", flags.autogain_requested,
              flags.init_autogain_flag, header.nfiles, header.nthfile, header.assigned_flag);
  int n = 0;
  for (const datarec& r : records)
    std::printf("%d %.*s %.*s %d %d last <%.*s> current_block %d assigned %d current %d\n", ++n,
                static_cast<int>(strnlen(r.vol_name, sizeof r.vol_name)), r.vol_name,
                static_cast<int>(strnlen(r.file_name, sizeof r.file_name)), r.file_name, r.start_block, r.end_block,
                static_cast<int>(strnlen(r.last_file_name, sizeof r.last_file_name)), r.last_file_name,
                r.current_block, r.assigned, r.current);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  if (argc < 2) usage("no command");
  if (std::strcmp(argv[1], "make") == 0) return make(argc, argv);
  if (std::strcmp(argv[1], "dump") == 0) return dump(argc, argv);
  usage(std::string("unknown command ") + argv[1]);
}
