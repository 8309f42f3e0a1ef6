// Faults root cannot cause on a real disk (tests run as root, where file modes refuse nothing): a
// full disk under a write from the remote side, a statement of the store failing in the middle of
// a feed page, an I/O error reading a local file. They come from the engine's file-operation seam
// (EngineOptions::file_ops) and the store's statement-fault hook, against the fake service and a
// real folder.
#include <sqlite3.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine_fixture.hpp"
#include "store/statement_faults.hpp"
#include "forwarding_file_ops.hpp"

namespace {

using namespace engine_test;
using platform::Result;
using platform::Status;
using sync_core::engine::LocalFileOps;

// The system's file operations, except those of the paths told to fail, which fail with the
// errno given (as the system would report it) and touch nothing.
class FaultyFileOps final : public ForwardingFileOps {
 public:
  void fail_writes_of(const fs::path& path, int error) {
    std::lock_guard lock(mutex_);
    writes_[path] = error;
  }
  void fail_reads_of(const fs::path& path, int error) {
    std::lock_guard lock(mutex_);
    reads_[path] = error;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    writes_.clear();
    reads_.clear();
  }
  std::size_t struck() const {
    std::lock_guard lock(mutex_);
    return struck_;
  }

  Result<std::string> read_text(const fs::path& path, std::uint64_t limit) override {
    if (const int error = fault(reads_, path)) return platform::fail(platform::Error::from_errno(error));
    return ForwardingFileOps::read_text(path, limit);
  }
  Status write_durable(const fs::path& path, std::string_view bytes, mode_t mode,
                       const platform::files::BeforeReplace& before_replace,
                       platform::files::Replace replace) override {
    if (const int error = fault(writes_, path)) return platform::fail(platform::Error::from_errno(error));
    return ForwardingFileOps::write_durable(path, bytes, mode, before_replace, replace);
  }

 private:
  int fault(const std::map<fs::path, int>& faults, const fs::path& path) {
    std::lock_guard lock(mutex_);
    const auto it = faults.find(path);
    if (it == faults.end()) return 0;
    ++struck_;
    return it->second;
  }

  mutable std::mutex mutex_;
  std::map<fs::path, int> writes_;
  std::map<fs::path, int> reads_;
  std::size_t struck_ = 0;
};

class EngineFaultsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.file_ops = ops_;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.lines()) fmt::print(stderr, "{}\n", line);
    }
    EngineTest::TearDown();
  }

  sync_core::sqlite::StatementFaults& statement_faults() { return sync_core::db::detail::statement_faults(store()); }

  std::shared_ptr<FaultyFileOps> ops_ = std::make_shared<FaultyFileOps>();
  LogCapture log_;
};

TEST_F(EngineFaultsTest, AFullDiskUnderADownloadKeepsTheOldFileWholeAndThePullPending) {
  make_engine();
  const std::string old_version = synced("notes/plan.md", "the old plan\n");
  synced("other.md", "untouched\n");
  const std::string new_version = seed("notes/plan.md", "the new plan\n");
  ops_->fail_writes_of(local("notes/plan.md"), ENOSPC);

  run(engine_->pull_missing_from_manifest(std::nullopt));

  // (The download first keeps the diverging local text aside in a conflict copy, as every
  // download over a different local text does; the write that follows is the one that fails.)
  EXPECT_GE(ops_->struck(), 1u);
  EXPECT_EQ(read_local("notes/plan.md"), "the old plan\n");
  EXPECT_EQ(read_local("other.md"), "untouched\n");
  const auto pulls = sync_core::db::list_pending_pulls(store(), -1);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].path, "notes/plan.md");
  EXPECT_EQ(pulls[0].version, new_version);
  EXPECT_EQ(sync_core::db::file_state(store(), "notes/plan.md")->remote_version, old_version);
  EXPECT_EQ(sync_core::db::get_remote_cursor(store()), "0");  // a failed download holds the cursor
  EXPECT_FALSE(log_.matching("não há espaço livre no disco").empty());

  // The disk has room again: the next retry brings the new text.
  ops_->clear();
  EXPECT_EQ(run(engine_->retry_pending_pulls()), (EngineCore::PullCounts{1, 0}));
  EXPECT_EQ(read_local("notes/plan.md"), "the new plan\n");
  EXPECT_EQ(sync_core::db::file_state(store(), "notes/plan.md")->remote_version, new_version);
  expect_converged(0ms);
}

TEST_F(EngineFaultsTest, AFullDiskUnderAFeedRowKeepsTheOldFileWholeAndThePullPending) {
  make_engine();
  const std::string old_version = synced("notes/plan.md", "the old plan\n");
  const std::string new_version = seed("notes/plan.md", "the new plan\n");
  ops_->fail_writes_of(local("notes/plan.md"), ENOSPC);

  run(engine_->poll_remote());

  EXPECT_GE(ops_->struck(), 1u);
  EXPECT_EQ(read_local("notes/plan.md"), "the old plan\n");
  EXPECT_EQ(sync_core::db::file_state(store(), "notes/plan.md")->remote_version, old_version);
  // The cursor has moved past the row: without the pending pull nothing would bring it back.
  const auto pulls = sync_core::db::list_pending_pulls(store(), -1);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].path, "notes/plan.md");
  EXPECT_EQ(pulls[0].version, new_version);

  ops_->clear();
  EXPECT_EQ(run(engine_->retry_pending_pulls()), (EngineCore::PullCounts{1, 0}));
  EXPECT_EQ(read_local("notes/plan.md"), "the new plan\n");
  expect_converged(0ms);
}

// Each case fails, once, a statement of the second file-state write of a three-row page, or the
// commit of the page (which holds the page's states and its cursor together).
struct StatementCase {
  const char* name;
  const char* sql;
  int code;
  std::uint64_t nth = 2;
};

class FeedStatementFaultTest : public EngineFaultsTest, public ::testing::WithParamInterface<StatementCase> {};

TEST_P(FeedStatementFaultTest, LeavesTheCursorWhereItWasAndTheNextPassAppliesEveryRow) {
  make_engine();
  for (const char* rel : {"a.md", "b.md", "c.md"}) seed(rel, fmt::format("{} from the web\n", rel));
  const std::string cursor_before = sync_core::db::get_remote_cursor(store());
  statement_faults().arm({.nth = GetParam().nth, .code = GetParam().code, .count = 1, .sql_contains = GetParam().sql});

  run(engine_->poll_remote());

  EXPECT_EQ(statement_faults().struck(), 1u);
  EXPECT_EQ(sync_core::db::get_remote_cursor(store()), cursor_before);

  run(engine_->poll_remote());
  for (const char* rel : {"a.md", "b.md", "c.md"}) {
    EXPECT_EQ(read_local(rel), fmt::format("{} from the web\n", rel));
    const auto state = sync_core::db::file_state(store(), rel);
    ASSERT_TRUE(state) << rel;
    EXPECT_EQ(state->last_synced_hash, sync_core::hash::hash_content(fmt::format("{} from the web\n", rel)));
  }
  EXPECT_NE(sync_core::db::get_remote_cursor(store()), cursor_before);
  expect_converged(0ms);
}

INSTANTIATE_TEST_SUITE_P(Statements, FeedStatementFaultTest,
                         ::testing::Values(StatementCase{"FileStateWriteIoError", "INSERT INTO files_state", SQLITE_IOERR},
                                           StatementCase{"HashHistoryFull", "hash_history", SQLITE_FULL},
                                           StatementCase{"CommitIoError", "COMMIT", SQLITE_IOERR, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFaultsTest, AnIoErrorReadingALocalFileNeverBecomesARemoteDelete) {
  auto& engine = make_engine();
  synced("diary.md", "monday\n");
  write_local("diary.md", "monday\ntuesday\n");
  sync_core::db::append_change_journal(store(), "diary.md", "change");
  ops_->fail_reads_of(local("diary.md"), EIO);

  run(engine.sync_local_path("diary.md"));
  run(engine.full_reconcile());

  EXPECT_GE(ops_->struck(), 2u);
  EXPECT_TRUE(requests_to("delete").empty());
  EXPECT_TRUE(requests_to("prepare-put").empty());
  EXPECT_EQ(server_text("diary.md"), "monday\n");
  EXPECT_FALSE(sync_core::db::is_pending_delete(store(), "diary.md"));
  EXPECT_EQ(sync_core::db::list_unprocessed_journal(store(), -1).size(), 1u);  // still due
  EXPECT_EQ(read_local("diary.md"), "monday\ntuesday\n");

  ops_->clear();
  run(engine.sync_local_path("diary.md"));
  EXPECT_EQ(server_text("diary.md"), "monday\ntuesday\n");
  EXPECT_TRUE(requests_to("delete").empty());
  expect_converged(0ms);
}

}  // namespace
