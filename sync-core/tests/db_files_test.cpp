// File states, tombstones, prefix listing and the per-path hash history.

#include <fmt/format.h>

#include "db_test_support.hpp"

namespace db_test {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

class FilesTest : public DbFixture {
 protected:
  // content_hash | remote_version | last_synced_hash | last_synced_at | is_deleted
  std::string raw_row(const std::string& path) {
    return RawDb(path_).one(
        "SELECT content_hash, remote_version, last_synced_hash, last_synced_at, is_deleted FROM files_state "
        "WHERE path = '" + path + "'");
  }
  std::vector<std::string> history(const std::string& path) {
    return RawDb(path_).rows("SELECT content_hash FROM hash_history WHERE path = '" + path +
                             "' ORDER BY seen_at DESC, rowid DESC");
  }
};

TEST_F(FilesTest, RowGoesFromAbsentToLiveToTombstoneAndBack) {
  auto& db = store();
  EXPECT_EQ(db::file_state(db, "a.md"), std::nullopt);
  EXPECT_EQ(db::try_file_state(db, "a.md").value(), std::nullopt);

  db::upsert_file_state(db, "a.md", "1", "h1");
  EXPECT_EQ(db::file_state(db, "a.md"), (db::FileState{"1", "h1", false}));
  EXPECT_EQ(raw_row("a.md"), "h1|1|h1|" + now_text() + "|0");

  clock_.advance(1s);
  db::mark_remote_deleted(db, "a.md", "2");
  EXPECT_EQ(db::file_state(db, "a.md"), (db::FileState{"2", "", true}));
  EXPECT_EQ(raw_row("a.md"), "h1|2||" + now_text() + "|1");  // content_hash kept
  EXPECT_EQ(db::tombstone_content_hash(db, "a.md"), "h1");
  EXPECT_EQ(db::list_deleted_paths(db), std::vector<std::string>{"a.md"});
  EXPECT_EQ(db::count_active_files(db), 0u);

  db::upsert_file_state(db, "a.md", "3", "h3");
  EXPECT_EQ(db::file_state(db, "a.md"), (db::FileState{"3", "h3", false}));
  EXPECT_TRUE(db::list_deleted_paths(db).empty());
  EXPECT_EQ(db::tombstone_content_hash(db, "a.md"), std::nullopt);  // live again
  EXPECT_EQ(history("a.md"), (std::vector<std::string>{"h3", "h1"}));
}

TEST_F(FilesTest, TombstoneOfUnknownPathHasEmptyHashes) {
  auto& db = store();
  db::set_deleted_with_remote_version(db, "gone.md", "5");
  EXPECT_EQ(db::file_state(db, "gone.md"), (db::FileState{"5", "", true}));
  EXPECT_EQ(raw_row("gone.md"), "|5||" + now_text() + "|1");
  EXPECT_EQ(db::tombstone_content_hash(db, "gone.md"), std::nullopt);
}

TEST_F(FilesTest, UpsertWithEmptyHashLeavesHistoryAlone) {
  auto& db = store();
  db::upsert_file_state(db, "a.md", "1", "");
  EXPECT_EQ(raw_row("a.md"), "|1||" + now_text() + "|0");
  EXPECT_TRUE(history("a.md").empty());
}

TEST_F(FilesTest, RenameMovesTheRowOrMakesOne) {
  struct Case {
    const char* name;
    bool old_exists;
    bool new_exists;
    std::string expected_new;  // raw row of the new path
  };
  const std::string at = platform::time::to_rfc3339(start_time());
  const Case cases[] = {
      {"onto an existing row", true, true, "old-content|9|h9|" + at + "|0"},
      {"onto a free path", true, false, "old-content|9|h9|" + at + "|0"},
      {"from a path without a row", false, true, "h9|9|h9|" + at + "|0"},
      {"neither exists", false, false, "h9|9|h9|" + at + "|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = fresh_dir() / "space.sqlite";
    store_.reset();
    auto& db = store();
    RawDb raw(path_);
    if (c.old_exists) {
      raw.exec("INSERT INTO files_state VALUES ('old.md', 'old-content', '1', 'h1', 'then', 1)");
    }
    if (c.new_exists) raw.exec("INSERT INTO files_state VALUES ('new.md', 'other', '2', 'h2', 'then', 0)");
    db::rename_file_state(db, "old.md", "new.md", "9", "h9");
    EXPECT_EQ(raw.rows("SELECT count(*) FROM files_state WHERE path = 'old.md'"), std::vector<std::string>{"0"});
    EXPECT_EQ(raw_row("new.md"), c.expected_new);
    EXPECT_TRUE(history("new.md").empty());
  }
}

TEST_F(FilesTest, RenameOntoItselfKeepsTheRow) {
  auto& db = store();
  RawDb(path_).exec("INSERT INTO files_state VALUES ('a.md', 'content', '1', 'h1', 'then', 0)");
  db::rename_file_state(db, "a.md", "a.md", "2", "h2");
  EXPECT_EQ(raw_row("a.md"), "content|2|h2|" + now_text() + "|0");
}

TEST_F(FilesTest, RowsOfUnexpectedTypesReadAsAbsentOrAsFailures) {
  auto& db = store();
  RawDb(path_).exec("INSERT INTO files_state VALUES ('blob.md', 'c', x'01', 'h', 't', 0);"
                    "INSERT INTO files_state VALUES ('flag.md', 'c', '1', 'h', 't', 'yes');");
  for (const char* path : {"blob.md", "flag.md"}) {
    EXPECT_EQ(db::file_state(db, path), std::nullopt) << path;
    EXPECT_FALSE(db::try_file_state(db, path).has_value()) << path;
  }
}

TEST_F(FilesTest, CountsOnlyLiveRows) {
  auto& db = store();
  db::upsert_file_state(db, "a.md", "1", "h");
  db::upsert_file_state(db, "b.md", "1", "h");
  db::upsert_file_state(db, "c.md", "1", "h");
  db::mark_remote_deleted(db, "c.md", "2");
  db::mark_remote_deleted(db, "d.md", "2");
  EXPECT_EQ(db::count_active_files(db), 2u);
  EXPECT_THAT(db::list_deleted_paths(db), UnorderedElementsAre("c.md", "d.md"));
}

TEST_F(FilesTest, PrefixListingMatchesBytesLiterally) {
  auto& db = store();
  for (const char* path : {"docs/a.md", "docs/b/c.md", "Docs/e.md", "docsx/f.md", "docs/d.md", "axb/g.md",
                           "a_b/h.md", "50%/i.md", "50x/j.md", "5/k.md", "b\\s/l.md", "b/s/m.md", "ü/n.md"}) {
    db::upsert_file_state(db, path, "1", "h");
  }
  db::mark_remote_deleted(db, "docs/d.md", "2");

  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"docs/", {"docs/a.md", "docs/b/c.md"}},
      {"a_b/", {"a_b/h.md"}},
      {"50%/", {"50%/i.md"}},
      {"b\\", {"b\\s/l.md"}},
      {"ü/", {"ü/n.md"}},
      {"docs/b/c.md", {"docs/b/c.md"}},
      {"nothing/", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(db::list_paths_with_prefix(db, c.prefix), UnorderedElementsAreArray(c.expected)) << c.prefix;
  }
  EXPECT_EQ(db::list_paths_with_prefix(db, "").size(), 12u);  // every live row
}

TEST_F(FilesTest, HistoryKeepsTheTenNewestHashesPerPath) {
  auto& db = store();
  for (int i = 1; i <= 12; ++i) {
    db::record_synced_hash(db, "a.md", fmt::format("h{}", i));
    clock_.advance(1s);
  }
  db::record_synced_hash(db, "other.md", "h1");
  EXPECT_EQ(history("a.md"), (std::vector<std::string>{"h12", "h11", "h10", "h9", "h8", "h7", "h6", "h5", "h4", "h3"}));
  EXPECT_FALSE(db::is_known_historical_hash(db, "a.md", "h2"));
  EXPECT_TRUE(db::is_known_historical_hash(db, "a.md", "h3"));
  EXPECT_TRUE(db::is_known_historical_hash(db, "other.md", "h1"));
  EXPECT_FALSE(db::is_known_historical_hash(db, "other.md", "h3"));

  // Recording a kept hash again refreshes it, so the next new hash pushes out h4 instead.
  db::record_synced_hash(db, "a.md", "h3");
  EXPECT_EQ(RawDb(path_).one("SELECT seen_at FROM hash_history WHERE path = 'a.md' AND content_hash = 'h3'"),
            now_text());
  clock_.advance(1s);
  db::record_synced_hash(db, "a.md", "h13");
  EXPECT_EQ(history("a.md"),
            (std::vector<std::string>{"h13", "h3", "h12", "h11", "h10", "h9", "h8", "h7", "h6", "h5"}));
}

TEST_F(FilesTest, SameSecondHashesKeepTheLaterOnes) {
  auto& db = store();
  for (int i = 1; i <= 11; ++i) db::record_synced_hash(db, "a.md", fmt::format("h{}", i));
  EXPECT_FALSE(db::is_known_historical_hash(db, "a.md", "h1"));
  EXPECT_TRUE(db::is_known_historical_hash(db, "a.md", "h11"));
  EXPECT_EQ(history("a.md").size(), 10u);
}

TEST_F(FilesTest, EmptyHashIsNeverKnownNorRecorded) {
  auto& db = store();
  db::record_synced_hash(db, "a.md", "");
  EXPECT_TRUE(history("a.md").empty());
  RawDb(path_).exec("INSERT INTO hash_history VALUES ('a.md', '', 'then')");
  EXPECT_FALSE(db::is_known_historical_hash(db, "a.md", ""));
}

}  // namespace
}  // namespace db_test
