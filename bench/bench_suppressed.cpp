// The echo table as a pull uses it: each written file registers a pending write, confirms it and
// is asked about once by the watcher, with thousands of entries alive at once. The cost per write
// should not grow with the number alive.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sync_core/suppressed.hpp"

namespace {

void BM_WriteConfirmAndAsk(benchmark::State& state) {
  const auto alive = static_cast<std::size_t>(state.range(0));
  sync_core::suppressed::SuppressedWrites table(std::chrono::seconds(8));
  const std::string content(4096, 'x');
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < alive; ++i) paths.push_back("docs/" + std::to_string(i) + ".md");
  for (const auto& path : paths) table.register_write(path, content);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& path = paths[next++ % alive];
    const auto id = table.register_pending(path, content);
    table.confirm(id);
    benchmark::DoNotOptimize(table.consume_if_match(path, content));
  }
  state.counters["alive"] = static_cast<double>(table.confirmed_count());
}
BENCHMARK(BM_WriteConfirmAndAsk)->Arg(100)->Arg(7000);

}  // namespace
