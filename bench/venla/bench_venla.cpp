// A VENLA translator's speed in MB of input per second, beside memcpy of
// the same bytes into the same event buffers in the same run.  Built once
// per translator: VENLA (events of 1-12 groups of random masks, 32 KiB tape
// records) and Mini-VENLA (two or three header words and 1-4 modules of
// every kind an event, 16 KiB tape records).
//
//   bench_<translator> [MB]      (default 64 MB of input)
#include <cstring>
#include <vector>

#include "input_host.h"
#include "translator_runs.h"
#include "venla/venla_gen.h"

namespace {

#if defined(BENCH_MINI)
constexpr const char* kName = "Mini-VENLA";
constexpr std::size_t kRecord = 16384;
#else
constexpr const char* kName = "VENLA";
constexpr std::size_t kRecord = 32768;
#endif

}  // namespace

int main(int argc, char** argv) {
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  // A pool of generated records (tape-sized, zero-filled after their last
  // event), repeated up to the size asked for.
#if defined(BENCH_MINI)
  const venla_test::Run pool = venla_test::mini_run(64, kRecord, 5);
#else
  const venla_test::Run pool = venla_test::venla_run(64, kRecord, 5);
#endif
  std::size_t next = 0;
  const auto blocks = translator_runs::generated_blocks(argc, argv, [&] {
    venla_test::Words w = pool.records[next++ % pool.records.size()];
    w.resize(kRecord / 2, 0);
    std::vector<uint64_t> b(kRecord / 8);
    std::memcpy(b.data(), w.data(), kRecord);
    return b;
  });
  return translator_runs::print_speed(kName, blocks) ? 0 : 1;
}
