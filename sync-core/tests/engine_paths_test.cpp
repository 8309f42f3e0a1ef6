// A refused path never makes the engine touch a file, inside the folder or out of it, nor send a
// request for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "escape_paths.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EnginePathsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    escape_paths::make_links(root_, sync_dir_, outside_);
  }
};

TEST_F(EnginePathsTest, RefusedPathsTouchNoFile) {
  auto& engine = make_engine();
  const auto inside_before = tree(sync_dir_);
  const auto outside_before = tree(outside_);
  for (const auto& rel : escape_paths::refused()) {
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
