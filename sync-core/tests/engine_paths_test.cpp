// The one join of relative paths onto the sync folder: what it refuses, what it lets through, and
// that a refused path never touches a file, inside the folder or out of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class EnginePathsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Inside the folder: a link that leads out, one that leads to nothing, one that stays in.
    fs::create_directories(outside_ / "sub");
    fs::create_symlink(outside_, sync_dir_ / "out");
    fs::create_symlink(root_ / "missing", sync_dir_ / "dangling");
    fs::create_directories(sync_dir_ / "real");
    fs::create_symlink(sync_dir_ / "real", sync_dir_ / "in");
    fs::create_directories(sync_dir_ / "deep");
    fs::create_symlink("../../outside", sync_dir_ / "deep" / "up");  // relative target
  }

  std::vector<std::string> refused_paths() const {
    return {"../x",      "/etc/x",  "a/./b",     "a/../b",    "",          std::string("a\0b", 3),
            "a//b",      "a/",      ".",         "..",        "x/..",      "..\\x",
            "out/x.md",  "out/sub/x.md",         "dangling/x.md",          "deep/up/x.md",
            "in/../../outside/x.md"};
  }
};

TEST_F(EnginePathsTest, RefusesAnythingThatCouldLeaveTheFolder) {
  for (const auto& rel : refused_paths()) {
    auto joined = engine::resolve_in_sync_dir(sync_dir_, rel);
    ASSERT_FALSE(joined) << ::testing::PrintToString(rel);
    EXPECT_TRUE(joined.error().root_is<engine::PathRefused>()) << fmt::format("{:#}", joined.error());
    EXPECT_THAT(fmt::format("{}", joined.error()), HasSubstr("caminho recusado"));
  }
}

TEST_F(EnginePathsTest, LetsPlainPathsAndLinksThatStayInsideThrough) {
  const std::pair<std::string, fs::path> cases[] = {
      {"a.md", sync_dir_ / "a.md"},
      {"docs/notes/plan.md", sync_dir_ / "docs/notes/plan.md"},
      {".hidden/..x/...", sync_dir_ / ".hidden/..x/..."},
      {"in/x.md", sync_dir_ / "in/x.md"},     // a link to a folder inside is followed and accepted
      {"out", sync_dir_ / "out"},             // the last component is never followed
      {"new/dirs/below/f.md", sync_dir_ / "new/dirs/below/f.md"},
  };
  for (const auto& [rel, expected] : cases) {
    auto joined = engine::resolve_in_sync_dir(sync_dir_, rel);
    ASSERT_TRUE(joined) << rel << ": " << fmt::format("{:#}", joined.error());
    EXPECT_EQ(*joined, expected);
  }
  // The folder itself may be a link (a folder moved to another disk); it is the root of the check.
  fs::create_symlink(sync_dir_, root_ / "sync-link");
  auto via_link = engine::resolve_in_sync_dir(root_ / "sync-link", "in/x.md");
  ASSERT_TRUE(via_link) << fmt::format("{:#}", via_link.error());
  EXPECT_EQ(*via_link, root_ / "sync-link" / "in/x.md");
  // A folder that is not there yet holds nothing that could lead out of it.
  EXPECT_TRUE(engine::resolve_in_sync_dir(root_ / "not-yet", "a/b.md"));
  EXPECT_FALSE(engine::resolve_in_sync_dir("relative/sync", "a.md"));
}

TEST_F(EnginePathsTest, RefusedPathsTouchNoFile) {
  auto& engine = make_engine();
  const auto inside_before = tree(sync_dir_);
  const auto outside_before = tree(outside_);
  for (const auto& rel : refused_paths()) {
    EXPECT_FALSE(run(engine.write_remote_text(rel, "payload\n")));
    EXPECT_EQ(run(engine.write_conflict_copy(rel, "payload\n")), std::nullopt);
    run(engine.prune_empty_dirs_upward(rel + "/f.md"));
    const auto merged = run(engine.upsert_merged_with_retry(rel, "payload\n", {"payload\n", "1"}));
    EXPECT_EQ(merged.give_up, engine::MergeGiveUp::kRefusedPath);
    EXPECT_FALSE(engine.is_remote_writing(rel));
  }
  EXPECT_EQ(tree(sync_dir_), inside_before);
  EXPECT_EQ(tree(outside_), outside_before);
  EXPECT_THAT(outside_before, ElementsAre("sub"));
  EXPECT_THAT(service_->requests(), IsEmpty());
}

}  // namespace
}  // namespace engine_test
