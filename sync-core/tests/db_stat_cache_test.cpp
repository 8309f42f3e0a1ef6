// The stat cache's table and the one-read answers for a directory: which rows belong to it, and a
// database that has never had the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_test_support.hpp"

namespace db_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StatCacheTest : public DbFixture {};

template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

db::StatCacheEntry entry_for(std::string path) {
  return db::StatCacheEntry{std::move(path), db::FileStat{4, 10, 20, 30, 40}, "h", 99};
}

// Names with characters of several bytes around the directory's own name, and deeper rows that
// share its prefix: only the files directly in it are answered.
TEST_F(StatCacheTest, DirectoryRecordsAnswerOnlyTheFilesDirectlyInIt) {
  const std::vector<std::string> paths = {"top.md", "ção.md", "ção/a.md", "ção/sub/b.md", "çãox/c.md", "ção0.md"};
  std::vector<db::StatCacheEntry> entries;
  for (const std::string& path : paths) {
    db::upsert_file_state(store(), path, "1", "h");
    entries.push_back(entry_for(path));
  }
  db::record_stats(store(), entries);

  const db::DirectoryRecords in_dir = db::directory_records(store(), "ção");
  EXPECT_THAT(keys(in_dir.states), ElementsAre("ção/a.md"));
  EXPECT_THAT(keys(in_dir.cached), ElementsAre("ção/a.md"));
  EXPECT_EQ(in_dir.cached.at("ção/a.md"), entry_for("ção/a.md"));
  EXPECT_THAT(keys(db::directory_records(store(), "ção/sub").states), ElementsAre("ção/sub/b.md"));
  const db::DirectoryRecords top = db::directory_records(store(), "");
  EXPECT_THAT(keys(top.states), ElementsAre("top.md", "ção.md", "ção0.md"));
  EXPECT_THAT(keys(top.cached), ElementsAre("top.md", "ção.md", "ção0.md"));
}

TEST_F(StatCacheTest, ADatabaseWithoutTheTableIsAnEmptyCacheUntilTheFirstWrite) {
  db::upsert_file_state(store(), "a.md", "1", "h");
  const db::DirectoryRecords before = db::directory_records(store(), "");
  EXPECT_THAT(keys(before.states), ElementsAre("a.md"));
  EXPECT_THAT(before.cached, IsEmpty());
  EXPECT_FALSE(db::stat_cache_entry(store(), "a.md"));

  db::StatCacheEntry inode_high = entry_for("a.md");
  inode_high.stat.inode = 0xFFFF'FFFF'FFFF'FFF0u;  // kept whole past the signed range
  db::record_stats(store(), {inode_high, entry_for("b.md")});
  EXPECT_EQ(db::stat_cache_entry(store(), "a.md"), inode_high);
  db::record_stats(store(), {}, {"b.md"});
  EXPECT_FALSE(db::stat_cache_entry(store(), "b.md"));
  EXPECT_EQ(store().dropped_writes(), 0u);
}

}  // namespace
}  // namespace db_test
