// Building an engine, its status, its progress events, its authentication flag, its two side
// tasks and the exits a run ends with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "platform/files.hpp"
#include "sync_core/db.hpp"
#include "sync_core/status.hpp"

namespace engine_test {
namespace {

namespace db = sync_core::db;
namespace engine = sync_core::engine;
namespace progress = sync_core::progress;
using engine::EngineExit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Characters are kept one by one until there are eight, and the others are passed over. In
// "ab_c-12345678xyz" the underscore is dropped, which leaves abc-1234. When nothing is kept the
// label is a question mark, never empty brackets.
TEST(EngineLabelTest, FirstEightAsciiLettersDigitsOrHyphens) {
  const std::pair<std::string, std::string> cases[] = {
      {"ab_c-12345678xyz", "[abc-1234]"},
      {"çà_", "[?]"},
      {"", "[?]"},
      {"abc", "[abc]"},
      {"ééAB-9", "[AB-9]"},          // non-ASCII letters are skipped, not counted
      {"12345678", "[12345678]"},
      {"a.b c/d", "[abcd]"},
  };
  for (const auto& [space_id, label] : cases) EXPECT_EQ(engine::space_label(space_id), label) << space_id;
}

// An exit has two forms: a sentence for the user through {} and the variant with its fields
// through {:?}. An unknown process id drops the bracketed part of the sentence but shows as None
// in the debug form.
TEST(EngineExitTest, TextsAndDebugFormsNameTheVariant) {
  struct Case {
    EngineExit exit;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {EngineExit::LockBusy{4242}, "outro processo (PID 4242) já sincroniza este space", "LockBusy { pid: Some(4242) }"},
      {EngineExit::LockBusy{std::nullopt}, "outro processo já sincroniza este space", "LockBusy { pid: None }"},
      {EngineExit::AuthFailed{}, "token de sync inválido ou revogado", "AuthFailed"},
      {EngineExit::Shutdown{}, "shutdown solicitado", "Shutdown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.exit), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.exit), c.debug);
    // The host recognises the exit by type, also under context added on the way out.
    auto error = engine::make_exit_error(c.exit);
    EXPECT_EQ(fmt::format("{}", error), c.text);
    // Context changes what the error prints, so a host that compared texts would miss the exit.
    // Looking it up by type still finds it, with its fields intact.
    error.add_context("run");
    ASSERT_NE(engine::exit_of(error), nullptr);
    EXPECT_EQ(*engine::exit_of(error), c.exit);
  }
  // An error that carries no exit gives a null pointer, which callers have to test before they
  // dereference it.
  EXPECT_EQ(engine::exit_of(platform::Error("other")), nullptr);
}

class EngineConstructionTest : public EngineTest {};

TEST_F(EngineConstructionTest, FreshEngineStartsUnpausedAndStarting) {
  // The capture starts before the engine is made, because the restored-state line is written
  // during construction.
  LogCapture log;
  auto& engine = make_engine();
  EXPECT_EQ(engine.label(), "[notes]");
  EXPECT_EQ(engine.device_id().size(), 36u);
  EXPECT_EQ(engine.device_id(), db::ensure_device_id(engine.db()));  // stored, not made up per engine
  EXPECT_FALSE(engine.mass_delete_paused());
  EXPECT_FALSE(engine.auth_failed());
  EXPECT_FALSE(engine.watcher_overflowed());
  const auto status = engine.status_snapshot();
  EXPECT_EQ(status.space_id, kSpace);
  EXPECT_EQ(status.phase, "starting");
  EXPECT_THAT(log.matching("estado restaurado"), IsEmpty());
}

TEST_F(EngineConstructionTest, RestoredPauseAndHeldDeletesAreLoggedOnce) {
  struct Case {
    std::optional<std::string> paused_meta;
    bool held_delete;
    bool paused;
    std::optional<std::string> line;  // the restored-state line after the label, when expected
  };
  // Only the exact text "1" restores the pause: "true" and "11" do not. The line is logged when
  // either the pause or a held delete was found, so the last row logs it with the pause off.
  const Case cases[] = {
      {std::nullopt, false, false, std::nullopt},
      {"true", false, false, std::nullopt},
      {"0", false, false, std::nullopt},
      {"11", false, false, std::nullopt},
      {"1", false, true, "♻️  estado restaurado: mass_delete_paused=true, pending_deletes=0"},
      {"0", true, false, "♻️  estado restaurado: mass_delete_paused=false, pending_deletes=1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paused_meta.value_or("<absent>"));
    config_.space_id = fmt::format("space-{}", ++n);  // a database of its own
    auto& setup = make_engine();
    if (c.paused_meta) db::set_meta(setup.db(), db::kMassDeletePausedKey, *c.paused_meta);
    if (c.held_delete) db::add_pending_delete(setup.db(), "gone.md", db::kReasonMassDeletePause);
    // The first engine exists only to put the state into the store. It is destroyed here so that
    // the second one has to read that state back, and setup must not be used after this.
    engine_.reset();

    // Starting the capture only now keeps anything logged by the first engine out of the count.
    LogCapture log;
    auto& engine = make_engine();
    EXPECT_EQ(engine.mass_delete_paused(), c.paused);
    const auto lines = log.matching("estado restaurado");
    if (c.line) {
      ASSERT_THAT(lines, SizeIs(1));
      EXPECT_THAT(lines[0], HasSubstr(fmt::format("[halvex] [space-{}] {}", n, *c.line)));
      EXPECT_THAT(lines[0], HasSubstr("INFO"));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

// The first call sets the flag and logs; the second finds it set and stays silent. The line
// therefore names where the failure was first met, not the last place that noticed it.
TEST_F(EngineConstructionTest, AuthFailureIsLoggedOnceNamingTheFirstPlace) {
  LogCapture log;
  auto& engine = make_engine();
  engine.mark_auth_failed("bootstrap_skeleton");
  engine.mark_auth_failed("sse_loop");
  EXPECT_TRUE(engine.auth_failed());
  const auto lines = log.matching("AUTH inválida");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("[halvex] [notes] ❌ AUTH inválida (bootstrap_skeleton) — engine vai parar "
                                  "(token expirou ou foi revogado)"));
}

TEST_F(EngineConstructionTest, EventsGoToTheLatestSenderOnlyAndNeverFail) {
  auto& engine = make_engine();
  const progress::Warning before{"before"};
  engine.emit(before);  // no sender yet: dropped

  auto first = std::make_shared<EventChannel>(engine.strand());
  auto second = std::make_shared<EventChannel>(engine.strand());
  // with_progress replaces the sender and returns the engine, so the event goes to the new
  // channel. After the second call the first channel gets nothing more.
  engine.with_progress(first).emit(progress::Warning{"one"});
  engine.with_progress(second).emit(progress::Warning{"two"});
  EXPECT_THAT(drain_event_json(*first), ElementsAre(R"({"kind":"warning","message":"one"})"));
  EXPECT_THAT(drain_event_json(*second), ElementsAre(R"({"kind":"warning","message":"two"})"));

  // Emitting to a closed channel must neither throw nor fall back to the earlier channel. Both are
  // drained afterwards to show that the event is simply lost.
  second->close();  // the receiver is gone
  engine.emit(progress::Warning{"three"});
  EXPECT_THAT(drain_event_json(*first), IsEmpty());
  EXPECT_THAT(drain_event_json(*second), IsEmpty());
}

TEST_F(EngineConstructionTest, PhaseChangesCountAsProgress) {
  use_manual_clock();
  auto& engine = make_engine();
  const auto created = engine.status_snapshot();
  clock_.advance(3s);
  // Setting the phase stamps both the update time and the progress time with the clock, three
  // seconds after the start. Only started_at keeps its value.
  engine.set_phase("bootstrap");
  const auto status = engine.status_snapshot();
  EXPECT_EQ(status.phase, "bootstrap");
  EXPECT_EQ(status.last_progress_at, created.started_at + 3s);
  EXPECT_EQ(status.updated_at, created.started_at + 3s);
  EXPECT_EQ(status.started_at, created.started_at);
}

TEST_F(EngineConstructionTest, StatusCountsComeFromTheStoreAndCapTheJournal) {
  use_manual_clock();
  auto& engine = make_engine();
  // The count of waiting journal entries stops at 10000, so 12000 rows are enough to show the cap,
  // while the two pulls are counted exactly.
  for (int i = 0; i < 12000; ++i) db::append_change_journal(engine.db(), fmt::format("f{}.md", i), db::kChangeEvent);
  db::add_pending_pull(engine.db(), "a.md", "3", "boom");
  db::add_pending_pull(engine.db(), "b.md", "4", std::nullopt);
  const auto before = engine.status_snapshot();
  clock_.advance(2s);
  // Counts change only through this call. It moves updated_at by the two seconds but leaves
  // last_progress_at alone, so a run that is stuck but still counted does not look as if it
  // advanced.
  engine.refresh_status_counts();
  const auto status = engine.status_snapshot();
  EXPECT_EQ(status.pending_journal, 10000u);
  EXPECT_EQ(status.pending_pulls, 2u);
  EXPECT_EQ(status.pending_merges, 0u);
  EXPECT_EQ(status.updated_at, before.updated_at + 2s);
  EXPECT_EQ(status.last_progress_at, before.last_progress_at);  // counting is not progress
}

TEST_F(EngineConstructionTest, StatusWriterKeepsTheStatusFileCurrent) {
  options_.timings.status_period = 20ms;
  auto& engine = make_engine();
  engine.set_phase("poll");
  db::add_pending_pull(engine.db(), "a.md", "1", std::nullopt);
  auto writer = engine_->spawn_status_writer();

  const auto path = sync_core::status::status_path(kSpace);
  // A file that is missing or cannot be parsed counts as not yet, so the polling goes on until the
  // writer has produced a full status with the expected number of pulls.
  const auto file_shows = [&](std::uint64_t pulls) {
    auto text = platform::files::read_file(path);
    if (!text) return false;
    auto status = sync_core::status::parse_status(*text);
    return status && status->phase == "poll" && status->pending_pulls == pulls && status->space_id == kSpace;
  };
  EXPECT_TRUE(eventually([&] { return file_shows(1); }));
  // Later ticks count again: the file follows the store.
  db::add_pending_pull(engine.db(), "b.md", "1", std::nullopt);
  EXPECT_TRUE(eventually([&] { return file_shows(2); }));
  // The task uses the engine, so the test waits for it to end after the abort instead of leaving
  // it running into the tear-down.
  writer.abort();
  EXPECT_TRUE(eventually([&] { return writer.is_finished(); }));
}

TEST_F(EngineConstructionTest, KickFileWakesTheKickNotifierAndIsConsumed) {
  options_.timings.kick_period = 20ms;
  auto& engine = make_engine();
  auto watcher = engine_->spawn_kick_watcher();
  const auto kick = sync_core::status::kick_path(kSpace);
  // An empty file is enough: its presence is the signal, and the watcher removes it once it has
  // been taken.
  write_bytes(kick, "");
  run(engine.kick().wait());  // would hang (and abort the test) without a wake-up
  EXPECT_FALSE(fs::exists(kick));

  // A second kick made while nobody waits is stored and completes the next wait.
  write_bytes(kick, "");
  // Waiting for the file to vanish first proves that the kick was taken while nobody was waiting.
  // Only then does the next wait show that the wake-up was stored.
  EXPECT_TRUE(eventually([&] { return !fs::exists(kick); }));
  run(engine.kick().wait());
  watcher.abort();
  EXPECT_TRUE(eventually([&] { return watcher.is_finished(); }));
}

// A kick made while the engine runs is taken when it is made, not at the next period: a user who
// cancelled a mass delete waits for the files it brings back.
TEST_F(EngineConstructionTest, KickMadeWhileRunningIsTakenBeforeThePeriod) {
  // With a period of one hour, a kick that is taken within the five seconds allowed below cannot
  // have been found by a periodic look.
  options_.timings.kick_period = std::chrono::hours(1);
  auto& engine = make_engine();
  const auto kick = sync_core::status::kick_path(kSpace);
  write_bytes(kick, "");  // taken by the first look, which comes at once
  auto watcher = engine_->spawn_kick_watcher();
  // This wait uses up the wake-up of the first look. Without it, the last wait could be completed
  // by that one and would prove nothing about the second kick.
  run(engine.kick().wait());
  EXPECT_FALSE(fs::exists(kick));

  write_bytes(kick, "");
  ASSERT_TRUE(eventually([&] { return !fs::exists(kick); }, 5s));
  run(engine.kick().wait());
  watcher.abort();
  EXPECT_TRUE(eventually([&] { return watcher.is_finished(); }));
}

TEST_F(EngineConstructionTest, ForwardsReachTheStore) {
  make_engine();
  const SyncEngine engine = front_door();
  // One row per path gives each forward something to count. Marking b.md terminal leaves a.md as
  // the only pending one, hence one of each.
  db::append_change_journal(store(), "a.md", db::kChangeEvent);
  db::append_change_journal(store(), "b.md", db::kChangeEvent);
  db::mark_journal_terminal_for_path(store(), "b.md", "HTTP 422: no");
  EXPECT_EQ(engine.outbox_health().pending, 1);
  EXPECT_EQ(engine.outbox_health().terminal, 1);
  EXPECT_THAT(engine.outbox_list_terminal(), SizeIs(1));
  // The steps depend on their order: the retry takes b.md out of the terminal state, the cancel
  // touches only a.md, and the purge then finds exactly that one cancelled row.
  EXPECT_EQ(engine.outbox_retry_terminal(std::string_view("b.md")), 1u);
  EXPECT_EQ(engine.outbox_cancel_path("a.md"), 1u);
  EXPECT_EQ(engine.outbox_purge_cancelled(), 1u);
  db::add_pending_delete(store(), "gone.md", db::kReasonMassDeletePause);
  ASSERT_THAT(engine.list_pending_deletes_public(), SizeIs(1));
  EXPECT_EQ(engine.list_pending_deletes_public()[0].path, "gone.md");
}

}  // namespace
}  // namespace engine_test
