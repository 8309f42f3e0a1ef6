// The store's failures that no caller hears about: the empty answer, the dropped write, and the
// rate-limited WARN trace they leave. The failures come from the connection's statement-fault hook
// (tests run as root, where file modes refuse nothing).
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "engine_fixture.hpp"
#include "store/statement_faults.hpp"

namespace {

using namespace db_test;
using engine_test::LogCapture;
using sync_core::sqlite::StatementFault;

class FailuresTest : public DbFixture {
 protected:
  void fail_statements(StatementFault fault) { sync_core::db::detail::statement_faults(store()).arm(std::move(fault)); }
  void clear_faults() { sync_core::db::detail::statement_faults(store()).clear(); }
  std::vector<std::string> warnings(std::string_view operation) const {
    std::vector<std::string> out;
    for (auto& line : log_.matching(std::string(operation) + " falhou, ignorado")) {
      if (line.find(" WARN ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  LogCapture log_{"sync_core::db=warn"};
};

TEST_F(FailuresTest, FailedReadsAnswerTheirEmptyValueAndWarnOncePerOperationPerMinute) {
  db::upsert_file_state(store(), "a.md", "7", "hash-a");
  db::set_meta(store(), "k", "v");
  fail_statements({.nth = 1, .code = SQLITE_IOERR, .count = 1000, .sql_contains = ""});

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db::count_active_files(store()), 0u);
    EXPECT_EQ(db::file_state(store(), "a.md"), std::nullopt);
    EXPECT_EQ(db::get_meta(store(), "k"), std::nullopt);
  }
  ASSERT_EQ(warnings("count_active_files").size(), 1u);
  EXPECT_THAT(warnings("count_active_files")[0], testing::HasSubstr("disk I/O error"));
  EXPECT_EQ(warnings("file_state").size(), 1u);
  EXPECT_EQ(warnings("get_meta").size(), 1u);

  clock_.advance(59s);
  EXPECT_EQ(db::count_active_files(store()), 0u);
  EXPECT_EQ(warnings("count_active_files").size(), 1u);

  // A minute after the last line: one more, counting the three failures it did not log.
  clock_.advance(1s);
  EXPECT_EQ(db::count_active_files(store()), 0u);
  const auto lines = warnings("count_active_files");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], testing::HasSubstr("(+3 falhas não registadas desde a última linha)"));

  clear_faults();
  EXPECT_EQ(db::count_active_files(store()), 1u);
  EXPECT_EQ(db::get_meta(store(), "k"), "v");
}

TEST_F(FailuresTest, AStatementFailingInsideAWriteLeavesNothingOfIt) {
  // upsert_file_state writes the row, then its hash-history entry: the second statement fails
  // with a full disk, and the row goes with it.
  db::upsert_file_state(store(), "a.md", "1", "old");
  fail_statements({.nth = 1, .code = SQLITE_FULL, .sql_contains = "hash_history"});

  db::upsert_file_state(store(), "a.md", "2", "new");

  EXPECT_EQ(sync_core::db::detail::statement_faults(store()).struck(), 1u);
  EXPECT_EQ(db::file_state(store(), "a.md"), (db::FileState{"1", "old", false}));
  EXPECT_FALSE(db::is_known_historical_hash(store(), "a.md", "new"));
  ASSERT_EQ(warnings("upsert_file_state").size(), 1u);
  EXPECT_THAT(warnings("upsert_file_state")[0], testing::HasSubstr("database or disk is full"));

  // The fault struck once: the same write now lands.
  db::upsert_file_state(store(), "a.md", "2", "new");
  EXPECT_EQ(db::file_state(store(), "a.md"), (db::FileState{"2", "new", false}));
}

TEST_F(FailuresTest, TheHookCountsOnlyTheStatementsItNames) {
  db::set_meta(store(), "k", "v0");
  // The second write of the meta table fails; the read between the two writes is not counted.
  fail_statements({.nth = 2, .code = SQLITE_IOERR, .sql_contains = "INSERT"});
  db::set_meta(store(), "k", "v1");
  EXPECT_EQ(db::get_meta(store(), "k"), "v1");
  db::set_meta(store(), "k", "v2");
  EXPECT_EQ(db::get_meta(store(), "k"), "v1");
  db::set_meta(store(), "k", "v3");
  EXPECT_EQ(db::get_meta(store(), "k"), "v3");
}

}  // namespace
