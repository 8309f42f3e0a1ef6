// Remote texts that come back to an earlier one (an undo on the web, maybe then a redo). An older
// text over an unchanged file is followed, and the file's newer text is kept in a copy for
// review: whatever the edits' pace, the folder and the service end up holding the web's last
// text, and the state records the version and the text the service holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_file_ops.hpp"
#include "whole_run_fixture.hpp"
#include "sync_core/conflicts.hpp"

namespace {

using namespace engine_test;
namespace conflicts = sync_core::conflicts;
namespace db = sync_core::db;
using sync_core::hash::hash_content;
using sync_core::progress::PhaseDone;
using ::testing::SizeIs;

const std::string kA = "# Plan\n\n- one\n";
const std::string kAB = kA + "- two\n";

// The copies recorded for `rel`.
std::vector<conflicts::CopyRecord> copies_of(const db::StateDb& store, const std::string& rel) {
  std::vector<conflicts::CopyRecord> found;
  for (auto& record : conflicts::list_copy_records(store)) {
    if (record.original == rel) found.push_back(std::move(record));
  }
  return found;
}

// Whether the state of `rel` records what the service holds: its version and its text's hash.
// A stale version sends the next local edit against an older base.
std::string state_against_service(const fake_service::FakeService& service, const db::StateDb& store,
                                  const std::string& rel) {
  const auto remote = service.file(kSpace, rel);
  if (!remote || !*remote) return "not on the service";
  const std::optional<db::FileState> state = db::file_state(store, rel);
  if (!state) return "no state";
  if (state->remote_version != (*remote)->version || state->last_synced_hash != hash_content((*remote)->content)) {
    return fmt::format("state v{} {} against the service's v{} {}", state->remote_version.value_or("∅"),
                       state->last_synced_hash.value_or("∅").substr(0, 8), (*remote)->version,
                       hash_content((*remote)->content).substr(0, 8));
  }
  return "";
}

class ReturningTextsTest : public WholeRunTest {
 protected:
  // Empty when the state of `rel` records what the service holds.
  std::string state_against_service(const std::string& rel) const { return ::state_against_service(*service_, store(), rel); }
};

TEST_F(ReturningTextsTest, AnUndoOnTheWebWithOrWithoutARedoLeavesTheFolderTheServiceAndTheStateEqual) {
  struct Case {
    std::string path;
    std::vector<std::string> web_edits;  // over kA, synced everywhere
    std::chrono::milliseconds pause;     // between two web edits
  };
  // Together in one feed page; within the engine's debounce and echo window of its own write;
  // each in a pass of its own.
  const std::vector<Case> cases{
      {"together-redo.md", {kAB, kA, kAB}, 0ms},  {"close-redo.md", {kAB, kA, kAB}, 250ms},
      {"apart-redo.md", {kAB, kA, kAB}, 1500ms},  {"together-undo.md", {kAB, kA}, 0ms},
      {"close-undo.md", {kAB, kA}, 250ms},        {"apart-undo.md", {kAB, kA}, 1500ms},
  };
  build();
  for (const Case& c : cases) synced(c.path, kA);
  start_live_run();
  expect_converged();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> versions;
    for (const std::string& text : c.web_edits) {
      versions.push_back(seed(c.path, text));
      std::this_thread::sleep_for(c.pause);
    }
    // Settled: the folder equals the service, nothing waits, and the state has caught up.
    const bool settled =
        eventually([&] { return differences().empty() && state_against_service(c.path).empty(); }, 15s);
    EXPECT_TRUE(settled) << fmt::format("{}\n{}", fmt::join(differences(), "\n"), state_against_service(c.path));
    // The undo brought back a text the file held before, over the newer one nobody here edited:
    // the web's text is followed, never sent over, and the newer one waits in a copy.
    EXPECT_EQ(read_local(c.path), c.web_edits.back());
    EXPECT_EQ(server_text(c.path), c.web_edits.back());
    const auto copies = copies_of(store(), c.path);
    ASSERT_FALSE(copies.empty());
    bool newer_kept = false;
    for (const auto& copy : copies) {
      EXPECT_EQ(copy.holds, conflicts::CopyHolds::kLocal);
      EXPECT_EQ(copy.reason, conflicts::CopyReason::kRegression);
      if (read_local(copy.copy) != kAB) continue;
      newer_kept = true;
      EXPECT_EQ(copy.service_version, versions[1]);
      EXPECT_EQ(copy.service_hash, hash_content(kA));
    }
    EXPECT_TRUE(newer_kept);
  }
  EXPECT_THAT(sent_bases(), ::testing::IsEmpty());
}

}  // namespace

namespace {

// The same, one step at a time on an engine that is not running.
class ReturningTextStepsTest : public EngineTest {};

TEST_F(ReturningTextStepsTest, AnOlderTextIsFollowedAndTheNewerKeptInACopyWhetherTheFeedOrAPullBringsIt) {
  auto& engine = build();
  run(engine.poll_remote());  // the feed's cursor past what the service holds now
  struct Case {
    std::string path;
    bool by_download;
  };
  for (const Case& c : std::vector<Case>{{"feed.md", false}, {"pull.md", true}}) {
    SCOPED_TRACE(c.path);
    synced(c.path, "first\n");
    synced(c.path, "second\n");
    run(engine.poll_remote());
    const std::string older = seed(c.path, "first\n");
    if (c.by_download) {
      run(engine.fetch_manifest_entry(
          sync_core::api::ManifestEntry{c.path, older, std::nullopt, hash_content("first\n")}));
    } else {
      run(engine.poll_remote());
    }
    // The service's side as it is, in the file and in the state, and nothing queued to go up.
    EXPECT_EQ(read_local(c.path), "first\n");
    EXPECT_EQ(state_against_service(*service_, store(), c.path), "");
    EXPECT_THAT(db::list_unprocessed_journal(store(), -1), ::testing::IsEmpty());

    const std::size_t sent = sent_bases().size();
    run(engine.sync_local_path(c.path));
    EXPECT_EQ(server_text(c.path), "first\n");
    EXPECT_EQ(sent_bases().size(), sent);
    EXPECT_THAT(differences(), ::testing::IsEmpty());
    const auto copies = copies_of(store(), c.path);
    ASSERT_THAT(copies, SizeIs(1));
    EXPECT_EQ(read_local(copies[0].copy), "second\n");
  }
}


// The system's file operations, except that no conflict copy can be written.
class NoCopies final : public ForwardingFileOps {
 public:
  platform::Status write_durable(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                 const platform::files::BeforeReplace& before_replace,
                                 platform::files::Replace replace) override {
    if (path.filename().string().find(".conflict-") != std::string::npos) return platform::fail("sem espaço");
    return ForwardingFileOps::write_durable(path, bytes, mode, before_replace, replace);
  }
};

TEST_F(ReturningTextStepsTest, AFileWhoseTextCannotBeKeptInACopyIsNotReplacedByAnOlderText) {
  options_.file_ops = std::make_shared<NoCopies>();
  auto& engine = build();
  run(engine.poll_remote());
  struct Case {
    std::string path;
    bool by_download;
  };
  for (const Case& c : std::vector<Case>{{"feed.md", false}, {"pull.md", true}}) {
    SCOPED_TRACE(c.path);
    synced(c.path, "first\n");
    const std::string newer = synced(c.path, "second\n");
    run(engine.poll_remote());
    const std::string older = seed(c.path, "first\n");
    if (c.by_download) {
      const auto outcome = run(engine.fetch_manifest_entry(
          sync_core::api::ManifestEntry{c.path, older, std::nullopt, hash_content("first\n")}));
      EXPECT_EQ(outcome, EngineCore::FetchOutcome::kFailed);
    } else {
      run(engine.poll_remote());
      std::vector<std::string> pulls;
      for (const auto& pull : db::list_pending_pulls(store(), -1)) pulls.push_back(pull.path);
      EXPECT_EQ(pulls, std::vector<std::string>{c.path});
    }
    // Nothing written, recorded or queued: the file keeps its text, which would exist nowhere else.
    EXPECT_EQ(read_local(c.path), "second\n");
    const auto state = db::file_state(store(), c.path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->remote_version, newer);
    EXPECT_EQ(state->last_synced_hash, hash_content("second\n"));
    EXPECT_THAT(db::list_unprocessed_journal(store(), -1), ::testing::IsEmpty());
    EXPECT_EQ(server_text(c.path), "first\n");
    EXPECT_THAT(copies_of(store(), c.path), ::testing::IsEmpty());
    for (const auto& pull : db::list_pending_pulls(store(), -1)) db::clear_pending_pull(store(), pull.path);
  }
}

}  // namespace
