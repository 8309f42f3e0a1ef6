// What the page's polling costs: pending_deletes_list every 4 s opens an engine of its own on the
// space's state database. Measured on a 10,000-file database, beside the listing on a handle that
// is already open and the integrity check that every opening runs; and the conflict listing of a
// 10,000-file folder beside `find -name '*.conflict-*'`.
//
// The "core_share_at_4s" counter is the CPU time of one call over the 4 s polling period, a fraction
// of one core (the benchmark library prints it with a time suffix: "3.9ms" reads 0.0039, 0.39 %).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "host/app/configured_space.hpp"
#include "host/files/files.hpp"
#include "host/settings/desktop_config.hpp"
#include "sync_core/config.hpp"
#include "sync_core/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = sync_core::db;

constexpr int kFiles = 10000;
constexpr const char* kSpace = "bench";

// A home of its own with one configured space: 10,000 synced files, 10 held deletes, and a folder
// of 10,000 files holding 100 conflict copies.
struct Fixture {
  Fixture() {
    home = fs::temp_directory_path() / fmt::format("bench-commands-{}", ::getpid());
    fs::remove_all(home);
    fs::create_directories(home / "Sync");
    setenv("HOME", home.c_str(), 1);
    (void)halvex_desktop::desktop_config::save_config({.space_id = kSpace,
                                                       .space_name = "B",
                                                       .workspace_name = "W",
                                                       .api_url = "http://127.0.0.1:1",
                                                       .sync_dir = (home / "Sync").string(),
                                                       .poll_interval_seconds = 30});
    (void)sync_core::config::save_space_token(kSpace, "tok");
    auto store = db::open_with_recovery(sync_core::config::sqlite_path(kSpace)).value();
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = fmt::format("d{:02}/f{:05}.md", i % 100, i);
      db::upsert_file_state(store, path, "1", "hash");
      if (i % 1000 == 0) db::add_pending_delete(store, path, "mass_delete_pause");
      const std::string copy = fmt::format("d{:02}/f{:05}.conflict-dev-20250101T000000Z.md", i % 100, i);
      const fs::path file = home / "Sync" / (i % 100 == 0 ? copy : path);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  fs::path home;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void per_poll(benchmark::State& state) {
  state.counters["core_share_at_4s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 4.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PendingDeletesListCommand(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto engine = halvex_desktop::configured_space::open_engine_for(kSpace);
    if (!engine) {
      state.SkipWithError(engine.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(engine->list_pending_deletes_public());
  }
  per_poll(state);
}

void BM_ListPendingDeletesOnOpenHandle(benchmark::State& state) {
  fixture();
  auto store = db::open_with_recovery(sync_core::config::sqlite_path(kSpace)).value();
  for (auto _ : state) benchmark::DoNotOptimize(db::list_pending_deletes(store));
  per_poll(state);
}

void BM_IntegrityCheck(benchmark::State& state) {
  fixture();
  sqlite3* raw = nullptr;
  sqlite3_open(sync_core::config::sqlite_path(kSpace).c_str(), &raw);
  for (auto _ : state) sqlite3_exec(raw, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

void BM_ListConflicts(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(halvex_desktop::files::list_conflicts(kSpace));
}

void BM_FindConflictCopies(benchmark::State& state) {
  const std::string command =
      fmt::format("find '{}' -name '*.conflict-*' > /dev/null", (fixture().home / "Sync").string());
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

}  // namespace

BENCHMARK(BM_PendingDeletesListCommand)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ListPendingDeletesOnOpenHandle)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ListConflicts)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_FindConflictCopies)->Unit(benchmark::kMillisecond)->UseRealTime();
