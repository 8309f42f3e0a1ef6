// Downloads of missing files against the fake service: selection, the parallel slots with their
// retries and time limit, merges of a diverged local text, pending pulls and the cursor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "fake_service/url.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/merge.hpp"

namespace engine_test {
namespace {

namespace api = sync_core::api;
namespace db = sync_core::db;
namespace engine = sync_core::engine;
namespace progress = sync_core::progress;
namespace fault = fake_service::fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using Outcome = EngineCore::FetchOutcome;

const std::string kCommon = "# Plan\n\n- one\n- two\n- three\n- four\n- five\n";

class EngineDownloadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.timings.download_retry_base = 1ms;
    options_.timings.merge_retry_waits = {1ms, 1ms, 1ms};
  }

  // A pull as the start-up makes it: given the manifest read before the feed's pass, which then
  // read the feed to its end (here from the stored cursor, as the test set it), so that a pull
  // that brings every file may raise the cursor to the manifest's commit.
  void pull(std::optional<api::ManifestResponse> manifest = std::nullopt) {
    if (!manifest) {
      auto fetched = run(api::fetch_space_manifest(engine_->client(), config_, kToken, engine_->route_options()));
      ASSERT_TRUE(fetched) << fmt::format("{:#}", fetched.error());
      manifest = std::move(*fetched);
    }
    const auto& feed = engine_->feed_cursor();
    feed->note_manifest(manifest->commit_hash);
    feed->end_pass(feed->begin_pass(), true, cursor());
    run(engine_->pull_missing_from_manifest(std::move(manifest)));
  }

  std::vector<std::string> kinds(const std::vector<progress::ProgressEvent>& list) const {
    std::vector<std::string> out;
    for (const auto& event : list) out.emplace_back(progress::kind_name(event));
    return out;
  }

  std::optional<db::FileState> state(std::string_view path) const { return db::file_state(engine_->db(), path); }
  std::string cursor() const { return db::get_remote_cursor(engine_->db()); }
  std::vector<db::PendingPull> pending_pulls() const { return db::list_pending_pulls(engine_->db(), -1); }
  // Records `text` as synced at `version`, as an earlier run would have left it.
  void synced(std::string_view path, std::string_view version, std::string_view text) const {
    db::upsert_file_state(engine_->db(), path, version, sync_core::hash::hash_content(text));
  }
};

TEST_F(EngineDownloadsTest, NestedManifestIsDownloadedWithStatesCursorAndEvents) {
  build();
  const std::string va = seed("a.md", "alpha\n");
  const std::string vb = seed("docs/b.md", "beta\n");
  const std::string vc = seed("docs/deep/c.md", "gamma\n");
  LogCapture log;
  pull();

  EXPECT_THAT(tree(sync_dir_), ElementsAre("a.md", "docs", "docs/b.md", "docs/deep", "docs/deep/c.md"));
  EXPECT_EQ(read_local("docs/deep/c.md"), "gamma\n");
  const std::pair<std::string, std::string> expected[] = {{"a.md", va}, {"docs/b.md", vb}, {"docs/deep/c.md", vc}};
  for (const auto& [path, version] : expected) {
    const auto st = state(path);
    ASSERT_TRUE(st) << path;
    EXPECT_EQ(st->remote_version, version) << path;
    EXPECT_EQ(st->last_synced_hash, sync_core::hash::hash_content(read_local(path))) << path;
    EXPECT_FALSE(st->is_deleted);
  }
  EXPECT_EQ(cursor(), service_->commit_hash(kSpace).value());

  const auto list = drain_events();
  const auto started = only<progress::FileStarted>(list);
  const auto done = only<progress::FileDone>(list);
  ASSERT_THAT(started, SizeIs(3));
  ASSERT_THAT(done, SizeIs(3));
  for (const auto& event : done) {
    EXPECT_FALSE(event.skipped);
    EXPECT_EQ(event.space_id, kSpace);
  }
  const auto phases = only<progress::PhaseDone>(list);
  ASSERT_THAT(phases, SizeIs(1));
  EXPECT_EQ(kinds(list).back(), "phase_done");
  EXPECT_EQ(phases[0].phase, "pull_manifest");
  EXPECT_EQ(phases[0].total, 3u);
  EXPECT_EQ(phases[0].ok, 3u);
  EXPECT_EQ(phases[0].failed, 0u);
  const auto status = engine_->status_snapshot();
  EXPECT_EQ(status.pull_total, 3u);
  EXPECT_EQ(status.pull_done, 3u);
  EXPECT_EQ(status.files_done, 3u);
  EXPECT_THAT(log.matching("🏁 pull_manifest 3/3 ok, 0 falharam"), SizeIs(1));

  // Everything is level now: a second pass downloads nothing.
  service_->clear_requests();
  pull();
  EXPECT_THAT(requests_to("content"), IsEmpty());
  const auto again = drain_events();
  ASSERT_THAT(only<progress::PhaseDone>(again), SizeIs(1));
  EXPECT_EQ(only<progress::PhaseDone>(again)[0].total, 0u);
}

TEST_F(EngineDownloadsTest, LocalFileWithTheManifestHashIsOnlyRecorded) {
  build();
  const std::string version = seed("a.md", "same\n");
  write_local("a.md", "same\n");
  pull();
  EXPECT_THAT(requests_to("content"), IsEmpty());
  const auto list = drain_events();
  EXPECT_THAT(kinds(list), ElementsAre("file_done", "phase_done"));
  EXPECT_TRUE(only<progress::FileDone>(list)[0].skipped);
  ASSERT_TRUE(state("a.md"));
  EXPECT_EQ(state("a.md")->remote_version, version);
}

struct FaultCase {
  std::string name;
  fake_service::Fault fault;
  std::size_t requests;               // content requests made for the file
  std::optional<std::string> reason;  // of the pending pull left behind; none: downloaded
  bool auth_marked;
};

class EngineDownloadFaultTest : public EngineDownloadsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineDownloadFaultTest, FailedDownloadsBecomePendingPullsAndKeepTheCursor) {
  const FaultCase& c = GetParam();
  build();
  seed("a.md", "alpha\n");
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "0");
  service_->add_fault(c.fault);
  LogCapture log;
  pull();

  EXPECT_THAT(requests_to("content"), SizeIs(c.requests));
  EXPECT_EQ(engine_->auth_failed(), c.auth_marked);
  const auto pulls = pending_pulls();
  if (c.reason) {
    EXPECT_FALSE(fs::exists(local("a.md")));
    ASSERT_THAT(pulls, SizeIs(1));
    EXPECT_EQ(pulls[0].path, "a.md");
    EXPECT_EQ(pulls[0].last_error, c.reason);
    EXPECT_EQ(cursor(), "0");  // a cursor past a missing file would lose its change
    const auto list = drain_events();
    EXPECT_THAT(kinds(list), ElementsAre("file_started", "file_failed", "phase_done"));
    EXPECT_EQ(only<progress::PhaseDone>(list)[0].failed, 1u);
  } else {
    EXPECT_EQ(read_local("a.md"), "alpha\n");
    EXPECT_THAT(pulls, IsEmpty());
    EXPECT_EQ(cursor(), service_->commit_hash(kSpace).value());
    EXPECT_THAT(log.matching("[halvex] manifest a.md falhou (tentativa 1/3): HTTP 503: "), SizeIs(1));
  }
  if (c.requests == 1) {
    EXPECT_THAT(log.matching("tentativa"), IsEmpty());
  }
  EXPECT_THAT(log.matching("pull_missing_from_manifest/parallel"), SizeIs(c.auth_marked ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineDownloadFaultTest,
    ::testing::Values(
        FaultCase{"Unavailable_ThenSuccess", fault::status(503).on_route("content").fire(1), 2, std::nullopt, false},
        FaultCase{"Unavailable_Twice_ThenSuccess", fault::status(503).on_route("content").fire(2), 3, std::nullopt,
                  false},
        FaultCase{"Unavailable_Always", fault::status(503).on_route("content").fire(0), 3,
                  "fetch_manifest_entry returned Failed", false},
        FaultCase{"BadRequest", fault::status(400).on_route("content").fire(0), 1,
                  "fetch_manifest_entry returned Failed", false},
        FaultCase{"Unauthorized", fault::status(401).on_route("content").fire(0), 1, "auth_error", true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A text the service holds above the space's maximum is refused for good: not written, not kept
// as a pending pull to be fetched again every few seconds, and not in the way of the cursor. What
// the manifest said of its size plays no part: only the text that came.
struct OversizedTextCase {
  std::string name;
  std::size_t served;  // bytes of text the content answer carries (the manifest says 5)
  bool written;
};

class EngineOversizedTextTest : public EngineDownloadsTest, public ::testing::WithParamInterface<OversizedTextCase> {};

TEST_P(EngineOversizedTextTest, ATextAboveTheMaximumIsRefusedForGood) {
  const OversizedTextCase& c = GetParam();
  config_.max_file_size_bytes = 1000;
  build();
  const std::string version = seed("a.md", "small");
  const std::string served(c.served, 'y');
  service_->add_fault(
      fault::replace_body(fmt::format(R"({{"content":"{}","version":"{}"}})", served, version)).on_route("content"));
  LogCapture log;
  pull();

  EXPECT_THAT(requests_to("content"), SizeIs(1));
  EXPECT_THAT(pending_pulls(), IsEmpty());
  EXPECT_EQ(cursor(), service_->commit_hash(kSpace).value());
  const auto list = drain_events();
  if (c.written) {
    EXPECT_EQ(read_local("a.md"), served);
    EXPECT_THAT(only<progress::FileFailed>(list), IsEmpty());
    return;
  }
  EXPECT_FALSE(fs::exists(local("a.md")));
  EXPECT_FALSE(state("a.md"));
  const auto failed = only<progress::FileFailed>(list);
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0].error, "get_file_content: o ficheiro no serviço excede o tamanho máximo do espaço (1000 bytes)");
  EXPECT_THAT(log.matching("⛔ a.md não descarregado: o ficheiro no serviço excede o tamanho máximo"), SizeIs(1));
  EXPECT_THAT(log.matching("tentativa"), IsEmpty());
  EXPECT_THAT(only<progress::Warning>(list), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, EngineOversizedTextTest,
                         ::testing::Values(OversizedTextCase{"LongerThanTheManifestSaid", 1000, true},
                                           OversizedTextCase{"AboveTheMaximum", 1001, false},
                                           OversizedTextCase{"FarAboveTheMaximum", 3 << 20, false}),
                         [](const ::testing::TestParamInfo<OversizedTextCase>& info) { return info.param.name; });

TEST_F(EngineDownloadsTest, RetryPassDownloadsPendingPullsAndWarnsAboutTheRest) {
  build();
  seed("a.md", "alpha\n");
  seed("b.md", "beta\n");
  service_->add_fault(fault::status(503).on_route("content").fire(0));
  pull();
  ASSERT_THAT(pending_pulls(), SizeIs(2));
  service_->clear_faults();
  drain_events();

  // One of the two fails again; the other comes through.
  service_->add_fault(fault::status(400).on_route("content").fire(1));
  const auto counts = run(engine_->retry_pending_pulls());
  EXPECT_EQ(counts.ok + counts.failed, 2u);
  EXPECT_EQ(counts.failed, 1u);
  const auto left = pending_pulls();
  ASSERT_THAT(left, SizeIs(1));
  EXPECT_EQ(left[0].last_error, "retry: fetch_manifest_entry returned Failed");
  EXPECT_EQ(left[0].attempts, 2);
  const auto warnings = only<progress::Warning>(drain_events());
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_EQ(warnings[0].message,
            "1 ficheiro(s) ainda não foram descarregados após retry. Próxima ronda tentará de novo.");

  // A refused token leaves the row as it was.
  service_->add_fault(fault::status(401).on_route("content").fire(0));
  const auto refused = run(engine_->retry_pending_pulls());
  EXPECT_EQ(refused.failed, 1u);
  EXPECT_TRUE(engine_->auth_failed());
  EXPECT_EQ(pending_pulls(), left);

  service_->clear_faults();
  const auto last = run(engine_->retry_pending_pulls());
  EXPECT_EQ(last, (EngineCore::PullCounts{1, 0}));
  EXPECT_THAT(pending_pulls(), IsEmpty());
  EXPECT_EQ(read_local("a.md"), "alpha\n");
  EXPECT_EQ(read_local("b.md"), "beta\n");
  EXPECT_EQ(run(engine_->retry_pending_pulls()), (EngineCore::PullCounts{0, 0}));
}

// A path the service no longer has (deleted, or renamed, since the manifest or the failure that
// queued it) is asked for once: the feed brings what became of it, and asking again every few
// seconds would only repeat the answer and the warning.
// The start-up's manifest was read before the service lost two of its files; the feed's pass then
// removed them here. Their downloads meet "gone", which is what the folder already agrees with.
TEST_F(EngineDownloadsTest, FilesTheFeedRemovedDuringTheStartUpAreNoFailureOfThePull) {
  build();
  EngineTest::synced("gone.md", "gone\n");
  EngineTest::synced("old-name.md", "moving\n");
  EngineTest::synced("kept.md", "kept\n");
  std::optional<api::ManifestResponse> manifest = run(engine_->bootstrap_skeleton());
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(service_->delete_file(kSpace, "gone.md"));
  ASSERT_TRUE(service_->rename_file(kSpace, "old-name.md", "new-name.md"));
  run(engine_->poll_remote());
  drain_events();
  LogCapture log;
  run(engine_->pull_missing_from_manifest(std::move(manifest)));

  const auto list = drain_events();
  EXPECT_THAT(only<progress::FileFailed>(list), IsEmpty());
  EXPECT_THAT(only<progress::FileStarted>(list), IsEmpty());
  const auto phases = only<progress::PhaseDone>(list);
  ASSERT_THAT(phases, SizeIs(1));
  EXPECT_EQ(phases[0].failed, 0u);
  EXPECT_EQ(engine_->status_snapshot().files_failed, 0u);
  EXPECT_THAT(log.matching("já foi apagado ou renomeado pelo feed"), SizeIs(2));
  expect_converged(0ms);
}

// A file the service lists (in its manifest or a feed row) whose content route answers "gone":
// a replica that lags, or a delete the feed has yet to bring. It stays a pending pull until it
// arrives or the feed removes it, and the pull keeps the cursor below it.
TEST_F(EngineDownloadsTest, AGoneAnswerForAListedFileKeepsItPendingUntilItArrivesOrTheFeedRemovesIt) {
  build();
  const std::string late = seed("late.md", "arrives late\n");
  const std::string doomed = seed("doomed.md", "deleted meanwhile\n");
  const std::string commit = service_->commit_hash(kSpace).value();
  ASSERT_TRUE(service_->delete_file(kSpace, "doomed.md"));
  service_->add_fault(fault::status(404).on_route("content").fire(1));
  pull(api::ManifestResponse{commit, {api::ManifestEntry{"late.md", late, std::nullopt, std::nullopt}}});
  pull(api::ManifestResponse{commit, {api::ManifestEntry{"doomed.md", doomed, std::nullopt, std::nullopt}}});

  std::vector<std::string> pending;
  for (const auto& pull : pending_pulls()) pending.push_back(pull.path);
  EXPECT_THAT(pending, ::testing::UnorderedElementsAre("late.md", "doomed.md"));
  EXPECT_EQ(cursor(), "0");
  const auto list = drain_events();
  EXPECT_THAT(only<progress::FileFailed>(list), SizeIs(2));
  for (const auto& phase : only<progress::PhaseDone>(list)) EXPECT_EQ(phase.failed, 1u);

  // The replica caught up with one; the other is still gone.
  run(engine_->retry_pending_pulls());
  EXPECT_EQ(read_local("late.md"), "arrives late\n");
  ASSERT_THAT(pending_pulls(), SizeIs(1));
  EXPECT_EQ(pending_pulls()[0].path, "doomed.md");
  // The feed's delete of it ends the pending pull.
  run(engine_->poll_remote());
  EXPECT_THAT(pending_pulls(), IsEmpty());
  EXPECT_FALSE(fs::exists(local("doomed.md")));
  expect_converged(0ms);
}

// What a download does over a local file that is there, decided against the text last synced as
// the feed decides: a file nobody edited here takes the remote text exactly, only an edit made on
// both sides is merged. The same for a pull of the manifest and for a retried pending pull.
struct LocalSideCase {
  std::string name;
  std::vector<std::string> history;  // texts synced before, oldest first; the last is on disk unless edited
  std::optional<std::string> edited;  // the local text when it was edited here
  std::string remote;                 // the service's text now
  std::string expected;               // the local text afterwards
  std::optional<std::string> kept_aside;  // the text kept in a copy beside the file
  friend void PrintTo(const LocalSideCase& c, std::ostream* os) { *os << c.name; }
};

class EngineDownloadLocalSideTest : public EngineDownloadsTest, public ::testing::WithParamInterface<LocalSideCase> {};

TEST_P(EngineDownloadLocalSideTest, TheLastSyncedTextDecidesBetweenWriteKeepAndMerge) {
  const LocalSideCase& c = GetParam();
  build();
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retried pending pull" : "pull");
    const std::string path = retried ? "retried.md" : "pulled.md";
    for (const std::string& text : c.history) synced(path, seed(path, text), text);
    write_local(path, c.edited.value_or(c.history.back()));
    const std::string version = seed(path, c.remote);
    service_->clear_requests();

    if (retried) {
      db::add_pending_pull(engine_->db(), path, version, "retry: fetch_manifest_entry returned Failed");
      EXPECT_EQ(run(engine_->retry_pending_pulls()), (EngineCore::PullCounts{1, 0}));
    } else {
      pull(api::ManifestResponse{version, {api::ManifestEntry{path, version, std::nullopt, std::nullopt}}});
    }

    EXPECT_EQ(read_local(path), c.expected);
    EXPECT_EQ(server_text(path), c.remote);
    EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
    EXPECT_THAT(pending_pulls(), IsEmpty());
    const auto st = state(path);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->remote_version, version);
    // The service's text as it is: a local text that differs is still to be sent. Nothing goes up
    // over an older text that came back.
    EXPECT_EQ(st->last_synced_hash, sync_core::hash::hash_content(c.remote));
    EXPECT_THAT(db::list_unprocessed_journal(engine_->db(), -1), IsEmpty());
    std::vector<std::string> copies;
    for (const auto& name : tree(sync_dir_)) {
      if (name.starts_with(path.substr(0, path.find('.')) + ".conflict-")) copies.push_back(name);
    }
    if (c.kept_aside) {
      ASSERT_THAT(copies, SizeIs(1));
      EXPECT_EQ(read_local(copies[0]), *c.kept_aside);
    } else {
      EXPECT_THAT(copies, IsEmpty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDownloadLocalSideTest,
    ::testing::Values(
        // Another device changed one line and removed one: a merge would bring the removed line back
        // and keep the old line beside the new one.
        LocalSideCase{"UneditedTakesTheRemoteText", {"one\ntwo\nthree\nfour\n"}, std::nullopt,
                      "one\n2 edited\nfour\n", "one\n2 edited\nfour\n", std::nullopt},
        // A line removed here while the service's text stayed what was synced: the removal stays, and
        // is the upload's to send.
        LocalSideCase{"ALocalEditOverTheSyncedTextIsKept", {"one\ntwo\nthree\n"}, "one\nthree\n",
                      "one\ntwo\nthree\n", "one\nthree\n", std::nullopt},
        // An older text coming back over a file nobody edited: followed, the file's text kept
        // aside, as the feed does.
        LocalSideCase{"AnOlderTextComingBackIsFollowed", {"first\n", "second\n"}, std::nullopt, "first\n",
                      "first\n", "second\n"}),
    [](const ::testing::TestParamInfo<LocalSideCase>& info) { return info.param.name; });

TEST_F(EngineDownloadsTest, ADivergedLocalTextIsMergedAndUploaded) {
  build();
  seed("plan.md", kCommon + "- server edit\n");
  const std::string local_text = kCommon + "- local edit\n";
  write_local("plan.md", local_text);
  pull();

  const auto merged = sync_core::merge::merge_text_preserve_both(local_text, kCommon + "- server edit\n");
  ASSERT_TRUE(merged.both_kept);
  EXPECT_EQ(read_local("plan.md"), merged.text);
  EXPECT_EQ(server_text("plan.md"), merged.text);
  const auto st = state("plan.md");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->remote_version, service_->file(kSpace, "plan.md").value()->version);
  EXPECT_EQ(st->last_synced_hash, sync_core::hash::hash_content(merged.text));
  const auto done = only<progress::FileDone>(drain_events());
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_EQ(done[0].version, st->remote_version);
}

TEST_F(EngineDownloadsTest, AMergeThatKeepsOneSideLeavesBothTexts) {
  build();
  const std::string server = "completely different\nserver side text\n";
  const std::string local_text = "zzz local only\n";
  ASSERT_FALSE(sync_core::merge::merge_text_preserve_both(local_text, server).both_kept);
  const std::string version = seed("plan.md", server);
  write_local("plan.md", local_text);
  pull();

  EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
  EXPECT_EQ(read_local("plan.md"), server);
  EXPECT_EQ(server_text("plan.md"), server);
  const auto names = tree(sync_dir_);
  std::vector<std::string> copies;
  for (const auto& name : names) {
    if (name.find(".conflict-") != std::string::npos) copies.push_back(name);
  }
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(read_local(copies[0]), local_text);
  EXPECT_TRUE(fs::exists(sync_dir_ / ".halvex-conflicts" / "plan.md.md"));
  EXPECT_EQ(state("plan.md")->remote_version, version);
}

TEST_F(EngineDownloadsTest, ALocalFileThatIsNotTextIsMovedAsideNotOverwritten) {
  config_.max_file_size_bytes = 100;
  build();
  const std::pair<std::string, std::string> cases[] = {
      {"binary.md", std::string("bin\0ary\n", 8)},
      {"large.md", std::string(200, 'x')},
  };
  for (const auto& [path, bytes] : cases) {
    seed(path, "remote text\n");
    write_local(path, bytes);
  }
  fs::create_directories(local("folder.md"));  // a directory where the service has a file
  seed("folder.md", "remote text\n");
  pull();

  for (const auto& [path, bytes] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_local(path), "remote text\n");
    const std::string stem = path.substr(0, path.find('.'));
    std::vector<std::string> kept;
    for (const auto& name : tree(sync_dir_)) {
      if (name.starts_with(stem + ".conflict-")) kept.push_back(name);
    }
    ASSERT_THAT(kept, SizeIs(1));
    EXPECT_EQ(read_local(kept[0]), bytes);  // byte for byte
  }
  // A folder is never moved: the text goes beside it, and nothing is left to pull.
  EXPECT_TRUE(fs::is_directory(local("folder.md")));
  std::vector<std::string> beside;
  for (const auto& name : tree(sync_dir_)) {
    if (name.starts_with("folder.conflict-")) beside.push_back(read_local(name));
  }
  EXPECT_EQ(beside, std::vector<std::string>{"remote text\n"});
  EXPECT_THAT(pending_pulls(), IsEmpty());
  EXPECT_THAT(only<progress::Warning>(drain_events()), SizeIs(3));
}

TEST_F(EngineDownloadsTest, PathsThatWouldLeaveTheFolderOrAreIgnoredAreNeverWritten) {
  build();
  fs::create_symlink(outside_, sync_dir_ / "link");
  for (const char* path : {"../x.md", "/etc/x.md", "a/./b.md", "a/../../x.md", "link/evil.md", ".git/config",
                           "notes/.git/hooks/post-checkout"}) {
    seed(path, "planted\n");
  }
  seed("fine.md", "fine\n");
  LogCapture log;
  pull();

  EXPECT_THAT(listing(sync_dir_), ElementsAre("fine.md", "link"));
  EXPECT_THAT(tree(outside_), IsEmpty());
  EXPECT_THAT(listing(root_), ElementsAre("outside", "sync", "sync/fine.md", "sync/link"));
  ASSERT_THAT(requests_to("content"), SizeIs(1));
  EXPECT_EQ(fake_service::url::query_value(requests_to("content")[0].query_params, "path"), "fine.md");
  EXPECT_THAT(log.matching("⛔ manifest"), SizeIs(5));
  EXPECT_THAT(log.matching("coincide com as regras de ignore"), SizeIs(2));
  EXPECT_THAT(pending_pulls(), IsEmpty());

  // The same paths held as pending pulls are dropped, never fetched.
  for (const char* path : {"../x.md", "a/./b.md", ".git/config"}) db::add_pending_pull(engine_->db(), path, "1", "x");
  service_->clear_requests();
  EXPECT_EQ(run(engine_->retry_pending_pulls()), (EngineCore::PullCounts{0, 0}));
  EXPECT_THAT(requests_to("content"), IsEmpty());
  EXPECT_THAT(pending_pulls(), IsEmpty());
  EXPECT_THAT(tree(outside_), IsEmpty());
}

TEST_F(EngineDownloadsTest, CursorAfterACompletePullIsTheLargerOne) {
  struct Case {
    std::string stored;
    std::string commit;
    std::string expected;
  };
  const Case cases[] = {
      {"42", "17", "42"},
      {"abc", " 99 ", "99"},
      {"5", "+7", "7"},
      {"5", "-7", "5"},
      {"18446744073709551615", "18446744073709551616", "18446744073709551615"},
  };
  build();
  for (const Case& c : cases) {
    db::set_meta(engine_->db(), db::kRemoteCursorKey, c.stored);
    pull(api::ManifestResponse{c.commit, {}});
    EXPECT_EQ(cursor(), c.expected) << c.stored << " / " << c.commit;
  }
  const auto phases = only<progress::PhaseDone>(drain_events());
  ASSERT_THAT(phases, SizeIs(std::size(cases)));
  EXPECT_EQ(phases[0].total, 0u);
}

TEST_F(EngineDownloadsTest, ADownloadOverItsTimeLimitFailsAndTheOthersGoOn) {
  options_.timings.download_limit = 300ms;
  options_.timings.pull_progress_period = 20ms;
  build();
  seed("slow.md", "slow\n");
  seed("fast.md", "fast\n");
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "0");
  // Only the first request hangs, longer than the limit.
  service_->add_fault(fault::delay(5s).on_route("content").fire(1));
  LogCapture log;
  pull();

  const auto pulls = pending_pulls();
  ASSERT_THAT(pulls, SizeIs(1));
  EXPECT_EQ(pulls[0].last_error, "fetch_manifest_entry returned Failed");
  EXPECT_THAT(log.matching("⏱️  slot timeout (0s) em " + pulls[0].path + " — marcando falhado"), SizeIs(1));
  const std::string other = pulls[0].path == "slow.md" ? "fast.md" : "slow.md";
  EXPECT_TRUE(fs::exists(local(other)));
  EXPECT_FALSE(fs::exists(local(pulls[0].path)));
  EXPECT_THAT(log.matching("📥 pull_manifest progresso: 1/2 (0 falhas)"), Not(IsEmpty()));
  EXPECT_EQ(cursor(), "0");
}

// A large text on a slow link takes longer than a small one's limit, yet keeps arriving: it must
// be downloaded, not cut off and retried for ever.
TEST_F(EngineDownloadsTest, ALargeTextOnASlowLinkIsNotCutOffByTheSmallFilesLimit) {
  options_.timings.download_limit = 300ms;
  build();
  const std::string large(256 * 1024, 'x');
  seed("large.md", large);
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "0");
  // About 1.3 s for the whole answer: longer than the limit, never stalled.
  service_->add_fault(fault::trickle(16 * 1024, 80ms).on_route("content").fire(1));
  pull();
  EXPECT_THAT(pending_pulls(), IsEmpty());
  EXPECT_EQ(read_local("large.md"), large);
}

TEST_F(EngineDownloadsTest, AbortInTheMiddleOfAPullReleasesEverything) {
  build();
  for (int i = 0; i < 12; ++i) seed(fmt::format("f{}.md", i), "text\n");
  service_->add_fault(fault::delay(30s).on_route("content").fire(0));

  auto task = platform::runtime::spawn(engine_->strand(), engine_->pull_missing_from_manifest(std::nullopt));
  ASSERT_TRUE(service_->wait_for_requests(
      [](const auto& records) {
        return std::count_if(records.begin(), records.end(), [](const auto& r) { return r.route == "content"; }) >= 8;
      },
      10s));
  EXPECT_GT(engine_.use_count(), 1);
  const auto aborted_at = std::chrono::steady_clock::now();
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 5s);  // not the 30 s the service holds on
  // The slots, the progress logger and every job let go of the engine.
  EXPECT_TRUE(eventually([&] { return engine_.use_count() == 1; }));
  EXPECT_THAT(requests_to("content"), SizeIs(8));  // no slot started another download after the abort
  for (const auto& name : tree(sync_dir_)) EXPECT_THAT(name, Not(HasSubstr(".tmp"))) << name;
  EXPECT_THAT(tree(sync_dir_), IsEmpty());
  EXPECT_THAT(pending_pulls(), IsEmpty());
}

TEST_F(EngineDownloadsTest, FetchOutcomesOfSingleEntries) {
  build();
  const std::string version = seed("a.md", "alpha\n");
  EXPECT_EQ(run(engine_->fetch_manifest_entry(api::ManifestEntry{"a.md", version, std::nullopt, std::nullopt})),
            Outcome::kDownloaded);
  // Without a hash the shortcut never applies: the same text is fetched and written again.
  EXPECT_EQ(run(engine_->fetch_manifest_entry(api::ManifestEntry{"a.md", version, std::nullopt, std::nullopt})),
            Outcome::kDownloaded);
  EXPECT_EQ(run(engine_->fetch_manifest_entry(
                api::ManifestEntry{"a.md", version, std::nullopt, sync_core::hash::hash_content("alpha\n")})),
            Outcome::kSkipped);
  EXPECT_THAT(requests_to("content"), SizeIs(2));
  EXPECT_EQ(run(engine_->fetch_manifest_entry(api::ManifestEntry{"../a.md", version, std::nullopt, std::nullopt})),
            Outcome::kFailed);
  EXPECT_THAT(requests_to("content"), SizeIs(2));
}

}  // namespace
}  // namespace engine_test
