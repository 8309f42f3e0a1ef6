// The stat cache as the walk uses it: which files it may skip without reading them, which it must
// read again (racy timestamps, a replaced file, a synced hash that moved on), what it records, and
// the order in which a walk over many directories pushes what it found.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"
#include "forwarding_file_ops.hpp"

namespace engine_test {
namespace {

namespace db = sync_core::db;
using platform::Result;
using platform::Status;
using sync_core::engine::LocalFileOps;
using sync_core::hash::hash_content;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The system's file operations, counting the text reads of each path.
class CountingFileOps final : public ForwardingFileOps {
 public:
  std::size_t reads_of(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_.find(path);
    return it == reads_.end() ? 0 : it->second;
  }

  Result<std::string> read_text(const fs::path& path, std::uint64_t limit) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[path];
    }
    return ForwardingFileOps::read_text(path, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::map<fs::path, std::size_t> reads_;
};

class EngineStatCacheTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.file_ops = ops_;
  }

  db::FileStat stat_of(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(local(rel).c_str(), &st), 0);
    return sync_core::engine::file_stat_of(st);
  }

  // Rewrites the file with `text` (of the same size) and gives it back its modification time, as
  // an edit within one tick of a coarse file system clock leaves it.
  void rewrite_keeping_mtime(std::string_view rel, std::string_view text) const {
    struct stat before {};
    ASSERT_EQ(::stat(local(rel).c_str(), &before), 0);
    write_local(rel, text);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, local(rel).c_str(), times, 0), 0);
  }

  // The paths of the uploads the service was asked for, in order.
  std::vector<std::string> uploaded_paths() const {
    std::vector<std::string> out;
    for (const auto& record : requests_to("prepare-put")) {
      out.push_back(platform::json::parse(record.body).value()["path"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<CountingFileOps> ops_ = std::make_shared<CountingFileOps>();
};

constexpr std::int64_t kMargin = db::kStatCacheRacyMargin.count();

// Each case leaves a synced file ("before\n" at the last sync) and a cache entry for it, then
// walks: whether the walk read the file, and what reached the service.
TEST_F(EngineStatCacheTest, WalkReadsOnlyWhatTheCacheCannotVouchFor) {
  struct Case {
    const char* name;
    const char* text_now;  // the file's text when the walk runs (the same size as "before\n")
    bool rewrite_in_same_tick;
    // From the file's metadata at the walk to the entry recorded for it.
    std::function<db::StatCacheEntry(const db::FileStat&)> entry;
    std::size_t reads;  // the walk's, and the upload's own when it pushes the file
    bool uploaded;
  };
  const std::string synced_hash = hash_content("before\n");
  const std::vector<Case> cases = {
      {"old and unchanged", "before\n", false,
       [&](const db::FileStat& now) { return db::StatCacheEntry{"f.md", now, synced_hash, now.ctime_ns + kMargin + 1'000'000'000}; },
       0, false},
      // The entry was recorded within the margin of the file's last change: a rewrite in that
      // same tick (same size, same times) is invisible in the metadata.
      {"rewritten within the racy margin", "edited\n", true,
       [&](const db::FileStat& now) { return db::StatCacheEntry{"f.md", now, synced_hash, now.ctime_ns + kMargin / 2}; },
       2, true},
      {"recorded in the very tick of the change", "edited\n", true,
       [&](const db::FileStat& now) { return db::StatCacheEntry{"f.md", now, synced_hash, now.ctime_ns}; }, 2,
       true},
      {"another inode (the file was replaced)", "edited\n", true,
       [&](const db::FileStat& now) {
         db::FileStat then = now;
         ++then.inode;
         return db::StatCacheEntry{"f.md", then, synced_hash, now.ctime_ns + kMargin + 1'000'000'000};
       },
       2, true},
      {"a hash that is no longer the synced one", "before\n", false,
       [&](const db::FileStat& now) {
         return db::StatCacheEntry{"f.md", now, hash_content("older\n"), now.ctime_ns + kMargin + 1'000'000'000};
       },
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_engine();
    synced("f.md", "before\n");
    if (c.rewrite_in_same_tick) rewrite_keeping_mtime("f.md", c.text_now);
    db::record_stats(store(), {c.entry(stat_of("f.md"))});
    service_->clear_requests();
    const std::size_t reads_before = ops_->reads_of(local("f.md"));

    run(engine_->full_reconcile());

    EXPECT_EQ(ops_->reads_of(local("f.md")) - reads_before, c.reads);
    EXPECT_EQ(uploaded_paths(), c.uploaded ? std::vector<std::string>{"f.md"} : std::vector<std::string>{});
    EXPECT_EQ(server_text("f.md"), c.text_now);
    // What was read is what the entry holds now.
    if (c.reads > 0) {
      EXPECT_EQ(db::stat_cache_entry(store(), "f.md")->hash, hash_content(c.text_now));
    }
  }
}

TEST_F(EngineStatCacheTest, WalkRecordsWhatItHashedAndDropsTheEntriesOfVanishedFiles) {
  make_engine();
  synced("docs/kept.md", "kept\n");
  db::record_stats(store(), {db::StatCacheEntry{"docs/gone.md", stat_of("docs/kept.md"), hash_content("g\n"), 1},
                             db::StatCacheEntry{"gone-too.md", stat_of("docs/kept.md"), hash_content("g\n"), 1}});

  run(engine_->full_reconcile());

  const auto entry = db::stat_cache_entry(store(), "docs/kept.md");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->stat, stat_of("docs/kept.md"));
  EXPECT_EQ(entry->hash, hash_content("kept\n"));
  EXPECT_FALSE(db::stat_cache_entry(store(), "docs/gone.md"));
  EXPECT_FALSE(db::stat_cache_entry(store(), "gone-too.md"));
  EXPECT_THAT(uploaded_paths(), IsEmpty());
}

TEST_F(EngineStatCacheTest, UploadRecordsTheMetadataOfTheTextItSent) {
  make_engine();
  synced("u.md", "before\n");
  write_local("u.md", "after, longer\n");

  run(engine_->sync_local_path("u.md"));

  ASSERT_EQ(server_text("u.md"), "after, longer\n");
  const auto entry = db::stat_cache_entry(store(), "u.md");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, hash_content("after, longer\n"));
  EXPECT_EQ(entry->hash, db::file_state(store(), "u.md")->last_synced_hash);
  EXPECT_EQ(entry->stat, stat_of("u.md"));
  EXPECT_GE(entry->recorded_at_ns, entry->stat.ctime_ns);
}

// More directories, nested deeper, than the walk works on ahead of itself: the pushes still come
// in the order a depth-first walk in listing order meets the files.
TEST_F(EngineStatCacheTest, WalkOverManyDirectoriesPushesInWalkOrder) {
  make_engine();
  for (int top = 0; top < 5; ++top) {
    for (int sub = 0; sub < 3; ++sub) {
      write_local(fmt::format("d{}/s{}/new.md", top, sub), fmt::format("{} {}\n", top, sub));
      write_local(fmt::format("d{}/s{}/deeper/leaf.md", top, sub), "leaf\n");
    }
    write_local(fmt::format("d{}/top.md", top), "top\n");
    synced(fmt::format("d{}/same.md", top), "same\n");
  }
  std::vector<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(sync_dir_)) {
    const std::string rel = entry.path().lexically_relative(sync_dir_).string();
    if (entry.is_regular_file() && !rel.ends_with("same.md")) expected.push_back(rel);
  }
  service_->clear_requests();

  run(engine_->full_reconcile());

  EXPECT_THAT(uploaded_paths(), ElementsAreArray(expected));
  expect_converged();
}

}  // namespace
}  // namespace engine_test
