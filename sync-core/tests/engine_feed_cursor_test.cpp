// The feed cursor against the loopback service and a real state database: it never moves past
// rows that no pass read, and no writer puts back a cursor another one moved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine_fixture.hpp"
#include "sync_core/db.hpp"

namespace engine_test {
namespace {

namespace api = sync_core::api;
namespace db = sync_core::db;
namespace fault = fake_service::fault;
using sync_core::engine::FeedCursor;

class EngineFeedCursorTest : public EngineTest {
 protected:
  std::string cursor() const { return db::get_remote_cursor(store()); }
};

// The start-up's first manifest read fails; the pull reads its own after the feed's pass. A file
// deleted and one renamed on the service in between are feed rows that this manifest only lacks:
// the cursor must stay where the feed left it, so that the next read applies them.
TEST_F(EngineFeedCursorTest, DeletesAndRenamesBetweenTheFeedPassAndThePullsOwnManifestArrive) {
  build();
  EngineTest::synced("gone.md", "gone\n");
  EngineTest::synced("old-name.md", "moving\n");
  EngineTest::synced("kept.md", "kept\n");
  service_->add_fault(fault::status(500).on_route("manifest").fire(1));
  EXPECT_FALSE(run(engine_->bootstrap_skeleton()));
  run(engine_->poll_remote());
  const std::string fed = cursor();
  ASSERT_TRUE(service_->delete_file(kSpace, "gone.md"));
  ASSERT_TRUE(service_->rename_file(kSpace, "old-name.md", "new-name.md"));
  run(engine_->pull_missing_from_manifest(std::nullopt));
  EXPECT_EQ(cursor(), fed);

  // The live loop's first read.
  run(engine_->poll_remote());
  EXPECT_FALSE(fs::exists(local("gone.md")));
  EXPECT_FALSE(fs::exists(local("old-name.md")));
  EXPECT_EQ(read_local("new-name.md"), "moving\n");
  EXPECT_EQ(read_local("kept.md"), "kept\n");
  EXPECT_TRUE(requests_to("prepare-put").empty());
  expect_converged(0ms);
}

// The event stream asks for the feed from the start after the pass: the pull's raise must not
// put a cursor back over that reset.
TEST_F(EngineFeedCursorTest, APullAfterAResetLeavesTheCursorAtTheStart) {
  build();
  seed("a.md", "alpha\n");
  std::optional<api::ManifestResponse> manifest = run(engine_->bootstrap_skeleton());
  ASSERT_TRUE(manifest);
  run(engine_->poll_remote());
  engine_->feed_cursor()->reset(store());
  run(engine_->pull_missing_from_manifest(std::move(manifest)));
  EXPECT_EQ(cursor(), "0");
}

// When the raise to a manifest's commit may happen: only over rows a pass read, that is after a
// pass that read the feed to its end and began once the manifest had arrived, and only from the
// cursor that pass left.
TEST_F(EngineFeedCursorTest, TheCursorGoesUpToAManifestsCommitOnlyOverRowsAPassRead) {
  enum class Order { kManifestThenPass, kPassThenManifest };
  struct Case {
    const char* name;
    Order order;
    bool read_to_end;
    bool reset_after;       // the event stream reset the feed after the pass
    bool moved_after;       // another write moved the cursor after the pass
    const char* commit;     // of the manifest the pull brought
    const char* expected;
  };
  const Case cases[] = {
      {"read after the manifest", Order::kManifestThenPass, true, false, false, "9", "9"},
      {"read before the manifest", Order::kPassThenManifest, true, false, false, "9", "5"},
      {"pass stopped early", Order::kManifestThenPass, false, false, false, "9", "5"},
      {"reset since", Order::kManifestThenPass, true, true, false, "9", "0"},
      {"moved since", Order::kManifestThenPass, true, false, true, "9", "6"},
      {"another manifest", Order::kManifestThenPass, true, false, false, "8", "5"},
      {"older commit", Order::kManifestThenPass, true, false, false, "3", "5"},
  };
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedCursor feed;
    db::set_meta(store(), db::kRemoteCursorKey, "5");
    if (c.order == Order::kManifestThenPass) feed.note_manifest("9");
    const FeedCursor::Pass pass = feed.begin_pass();
    if (c.order == Order::kPassThenManifest) feed.note_manifest("9");
    feed.end_pass(pass, c.read_to_end, "5");
    if (c.reset_after) feed.reset(store());
    if (c.moved_after) {
      EXPECT_TRUE(db::advance_remote_cursor(store(), "5", "6"));
    }
    const bool raised = feed.raise_to_manifest(store(), c.commit);
    EXPECT_EQ(cursor(), c.expected);
    EXPECT_EQ(raised, std::string(c.expected) == "9");
  }
}

}  // namespace
}  // namespace engine_test
