// What one daemon::status() costs: it runs up to six short children (which twice, the daemon's
// version, is-active, is-enabled, show), so it is set beside six bare spawns of the same fake
// program in the same run. Both again with 1 GiB of memory touched in this process, which a
// fork-based spawn would have to copy page tables for.
//
// Figures: median and p99 of one call (ms), over the iterations of the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/daemon/daemon.hpp"
#include "platform/process.hpp"
#include "test_support/fake_tools.hpp"

namespace {

namespace daemon = halvex_desktop::daemon;
using Clock = std::chrono::steady_clock;

// A block of memory written once, page by page, so it is resident while the benchmark runs.
class TouchedMemory {
 public:
  explicit TouchedMemory(std::size_t bytes) : bytes_(bytes), block_(bytes == 0 ? nullptr : new char[bytes]) {
    if (block_) std::memset(block_.get(), 1, bytes_);
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_;
  std::unique_ptr<char[]> block_;
};

void report(benchmark::State& state, std::vector<double> samples_ms) {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  const auto at = [&](double quantile) {
    const auto index = static_cast<std::size_t>(quantile * static_cast<double>(samples_ms.size() - 1));
    return samples_ms[index];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}

template <class Body>
void measure(benchmark::State& state, Body body) {
  const TouchedMemory memory(static_cast<std::size_t>(state.range(0)) << 30);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  state.counters["touched_GiB"] = static_cast<double>(state.range(0));
  report(state, std::move(samples));
}

void BM_DaemonStatus(benchmark::State& state) {
  test_support::FakeTools tools({"which", "systemctl", "halvex"});
  test_support::FakeTools::Unit unit;
  unit.active = "active";
  unit.enabled = "enabled";
  unit.main_pid = "4242";
  tools.set_unit(unit);
  daemon::Options options;
  options.candidates.packaged.clear();
  options.candidates.development.reset();
  measure(state, [&] {
    const auto status = daemon::status(options);
    if (!status.pid) state.SkipWithError("status() did not read the pid");
    benchmark::DoNotOptimize(status);
  });
}

void BM_SixBareSpawns(benchmark::State& state) {
  test_support::FakeTools tools({"halvex"});
  platform::process::Command command;
  command.argv = {"halvex", "version"};
  command.timeout = std::chrono::seconds(15);
  measure(state, [&] {
    for (int i = 0; i < 6; ++i) {
      auto ran = platform::process::run(command);
      if (!ran || !ran->status.success()) state.SkipWithError("the fake program failed");
    }
  });
}

BENCHMARK(BM_DaemonStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SixBareSpawns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
