// The feed page's transaction: the store's write batch (one transaction, a savepoint per write,
// nothing committed until the owner commits, a failed flush or commit taking all of it back), and
// the feed pass over it (states and cursor committed together, nothing held across a request).
// Real SQLite files, a second connection as another program holds one, the fake service.
#include <sqlite3.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db_test_support.hpp"
#include "engine_fixture.hpp"
#include "forwarding_file_ops.hpp"
#include "store/statement_faults.hpp"
#include "sync_core/local_file_ops.hpp"

namespace {

namespace db = sync_core::db;
using namespace std::chrono_literals;
using platform::Status;

// ---- The store's write batch

class WriteBatchTest : public db_test::DbFixture {
 protected:
  // What another program sees: a connection of its own, which reads only what is committed.
  std::vector<std::string> committed_paths() {
    db_test::RawDb other(path_);
    return other.rows("SELECT path FROM files_state ORDER BY path");
  }
  void upsert(std::string_view rel) { db::upsert_file_state(store(), rel, "1", "hash-of-" + std::string(rel)); }
};

TEST_F(WriteBatchTest, HoldsItsWritesUncommittedAndTheWriteLockUntilCommitted) {
  db::begin_write_batch(store());
  upsert("a.md");
  db::set_meta(store(), db::kRemoteCursorKey, "7");

  // Read back here at once, invisible elsewhere, and the lock is taken.
  EXPECT_TRUE(db::file_state(store(), "a.md"));
  EXPECT_EQ(db::get_remote_cursor(store()), "7");
  EXPECT_THAT(committed_paths(), ::testing::IsEmpty());
  EXPECT_GT(db::write_batch_held_for(store()), 0ns);
  {
    db_test::RawDb other(path_);
    EXPECT_EQ(other.try_exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
  }

  bool flushed_first = false;
  ASSERT_TRUE(db::commit_write_batch(store(), [&]() -> Status {
    // Still nothing committed while the flush runs.
    flushed_first = committed_paths().empty();
    return {};
  }));
  EXPECT_TRUE(flushed_first);
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md"));
  EXPECT_EQ(db::write_batch_held_for(store()), 0ns);

  // The batch goes on: the next write opens a new transaction, ended by end_write_batch.
  upsert("b.md");
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md"));
  ASSERT_TRUE(db::end_write_batch(store()));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "b.md"));
  upsert("c.md");  // its own transaction again
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "b.md", "c.md"));
  EXPECT_EQ(store().dropped_writes(), 0u);
}

TEST_F(WriteBatchTest, AFailingWriteTakesBackOnlyItsOwnStatements) {
  db::begin_write_batch(store());
  upsert("a.md");
  // The second statement of b.md's write (its hash history) fails: the row it made goes too.
  db::detail::statement_faults(store()).arm({.nth = 2, .code = SQLITE_FULL, .count = 1, .sql_contains = "hash_history"});
  upsert("b.md");
  upsert("c.md");
  ASSERT_TRUE(db::end_write_batch(store()));

  EXPECT_EQ(db::detail::statement_faults(store()).struck(), 1u);
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "c.md"));
  EXPECT_EQ(store().dropped_writes(), 1u);
  db_test::RawDb other(path_);
  EXPECT_EQ(other.one("SELECT count(*) FROM hash_history WHERE path = 'b.md'"), "0");
}

struct LostBatchCase {
  const char* name;
  bool flush_fails;  // else the COMMIT fails
};

class LostBatchTest : public WriteBatchTest, public ::testing::WithParamInterface<LostBatchCase> {};

TEST_P(LostBatchTest, AFailedFlushOrCommitTakesBackEveryWriteAndCountsThem) {
  db::begin_write_batch(store());
  upsert("a.md");
  upsert("b.md");
  db::set_meta(store(), db::kRemoteCursorKey, "7");
  if (!GetParam().flush_fails) {
    db::detail::statement_faults(store()).arm({.nth = 1, .code = SQLITE_IOERR, .count = 1, .sql_contains = "COMMIT"});
  }
  const Status committed = db::commit_write_batch(store(), [&]() -> Status {
    if (GetParam().flush_fails) return platform::fail("syncfs: I/O error");
    return {};
  });

  EXPECT_FALSE(committed);
  EXPECT_THAT(committed_paths(), ::testing::IsEmpty());
  EXPECT_FALSE(db::file_state(store(), "a.md"));
  EXPECT_EQ(db::get_remote_cursor(store()), "0");  // the cursor went with the states
  EXPECT_EQ(store().dropped_writes(), 3u);

  // The lock is free and the batch usable again.
  EXPECT_EQ(db::write_batch_held_for(store()), 0ns);
  upsert("c.md");
  ASSERT_TRUE(db::end_write_batch(store()));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("c.md"));
}

INSTANTIATE_TEST_SUITE_P(Failures, LostBatchTest,
                         ::testing::Values(LostBatchCase{"FlushFails", true}, LostBatchCase{"CommitFails", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// SQLite ends the whole transaction by itself after some failures (an I/O error, a full disk):
// the batch's earlier writes are gone though each later write and the commit would succeed. The
// commit must say so, or its owner would record progress (the feed's cursor) past them.
struct SelfRollbackCase {
  const char* name;
  const char* failing_sql;  // the statement that fails and takes the transaction with it
  bool read;                // the failing statement is a read's, not a write's
  int code;
  std::uint64_t dropped;    // a.md, b.md's write if it failed, c.md and the cursor after it
};

class SelfRollbackTest : public WriteBatchTest, public ::testing::WithParamInterface<SelfRollbackCase> {};

TEST_P(SelfRollbackTest, TheCommitFailsAndNothingOfTheBatchIsKept) {
  const SelfRollbackCase& c = GetParam();
  db::begin_write_batch(store());
  upsert("a.md");
  db::detail::statement_faults(store()).arm(
      {.nth = 1, .code = c.code, .count = 1, .sql_contains = c.failing_sql, .rolls_back = true});
  if (c.read) {
    EXPECT_FALSE(db::file_state(store(), "elsewhere.md"));
  } else {
    upsert("b.md");
  }
  ASSERT_EQ(db::detail::statement_faults(store()).struck(), 1u);
  upsert("c.md");
  db::set_meta(store(), db::kRemoteCursorKey, "7");

  EXPECT_FALSE(db::commit_write_batch(store()));
  EXPECT_THAT(committed_paths(), ::testing::IsEmpty());
  EXPECT_EQ(db::get_remote_cursor(store()), "0");
  EXPECT_EQ(store().dropped_writes(), c.dropped);

  // The loss is reported once: the batch goes on, and its next commit is a plain one.
  upsert("d.md");
  EXPECT_TRUE(db::end_write_batch(store()));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("d.md"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SelfRollbackTest,
    ::testing::Values(
        SelfRollbackCase{"ReadIoError", "SELECT remote_version, last_synced_hash", true, SQLITE_IOERR, 3},
        SelfRollbackCase{"ReadNoMemory", "SELECT remote_version, last_synced_hash", true, SQLITE_NOMEM, 3},
        SelfRollbackCase{"WriteDiskFull", "INSERT INTO hash_history", false, SQLITE_FULL, 4},
        SelfRollbackCase{"WriteIoError", "INSERT INTO files_state", false, SQLITE_IOERR, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteBatchTest, ALossWithNothingWrittenAfterItStillFailsTheCommit) {
  db::begin_write_batch(store());
  upsert("a.md");
  db::detail::statement_faults(store()).arm(
      {.nth = 1, .code = SQLITE_IOERR, .count = 1, .sql_contains = "SELECT remote_version", .rolls_back = true});
  EXPECT_FALSE(db::file_state(store(), "a.md"));
  EXPECT_FALSE(db::end_write_batch(store()));
  EXPECT_THAT(committed_paths(), ::testing::IsEmpty());
  EXPECT_EQ(store().dropped_writes(), 1u);
  // A failed read in a transaction SQLite keeps loses nothing and fails nothing.
  db::begin_write_batch(store());
  upsert("b.md");
  db::detail::statement_faults(store()).arm(
      {.nth = 1, .code = SQLITE_IOERR, .count = 1, .sql_contains = "SELECT remote_version"});
  EXPECT_FALSE(db::file_state(store(), "b.md"));
  EXPECT_TRUE(db::end_write_batch(store()));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("b.md"));
  EXPECT_EQ(store().dropped_writes(), 1u);
}

TEST_F(WriteBatchTest, AbandoningRollsEverythingBackAndEndsTheBatch) {
  db::begin_write_batch(store());
  upsert("a.md");
  db::abandon_write_batch(store());
  EXPECT_FALSE(db::file_state(store(), "a.md"));
  EXPECT_EQ(store().dropped_writes(), 1u);
  upsert("b.md");
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("b.md"));
}

// ---- The feed pass

using namespace engine_test;

// The system's file operations, noting which writes skipped their fsyncs.
class NotingFileOps final : public ForwardingFileOps {
 public:
  std::vector<fs::path> unflushed() const {
    std::lock_guard lock(mutex_);
    return unflushed_;
  }
  std::vector<fs::path> flushed() const {
    std::lock_guard lock(mutex_);
    return flushed_;
  }

  Status write_durable(const fs::path& path, std::string_view bytes, mode_t mode,
                       const platform::files::BeforeReplace& before_replace,
                       platform::files::Replace replace) override {
    note(flushed_, path);
    return ForwardingFileOps::write_durable(path, bytes, mode, before_replace, replace);
  }
  Status write_unflushed(const fs::path& path, std::string_view bytes, mode_t mode,
                         const platform::files::BeforeReplace& before_replace,
                         platform::files::Replace replace) override {
    note(unflushed_, path);
    return system().write_unflushed(path, bytes, mode, before_replace, replace);
  }

 private:
  void note(std::vector<fs::path>& list, const fs::path& path) {
    std::lock_guard lock(mutex_);
    list.push_back(path);
  }
  mutable std::mutex mutex_;
  std::vector<fs::path> unflushed_;
  std::vector<fs::path> flushed_;
};

class FeedPageTransactionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.file_ops = ops_;
    make_engine();
  }
  std::vector<std::string> committed_paths() const {
    db_test::RawDb other(store().path());
    return other.rows("SELECT path FROM files_state ORDER BY path");
  }
  std::string committed_cursor() const {
    db_test::RawDb other(store().path());
    auto rows = other.rows("SELECT value FROM sync_meta WHERE key = 'remote_cursor'");
    return rows.empty() ? "0" : rows.front();
  }

  std::shared_ptr<NotingFileOps> ops_ = std::make_shared<NotingFileOps>();
};

TEST_F(FeedPageTransactionTest, TheFeedsAndTheDownloadsWritesWaitForTheirPassFlush) {
  seed("a.md", "alpha\n");
  seed("docs/b.md", "beta\n");
  run(engine_->poll_remote());
  EXPECT_THAT(ops_->unflushed(), ::testing::UnorderedElementsAre(local("a.md"), local("docs/b.md")));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "docs/b.md"));
  const std::string fed = committed_cursor();
  EXPECT_EQ(fed, service_->commit_hash(kSpace).value());

  // A download pass batches the same way: its files skip their fsyncs, its states commit after
  // the pass's flush.
  seed("c.md", "gamma\n");
  run(engine_->pull_missing_from_manifest(std::nullopt));
  EXPECT_THAT(ops_->flushed(), ::testing::IsEmpty());
  EXPECT_THAT(ops_->unflushed(), ::testing::UnorderedElementsAre(local("a.md"), local("docs/b.md"), local("c.md")));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "c.md", "docs/b.md"));
  // Its manifest was read after the feed: the rows since are the feed's next read.
  EXPECT_EQ(committed_cursor(), fed);
  expect_converged(0ms);
}

TEST_F(FeedPageTransactionTest, AFailedDownloadCommitLeavesNoStateNorCursorAndTheNextPullDownloadsAgain) {
  seed("a.md", "alpha\n");
  run(engine_->poll_remote());
  const std::string cursor_before = committed_cursor();
  seed("c.md", "gamma\n");
  seed("d.md", "delta\n");
  db::detail::statement_faults(store()).arm({.nth = 1, .code = SQLITE_IOERR, .count = 1, .sql_contains = "COMMIT"});
  run(engine_->pull_missing_from_manifest(std::nullopt));

  // The files are there, but no state claims them, and the cursor did not move past them.
  EXPECT_EQ(read_local("c.md"), "gamma\n");
  EXPECT_EQ(read_local("d.md"), "delta\n");
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md"));
  EXPECT_EQ(committed_cursor(), cursor_before);

  run(engine_->pull_missing_from_manifest(std::nullopt));
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "c.md", "d.md"));
  EXPECT_EQ(committed_cursor(), cursor_before);  // the feed's next read covers the rows since
  EXPECT_TRUE(requests_to("prepare-put").empty());
  expect_converged(0ms);
}

TEST_F(FeedPageTransactionTest, ARowThatNeedsARequestWaitsWithThePageSoFarCommitted) {
  seed("a.md", "alpha\n");
  // Too large to come inline: its row fetches the text.
  const std::string large(fake_service::ServiceOptions{}.inline_content_limit + 1, 'x');
  seed("large.md", large);
  service_->add_fault(fake_service::fault::delay(1500ms).on_route("content").fire(1));

  auto passing = boost::asio::co_spawn(engine_->strand(), engine_->poll_remote(), boost::asio::use_future);
  ASSERT_TRUE(service_->wait_for_requests([](const auto& log) {
    return std::any_of(log.begin(), log.end(), [](const auto& record) { return record.route == "content"; });
  }));
  // While the request waits: the other row is committed (at once, or by the batch's longest hold
  // when it landed after the commit before the request), the cursor is not, and another program
  // can write.
  EXPECT_TRUE(eventually([&] { return committed_paths() == std::vector<std::string>{"a.md"}; }, 1s));
  EXPECT_EQ(committed_cursor(), "0");
  {
    db_test::RawDb other(store().path());
    EXPECT_EQ(other.try_exec("BEGIN IMMEDIATE"), SQLITE_OK);
    other.exec("ROLLBACK");
  }
  ASSERT_EQ(passing.wait_for(10s), std::future_status::ready);
  passing.get();

  EXPECT_EQ(read_local("large.md"), large);
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "large.md"));
  EXPECT_EQ(committed_cursor(), service_->commit_hash(kSpace).value());
  expect_converged(0ms);
}

TEST_F(FeedPageTransactionTest, AFailedPageCommitLeavesNoStateAndTheCursorAndTheNextPassAppliesThePage) {
  for (const char* rel : {"a.md", "b.md", "c.md"}) seed(rel, fmt::format("{}\n", rel));
  db::detail::statement_faults(store()).arm({.nth = 1, .code = SQLITE_IOERR, .count = 1, .sql_contains = "COMMIT"});
  run(engine_->poll_remote());

  // The files are there, but no state claims them and the cursor did not move past them.
  for (const char* rel : {"a.md", "b.md", "c.md"}) EXPECT_EQ(read_local(rel), fmt::format("{}\n", rel));
  EXPECT_THAT(committed_paths(), ::testing::IsEmpty());
  EXPECT_EQ(committed_cursor(), "0");

  run(engine_->poll_remote());
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "b.md", "c.md"));
  EXPECT_EQ(committed_cursor(), service_->commit_hash(kSpace).value());
  EXPECT_TRUE(requests_to("prepare-put").empty());
  expect_converged(0ms);
}

TEST_F(FeedPageTransactionTest, APageWhoseTransactionSQLiteEndedKeepsTheCursorAndIsAppliedAgain) {
  for (const char* rel : {"a.md", "b.md", "c.md"}) seed(rel, fmt::format("{}\n", rel));
  // The second row's state read fails with an I/O error and SQLite rolls the page's transaction
  // back, first row's state included; the rows after it would write and commit fine.
  db::detail::statement_faults(store()).arm({.nth = 2,
                                             .code = SQLITE_IOERR,
                                             .count = 1,
                                             .sql_contains = "SELECT remote_version, last_synced_hash",
                                             .rolls_back = true});
  run(engine_->poll_remote());
  ASSERT_EQ(db::detail::statement_faults(store()).struck(), 1u);
  EXPECT_EQ(committed_cursor(), "0");

  run(engine_->poll_remote());
  EXPECT_THAT(committed_paths(), ::testing::ElementsAre("a.md", "b.md", "c.md"));
  EXPECT_EQ(committed_cursor(), service_->commit_hash(kSpace).value());
  EXPECT_TRUE(requests_to("prepare-put").empty());
  expect_converged(0ms);
}

}  // namespace
