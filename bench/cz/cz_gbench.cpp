// Per-block .cz coding speed (bytes of uncompressed block per second) for
// generated VKN blocks, all-zero and random blocks of each block size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "blockfile.h"
#include "czblock.h"
#include "vkngen.h"

namespace {

// Times do_compress and do_decompress on single blocks under Google Benchmark. Args registers the
// size and kind pairs, and each benchmark has make_block build its block before the timing loop,
// so generating data is not timed. The kinds travel as plain integers through range(1), so their
// order must match the label text in Args.
enum Kind { kVkn, kZero, kRandom };

// size counts the 24-byte header, so 16384 gives 16360 zero or random data bytes behind it.
std::vector<unsigned char> make_block(int size, int kind) {
  std::vector<unsigned char> d = kind == kVkn    ? vkngen::block_data(size, 1)
                                 : kind == kZero ? std::vector<unsigned char>(size - 24, 0)
                                                 : vkngen::random_bytes(size - 24, 1);
  std::vector<unsigned char> b(24 + d.size());
  blockfile::store_header(b.data(), blockfile::data_header(static_cast<int32_t>(d.size()), 1));
  std::memcpy(b.data() + 24, d.data(), d.size());
  return b;
}

void BM_Compress(benchmark::State& st) {
  auto in = make_block(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  std::vector<unsigned char> out(cz::kMaxPayload);
  int len = 0;
  for (auto _ : st) {
    // len goes in as the content size and comes back as the payload size, so it is reset on each
    // pass; otherwise the next pass would compress only that many bytes.
    len = static_cast<int>(in.size());
    do_compress(in.data(), out.data(), &len, cz::kMaxPayload);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(in.size()));
  // The header's 24 bytes count as stored, so a payload of 8168 for a 16384-byte block gives 0.5.
  st.counters["ratio"] = static_cast<double>(len + 24) / static_cast<double>(in.size());
}

void BM_Decompress(benchmark::State& st) {
  auto in = make_block(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  std::vector<unsigned char> payload(cz::kMaxPayload + 3, 0), out(cz::kMaxBlockContent);
  int len = static_cast<int>(in.size());
  do_compress(in.data(), payload.data(), &len, cz::kMaxPayload);
  for (auto _ : st) {
    int n = 0;
    // The payload length stays in len, which excludes the three spare bytes, while n receives the
    // decoded size.
    do_decompress(payload.data(), out.data(), &n, len, cz::kMaxBlockContent);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(in.size()));
}

void Args(benchmark::internal::Benchmark* b) {
  for (int kind : {kVkn, kZero, kRandom})
    for (int size : {16384, 32768, 65536}) b->Args({size, kind});
  b->ArgNames({"block", "kind(0 vkn,1 zero,2 random)"});
}

}  // namespace

BENCHMARK(BM_Compress)->Apply(Args);
BENCHMARK(BM_Decompress)->Apply(Args);
BENCHMARK_MAIN();
