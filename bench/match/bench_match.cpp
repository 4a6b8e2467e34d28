// Wildcard matcher on listing-sized work: 4096 ordinary names against
// everyday patterns, and single adversarial pattern/name pairs whose cost
// with plain backtracking grows exponentially with the number of stars or
// groups, or with the width of a number range.
#include "sas_match.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> store_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i)
        names.push_back("/data/run42/" + std::string(i % 2 ? "gamma" : "tof") +
                        std::to_string(i));
    return names;
}

void BM_ListingOf4096(benchmark::State &state, const char *pattern)
{
    const std::vector<std::string> names = store_names();
    int hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string &n : names)
            hits += sasPatternMatch(pattern, n.c_str()) == 0;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["matches"] = hits;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * names.size());
}
BENCHMARK_CAPTURE(BM_ListingOf4096, star, "/data/run42/*");
BENCHMARK_CAPTURE(BM_ListingOf4096, prefix, "/data/*/gamma*");
BENCHMARK_CAPTURE(BM_ListingOf4096, numbers, "/data/run42/gamma[100-2000]");
BENCHMARK_CAPTURE(BM_ListingOf4096, groups, "*/[gamma,tof][1-9]?[0,5]");

// n repetitions of "*a" then "b", against 1000 a's: no match.
void BM_Stars(benchmark::State &state)
{
    std::string pattern;
    for (int i = 0; i < state.range(0); ++i)
        pattern += "*a";
    pattern += "b";
    const std::string name(1000, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(sasPatternMatch(pattern.c_str(), name.c_str()));
}
BENCHMARK(BM_Stars)->Arg(2)->Arg(8)->Arg(32)->Arg(120);

// n groups of three alternatives after stars, against 1000 a's: no match.
void BM_Groups(benchmark::State &state)
{
    std::string pattern;
    for (int i = 0; i < state.range(0); ++i)
        pattern += "*[a,aa,aaa]";
    pattern += "b";
    const std::string name(1000, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(sasPatternMatch(pattern.c_str(), name.c_str()));
}
BENCHMARK(BM_Groups)->Arg(2)->Arg(8)->Arg(20);

// A number range as wide as 64 bits allow, against a long run of digits.
void BM_WideNumberRange(benchmark::State &state)
{
    const std::string name(state.range(0), '7');
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sasPatternMatch("*[0-18446744073709551615]*[0-4000000000]z", name.c_str()));
}
BENCHMARK(BM_WideNumberRange)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
