// Two-way text merge on generated texts: two versions of one file, the remote one with a share of
// its lines rewritten at deterministic random places.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "sync_core/merge.hpp"

namespace {

struct TextPair {
  std::string local;
  std::string remote;
};

// `changed_per_mille` of the lines differ between the two texts; the rest are shared.
TextPair make_pair(std::size_t lines, std::size_t changed_per_mille) {
  std::mt19937 rng(static_cast<std::uint32_t>(lines * 1000 + changed_per_mille));
  TextPair pair;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string line = "    value_" + std::to_string(i) + " = compute(input, " + std::to_string(i % 97) + ");\n";
    pair.local += line;
    if (rng() % 1000 < changed_per_mille) {
      pair.remote += "    value_" + std::to_string(i) + " = recompute(input, " + std::to_string(i % 89) + ");\n";
    } else {
      pair.remote += line;
    }
  }
  return pair;
}

void run_merge(benchmark::State& state, const TextPair& pair) {
  bool both_kept = false;
  for (auto _ : state) {
    auto result = sync_core::merge::merge_text_preserve_both(pair.local, pair.remote);
    both_kept = result.both_kept;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pair.local.size() + pair.remote.size()));
  state.counters["both_kept"] = both_kept ? 1 : 0;
}

void BM_MergePreserveBoth(benchmark::State& state) {
  const auto pair = make_pair(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  run_merge(state, pair);
}

// Lines, changed lines per thousand. 20,000 lines with 1 % changed should stay well under 20 ms.
BENCHMARK(BM_MergePreserveBoth)
    ->ArgNames({"lines", "changed_per_mille"})
    ->Args({20'000, 10})
    ->Args({20'000, 500})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
