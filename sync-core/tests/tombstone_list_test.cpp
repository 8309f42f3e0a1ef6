// The paths of tombstones that still owe a local removal, kept between feed reads: reused only
// while the database is unchanged, whoever changed it, and never a failed read kept for later
// calls.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "engine/tombstone_list.hpp"
#include "store/statement_faults.hpp"

namespace {

using namespace db_test;
using sync_core::engine::TombstoneList;
using sync_core::sqlite::StatementFault;
using Paths = std::vector<std::string>;

constexpr const char* kListQuery = "SELECT path FROM files_state WHERE is_deleted";

class TombstoneListTest : public DbFixture {
 protected:
  // Every later read of the list fails; a kept answer needs none.
  void fail_list_reads(std::uint64_t count = 1000) {
    sync_core::db::detail::statement_faults(store()).arm(
        StatementFault{.nth = 1, .code = SQLITE_IOERR, .count = count, .sql_contains = kListQuery});
  }
  void clear_faults() { sync_core::db::detail::statement_faults(store()).clear(); }
  std::uint64_t failed_reads() { return sync_core::db::detail::statement_faults(store()).struck(); }

  TombstoneList list_;
};

// A tombstone whose local file could not be removed.
void unremoved(const db::StateDb& store, const char* path, const char* version) {
  db::mark_remote_deleted_unremoved(store, path, version, std::string("hash-") + path);
}

TEST_F(TombstoneListTest, AnUnchangedDatabaseIsNotReadAgain) {
  unremoved(store(), "a.md", "3");
  db::mark_remote_deleted(store(), "plain.md", "2");  // its removal went through
  db::upsert_file_state(store(), "live.md", "1", "hash-live");
  EXPECT_EQ(list_.paths(store()), Paths{"a.md"});
  fail_list_reads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list_.paths(store()), Paths{"a.md"});
  EXPECT_EQ(failed_reads(), 0u);
}

// Each writer changes the tombstones after the list was kept; the next call must see it.
struct WriterCase {
  const char* name;
  std::function<void(db::StateDb&, const fs::path&)> write;
  Paths expected;
};

TEST_F(TombstoneListTest, AnyWriteMakesTheNextCallReadAgain) {
  const std::vector<WriterCase> cases{
      {"a tombstone made through the same handle",
       [](db::StateDb& store, const fs::path&) { unremoved(store, "b.md", "4"); },
       {"a.md", "b.md"}},
      {"a tombstone made live through the same handle",
       [](db::StateDb& store, const fs::path&) { db::upsert_file_state(store, "a.md", "5", "hash-a"); },
       {}},
      {"a tombstone whose removal went through",
       [](db::StateDb& store, const fs::path&) { db::mark_remote_deleted(store, "a.md", "5"); },
       {}},
      {"a tombstone made by another connection (the commands, the daemon)",
       [](db::StateDb&, const fs::path& path) {
         RawDb other(path);
         other.exec("UPDATE files_state SET is_deleted = 1 WHERE path = 'live.md'");
       },
       {"a.md", "live.md"}},
      {"a write through another handle of this process",
       [this](db::StateDb&, const fs::path&) {
         db::StateDb second = open();
         unremoved(second, "c.md", "6");
       },
       {"a.md", "c.md"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
    TombstoneList list;
    unremoved(store(), "a.md", "3");
    db::upsert_file_state(store(), "live.md", "1", "hash-live");
    ASSERT_EQ(list.paths(store()), Paths{"a.md"});
    test.write(store(), path_);
    auto got = list.paths(store());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, test.expected);
  }
}

TEST_F(TombstoneListTest, AFailedReadIsNotKept) {
  unremoved(store(), "a.md", "3");
  // Nothing is removed on a failed read.
  fail_list_reads(1);
  EXPECT_EQ(list_.paths(store()), Paths{});
  EXPECT_EQ(failed_reads(), 1u);
  clear_faults();
  // Nothing was written since, and still the list is read again.
  EXPECT_EQ(list_.paths(store()), Paths{"a.md"});
}

}  // namespace
