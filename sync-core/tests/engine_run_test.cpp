// Whole runs of one engine against the loopback service, with a real folder and the real watcher:
// the start-up, the live loop and how a run ends.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "whole_run_fixture.hpp"
#include "platform/time.hpp"
#include "sync_core/db.hpp"
#include "sync_core/space_lock.hpp"
#include "sync_core/status.hpp"

namespace {

using namespace engine_test;
using platform::Status;
using platform::runtime::Async;
using sync_core::engine::EngineExit;
using sync_core::progress::PhaseDone;

// The end of a run, set once by the task that ran it.
struct RunEnd {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> status;

  void set(Status value) {
    std::lock_guard lock(mutex);
    status.emplace(std::move(value));
    changed.notify_all();
  }
  std::optional<Status> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [this] { return status.has_value(); });
    return status;
  }
};

// `running` is a run as SyncEngine::run made it; the handle it came from may be gone already.
Async<void> run_into(Async<Status> running, std::shared_ptr<RunEnd> end) {
  Status status = co_await std::move(running);
  end->set(std::move(status));
}

class RunTest : public WholeRunTest {
 protected:
  // Builds the engine and starts its run; events go to events_.
  void start() {
    build();
    end_ = std::make_shared<RunEnd>();
    seen_.clear();
    spawn_run(run_into(front_door().run(), end_));
  }

  // Restarts with a fresh engine, as a new start of the program would.
  void restart() {
    stop();
    engine_.reset();
    start();
  }

  // Waits until the run sends "phase_done" for `phase` (collecting every event on the way).
  bool reached(std::string_view phase, std::chrono::milliseconds limit = 20s) {
    return eventually(
        [&] {
          for (auto& event : drain_events()) seen_.push_back(std::move(event));
          for (const auto& done : only<PhaseDone>(seen_)) {
            if (done.phase == phase) return true;
          }
          return false;
        },
        limit);
  }

  // Waits until the live loop listens (watcher, stream, signals), past the "live" event.
  bool live() {
    return reached("live") && eventually([&] { return listening(); }, 10s);
  }

  std::optional<Status> ended(std::chrono::milliseconds limit = 10s) { return end_->wait(limit); }

  // The exit the run ended with; null (and a failure) when it did not end, or ended without one.
  const EngineExit* exit_of_run() {
    auto end = ended();
    if (!end || *end) {
      ADD_FAILURE() << (end ? "the run ended with success" : "the run did not end");
      return nullptr;
    }
    end_status_ = std::move(*end);
    return sync_core::engine::exit_of(end_status_.error());
  }

  std::size_t count(std::string_view route) const { return requests_to(route).size(); }

  std::shared_ptr<RunEnd> end_;
  Status end_status_;
  std::vector<sync_core::progress::ProgressEvent> seen_;
};

// ---- start-up

TEST_F(RunTest, InitialSyncOfANestedSpaceThenARestartSendsAndFetchesNothing) {
  seed("top.md", "top\n");
  seed("a/one.md", "one\n");
  seed("a/b/two.md", "two\n");
  seed("a/b/c/three.md", "three\n");
  fs::remove_all(sync_dir_);  // a missing folder is made, with its parents

  start();
  ASSERT_TRUE(live());
  EXPECT_EQ(read_local("a/b/c/three.md"), "three\n");
  EXPECT_EQ(read_local("a/one.md"), "one\n");
  EXPECT_EQ(read_local("top.md"), "top\n");
  EXPECT_EQ(count("prepare-put"), 0u);
  EXPECT_EQ(logs_.matching("skeleton pronto: 3 pasta(s) criadas para 4 ficheiro(s)").size(), 1u);
  const auto dones = only<PhaseDone>(seen_);
  ASSERT_FALSE(dones.empty());
  EXPECT_EQ(dones.front().phase, "skeleton");
  const auto live_done = std::find_if(dones.begin(), dones.end(), [](const PhaseDone& d) { return d.phase == "live"; });
  ASSERT_NE(live_done, dones.end());
  EXPECT_EQ(live_done->failed, 0u);
  EXPECT_EQ(live_done->total, live_done->ok);
  EXPECT_EQ(engine_->status_snapshot().phase, "live");

  restart();
  service_->clear_requests();
  ASSERT_TRUE(live());
  std::this_thread::sleep_for(600ms);  // past a debounce: nothing of the start-up writes may echo back
  EXPECT_EQ(count("prepare-put"), 0u);
  EXPECT_EQ(count("content"), 0u);
  expect_converged();
}

// A year asked for one file (with the default 120 s download limit) would keep the start-up in the
// pull for two slot time-outs. The wait is capped (shortened here so that the test sees it end) and
// the file, set aside among the pending pulls, comes with a later retry of the live loop.
TEST_F(RunTest, AYearLongRetryAfterOnOneFileNeitherHoldsTheStartUpNorLosesTheFile) {
  seed("a.md", "alpha\n");
  seed("b.md", "beta\n");
  options_.timings.download_wait_in_place = 1s;
  options_.timings.server_wait_cap = 2s;
  service_->add_fault(fake_service::fault::status(429).on_route("content").with_retry_after("31536000"));
  // The feed brings nothing, so the files can only come through the downloads.
  service_->add_fault(
      fake_service::fault::replace_body(R"({"changes":[],"next_cursor":"0"})").on_route("changes").fire(0));

  start();
  ASSERT_TRUE(live());
  EXPECT_EQ(logs_.matching("— fica nos pulls pendentes").size(), 1u);
  EXPECT_TRUE(eventually([&] { return fs::exists(local("a.md")) && fs::exists(local("b.md")); }, 10s));
  EXPECT_EQ(read_local("a.md"), "alpha\n");
  EXPECT_EQ(read_local("b.md"), "beta\n");
  EXPECT_TRUE(eventually([&] { return sync_core::db::count_pending_pulls(store()) == 0; }));
  EXPECT_EQ(count("content"), 3u);
}

TEST_F(RunTest, ABusyLockEndsTheRunBeforeAnySideTaskStarts) {
  auto held = sync_core::space_lock::try_acquire_or_steal_dead(kSpace);
  ASSERT_TRUE(held) << fmt::format("{:#}", held.error());
  start();
  const EngineExit* exit = exit_of_run();
  ASSERT_NE(exit, nullptr);
  ASSERT_NE(exit->lock_busy(), nullptr);
  EXPECT_EQ(exit->lock_busy()->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(logs_.matching(fmt::format("lock ocupado por PID Some({}) — sair limpo", ::getpid())).size(), 1u);
  // Once nothing but the fixture holds the engine, every task and job of the run has ended: a
  // status writer that had started would have written its file by then.
  ASSERT_TRUE(eventually([&] { return engine_.use_count() == 1; }));
  EXPECT_FALSE(fs::exists(sync_core::status::status_path(kSpace)));  // the status writer never ran
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(RunTest, ARefusedManifestAtTheStartEndsTheRunAsAnAuthenticationFailure) {
  service_->add_fault(fake_service::fault::status(401).on_route("manifest"));
  start();
  const EngineExit* exit = exit_of_run();
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(exit->is_auth_failed());
  EXPECT_EQ(engine_->status_snapshot().phase, "auth_failed");
  EXPECT_FALSE(logs_.matching("bootstrap_skeleton").empty());
  EXPECT_EQ(count("changes"), 1u);  // the poll step still ran, then the check ended the run
}

TEST_F(RunTest, AFailedSkeletonManifestLeavesThePullToFetchItAgain) {
  seed("a/x.md", "x\n");
  service_->add_fault(fake_service::fault::status(500).on_route("manifest"));
  start();
  ASSERT_TRUE(live());
  EXPECT_EQ(read_local("a/x.md"), "x\n");
  EXPECT_EQ(logs_.matching("bootstrap manifest:").size(), 1u);
  EXPECT_TRUE(only<sync_core::progress::SkeletonReady>(seen_).empty());
  EXPECT_EQ(count("manifest"), 2u);
}

TEST_F(RunTest, TheStartUpReplaysDueOutboxRowsButNotThoseOfIgnoredPaths) {
  build();
  write_local("queued.md", "written while stopped\n");
  write_local("node_modules/skip.js", "x\n");
  sync_core::db::append_change_journal(store(), "queued.md", "change");
  sync_core::db::append_change_journal(store(), "node_modules/skip.js", "change");
  engine_.reset();

  start();
  ASSERT_TRUE(live());
  EXPECT_EQ(server_text("queued.md"), "written while stopped\n");
  EXPECT_EQ(server_text("node_modules/skip.js"), "<none>");
  const auto due = sync_core::db::list_due_journal(store(), -1, "9999-01-01T00:00:00");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].path, "node_modules/skip.js");
}

// ---- the live loop

TEST_F(RunTest, ThreeSavesWithinTheQuietTimeGiveOneRowAndOneUpload) {
  start();
  ASSERT_TRUE(live());
  for (int i = 1; i <= 3; ++i) {
    write_local("note.md", fmt::format("draft {}\n", i));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(eventually([&] { return server_text("note.md") == "draft 3\n"; }, 5s));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count("prepare-put"), 1u);
  EXPECT_GE(logs_.matching("debounce 400ms para note.md").size(), 3u);
  const auto rows = sync_core::db::list_unprocessed_journal(store(), -1);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(sync_core::db::journal_health(store()).pending, 0);
  expect_converged();
}

TEST_F(RunTest, ARemoteChangeOnTheStreamIsWrittenAndNotSentBack) {
  build();
  synced("shared.md", "v1\n");
  start();
  ASSERT_TRUE(live());
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  service_->clear_requests();
  seed("shared.md", "v2 from the web\n");
  ASSERT_TRUE(eventually([&] { return read_local("shared.md") == "v2 from the web\n"; }, 5s));
  std::this_thread::sleep_for(900ms);  // well past the debounce of the write's own events
  EXPECT_EQ(count("prepare-put"), 0u);
  expect_converged();
}

TEST_F(RunTest, ABurstOfRemoteChangesNeitherFillsTheQueueNorComesBack) {
  start();
  ASSERT_TRUE(live());
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  service_->clear_requests();
  // Each write from the remote side makes several events on its temporary file as well.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) seed(fmt::format("burst/{:03}.md", i), fmt::format("remote {}\n", i));
  ASSERT_TRUE(eventually([&] { return read_local(fmt::format("burst/{:03}.md", kFiles - 1)) == "remote 299\n"; },
                         30s));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(logs_.matching("canal cheio").empty());
  EXPECT_TRUE(logs_.matching("overflow do watcher").empty());
  EXPECT_EQ(count("prepare-put"), 0u);
  for (int i = 0; i < kFiles; i += 37) EXPECT_EQ(read_local(fmt::format("burst/{:03}.md", i)), fmt::format("remote {}\n", i));
  expect_converged();
}

TEST_F(RunTest, EditsOnBothSidesWhileStoppedAreMergedAtTheNextStart) {
  // Twenty lines, one changed at each end: far enough apart to merge with both kept.
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(fmt::format("line {}\n", i));
  const auto text = [&](std::string_view first, std::string_view last) {
    std::vector<std::string> copy = lines;
    if (!first.empty()) copy.front() = std::string(first);
    if (!last.empty()) copy.back() = std::string(last);
    return fmt::format("{}", fmt::join(copy, ""));
  };
  build();
  synced("list.md", text("", ""));
  start();
  ASSERT_TRUE(live());
  stop();
  write_local("list.md", text("line 0 edited here\n", ""));
  seed("list.md", text("", "line 19 edited on the web\n"));
  restart();
  ASSERT_TRUE(live());
  // Both edits in one text, the same on both sides.
  ASSERT_TRUE(eventually([&] { return read_local("list.md") == server_text("list.md"); }, 5s));
  const std::string merged = read_local("list.md");
  EXPECT_NE(merged.find("line 0 edited here\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("line 19 edited on the web\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("line 10\n"), std::string::npos) << merged;
  EXPECT_FALSE(fs::exists(sync_dir_ / ".halvex-conflicts"));
  expect_converged();
}

// The feed's first read of a start-up fails (a network blip): the pull is then the one to bring
// what changed on the service while the program was stopped, and it must bring it as it is.
TEST_F(RunTest, ARemoteEditMadeWhileStoppedReachesAnUneditedFileExactlyWhenTheFirstFeedReadFails) {
  build();
  synced("list.md", "one\ntwo\nthree\nfour\n");
  start();
  ASSERT_TRUE(live());
  stop();
  seed("list.md", "one\n2 edited\nfour\n");
  service_->add_fault(fake_service::fault::status(503).on_route("changes").fire(1));
  restart();
  ASSERT_TRUE(live());

  EXPECT_EQ(read_local("list.md"), "one\n2 edited\nfour\n");
  EXPECT_EQ(server_text("list.md"), "one\n2 edited\nfour\n");
  EXPECT_EQ(count("prepare-put"), 0u);
  expect_converged();
}

// Deletes and renames made on the service while the program was stopped are feed rows only (the
// manifest just lacks the old paths): a failed first feed read must leave them to a later read.
TEST_F(RunTest, RemoteDeletesAndRenamesMadeWhileStoppedArriveWhenTheFirstFeedReadFails) {
  build();
  synced("gone.md", "gone\n");
  synced("old-name.md", "moving\n");
  synced("kept.md", "kept\n");
  start();
  ASSERT_TRUE(live());
  stop();
  ASSERT_TRUE(service_->delete_file(kSpace, "gone.md"));
  ASSERT_TRUE(service_->rename_file(kSpace, "old-name.md", "new-name.md"));
  service_->add_fault(fake_service::fault::status(503).on_route("changes").fire(1));
  restart();
  ASSERT_TRUE(live());

  EXPECT_TRUE(eventually([&] { return !fs::exists(local("gone.md")) && !fs::exists(local("old-name.md")); }, 15s));
  EXPECT_EQ(read_local("new-name.md"), "moving\n");
  EXPECT_EQ(read_local("kept.md"), "kept\n");
  expect_converged();
}

// Renamed and then edited on the service while the program was stopped, and the first feed read
// fails: the pull brings the edited text to the new path, and the feed's older rename row, read
// later, must not put the old text back over it (nor call the edit a revert).
TEST_F(RunTest, AnOlderRenameRowDoesNotPutTheOldTextOverTheNewPathsNewerText) {
  build();
  synced("before.md", "one\ntwo\n");
  start();
  ASSERT_TRUE(live());
  stop();
  ASSERT_TRUE(service_->rename_file(kSpace, "before.md", "after.md"));
  seed("after.md", "one\ntwo, edited on the web\n");
  service_->add_fault(fake_service::fault::status(503).on_route("changes").fire(1));
  restart();
  ASSERT_TRUE(live());

  EXPECT_TRUE(eventually([&] { return !fs::exists(local("before.md")); }, 15s));
  expect_converged();
  EXPECT_EQ(read_local("after.md"), "one\ntwo, edited on the web\n");
  EXPECT_EQ(server_text("after.md"), "one\ntwo, edited on the web\n");
  EXPECT_TRUE(sync_core::db::list_unprocessed_journal(store(), -1).empty());
  for (const auto& entry : fs::directory_iterator(local(""))) {
    EXPECT_EQ(entry.path().filename().string().find(".conflict-"), std::string::npos) << entry.path();
  }
}

// The same, with an edit of the old file made here while stopped: the edit follows the rename, the
// old name leaves the folder, the web's newer text stays under the new name, and the edit made
// here is in that file or in a conflict copy beside it, on the service too.
TEST_F(RunTest, AnEditOfAFileRenamedAndEditedOnTheServiceWhileStoppedIsKeptUnderTheNewName) {
  build();
  synced("before.md", "one\ntwo\nthree\n");
  start();
  ASSERT_TRUE(live());
  stop();
  write_local("before.md", "one\ntwo\nthree\nedited here\n");
  ASSERT_TRUE(service_->rename_file(kSpace, "before.md", "after.md"));
  seed("after.md", "one, edited on the web\ntwo\nthree\n");
  service_->add_fault(fake_service::fault::status(503).on_route("changes").fire(1));
  restart();
  ASSERT_TRUE(live());

  EXPECT_TRUE(eventually([&] { return !fs::exists(local("before.md")); }, 15s));
  expect_converged();
  EXPECT_NE(read_local("after.md").find("one, edited on the web\n"), std::string::npos);
  bool edit_kept = read_local("after.md").find("edited here\n") != std::string::npos;
  for (const auto& entry : fs::directory_iterator(local(""))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("after.conflict-")) edit_kept |= read_local(name).find("edited here\n") != std::string::npos;
  }
  EXPECT_TRUE(edit_kept);
}

// A delete that could not reach the service stays in the outbox; the next start must send it, not
// bring the file back first.
TEST_F(RunTest, DeletesThatFailedAreSentAtTheNextStartAndStayDeleted) {
  build();
  const std::vector<std::string> deleted = {"gone.md", "folder/a.md", "folder/deep/b.md"};
  for (const std::string& rel : deleted) synced(rel, rel + "\n");
  synced("kept.md", "kept\n");
  start();
  ASSERT_TRUE(live());
  service_->add_fault(fake_service::fault::status(503).on_route("delete").fire(0));
  fs::remove(local("gone.md"));
  fs::remove_all(local("folder"));
  ASSERT_TRUE(eventually([&] { return count("delete") >= 2; }));
  stop();
  for (const std::string& rel : deleted) ASSERT_EQ(server_text(rel), rel + "\n");
  ASSERT_FALSE(sync_core::db::list_unprocessed_journal(store(), -1).empty());
  service_->clear_faults();

  restart();
  ASSERT_TRUE(live());
  for (const std::string& rel : deleted) {
    // Sent once its back-off is over.
    EXPECT_TRUE(eventually(
        [&] {
          auto file = service_->file(kSpace, rel);
          return file && (!*file || (*file)->deleted);
        },
        15s))
        << rel;
    EXPECT_FALSE(fs::exists(local(rel))) << rel;
  }
  expect_converged();
  EXPECT_FALSE(fs::exists(local("folder")));
  EXPECT_EQ(read_local("kept.md"), "kept\n");
}

TEST_F(RunTest, AnEditMadeWhileAMergeIsUploadedIsNeverWrittenOver) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(fmt::format("line {}\n", i));
  const auto text = [&](std::string_view first, std::string_view last, std::string_view appended = {}) {
    std::vector<std::string> copy = lines;
    if (!first.empty()) copy.front() = std::string(first);
    if (!last.empty()) copy.back() = std::string(last);
    return fmt::format("{}{}", fmt::join(copy, ""), appended);
  };
  build();
  synced("list.md", text("", ""));
  write_local("list.md", text("line 0 edited here\n", ""));
  seed("list.md", text("", "line 19 edited on the web\n"));
  // The merged text's upload is held: the file is rewritten only after its commit.
  service_->add_fault(fake_service::fault::delay(1500ms).on_route("commit-put").fire(1));
  start();
  ASSERT_TRUE(eventually([&] { return count("commit-put") > 0; }));
  write_local("list.md", text("line 0 edited here\n", "", "typed during the upload\n"));

  ASSERT_TRUE(live());
  ASSERT_TRUE(eventually([&] { return read_local("list.md") == server_text("list.md"); }, 10s));
  const std::string final_text = read_local("list.md");
  for (const char* line : {"line 0 edited here\n", "line 19 edited on the web\n", "typed during the upload\n"}) {
    EXPECT_NE(final_text.find(line), std::string::npos) << line << " missing from:\n" << final_text;
  }
  expect_converged();
}

// The start-up held at one of its requests (the service's delay) while the folder changes: a
// delete, an edit and a new file made then all reach the service in the same run. The manifest
// and the feed are read before the pull looks for known files missing locally, the outbox
// replay's upload after it.
struct StartUpHold {
  const char* step;
  friend void PrintTo(const StartUpHold& c, std::ostream* os) { *os << c.step; }
  const char* route;
};

class StartUpHoldTest : public RunTest, public ::testing::WithParamInterface<StartUpHold> {};

TEST_P(StartUpHoldTest, ChangesMadeWhileTheStartUpIsHeldReachTheServiceInTheSameRun) {
  const StartUpHold& c = GetParam();
  build();
  synced("gone.md", "gone\n");
  synced("edit.md", "edit\n");
  synced("queued.md", "queued\n");
  // A folder moved away is reported as the folder alone; one removed, with each of its files.
  const std::vector<std::string> in_folders = {"moved/a.md", "moved/deep/b.md", "removed/c.md", "removed/deep/d.md"};
  for (const std::string& rel : in_folders) synced(rel, rel + "\n");
  write_local("queued.md", "queued\nedited while stopped\n");
  sync_core::db::append_change_journal(store(), "queued.md", "change");
  service_->add_fault(fake_service::fault::delay(1500ms).on_route(c.route));

  start();
  ASSERT_TRUE(eventually([&] { return count(c.route) > 0; }));
  ASSERT_FALSE(reached("live", 0ms)) << "the start-up was not held";
  fs::remove(local("gone.md"));
  write_local("edit.md", "edit\nmore\n");
  write_local("new.md", "new\n");
  fs::rename(local("moved"), root_ / "moved-elsewhere");
  fs::remove_all(local("removed"));

  ASSERT_TRUE(live());
  const auto deleted_remotely = [&](std::string_view rel) {
    auto file = service_->file(kSpace, rel);
    return file && (!*file || (*file)->deleted);
  };
  EXPECT_TRUE(eventually([&] { return deleted_remotely("gone.md"); }));
  EXPECT_FALSE(fs::exists(local("gone.md")));
  for (const std::string& rel : in_folders) {
    EXPECT_TRUE(eventually([&] { return deleted_remotely(rel); })) << rel;
    EXPECT_FALSE(fs::exists(local(rel))) << rel;
  }
  // Nor are the folders made again, empty, by the skeleton.
  EXPECT_FALSE(fs::exists(local("moved")));
  EXPECT_FALSE(fs::exists(local("removed")));
  EXPECT_EQ(server_text("queued.md"), "queued\nedited while stopped\n");
  expect_converged();
  EXPECT_EQ(server_text("edit.md"), "edit\nmore\n");
  EXPECT_EQ(server_text("new.md"), "new\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, StartUpHoldTest,
                         ::testing::Values(StartUpHold{"TheSkeletonManifest", "manifest"},
                                           StartUpHold{"TheFeed", "changes"},
                                           StartUpHold{"TheOutboxReplay", "prepare-put"}),
                         [](const auto& info) { return std::string(info.param.step); });

TEST_F(RunTest, TemporaryFilesOfAKilledRunAreRemovedAtTheStart) {
  build();
  synced("docs/a.md", "a\n");
  write_local(".top.md.0123456789abcdef.tmp", "half a write");
  write_local("docs/.a.md.fedcba9876543210.tmp", "half a write");
  write_local("docs/.notes.tmp", "the user's own");
  start();
  ASSERT_TRUE(live());
  EXPECT_FALSE(fs::exists(local(".top.md.0123456789abcdef.tmp")));
  EXPECT_FALSE(fs::exists(local("docs/.a.md.fedcba9876543210.tmp")));
  EXPECT_TRUE(fs::exists(local("docs/.notes.tmp")));
  EXPECT_EQ(read_local("docs/a.md"), "a\n");
  EXPECT_EQ(logs_.matching("temporário de uma execução interrompida").size(), 2u);
}

TEST_F(RunTest, AKickFileIsAnsweredAndRemoved) {
  start();
  ASSERT_TRUE(live());
  const fs::path kick = sync_core::status::kick_path(kSpace);
  write_bytes(kick, "");
  ASSERT_TRUE(eventually([&] { return !fs::exists(kick); }, 2s));
  ASSERT_TRUE(eventually([&] { return !logs_.matching("kick recebido").empty(); }, 2s));
}

TEST_F(RunTest, AnEventForAnIgnoredPathOnlyLogs) {
  start();
  ASSERT_TRUE(live());
  // A temporary file named as the engine names its own (one per remote write) is not logged; the
  // user's ignored file after it is.
  write_local("docs/.a.md.0123456789abcdef.tmp", "half\n");
  write_local("node_modules/lib.js", "x\n");
  ASSERT_TRUE(eventually([&] { return !logs_.matching("ignorado (filtro): node_modules/lib.js").empty(); }, 3s));
  EXPECT_TRUE(logs_.matching("0123456789abcdef.tmp").empty());
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(logs_.matching("debounce 400ms para node_modules").empty());
  EXPECT_TRUE(logs_.matching("debounce 400ms para docs/").empty());
  EXPECT_EQ(count("prepare-put"), 0u);
  EXPECT_TRUE(sync_core::db::list_unprocessed_journal(store(), -1).empty());
}

TEST_F(RunTest, APathBeingWrittenFromTheRemoteSideIsHeldBackUntilItsMarkGoes) {
  options_.timings.remote_write_mark = 60s;
  start();
  ASSERT_TRUE(live());
  engine_->mark_remote_writing("incoming.md");
  write_local("incoming.md", "half written\n");
  ASSERT_TRUE(eventually([&] { return !logs_.matching("debounce 400ms para incoming.md").empty(); }, 3s));
  std::this_thread::sleep_for(1200ms);  // three quiet times: each flush moved it on instead
  EXPECT_EQ(count("prepare-put"), 0u);
  engine_->unmark_remote_writing("incoming.md");
  ASSERT_TRUE(eventually([&] { return server_text("incoming.md") == "half written\n"; }, 3s));
}

TEST_F(RunTest, AFileBackAtAHeldDeleteLiftsTheLastHoldAndThePause) {
  build();
  synced("kept.md", "keep\n");
  sync_core::db::add_pending_delete(store(), "kept.md", "test");
  sync_core::db::set_mass_delete_paused(store(), true);
  engine_.reset();
  start();
  ASSERT_TRUE(live());
  write_local("kept.md", "keep, edited\n");
  ASSERT_TRUE(eventually([&] { return !logs_.matching("mass-delete pause levantada").empty(); }, 3s));
  EXPECT_FALSE(sync_core::db::is_pending_delete(store(), "kept.md"));
  EXPECT_FALSE(engine_->mass_delete_paused());
  EXPECT_EQ(sync_core::db::try_is_mass_delete_paused(store()).value_or(true), false);
  ASSERT_TRUE(eventually([&] { return server_text("kept.md") == "keep, edited\n"; }, 3s));
  expect_converged();
}

TEST_F(RunTest, MoreEventsThanTheQueueHoldsCauseOneFullReconcileAndLoseNothing) {
  start();
  ASSERT_TRUE(live());
  // The loop sits in the upload of slow.md while 600 files appear (long enough for a loaded
  // machine to write them all, so that they overflow the queue in one go).
  const auto slow = service_->add_fault(
      fake_service::fault::delay(5s).on_route("prepare-put").on_path("*").fire(1));
  write_local("slow.md", "slow\n");
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(slow) == 1; }, 5s));
  for (int i = 0; i < 600; ++i) write_local(fmt::format("bulk/f{:03}.md", i), fmt::format("file {}\n", i));
  ASSERT_TRUE(eventually(
      [&] {
        auto files = service_->files(kSpace);
        return files && files->size() == 601;
      },
      60s));
  EXPECT_FALSE(logs_.matching("canal cheio").empty());
  EXPECT_EQ(logs_.matching("overflow do watcher detectado").size(), 1u);
  EXPECT_EQ(server_text("bulk/f599.md"), "file 599\n");
  expect_converged();
}

TEST_F(RunTest, EditsMadeWhileTheServiceIsDownReachItOnceItIsBack) {
  start();
  ASSERT_TRUE(live());
  const auto outage = service_->add_fault(
      fake_service::fault::status(503).on_route("prepare-put").with_retry_after("1").fire(0));
  for (int i = 0; i < 3; ++i) write_local(fmt::format("offline{}.md", i), fmt::format("made offline {}\n", i));
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(outage) >= 3; }, 5s));
  service_->remove_fault(outage);
  // No new event arrives for these paths: only the retry tick's replay can send them.
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 3; ++i) {
          if (server_text(fmt::format("offline{}.md", i)) != fmt::format("made offline {}\n", i)) return false;
        }
        return true;
      },
      10s));
  expect_converged();
}

// Changes made while stopped leave only through the start-up's walk, which records no outbox row
// for them: a passing refusal there must still leave them queued for the live loop's retry.
TEST_F(RunTest, ChangesMadeWhileStoppedAndRefusedByAnOutageAtTheStartAreSentOnceItEnds) {
  build();
  synced("edited.md", "before\n");
  synced("moved/old-name.md", "moved while stopped\n");
  start();
  ASSERT_TRUE(live());
  stop();
  write_local("new.md", "made while stopped\n");
  write_local("edited.md", "edited while stopped\n");
  fs::rename(sync_dir_ / "moved/old-name.md", sync_dir_ / "moved/new-name.md");
  // Every request of the start-up is refused, as a service that is restarting refuses them.
  const auto outage = service_->add_fault(fake_service::fault::status(503).with_retry_after("1").fire(0));
  restart();
  ASSERT_TRUE(live());
  ASSERT_GE(count("prepare-put"), 3u);
  service_->remove_fault(outage);
  ASSERT_TRUE(eventually(
      [&] {
        return server_text("new.md") == "made while stopped\n" && server_text("edited.md") == "edited while stopped\n" &&
               server_text("moved/new-name.md") == "moved while stopped\n";
      },
      10s));
  // (The old name comes back too, as a file deleted while nothing synced does: a delete made then is
  // not one the engine can know of.)
  EXPECT_TRUE(eventually([&] { return sync_core::db::list_unprocessed_journal(store(), -1).empty(); }, 5s));
}

// A retried pull that finds an edit here still to send leaves the file to its outbox row: the edit
// goes up as soon as the pull is done, not a retry tick later (the pull's fetch keeps the tick off
// the path while it runs).
TEST_F(RunTest, AnEditARetriedPullLeavesHereGoesUpOnceThePullIsDone) {
  options_.timings.retry_period = std::chrono::hours(1);
  build();
  const std::string version = synced("n.md", "first\n");
  start();
  ASSERT_TRUE(live());
  const auto refused =
      service_->add_fault(fake_service::fault::status(503).with_retry_after("1").on_route("prepare-put").fire(1));
  write_local("n.md", "first\nedited here\n");
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(refused) == 1; }, 5s));
  ASSERT_TRUE(eventually(
      [&] {
        // The refusal's back-off recorded, and over.
        const std::string now = platform::time::to_rfc3339(platform::time::now_utc());
        const auto due = sync_core::db::list_due_journal(store(), 10, now);
        return std::any_of(due.begin(), due.end(), [](const auto& row) { return row.attempts >= 1; });
      },
      5s));
  sync_core::db::add_pending_pull(store(), "n.md", version, "write_failed");
  write_bytes(sync_core::status::kick_path(kSpace), "");

  EXPECT_TRUE(eventually([&] { return server_text("n.md") == "first\nedited here\n"; }, 5s));
  EXPECT_TRUE(eventually([&] { return sync_core::db::list_unprocessed_journal(store(), -1).empty(); }, 5s));
}

// A file deleted here while nothing synced comes back at the next start, from the start-up's pull.
// When that start meets an outage, the pull has no manifest: the file still comes back once the
// service answers again, while a delete the outbox holds from before the stop still goes out.
TEST_F(RunTest, AFileDeletedWhileStoppedComesBackOnceAnOutageAtTheStartEnds) {
  build();
  synced("gone.md", "deleted while stopped\n");
  synced("sent.md", "its delete is in the outbox\n");
  synced("kept.md", "never touched\n");
  start();
  ASSERT_TRUE(live());
  stop();
  fs::remove(local("gone.md"));
  fs::remove(local("sent.md"));
  sync_core::db::append_change_journal(store(), "sent.md", sync_core::db::kChangeEvent);
  const auto outage = service_->add_fault(fake_service::fault::status(503).with_retry_after("1").fire(0));
  restart();
  ASSERT_TRUE(live());
  EXPECT_FALSE(fs::exists(local("gone.md")));
  service_->remove_fault(outage);
  ASSERT_TRUE(eventually([&] { return differences().empty(); }, 15s)) << fmt::format("{}", differences());
  EXPECT_EQ(read_local("gone.md"), "deleted while stopped\n");
  const auto sent = service_->file(kSpace, "sent.md");
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE((*sent)->deleted);
  EXPECT_EQ(read_local("kept.md"), "never touched\n");
}

// A file whose folder was moved away while stopped, with a row of it left in the outbox by the run
// before (an echo not yet settled when it was killed): the folder and the service end equal. With
// a manifest the start-up makes the folder again and the row sends the delete; without one the row
// finds no folder and is dropped, and the file comes back as any file missing since the last run.
TEST_F(RunTest, AFileWhoseFolderWentWhileStoppedWithARowLeftEndsTheSameHereAndOnTheService) {
  build();
  for (const bool outage_at_start : {false, true}) {
    SCOPED_TRACE(outage_at_start ? "outage at the start" : "service up");
    const std::string folder = outage_at_start ? "dark" : "lit";
    synced(folder + "/left.md", "its folder moved while stopped\n");
    start();
    ASSERT_TRUE(live());
    stop();
    fs::rename(local(folder), local(folder + "-moved"));
    sync_core::db::append_change_journal(store(), folder + "/left.md", sync_core::db::kChangeEvent);
    std::optional<fake_service::FaultId> outage;
    if (outage_at_start) outage = service_->add_fault(fake_service::fault::status(503).with_retry_after("1").fire(0));
    restart();
    ASSERT_TRUE(live());
    if (outage) service_->remove_fault(*outage);
    EXPECT_TRUE(eventually([&] { return differences().empty(); }, 15s)) << fmt::format("{}", differences());
    EXPECT_EQ(server_text(folder + "-moved/left.md"), "its folder moved while stopped\n");
    if (outage_at_start) {
      EXPECT_EQ(read_local(folder + "/left.md"), "its folder moved while stopped\n");
    }
    stop();
  }
}

TEST_F(RunTest, AHeartbeatPastTheStallThresholdWarns) {
  use_manual_clock();
  options_.timings.heartbeat_period = 100ms;
  // Only the heartbeat may look at the clock's jump: a feed read would count as progress.
  options_.timings.poll_gap_connected = options_.timings.poll_gap_disconnected = 1h;
  start();
  ASSERT_TRUE(live());
  // A late feed read (the stream's first connection wakes one) counts as progress at the clock's
  // time; jumping again past the threshold lets the next heartbeat see the stall all the same.
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(200s);
        std::this_thread::sleep_for(150ms);
        return !logs_.matching("POSSÍVEL STALL — phase=live sem progresso há >180s").empty();
      },
      5s));
  EXPECT_TRUE(logs_.matching("POSSÍVEL STALL — phase=live sem progresso há >200s").empty());
}

// ---- how a run ends

TEST_F(RunTest, ARefusedEventStreamEndsTheRunWithAuthFailed) {
  service_->add_fault(fake_service::fault::status(401).on_route("events").fire(0));
  start();
  const EngineExit* exit = exit_of_run();
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(exit->is_auth_failed());
}

TEST_F(RunTest, SigtermEndsTheRunWithSuccess) {
  start();
  ASSERT_TRUE(live());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto end = ended();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(*end) << fmt::format("{:#}", end->error());
  EXPECT_EQ(logs_.matching("encerrando...").size(), 1u);
}

// A feed answer that trickles (a slow link that never stalls) takes minutes to arrive: local edits
// and kicks go on meanwhile, and a signal ends the run at once.
TEST_F(RunTest, AFeedAnswerThatTricklesHoldsNeitherLocalEditsNorAKickNorSigterm) {
  start();
  ASSERT_TRUE(live());
  // About 2.5 bytes a second, above the stall limit: only the answer's end would end the read.
  const auto slow = service_->add_fault(fake_service::fault::trickle(1, 400ms).on_route("changes").fire(0));
  write_bytes(sync_core::status::kick_path(kSpace), "");
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(slow) >= 1; }, 5s));

  write_local("edited-meanwhile.md", "sent while the feed trickles\n");
  EXPECT_TRUE(eventually([&] { return server_text("edited-meanwhile.md") == "sent while the feed trickles\n"; }, 5s));
  write_bytes(sync_core::status::kick_path(kSpace), "");
  EXPECT_TRUE(eventually([&] { return logs_.matching("kick recebido").size() >= 2; }, 5s));

  // Within the grace a host gives a run before it aborts it.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto end = ended(3s);
  ASSERT_TRUE(end.has_value()) << "the run did not end after SIGTERM";
  EXPECT_TRUE(*end) << fmt::format("{:#}", end->error());
  EXPECT_EQ(logs_.matching("encerrando...").size(), 1u);
}

// A pending pull whose text trickles in holds neither local edits nor a kick. Once it is here it
// lands, unless the feed brought a newer text of the file meanwhile, which the older one never
// replaces; and a newer pull the feed asked for meanwhile (its own fetch failed) is still made.
enum class Meanwhile { kNothing, kNewerTextApplied, kNewerTextAskedFor };

struct TricklingPullCase {
  const char* name;
  Meanwhile meanwhile;
};

class TricklingPullTest : public RunTest, public ::testing::WithParamInterface<TricklingPullCase> {};

TEST_P(TricklingPullTest, LocalEditsAndKicksGoOnAndTheFetchedTextLandsOnlyIfNothingNewerCame) {
  const Meanwhile meanwhile = GetParam().meanwhile;
  // Rows without their text: the feed fetches each one, and a failed fetch becomes a pending pull.
  fake_service::ServiceOptions service_options;
  service_options.inline_content_limit = 0;
  restart_service(service_options);
  start();
  ASSERT_TRUE(live());

  // The first fetch of the text fails (a replica that lags); the retry's answer trickles, about
  // 30 bytes a second: several seconds for the whole answer, never slow enough to stall.
  const auto lagging = service_->add_fault(fake_service::fault::status(404).on_route("content").fire(1));
  const auto slow = service_->add_fault(fake_service::fault::trickle(3, 100ms).on_route("content").fire(1));
  seed("slow.md", "the text that trickled in\n");
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(lagging) == 1; }, 5s));
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(slow) == 1; }, 5s));

  write_local("edited-meanwhile.md", "sent while the pull trickles\n");
  EXPECT_TRUE(eventually([&] { return server_text("edited-meanwhile.md") == "sent while the pull trickles\n"; }, 3s));
  write_bytes(sync_core::status::kick_path(kSpace), "");
  EXPECT_TRUE(eventually([&] { return !logs_.matching("kick recebido").empty(); }, 3s));

  std::string expected = "the text that trickled in\n";
  if (meanwhile == Meanwhile::kNewerTextApplied) {
    expected = "newer, from the feed\n";
    seed("slow.md", expected);
    ASSERT_TRUE(eventually([&] { return fs::exists(local("slow.md")) && read_local("slow.md") == expected; }, 3s));
  } else if (meanwhile == Meanwhile::kNewerTextAskedFor) {
    expected = "newer, asked for again\n";
    const auto lagging_again = service_->add_fault(fake_service::fault::status(404).on_route("content").fire(1));
    seed("slow.md", expected);
    ASSERT_TRUE(eventually([&] { return service_->fault_fired(lagging_again) == 1; }, 3s));
  }
  // The trickle is still under way: everything above happened beside it.
  EXPECT_EQ(logs_.matching("retry pending_pulls: 1 ok").size(), 0u);

  ASSERT_TRUE(eventually([&] { return !logs_.matching("retry pending_pulls: 1 ok").empty(); }, 20s));
  EXPECT_TRUE(eventually([&] { return fs::exists(local("slow.md")) && read_local("slow.md") == expected; }, 5s));
  EXPECT_EQ(logs_.matching("— descartado").size(), meanwhile == Meanwhile::kNewerTextApplied ? 1u : 0u);
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Pulls, TricklingPullTest,
                         ::testing::Values(TricklingPullCase{"NothingNewer", Meanwhile::kNothing},
                                           TricklingPullCase{"ANewerTextCameMeanwhile", Meanwhile::kNewerTextApplied},
                                           TricklingPullCase{"ANewerTextWasAskedForMeanwhile",
                                                             Meanwhile::kNewerTextAskedFor}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal ends the run while a pending pull's text trickles in.
TEST_F(RunTest, SigtermEndsTheRunWhileAPendingPullTrickles) {
  fake_service::ServiceOptions service_options;
  service_options.inline_content_limit = 0;
  restart_service(service_options);
  start();
  ASSERT_TRUE(live());
  service_->add_fault(fake_service::fault::status(404).on_route("content").fire(1));
  const auto slow = service_->add_fault(fake_service::fault::trickle(1, 400ms).on_route("content").fire(0));
  seed("slow.md", "never whole before the end\n");
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(slow) >= 1; }, 5s));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto end = ended(3s);
  ASSERT_TRUE(end.has_value()) << "the run did not end after SIGTERM";
  EXPECT_TRUE(*end) << fmt::format("{:#}", end->error());
  EXPECT_EQ(sync_core::db::count_pending_pulls(store()), 1);
}

TEST_F(RunTest, TheRunHoldsTheEngineWhenTheHostKeepsNoHandle) {
  // Only a front door, as a host holds it, dropped once the run is spawned: nothing but the run
  // keeps the engine alive while it syncs.
  auto created = SyncEngine::create(config_, kToken, options_);
  ASSERT_TRUE(created) << fmt::format("{:#}", created.error());
  created->with_progress(events_);
  const auto strand = created->strand();
  auto running = created->run();
  { const SyncEngine dropped = std::move(*created); }
  end_ = std::make_shared<RunEnd>();
  task_ = platform::runtime::spawn(strand, run_into(std::move(running), end_));
  ASSERT_TRUE(live());
  write_local("after.md", "written while nobody held the engine\n");
  ASSERT_TRUE(eventually([&] { return server_text("after.md") == "written while nobody held the engine\n"; }, 5s));
  stop();
  // The run's end let the engine go: its lock is free.
  EXPECT_TRUE(eventually([] { return static_cast<bool>(sync_core::space_lock::try_acquire_or_steal_dead(kSpace)); },
                         2s));
}

TEST_F(RunTest, AfterAnAbortASecondEngineTakesTheLockAtOnce) {
  start();
  ASSERT_TRUE(live());
  task_.abort();
  const auto aborted_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return task_.is_finished(); }, 1s));
  ASSERT_TRUE(eventually([&] { return engine_.use_count() == 1; }, 1s));
  auto second = sync_core::space_lock::try_acquire_or_steal_dead(kSpace);
  const auto took = std::chrono::steady_clock::now() - aborted_at;
  ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
  EXPECT_LT(took, 200ms);
}

}  // namespace
