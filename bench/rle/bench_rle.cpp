// Run-length coder on the bytes of a realistic 1-D spectrum, beside zlib at
// level 1 and a plain copy on the same bytes in the same run.
//
// The spectrum is a gamma-ray spectrum of 32-bit counts: an exponential
// background with a flat floor and a handful of Gaussian peaks, sampled with
// Poisson noise, once with full statistics (a few million counts; most
// channels hold tens to thousands) and once for a short acquisition with a
// hundredth of them, where most channels away from the peaks are 0.  A
// byte-wise run-length coder gains only on runs of four or more equal bytes,
// so it gains on the empty channels of the short acquisition and hardly at
// all on the full spectrum.
//
// Figures: bytes_per_second is the input rate (MB/s of uncompressed bytes);
// "ratio" is output bytes / input bytes.
#include "rle.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Counts as stored on this host (little-endian 32-bit words).
Bytes gamma_spectrum(std::size_t channels, double scale)
{
    struct Peak { double centre, sigma, area; };
    const double c = static_cast<double>(channels);
    const Peak peaks[] = {
        {0.04 * c, 2.0 + 0.0002 * c, 4.0e5}, {0.11 * c, 2.5 + 0.0003 * c, 1.5e5},
        {0.23 * c, 3.0 + 0.0004 * c, 9.0e4}, {0.37 * c, 3.5 + 0.0005 * c, 2.5e5},
        {0.41 * c, 3.5 + 0.0005 * c, 6.0e4}, {0.66 * c, 4.5 + 0.0006 * c, 3.0e4},
        {0.82 * c, 5.0 + 0.0007 * c, 1.2e4},
    };
    std::mt19937_64 rng(42);
    Bytes bytes(channels * 4);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const double x = static_cast<double>(ch);
        double mean = 2.0e3 * std::exp(-x / (0.08 * c)) + 40.0 * std::exp(-x / (0.5 * c)) + 0.5;
        for (const Peak &p : peaks) {
            const double z = (x - p.centre) / p.sigma;
            mean += p.area / (p.sigma * std::sqrt(2.0 * M_PI)) * std::exp(-0.5 * z * z);
        }
        std::poisson_distribution<std::uint32_t> poisson(mean * scale);
        const std::uint32_t count = poisson(rng);
        for (int b = 0; b < 4; ++b)
            bytes[ch * 4 + b] = static_cast<unsigned char>(count >> (8 * b));
    }
    return bytes;
}

// Spectra by channel count and statistics divisor, made once.
const Bytes &spectrum(const benchmark::State &state)
{
    static std::map<std::pair<std::int64_t, std::int64_t>, Bytes> made;
    const auto key = std::make_pair(state.range(0), state.range(1));
    auto it = made.find(key);
    if (it == made.end())
        it = made.emplace(key, gamma_spectrum(key.first, 1.0 / key.second)).first;
    return it->second;
}

void report(benchmark::State &state, std::size_t in, std::size_t out)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * in);
    state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
    state.counters["in_bytes"] = static_cast<double>(in);
    state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_RleCompress(benchmark::State &state)
{
    const Bytes &in = spectrum(state);
    Bytes out(RLE_MaxCompressedSize(in.size()));
    std::uint32_t n = 0;
    for (auto _ : state) {
        n = RLE_Compress(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, in.size(), n);
}

void BM_RleUncompress(benchmark::State &state)
{
    const Bytes &in = spectrum(state);
    Bytes stream(RLE_MaxCompressedSize(in.size()));
    stream.resize(RLE_Compress(in.data(), stream.data(), in.size()));
    Bytes out(in.size());
    for (auto _ : state) {
        const std::int64_t n =
            RLE_Uncompress(stream.data(), out.data(), stream.size(), out.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    if (out != in)
        state.SkipWithError("run-length round trip differs");
    report(state, in.size(), stream.size());
}

void BM_ZlibLevel1Compress(benchmark::State &state)
{
    const Bytes &in = spectrum(state);
    Bytes out(compressBound(in.size()));
    uLongf n = 0;
    for (auto _ : state) {
        n = out.size();
        if (compress2(out.data(), &n, in.data(), in.size(), 1) != Z_OK) {
            state.SkipWithError("compress2 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, in.size(), n);
}

void BM_ZlibLevel1Uncompress(benchmark::State &state)
{
    const Bytes &in = spectrum(state);
    Bytes stream(compressBound(in.size()));
    uLongf sn = stream.size();
    if (compress2(stream.data(), &sn, in.data(), in.size(), 1) != Z_OK) {
        state.SkipWithError("compress2 failed");
        return;
    }
    Bytes out(in.size());
    for (auto _ : state) {
        uLongf n = out.size();
        if (uncompress(out.data(), &n, stream.data(), sn) != Z_OK) {
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (out != in)
        state.SkipWithError("zlib round trip differs");
    report(state, in.size(), sn);
}

void BM_Memcpy(benchmark::State &state)
{
    const Bytes &in = spectrum(state);
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, in.size(), in.size());
}

// Arguments: channels (16k, 64k) and statistics divisor (1 = full, 100 =
// short acquisition).
void spectra(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"channels", "stat_div"});
    for (std::int64_t channels : {16384, 65536})
        for (std::int64_t div : {1, 100})
            b->Args({channels, div});
}

BENCHMARK(BM_RleCompress)->Apply(spectra);
BENCHMARK(BM_ZlibLevel1Compress)->Apply(spectra);
BENCHMARK(BM_RleUncompress)->Apply(spectra);
BENCHMARK(BM_ZlibLevel1Uncompress)->Apply(spectra);
BENCHMARK(BM_Memcpy)->Apply(spectra);

} // namespace

BENCHMARK_MAIN();
