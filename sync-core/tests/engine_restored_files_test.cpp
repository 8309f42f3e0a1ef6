// Files written again at paths whose delete reached the service (restored from the trash, checked
// out again by git, saved again by an editor): whole runs against the loopback service, with the
// real watcher. Whatever the user brings back stays in the folder and reaches the service, also
// when a remote change comes in before its upload and when it was restored while the program was
// stopped.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_file_ops.hpp"
#include "whole_run_fixture.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace {

using namespace engine_test;
using sync_core::progress::PhaseDone;

class RestoredFilesTest : public WholeRunTest {
 protected:
  void SetUp() override {
    WholeRunTest::SetUp();
    // Long enough that a remote change reaches the folder before a restored file's upload.
    options_.timings.debounce_quiet = 1500ms;
  }

  // The service's live text of the path; none when it has no live file there.
  std::optional<std::string> remote(std::string_view rel) const {
    auto files = service_->files(kSpace);
    if (!files) return std::nullopt;
    for (const auto& file : *files) {
      if (file.path == rel) return file.content;
    }
    return std::nullopt;
  }

  void remove_local(std::string_view rel) const { fs::remove_all(local(rel)); }

};

// What the user brings back, and with which text: the one deleted, or another.
struct Restored {
  std::string path;
  std::string text;
};

TEST_F(RestoredFilesTest, FilesWrittenBackAfterTheirDeleteStayWhenARemoteChangeComesFirst) {
  // As `git checkout` of a branch without two folders and a file, then back to the branch that
  // has them, plus one file saved again with other text.
  const std::vector<Restored> files{
      {"todo.md", "- milk\n"},
      {"docs/a/one.md", "one\n"},
      {"docs/a/two.md", "two\n"},
      {"docs/b/three.md", "three\n"},
      {"plan.md", "the plan, written again\n"},
  };
  // Synced before the run: the engine's own writes of these texts would count a file brought
  // back within seconds of them as their echo.
  build();
  for (const auto& file : files) synced(file.path, file.path == "plan.md" ? "the plan\n" : file.text);
  synced("keep.md", "keep\n");
  start_live_run();
  expect_converged();

  for (const char* rel : {"todo.md", "docs/a", "docs/b", "plan.md"}) remove_local(rel);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& file : files) {
          if (remote(file.path)) return false;
        }
        return true;
      },
      15s));
  expect_converged();

  for (const auto& file : files) write_local(file.path, file.text);
  // A change made elsewhere arrives while the restored files wait in the debounce: its pass
  // meets their tombstones.
  seed("elsewhere.md", "from the web\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(local("elsewhere.md")); }, 10s));
  for (const auto& file : files) {
    EXPECT_TRUE(fs::exists(local(file.path))) << file.path;
  }

  expect_converged(15s);
  for (const auto& file : files) {
    EXPECT_EQ(read_local(file.path), file.text) << file.path;
    EXPECT_EQ(remote(file.path), file.text) << file.path;
  }
}

TEST_F(RestoredFilesTest, FilesWrittenBackWhileTheProgramWasStoppedAreSentAtTheNextStart) {
  const std::vector<Restored> files{
      {"todo.md", "- milk\n"},
      {"docs/a/one.md", "one\n"},
      {"plan.md", "the plan, written again\n"},
  };
  build();
  for (const auto& file : files) synced(file.path, file.path == "plan.md" ? "the plan\n" : file.text);
  start_live_run();
  expect_converged();
  for (const char* rel : {"todo.md", "docs", "plan.md"}) remove_local(rel);
  ASSERT_TRUE(eventually([&] { return !remote("todo.md") && !remote("docs/a/one.md") && !remote("plan.md"); }, 15s));
  expect_converged();
  stop();

  for (const auto& file : files) write_local(file.path, file.text);
  engine_.reset();
  start_live_run();
  expect_converged(15s);
  for (const auto& file : files) {
    EXPECT_EQ(read_local(file.path), file.text) << file.path;
    EXPECT_EQ(remote(file.path), file.text) << file.path;
  }
}

// A file the engine itself just wrote (a remote edit, a start-up download), deleted and brought back
// with that same text within seconds: its delete reached the service, so the text coming back is
// the user's, not an echo of the engine's write.
TEST_F(RestoredFilesTest, AFileBroughtBackSoonAfterTheEngineWroteItIsNoEcho) {
  // Ten seconds: longer than any step below, so only a forgotten write lets the restore through.
  options_.timings.suppressed_lifetime = 10s;
  options_.timings.debounce_quiet = 400ms;
  build();
  seed("pulled.md", "downloaded at the start\n");
  start_live_run();
  seed("edited.md", "written by a remote pass\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(local("edited.md")); }, 10s));

  const std::vector<Restored> files{{"pulled.md", "downloaded at the start\n"},
                                    {"edited.md", "written by a remote pass\n"}};
  for (const auto& file : files) remove_local(file.path);
  ASSERT_TRUE(eventually([&] { return !remote("pulled.md") && !remote("edited.md"); }, 10s));
  for (const auto& file : files) write_local(file.path, file.text);
  for (const auto& file : files) {
    EXPECT_TRUE(eventually([&] { return remote(file.path) == file.text; }, 8s)) << file.path;
  }
  expect_converged();
}

// A remote delete whose local removal failed for a moment (a busy file) still owes that removal
// when the person deletes the file and writes the same text back, as a checkout or an editor's
// undo does: what they wrote is theirs, reaches the service again and survives the feed passes
// that follow, which would remove the engine's own leftover.
TEST_F(RestoredFilesTest, TheDeletedTextWrittenBackWhereItsRemovalWasOwedStays) {
  struct Case {
    std::string path;
    bool delete_seen_first;  // the engine handles the delete before the text comes back
  };
  const std::vector<Case> cases{{"seen-gone.md", true}, {"at-once.md", false}};
  const std::string text = "the text the service deleted\n";
  auto ops = std::make_shared<FailingUnlinks>();
  options_.file_ops = ops;
  build();
  for (const Case& c : cases) synced(c.path, text);
  start_live_run();
  int passes = 0;
  // A change made elsewhere, so that a feed pass (and its tombstone step) runs now.
  const auto feed_pass = [&] {
    const std::string rel = fmt::format("elsewhere-{}.md", passes++);
    seed(rel, "from the web\n");
    ASSERT_TRUE(eventually([&] { return fs::exists(local(rel)); }, 10s));
  };
  const auto row_waits = [&](const std::string& rel) {
    for (const auto& row : sync_core::db::list_unprocessed_journal(store(), -1)) {
      if (row.path == rel) return true;
    }
    return false;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ops->fail(local(c.path), EBUSY);
    ASSERT_TRUE(service_->delete_file(kSpace, c.path));
    const sync_core::db::FileState owed{std::nullopt, sync_core::hash::hash_content(text), true};
    ASSERT_TRUE(eventually([&] {
      const auto state = sync_core::db::file_state(store(), c.path);
      return state && state->is_deleted && state->last_synced_hash == owed.last_synced_hash;
    }, 10s));
    ops->clear();  // the file is no longer busy: the next tombstone step could remove it

    remove_local(c.path);
    if (c.delete_seen_first) {
      ASSERT_TRUE(eventually([&] { return !logs_.matching(fmt::format("local sumiu: {}", c.path)).empty(); }, 10s));
      ASSERT_TRUE(eventually([&] { return !row_waits(c.path); }, 5s));
    }
    write_local(c.path, text);
    ASSERT_TRUE(eventually([&] { return row_waits(c.path); }, 5s));
    feed_pass();  // while the text waits in the debounce
    ASSERT_TRUE(eventually([&] { return !row_waits(c.path); }, 10s));
    feed_pass();  // once its push is settled

    EXPECT_EQ(read_local(c.path), text);
    EXPECT_EQ(remote(c.path), text);
  }
  expect_converged();
}

}  // namespace
