// Pending pulls, held deletes and pending merges.

#include <fmt/format.h>

#include "db_test_support.hpp"

namespace db_test {
namespace {

using ::testing::UnorderedElementsAre;

// Exercises three queues of the state database: failed pulls, deletes held back and paths awaiting
// a merge. The tests queue entries through the store, read them back through its list, count and
// lookup calls, and use a raw connection for rows the store would not write or fields it does not
// list. Calling store() first matters: it opens the database, while RawDb would otherwise create a
// bare file without the tables. Timestamps come from the fixture's manual clock, so entries queued
// between two advances share one time.
class PendingTest : public DbFixture {};

TEST_F(PendingTest, EmptyQueuesAnswerNothing) {
  auto& db = store();
  EXPECT_TRUE(db::list_pending_pulls(db, 50).empty());
  EXPECT_EQ(db::count_pending_pulls(db), 0u);
  EXPECT_TRUE(db::list_pending_deletes(db).empty());
  EXPECT_EQ(db::count_pending_deletes(db), 0u);
  EXPECT_FALSE(db::is_pending_delete(db, "a.md"));
  EXPECT_EQ(db::clear_all_pending_deletes(db), 0u);
  EXPECT_TRUE(db::list_pending_merge_paths(db).empty());
}

TEST_F(PendingTest, RepeatedPullFailureKeepsFirstTimeAndCountsAttempts) {
  auto& db = store();
  // Taken before the clock moves, so the raw read of added_at below can tell the first failure's
  // time from the second's, 5 s later.
  const std::string first = now_text();
  db::add_pending_pull(db, "a.md", "3", "timeout");
  clock_.advance(5s);
  db::add_pending_pull(db, "a.md", "4", "HTTP 500: oops");
  EXPECT_EQ(db::list_pending_pulls(db, 50), (std::vector<db::PendingPull>{{"a.md", "4", 2, "HTTP 500: oops"}}));
  EXPECT_EQ(RawDb(path_).one("SELECT added_at FROM pending_pulls"), first);

  // A failure without a message clears the stored one instead of keeping "HTTP 500: oops", and
  // still counts as attempt 3.
  db::add_pending_pull(db, "a.md", "5", std::nullopt);
  EXPECT_EQ(db::list_pending_pulls(db, 50), (std::vector<db::PendingPull>{{"a.md", "5", 3, std::nullopt}}));
  EXPECT_EQ(db::count_pending_pulls(db), 1u);

  db::clear_pending_pull(db, "a.md");
  // Clearing a path that was never queued must be harmless.
  db::clear_pending_pull(db, "never.md");
  EXPECT_EQ(db::count_pending_pulls(db), 0u);
}

TEST_F(PendingTest, PullListAnswersTheOldestFirstUpToTheLimit) {
  auto& db = store();
  // Added newest path name first, so time order and name order disagree.
  for (int i = 60; i >= 1; --i) {
    db::add_pending_pull(db, fmt::format("f{:02}.md", i), "1", std::nullopt);
    clock_.advance(1s);
  }
  const auto listed = db::list_pending_pulls(db, 50);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().path, "f60.md");
  // Insertion ran from f60 down to f01, so the 50 oldest are f60 to f11; the ten newest, f10 to
  // f01, fall past the limit.
  EXPECT_EQ(listed.back().path, "f11.md");
  // A limit of -1 means no limit.
  EXPECT_EQ(db::list_pending_pulls(db, -1).size(), 60u);
  EXPECT_EQ(db::count_pending_pulls(db), 60u);
}

TEST_F(PendingTest, HeldDeleteCopiesTheSyncedStateWhenComplete) {
  auto& db = store();
  db::upsert_file_state(db, "synced.md", "7", "h7");
  db::mark_remote_deleted(db, "tomb.md", "8");
  // Written raw to get a version without a hash. The held delete then carries neither: version and
  // hash are copied as a pair or both left null. The tombstone differs, as its hash is an empty
  // string, not null, so its version 8 is kept.
  RawDb(path_).exec("INSERT INTO files_state (path, remote_version, last_synced_hash) VALUES ('half.md', '9', NULL)");
  for (const char* path : {"synced.md", "tomb.md", "half.md", "unknown.md"}) {
    db::add_pending_delete(db, path, db::kReasonMassDeletePause);
  }
  const std::string at = now_text();
  const std::string reason(db::kReasonMassDeletePause);
  // Same detection time: listed by path.
  EXPECT_EQ(db::list_pending_deletes(db), (std::vector<db::PendingDelete>{
                                              {"half.md", at, std::nullopt, std::nullopt, reason},
                                              {"synced.md", at, "7", "h7", reason},
                                              {"tomb.md", at, "8", "", reason},
                                              {"unknown.md", at, std::nullopt, std::nullopt, reason},
                                          }));
}

TEST_F(PendingTest, QueuedDeleteIsNeverOverwritten) {
  auto& db = store();
  db::upsert_file_state(db, "a.md", "1", "h1");
  db::add_pending_delete(db, "a.md", db::kReasonMassDeletePause);
  const std::string first = now_text();
  clock_.advance(1min);
  // Moves the synced state on as well, so an overwrite would show in any of the four fields: time,
  // version, hash or reason.
  db::upsert_file_state(db, "a.md", "2", "h2");
  db::add_pending_delete(db, "a.md", db::kReasonAuthFailurePartial);
  EXPECT_EQ(db::list_pending_deletes(db),
            (std::vector<db::PendingDelete>{{"a.md", first, "1", "h1", std::string(db::kReasonMassDeletePause)}}));
}

TEST_F(PendingTest, DeletesAreListedByDetectionTimeThenPath) {
  auto& db = store();
  db::add_pending_delete(db, "z.md", db::kReasonMassDeletePause);
  clock_.advance(1s);
  db::add_pending_delete(db, "b.md", db::kReasonAuthFailurePartial);
  // Queued after b.md at the same instant, so listing by insertion order would fail here; only the
  // path breaks the tie.
  db::add_pending_delete(db, "a.md", db::kReasonMassDeletePause);
  std::vector<std::string> order;
  for (const auto& entry : db::list_pending_deletes(db)) order.push_back(entry.path + ":" + entry.reason);
  EXPECT_EQ(order, (std::vector<std::string>{"z.md:mass_delete_pause", "a.md:mass_delete_pause",
                                             "b.md:auth_failure_partial"}));
  EXPECT_TRUE(db::is_pending_delete(db, "b.md"));
  EXPECT_FALSE(db::is_pending_delete(db, "c.md"));
  EXPECT_EQ(db::count_pending_deletes(db), 3u);

  db::remove_pending_delete(db, "b.md");
  EXPECT_FALSE(db::is_pending_delete(db, "b.md"));
  // Answers how many rows it removed: three were queued and b.md is already gone.
  EXPECT_EQ(db::clear_all_pending_deletes(db), 2u);
  EXPECT_EQ(db::count_pending_deletes(db), 0u);
}

TEST_F(PendingTest, UnreadableRowsAreLeftOutOfLists) {
  auto& db = store();
  db::add_pending_pull(db, "ok.md", "1", std::nullopt);
  db::add_pending_delete(db, "ok.md", db::kReasonMassDeletePause);
  // Puts text where the attempt count belongs and a blob where the version belongs, values the
  // list calls cannot read as their fields.
  RawDb(path_).exec(
      "INSERT INTO pending_pulls VALUES ('bad.md', '1', 'many', NULL, '0');"
      "INSERT INTO pending_deletes VALUES ('bad.md', '0', x'01', NULL, 'mass_delete_pause');");
  // Asserted rather than expected, since indexing [0] on an empty list would be undefined.
  ASSERT_EQ(db::list_pending_pulls(db, 50).size(), 1u);
  EXPECT_EQ(db::list_pending_pulls(db, 50)[0].path, "ok.md");
  ASSERT_EQ(db::list_pending_deletes(db).size(), 1u);
  EXPECT_EQ(db::list_pending_deletes(db)[0].path, "ok.md");
  // The count includes the unreadable row, so it can exceed the length of the list.
  EXPECT_EQ(db::count_pending_pulls(db), 2u);
}

TEST_F(PendingTest, MergeQueueIsListedAndEmptiedPerPath) {
  auto& db = store();
  RawDb(path_).exec("INSERT INTO pending_merge_paths VALUES ('a.md', 't'), ('b.md', 't')");
  // Compared without order, so the test does not tie the merge list to one.
  EXPECT_THAT(db::list_pending_merge_paths(db), UnorderedElementsAre("a.md", "b.md"));
  db::remove_pending_merge_push(db, "a.md");
  EXPECT_EQ(db::list_pending_merge_paths(db), std::vector<std::string>{"b.md"});
}

}  // namespace
}  // namespace db_test
