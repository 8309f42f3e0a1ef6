// Rows per second of the state database's two hottest writes: recording a synced file (row and
// hash history in one transaction) and recording a local change in the outbox. Each runs against
// a real file in WAL mode under a temporary directory.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "sync_core/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = sync_core::db;

class TempDb {
 public:
  TempDb() {
    std::string pattern = (fs::temp_directory_path() / "halvex-bench-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = db::open_with_recovery(dir_ / "bench.sqlite");
    if (!opened) {
      fmt::print(stderr, "open failed: {:#}\n", opened.error());
      std::abort();
    }
    db_.emplace(std::move(*opened));
  }
  ~TempDb() {
    db_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const db::StateDb& get() const { return *db_; }

 private:
  fs::path dir_;
  std::optional<db::StateDb> db_;
};

const std::string kHash(64, 'a');

void BM_UpsertFileStateNewPaths(benchmark::State& state) {
  TempDb temp;
  std::int64_t n = 0;
  for (auto _ : state) {
    db::upsert_file_state(temp.get(), fmt::format("docs/file-{}.md", n++), "1", kHash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertFileStateNewPaths);

// The common case in a running engine: the same files synced again with new content.
void BM_UpsertFileStateSamePaths(benchmark::State& state) {
  TempDb temp;
  std::int64_t n = 0;
  for (auto _ : state) {
    db::upsert_file_state(temp.get(), fmt::format("docs/file-{}.md", n % 100),
                          fmt::format("{}", n), fmt::format("{:064}", n));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertFileStateSamePaths);

void BM_AppendChangeJournal(benchmark::State& state) {
  TempDb temp;
  std::int64_t n = 0;
  for (auto _ : state) {
    db::append_change_journal(temp.get(), fmt::format("docs/file-{}.md", n++ % 1000), db::kChangeEvent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendChangeJournal);

}  // namespace
