// spoolmaster: a fake tape-server master for operators and demos.  Creates
// the tape task segment, starts one spooldriver for device 0 and posts the
// requests given on the command line in order, printing what each left in
// the driver's entry.
//
//   spoolmaster [--key K] [--type T] [--name DEVICE] [--info DIR] [--gzip]
//               [--file-kib N] [--record-length N] [--log FILE] REQUEST...
//
// Requests: allocate, deallocate, init:VOLUME[:DENSITY], mount:VOLUME,
// identify, dismount, open:NAME[:MODE], close, execute, code:N, and
// write:FILE[:BLOCK] (the file's contents as blocks of BLOCK bytes, default
// 16384; the last block may be shorter).
// Exit status: 0 when every request succeeded, 1 when one failed or got no
// answer, 2 for a usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "condition.h"
#include "plosk_cli.h"
#include "spoolmaster.h"

namespace {

namespace ts = plosk::tapeseg;
using spoolmaster::Result;

const char* const kUsage =
    "usage: spoolmaster [--key K] [--type file|sink|dlt|exabyte|scsitape] [--name DEVICE]\n"
    "                   [--info DIR] [--gzip] [--file-kib N] [--record-length N] [--log FILE]\n"
    "                   REQUEST...\n"
    "requests: allocate deallocate init:VOL[:DENSITY] mount:VOL identify dismount\n"
    "          open:NAME[:MODE] close execute code:N write:FILE[:BLOCK]\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

bool number(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtol(s.c_str(), &end, 10);
  return *end == 0;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    parts.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return parts;
    start = c + 1;
  }
}

// What is wrong with a request word ("" when nothing is), so that the whole
// command line is checked before a driver is started.
std::string request_fault(const std::string& word) {
  const std::vector<std::string> p = split(word);
  const std::string& r = p[0];
  long v = 0;
  for (const char* plain : {"allocate", "deallocate", "identify", "dismount", "close", "execute"})
    if (r == plain) return p.size() == 1 ? "" : "request " + word + ": " + r + " takes no value";
  if (r == "init" || r == "mount" || r == "open" || r == "write" || r == "code") {
    if (p.size() < 2 || p[1].empty()) return "request " + word + ": " + r + " needs a value";
    if (r == "code" && !number(p[1], &v)) return "request " + word + ": the code is not a number";
    if (r == "write" && p.size() > 2 && (!number(p[2], &v) || v <= 0 || v > ts::kMaxData))
      return "request " + word + ": a block is 1 to " + std::to_string(ts::kMaxData) + " bytes";
    return "";
  }
  return "unknown request " + word;
}

bool show(const std::string& what, const Result& r) {
  if (!r.done) {
    std::printf("%s: no answer\n", what.c_str());
    return false;
  }
  std::printf("%s: state %d status 0x%08x info \"%s\"%s\n", what.c_str(), r.state, r.status, r.info.c_str(),
              r.woke_master ? " (no work)" : "");
  return plosk::spool::succeeded(r.status);
}

}  // namespace

int main(int argc, char** argv) {
  spoolmaster::SegmentOptions so;
  spoolmaster::Device dev{"disc0", "file", "."};
  std::string log;
  int i = 1;
  long v = 0;
  plosk::cli::usage(argc, argv, kUsage);
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string o = argv[i];
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) usage(o + " needs a value");
      return argv[++i];
    };
    auto num = [&]() {
      const std::string a = arg();
      if (!number(a, &v)) plosk::cli::bad_value(2, o.c_str(), a.c_str(), "not a number");
      return v;
    };
    if (o == "--key") so.key = static_cast<int>(num());
    else if (o == "--type") dev.type = arg();
    else if (o == "--name") dev.name = arg();
    else if (o == "--info") dev.info = arg();
    else if (o == "--gzip") so.options |= ts::kOptionGzip;
    else if (o == "--file-kib") so.file_size_kib = static_cast<int32_t>(num());
    else if (o == "--record-length") so.default_record_length = static_cast<int32_t>(num());
    else if (o == "--log") log = arg();
    else usage("unknown option " + o);
  }
  if (i >= argc) usage("no request");
  for (int k = i; k < argc; ++k)
    if (const std::string fault = request_fault(argv[k]); !fault.empty()) usage(fault);
  so.devices.push_back(dev);

  try {
    spoolmaster::Segment seg(so);
    spoolmaster::StartOptions start;
    start.log = log;
    spoolmaster::Driver drv(seg, 0, start);
    if (!drv.wait_ready()) {
      std::fprintf(stderr, "spoolmaster: spooldriver did not start\n");
      return 1;
    }
    bool all_ok = true;
    for (; i < argc; ++i) {
      std::vector<std::string> p = split(argv[i]);
      const std::string& r = p[0];
      if (r == "allocate") all_ok &= show(r, drv.request(ts::kAllocateDrive));
      else if (r == "deallocate") all_ok &= show(r, drv.request(ts::kDeallocateDrive));
      else if (r == "identify") all_ok &= show(r, drv.request(ts::kIdentifyVolume));
      else if (r == "dismount") all_ok &= show(r, drv.request(ts::kDismountVolume));
      else if (r == "close") all_ok &= show(r, drv.request(ts::kCloseFile));
      else if (r == "execute") all_ok &= show(r, drv.request(ts::kExecuteCommand));
      else if (r == "init" && p.size() >= 2) {
        drv.set_volume(p[1]);
        drv.set_density(p.size() > 2 && number(p[2], &v) ? static_cast<int>(v) : 0);
        all_ok &= show(argv[i], drv.request(ts::kInitialiseVolume));
      } else if (r == "mount" && p.size() >= 2) {
        drv.set_volume(p[1]);
        all_ok &= show(argv[i], drv.request(ts::kMountVolume));
      } else if (r == "open" && p.size() >= 2) {
        drv.set_file(p[1]);
        drv.set_open(p.size() > 2 && number(p[2], &v) ? static_cast<int>(v) : 2);
        all_ok &= show(argv[i], drv.request(ts::kOpenFile));
      } else if (r == "code" && p.size() >= 2 && number(p[1], &v)) {
        all_ok &= show(argv[i], drv.request(static_cast<int>(v)));
      } else if (r == "write" && p.size() >= 2) {
        long block = 16384;
        if (p.size() > 2) number(p[2], &block);  // checked before the driver started
        std::ifstream in(p[1], std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "spoolmaster: cannot read %s\n", p[1].c_str());
          return 1;
        }
        std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t blocks = 0;
        Result last;
        bool ok = true;
        for (size_t off = 0; off < data.size() && ok; off += static_cast<size_t>(block)) {
          size_t n = std::min(data.size() - off, static_cast<size_t>(block));
          last = drv.write(std::span<const unsigned char>(data.data() + off, n));
          ok = last.done && plosk::spool::succeeded(last.status);
          ++blocks;
        }
        std::printf("%s: %zu blocks, blocks_written %d bytes_written %d kbytes_written %d\n", argv[i], blocks,
                    drv.entry().blocks_written, drv.entry().bytes_written, drv.entry().kbytes_written);
        all_ok &= show(argv[i], last);
      }
      std::fflush(stdout);
    }
    drv.stop(SIGTERM);
    return all_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spoolmaster: %s\n", e.what());
    return 1;
  }
}
