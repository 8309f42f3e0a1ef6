// Local changes in whole runs against the loopback service, on a real folder with the real
// watcher: a path that changes kind (a synced file replaced by a folder of the same name, and the
// other way round) while the engine runs and while it is stopped, and a folder delete whose files
// the service turns away for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "whole_run_fixture.hpp"
#include "sync_core/db.hpp"

namespace engine_test {
namespace {

using sync_core::progress::PhaseDone;
namespace db = sync_core::db;

class LiveLocalTest : public WholeRunTest {
 protected:
  // Starts a run of a fresh engine and waits until its live loop listens.
  void start_live() {
    engine_.reset();
    build();
    spawn_run(run_to_end(front_door().run()));
    ASSERT_TRUE(eventually([&] { return listening(); }, 20s));
  }

  bool remote_live(const std::string& rel) const {
    auto file = service_->file(kSpace, rel);
    return file && *file && !(*file)->deleted;
  }

};

// ---- A path that changes kind

enum class When { kWhileRunning, kWhileStopped };
enum class Swap { kFileBecomesFolder, kFolderBecomesFile };

struct SwapCase {
  const char* name;
  friend void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }
  Swap swap;
  When when;
};

class ReplacedPathTest : public LiveLocalTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(ReplacedPathTest, TheServiceEndsWithTheNewKindOnlyAndNothingIsLost) {
  const SwapCase& c = GetParam();
  const bool to_folder = c.swap == Swap::kFileBecomesFolder;
  // Synced by a first run: the old kind on both sides.
  if (to_folder) {
    seed("todo", "the list as a file\n");
  } else {
    seed("todo/item.md", "an item in the folder\n");
    seed("todo/other.md", "another item\n");
  }
  seed("keep.md", "untouched\n");
  start_live();
  ASSERT_TRUE(eventually([&] { return differences().empty(); }, 10s));
  if (c.when == When::kWhileStopped) stop();

  // rm todo && mkdir todo && echo … > todo/item.md, or the other way round.
  fs::remove_all(local("todo"));
  if (to_folder) {
    write_local("todo/item.md", "now a file in a folder\n");
  } else {
    write_local("todo", "now a file where the folder was\n");
  }
  if (c.when == When::kWhileStopped) start_live();

  if (to_folder) {
    EXPECT_TRUE(eventually([&] { return server_text("todo/item.md") == "now a file in a folder\n"; }, 10s));
    EXPECT_TRUE(eventually([&] { return !remote_live("todo"); }, 10s)) << "the replaced file is still on the service";
    EXPECT_EQ(read_local("todo/item.md"), "now a file in a folder\n");
  } else {
    EXPECT_TRUE(eventually([&] { return server_text("todo") == "now a file where the folder was\n"; }, 10s));
    EXPECT_TRUE(eventually([&] { return !remote_live("todo/item.md") && !remote_live("todo/other.md"); }, 10s))
        << "the replaced folder's files are still on the service";
    EXPECT_EQ(read_local("todo"), "now a file where the folder was\n");
  }
  EXPECT_EQ(server_text("keep.md"), "untouched\n");
  expect_converged();
  // A remote pass after the delete (asked for by a kick) leaves the new kind alone on disk.
  (void)drain_events();
  ASSERT_TRUE(sync_core::status::request_kick(kSpace));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& done : only<PhaseDone>(drain_events())) {
          if (done.phase == "poll_remote") return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(to_folder ? read_local("todo/item.md") : read_local("todo"),
            to_folder ? "now a file in a folder\n" : "now a file where the folder was\n");
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, ReplacedPathTest,
    ::testing::Values(SwapCase{"FileBecomesFolderWhileRunning", Swap::kFileBecomesFolder, When::kWhileRunning},
                      SwapCase{"FileBecomesFolderWhileStopped", Swap::kFileBecomesFolder, When::kWhileStopped},
                      SwapCase{"FolderBecomesFileWhileRunning", Swap::kFolderBecomesFile, When::kWhileRunning},
                      SwapCase{"FolderBecomesFileWhileStopped", Swap::kFolderBecomesFile, When::kWhileStopped}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A folder delete whose files the service turns away for a while

struct TurnedAwayCase {
  const char* name;
  friend void PrintTo(const TurnedAwayCase& c, std::ostream* os) { *os << c.name; }
  // Of the delete requests after the first one, in a row: 3 turns away the folder's other two
  // files, then the first retry of the one left.
  std::size_t refusals;
  const char* retry_after;  // the service's delay, or none
};

class FolderDeleteRetryTest : public LiveLocalTest, public ::testing::WithParamInterface<TurnedAwayCase> {};

TEST_P(FolderDeleteRetryTest, AFileWhoseDeleteBacksOffIsDeletedInTheSameRun) {
  const TurnedAwayCase& c = GetParam();
  for (int i = 0; i < 3; ++i) seed(fmt::format("dir/f{}.md", i), fmt::format("file {}\n", i));
  seed("keep.md", "untouched\n");
  start_live();
  ASSERT_TRUE(eventually([&] { return differences().empty(); }, 10s));

  auto refusal = fake_service::fault::status(503).on_route("delete").skipping(1).fire(c.refusals);
  if (c.retry_after != nullptr) refusal.with_retry_after(c.retry_after);
  const auto refused = service_->add_fault(refusal);
  fs::remove_all(local("dir"));

  ASSERT_TRUE(eventually([&] { return service_->fault_fired(refused) == c.refusals; }, 20s));
  // No new event comes for these paths, and the engine keeps running: only its own retry can
  // send the delete.
  for (int i = 0; i < 3; ++i) {
    const std::string rel = fmt::format("dir/f{}.md", i);
    EXPECT_TRUE(eventually(
        [&] {
          auto file = service_->file(kSpace, rel);
          return file && *file && (*file)->deleted;
        },
        20s))
        << rel << " is still on the service";
  }
  EXPECT_EQ(server_text("keep.md"), "untouched\n");
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Refusals, FolderDeleteRetryTest,
                         ::testing::Values(TurnedAwayCase{"Once", 1, nullptr},
                                           TurnedAwayCase{"ThreeInARow", 3, nullptr},
                                           TurnedAwayCase{"ThreeWithRetryAfter", 3, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
