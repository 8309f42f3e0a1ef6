// Local deletes reaching the fake service, and the mass-delete guard: held deletes, the pause in
// the store, the user's confirmation, cancellation and marker, and a token refused half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "engine_fixture.hpp"
#include "platform/json.hpp"
#include "sync_core/conflicts.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
namespace conflicts = sync_core::conflicts;
namespace db = sync_core::db;
namespace progress = sync_core::progress;
namespace fault = fake_service::fault;
using sync_core::hash::hash_content;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

class EngineDeletesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    use_manual_clock();
  }

  // As EngineTest::synced, also noting the version the deletes must send as their base.
  std::string synced(const std::string& rel, const std::string& text) {
    const std::string version = EngineTest::synced(rel, text);
    versions_[rel] = version;
    return version;
  }
  static std::string text_of(const std::string& rel) { return fmt::format("text of {}\n", rel); }

  // `count` synced files "<folder>/f00.md", "<folder>/f01.md", ...
  std::vector<std::string> synced_folder(const std::string& folder, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(fmt::format("{}/f{:02}.md", folder, i));
      synced(paths.back(), text_of(paths.back()));
    }
    return paths;
  }

  void push(const std::string& rel) {
    db::append_change_journal(store(), rel, db::kChangeEvent);
    run(engine_->sync_local_path(rel));
  }

  // The guard engaged on "big/" (10 of 100 active files), the pause stored.
  std::vector<std::string> hold_big_folder() {
    build();
    big_ = synced_folder("big", 10);
    synced_folder("rest", 90);
    fs::remove_all(local("big"));
    service_->clear_requests();
    push("big");
    EXPECT_THAT(requests_to("delete"), IsEmpty());
    EXPECT_EQ(db::count_pending_deletes(store()), 11u);
    (void)drain_events();
    return big_;
  }

  std::vector<std::string> held_paths() const {
    std::vector<std::string> out;
    for (const auto& pending : db::list_pending_deletes(store())) out.push_back(pending.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The paths of the delete requests, in the order sent.
  std::vector<std::string> deleted_paths() const {
    std::vector<std::string> out;
    for (const auto& record : requests_to("delete")) {
      auto body = platform::json::parse(record.body).value();
      EXPECT_EQ(body["base_version"], versions_.at(body["path"].get<std::string>()));
      out.push_back(body["path"].get<std::string>());
    }
    return out;
  }
  bool remote_deleted(const std::string& rel) const {
    auto file = service_->file(kSpace, rel).value();
    return file && file->deleted;
  }
  std::optional<std::string> meta(std::string_view key) const { return db::get_meta(store(), key); }
  std::vector<db::JournalRow> unprocessed() const { return db::list_unprocessed_journal(store(), -1); }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& event : drain_events()) {
      if (const auto* warning = std::get_if<progress::Warning>(&event)) out.push_back(warning->message);
    }
    return out;
  }

  void make_marker() { write_local(engine::kMassDeleteConfirmMarker, ""); }

  LogCapture logs_;
  std::map<std::string, std::string> versions_;
  std::vector<std::string> big_;
};

// ---- Single files

TEST_F(EngineDeletesTest, DeletedFileIsDeletedRemotelyWithItsBaseVersion) {
  build();
  synced("notes/a.md", "a\n");
  synced("notes/b.md", "b\n");
  fs::remove(local("notes/a.md"));
  push("notes/a.md");

  EXPECT_THAT(deleted_paths(), ElementsAre("notes/a.md"));
  EXPECT_TRUE(remote_deleted("notes/a.md"));
  EXPECT_FALSE(remote_deleted("notes/b.md"));
  const auto state = db::file_state(store(), "notes/a.md");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is_deleted);
  EXPECT_EQ(state->remote_version, service_->file(kSpace, "notes/a.md").value()->version);
  EXPECT_THAT(unprocessed(), IsEmpty());
  EXPECT_THAT(logs_.matching("🗑️ remoto delete OK: notes/a.md"), SizeIs(1));
}

TEST_F(EngineDeletesTest, PathWithoutALiveSyncedStateSendsNothing) {
  build();
  synced("gone.md", "x\n");
  db::mark_remote_deleted(store(), "gone.md", "9");
  fs::remove(local("gone.md"));
  db::upsert_file_state(store(), "blank.md", "  ", "");  // a version that is only white space
  for (const char* rel : {"never.md", "gone.md", "blank.md"}) push(rel);
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(unprocessed(), IsEmpty());
}

struct DeleteAnswerCase {
  const char* name;
  friend void PrintTo(const DeleteAnswerCase& c, std::ostream* os) { *os << c.name; }
  fake_service::Fault fault;
  bool processed;                       // the rows settled
  std::chrono::milliseconds due_after;  // when not processed
  bool given_up = false;                // the row is listed among the given-up changes
};

class DeleteAnswerTest : public EngineDeletesTest, public ::testing::WithParamInterface<DeleteAnswerCase> {};

TEST_P(DeleteAnswerTest, FailedDeleteSettlesTheOutboxByKind) {
  const DeleteAnswerCase& c = GetParam();
  build();
  synced("doc.md", "x\n");
  fs::remove(local("doc.md"));
  service_->add_fault(c.fault);
  push("doc.md");

  EXPECT_FALSE(remote_deleted("doc.md"));
  EXPECT_FALSE(db::file_state(store(), "doc.md")->is_deleted);
  if (c.processed) {
    EXPECT_THAT(db::list_due_journal(store(), -1, platform::time::to_rfc3339(clock_.now() + 24h)), IsEmpty());
  } else {
    const auto at = [&](std::chrono::milliseconds after) {
      return db::list_due_journal(store(), -1, platform::time::to_rfc3339(clock_.now() + after));
    };
    if (c.due_after > 0ms) {
      EXPECT_THAT(at(c.due_after - 1ms), IsEmpty());
    }
    EXPECT_THAT(at(c.due_after), SizeIs(1));
  }
  const auto given_up = db::list_terminal_journal(store());
  if (c.given_up) {
    ASSERT_THAT(given_up, SizeIs(1));
    EXPECT_EQ(given_up[0].path, "doc.md");
    EXPECT_THAT(given_up[0].last_error.value_or(""), HasSubstr("422"));
  } else {
    EXPECT_THAT(given_up, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeleteAnswerTest,
    ::testing::Values(
        // A refused token is no success: the delete waits, untouched, for the next sign-in.
        DeleteAnswerCase{"Unauthorized", fault::status(401).on_route("delete"), false, 0ms},
        // Rejected for good: not retried (the file stays on the service), and shown as given up.
        DeleteAnswerCase{"Rejected", fault::status(422).on_route("delete"), true, 0ms, true},
        DeleteAnswerCase{"UnavailableWithRetryAfter", fault::status(503).on_route("delete").with_retry_after("3"),
                         false, 3000ms},
        // A conflict that keeps coming with no newer version behind it is neither terminal nor an
        // authentication failure: it backs off.
        DeleteAnswerCase{"Conflict", fault::status(409).on_route("delete").fire(0), false, 1600ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineDeletesTest, RefusedTokenLeavesTheDeleteDueUntilTheNextSignIn) {
  build();
  synced("doc.md", "x\n");
  fs::remove(local("doc.md"));
  const auto refusal = service_->add_fault(fault::status(401).on_route("delete"));
  push("doc.md");
  EXPECT_TRUE(engine_->auth_failed());
  EXPECT_FALSE(remote_deleted("doc.md"));
  EXPECT_THAT(unprocessed(), SizeIs(1));
  EXPECT_EQ(service_->fault_fired(refusal), 1u);

  // Signed in again: the next run replays the row and the delete goes out.
  make_engine();
  for (const auto& row : db::list_due_journal(store(), -1, platform::time::to_rfc3339(clock_.now()))) {
    run(engine_->sync_local_path(row.path));
  }
  EXPECT_TRUE(remote_deleted("doc.md"));
  EXPECT_THAT(unprocessed(), IsEmpty());
}

// ---- Folders and the guard

struct FolderCase {
  const char* name;
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
  int files;  // in the vanished folder, out of 100 active files
  bool held;
};

class FolderDeleteTest : public EngineDeletesTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderDeleteTest, FolderAtTheThresholdIsHeldBelowItDeletedFileByFile) {
  const FolderCase& c = GetParam();
  build();
  const auto gone = synced_folder("dir", c.files);
  synced_folder("rest", 100 - c.files);
  fs::remove_all(local("dir"));
  service_->clear_requests();
  push("dir");

  EXPECT_THAT(unprocessed(), IsEmpty());
  if (!c.held) {
    EXPECT_THAT(deleted_paths(), UnorderedElementsAreArray(gone));
    for (const auto& rel : gone) EXPECT_TRUE(remote_deleted(rel)) << rel;
    EXPECT_THAT(held_paths(), IsEmpty());
    EXPECT_EQ(meta(db::kMassDeletePausedKey).value_or("0"), "0");
    EXPECT_FALSE(engine_->mass_delete_paused());
    EXPECT_THAT(warnings(), IsEmpty());
    EXPECT_THAT(logs_.matching(fmt::format("🗑️ delete recursivo em dir/ ({} ficheiros)", c.files)), SizeIs(1));
    return;
  }
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  std::vector<std::string> expected = gone;
  expected.push_back("dir");
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(held_paths(), ElementsAreArray(expected));
  for (const auto& pending : db::list_pending_deletes(store())) {
    EXPECT_EQ(pending.reason, "mass_delete_pause");
    if (pending.path == "dir") {
      EXPECT_EQ(pending.remote_version, std::nullopt);
    } else {
      EXPECT_EQ(pending.remote_version, versions_.at(pending.path));
      EXPECT_EQ(pending.last_synced_hash, hash_content(text_of(pending.path)));
    }
  }
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "1");
  EXPECT_EQ(meta(db::kMassDeletePausedAtKey), platform::time::to_rfc3339(clock_.now()));
  EXPECT_TRUE(engine_->mass_delete_paused());
  EXPECT_THAT(warnings(), ElementsAre("Detectados 10 ficheiros apagados em 'dir/'. Sync pausado: 11 pendente(s). "
                                      "Confirma na UI ou cria .halvex-confirm-mass-delete."));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FolderDeleteTest,
                         ::testing::Values(FolderCase{"NineFiles", 9, false}, FolderCase{"TenFiles", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineDeletesTest, MarkerLetsAFolderThroughOutsideAPauseAndStays) {
  build();
  const auto gone = synced_folder("big", 10);
  synced_folder("rest", 90);
  make_marker();
  fs::remove_all(local("big"));
  push("big");
  EXPECT_THAT(deleted_paths(), UnorderedElementsAreArray(gone));
  EXPECT_THAT(held_paths(), IsEmpty());
  EXPECT_TRUE(fs::exists(local(engine::kMassDeleteConfirmMarker)));
}

TEST_F(EngineDeletesTest, LaterDeleteWhilePausedIsHeldToo) {
  hold_big_folder();
  fs::remove(local("rest/f00.md"));
  push("rest/f00.md");
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(held_paths(), Contains("rest/f00.md"));
  EXPECT_THAT(warnings(), ElementsAre("Delete em massa pausado. 12 ficheiro(s) em fila — confirma na UI para propagar "
                                      "ou cancela para restaurar."));
  EXPECT_THAT(logs_.matching("⏸️  delete pausado — enfileirado rest/f00.md (total pendentes: 12)"), SizeIs(1));
  EXPECT_THAT(unprocessed(), IsEmpty());
}

TEST_F(EngineDeletesTest, MarkerWhilePausedDropsTheHeldDeletesThenDeletesNormally) {
  const auto big = hold_big_folder();
  make_marker();
  fs::remove(local("rest/f00.md"));
  push("rest/f00.md");
  // Only the path at hand reaches the service; the held ones are dropped, not sent.
  EXPECT_THAT(deleted_paths(), ElementsAre("rest/f00.md"));
  EXPECT_THAT(held_paths(), IsEmpty());
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "0");
  EXPECT_FALSE(engine_->mass_delete_paused());
  EXPECT_FALSE(fs::exists(local(engine::kMassDeleteConfirmMarker)));
  for (const auto& rel : big) EXPECT_FALSE(remote_deleted(rel)) << rel;
  EXPECT_THAT(logs_.matching("🧹 pending_deletes limpa (11 item(s)) após confirmação via marker"), SizeIs(1));
}

TEST_F(EngineDeletesTest, ConfirmationSendsTheHeldDeletesDeepestFirstEqualDepthsInTheirOrder) {
  const auto big = hold_big_folder();
  // A subset of one depth: sent in the order given, the rest stays held and the pause with it.
  EXPECT_EQ(run(front_door().confirm_pending_deletes_public(
                std::vector<std::string>{"big/f09.md", "big/f03.md", "big/f05.md"})),
            3u);
  EXPECT_THAT(deleted_paths(), ElementsAre("big/f09.md", "big/f03.md", "big/f05.md"));
  EXPECT_THAT(held_paths(), SizeIs(8));
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "1");

  // The rest, including the folder's own entry (nothing to send for it).
  service_->clear_requests();
  EXPECT_EQ(run(front_door().confirm_pending_deletes_public(std::nullopt)), 8u);
  EXPECT_THAT(deleted_paths(), ElementsAre("big/f00.md", "big/f01.md", "big/f02.md", "big/f04.md", "big/f06.md",
                                           "big/f07.md", "big/f08.md"));
  for (const auto& rel : big) EXPECT_TRUE(remote_deleted(rel)) << rel;
  EXPECT_THAT(held_paths(), IsEmpty());
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "0");
  EXPECT_FALSE(engine_->mass_delete_paused());
  EXPECT_THAT(logs_.matching("🟢 fila vazia, mass-delete pause limpa"), SizeIs(1));
}

TEST_F(EngineDeletesTest, AConfirmationHoldsTheEngineAfterTheCommandDropsIt) {
  hold_big_folder();
  // What a command keeps of the engine is the awaitable; the fixture's hold goes too.
  auto confirming = front_door().confirm_pending_deletes_public(std::nullopt);
  engine_.reset();
  EXPECT_EQ(run(std::move(confirming)), 11u);
  EXPECT_THAT(deleted_paths(), SizeIs(10));
}

TEST_F(EngineDeletesTest, ConfirmationDropsAHeldPathWhoseFileIsBack) {
  hold_big_folder();
  write_local("big/f04.md", "back\n");
  EXPECT_EQ(run(front_door().confirm_pending_deletes_public(std::vector<std::string>{"big/f04.md", "big/f05.md"})),
            1u);
  EXPECT_THAT(deleted_paths(), ElementsAre("big/f05.md"));
  EXPECT_THAT(held_paths(), Not(Contains("big/f04.md")));
  EXPECT_FALSE(remote_deleted("big/f04.md"));
}

// Whether a held file is back follows links: a link to a file stands for it, a dangling one is
// only what is left where the file was, and its delete goes out.
TEST_F(EngineDeletesTest, ConfirmationCountsALinkAsTheFileBackOnlyWhenItLeadsToOne) {
  hold_big_folder();
  fs::create_directories(local("big"));
  fs::create_symlink("../rest/f00.md", local("big/f04.md"));
  fs::create_symlink("nowhere.md", local("big/f05.md"));
  fs::create_symlink("f05.md", local("big/f06.md"));  // a link to the dangling link
  EXPECT_EQ(run(front_door().confirm_pending_deletes_public(
                std::vector<std::string>{"big/f04.md", "big/f05.md", "big/f06.md"})),
            2u);
  EXPECT_THAT(deleted_paths(), ElementsAre("big/f05.md", "big/f06.md"));
  EXPECT_FALSE(remote_deleted("big/f04.md"));
  EXPECT_THAT(held_paths(), Not(Contains(AnyOf("big/f04.md", "big/f05.md", "big/f06.md"))));
  // The links are the user's: the confirmation leaves them where they are.
  EXPECT_TRUE(fs::is_symlink(local("big/f05.md")));
}

TEST_F(EngineDeletesTest, CancellationRestoresMissingFilesAndKeepsLocalEdits) {
  const auto big = hold_big_folder();
  write_local("big/f00.md", text_of("big/f00.md"));  // back, as synced
  write_local("big/f01.md", "edited while held\n");  // back, edited

  // A subset first: the rest stays held, and so does the pause.
  EXPECT_EQ(front_door().cancel_pending_deletes_public(std::vector<std::string>{"big/f02.md", "nothing-held.md"}),
            1u);
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "1");
  EXPECT_THAT(held_paths(), SizeIs(10));

  EXPECT_EQ(front_door().cancel_pending_deletes_public(std::nullopt), 10u);
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(held_paths(), IsEmpty());
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "0");
  EXPECT_EQ(meta(db::kMassDeletePausedAtKey), "");
  EXPECT_FALSE(engine_->mass_delete_paused());

  std::vector<std::string> pulled;
  for (const auto& pull : db::list_pending_pulls(store(), -1)) {
    EXPECT_EQ(pull.version, versions_.at(pull.path));
    EXPECT_EQ(pull.last_error, "cancel_pending_delete");
    pulled.push_back(pull.path);
  }
  std::vector<std::string> expected;
  for (const auto& rel : big) {
    if (rel != "big/f01.md") expected.push_back(rel);
  }
  EXPECT_THAT(pulled, UnorderedElementsAreArray(expected));
  EXPECT_EQ(read_local("big/f01.md"), "edited while held\n");
  EXPECT_THAT(logs_.matching("🛡️ cancel_pending_delete preserva local big/f01.md (edição não sincronizada)"), SizeIs(1));
  EXPECT_THAT(logs_.matching("❌ 10 delete(s) cancelado(s); 8 re-enfileirados em pending_pulls; 1 preservados"),
              SizeIs(1));
}

// More held files than a retry pass takes of the downloads that failed before: the pass after the
// cancel brings back every held file at once, with its events, and downloads nothing else; the
// engine running the space is kicked so that the pass comes at once.
TEST_F(EngineDeletesTest, CancelRestoresEveryHeldPathInOnePassAndNothingElse) {
  build();
  const auto held = synced_folder("many", 60);
  const auto others = synced_folder("rest", 60);
  fs::remove_all(local("many"));
  push("many");
  ASSERT_EQ(db::count_pending_deletes(store()), 61u);
  write_local("many/f07.md", "edited while held\n");
  // An older download that keeps failing (a file stands where its folder would be): the tick's
  // business, not the restore's.
  seed("failing/f.md", "failing\n");
  write_local("failing", "a file in the way\n");
  db::add_pending_pull(store(), "failing/f.md", "1", "fetch_manifest_entry returned Failed");
  fs::remove(sync_core::status::kick_path(kSpace));
  service_->clear_requests();
  (void)drain_events();

  EXPECT_EQ(front_door().cancel_pending_deletes_public(std::nullopt), 61u);
  EXPECT_TRUE(sync_core::status::consume_kick(kSpace));
  run(engine_->retry_pending_pulls());

  std::vector<std::string> restored;
  for (const auto& rel : held) {
    if (rel != "many/f07.md") restored.push_back(rel);
  }
  for (const auto& rel : restored) EXPECT_EQ(read_local(rel), text_of(rel)) << rel;
  EXPECT_EQ(read_local("many/f07.md"), "edited while held\n");
  std::vector<std::string> fetched;
  for (const auto& record : requests_to("content")) {
    fetched.push_back(fake_service::url::query_value(record.query_params, "path").value_or("?"));
  }
  std::erase(fetched, "failing/f.md");
  EXPECT_THAT(fetched, UnorderedElementsAreArray(restored));
  std::vector<std::string> started;
  std::vector<std::string> done;
  for (const auto& event : drain_events()) {
    if (const auto* file = std::get_if<progress::FileStarted>(&event)) started.push_back(file->path);
    if (const auto* file = std::get_if<progress::FileDone>(&event)) done.push_back(file->path);
  }
  std::erase(started, "failing/f.md");
  EXPECT_THAT(started, UnorderedElementsAreArray(restored));
  EXPECT_THAT(done, UnorderedElementsAreArray(restored));
  std::vector<std::string> pending;
  for (const auto& pull : db::list_pending_pulls(store(), -1)) pending.push_back(pull.path);
  EXPECT_THAT(pending, ElementsAre("failing/f.md"));
  for (const auto& rel : others) EXPECT_EQ(read_local(rel), text_of(rel));
}

TEST_F(EngineDeletesTest, RefusedTokenHalfWayThroughAFolderHoldsTheRest) {
  build();
  const auto files = synced_folder("half", 5);
  fs::remove_all(local("half"));
  service_->add_fault(fault::status(401).on_route("delete").skipping(2));
  push("half");

  EXPECT_TRUE(engine_->auth_failed());
  const auto sent = requests_to("delete");
  ASSERT_THAT(sent, SizeIs(3));
  std::vector<std::string> done;
  for (std::size_t i = 0; i < 2; ++i) done.push_back(platform::json::parse(sent[i].body).value()["path"].get<std::string>());
  const auto refused = platform::json::parse(sent[2].body).value()["path"].get<std::string>();
  for (const auto& rel : done) EXPECT_TRUE(remote_deleted(rel)) << rel;
  EXPECT_FALSE(remote_deleted(refused));

  // Every path not done, the one that met the refusal included, waits for a confirmation.
  std::vector<std::string> rest;
  for (const auto& rel : files) {
    if (std::find(done.begin(), done.end(), rel) == done.end()) rest.push_back(rel);
  }
  EXPECT_THAT(held_paths(), UnorderedElementsAreArray(rest));
  EXPECT_THAT(held_paths(), Contains(refused));
  EXPECT_THAT(db::list_pending_deletes(store()), Each(Field(&db::PendingDelete::reason, "auth_failure_partial")));
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "1");
  EXPECT_THAT(warnings(), ElementsAre("Sessão expirada durante delete em massa em 'half/'. 2/5 concluídos; 3 aguardam "
                                      "confirmação após reautenticação."));
  EXPECT_THAT(unprocessed(), IsEmpty());

  // Signed in again, the confirmation sends them.
  service_->clear_faults();
  make_engine();
  EXPECT_EQ(run(front_door().confirm_pending_deletes_public(std::nullopt)), 3u);
  for (const auto& rel : files) EXPECT_TRUE(remote_deleted(rel)) << rel;
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "0");
}

TEST_F(EngineDeletesTest, UnreadablePauseCountsAsPaused) {
  build();
  const auto files = synced_folder("small", 3);
  {
    // A value of the wrong type: the store can read the row but cannot tell what it says.
    db_test::RawDb raw(sync_core::config::sqlite_path(kSpace));
    raw.exec("INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('mass_delete_paused', X'30')");
  }
  ASSERT_FALSE(db::try_is_mass_delete_paused(store()));
  fs::remove_all(local("small"));
  push("small");

  EXPECT_THAT(requests_to("delete"), IsEmpty());
  std::vector<std::string> expected = files;
  expected.insert(expected.begin(), "small");
  EXPECT_THAT(held_paths(), ElementsAreArray(expected));
  EXPECT_TRUE(engine_->mass_delete_paused());
  EXPECT_THAT(logs_.matching("a tratar como pausado"), SizeIs(1));
  EXPECT_THAT(warnings(), SizeIs(1));
}

// ---- A synced file whose path now holds a folder

class FileBecameFolderTest : public EngineDeletesTest, public ::testing::WithParamInterface<bool> {};

// The folder's files below the path are synced already (uploaded before the folder's own push):
// they are the new folder's and stay, whatever the guard does with the file.
TEST_P(FileBecameFolderTest, TheFileAloneIsDeletedOrHeldWhilePaused) {
  const bool paused = GetParam();
  build();
  synced("todo", "the list as a file\n");
  synced_folder("rest", 20);
  fs::remove(local("todo"));
  const auto inside = synced_folder("todo", 12);  // above the threshold of 10
  if (paused) db::set_mass_delete_paused(store(), true);
  service_->clear_requests();
  push("todo");

  EXPECT_THAT(unprocessed(), IsEmpty());
  for (const auto& rel : inside) EXPECT_FALSE(remote_deleted(rel)) << rel;
  if (!paused) {
    EXPECT_THAT(deleted_paths(), ElementsAre("todo"));
    EXPECT_TRUE(remote_deleted("todo"));
    EXPECT_TRUE(db::file_state(store(), "todo")->is_deleted);
    EXPECT_THAT(held_paths(), IsEmpty());
    EXPECT_THAT(warnings(), IsEmpty());
    return;
  }
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(held_paths(), ElementsAre("todo"));
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("Delete em massa pausado. 1 ficheiro(s) em fila")));
  // Confirmed, the file is deleted: the folder in its place is not the file back.
  EXPECT_EQ(run(front_door().confirm_pending_deletes_public(std::nullopt)), 1u);
  EXPECT_THAT(deleted_paths(), ElementsAre("todo"));
  EXPECT_TRUE(remote_deleted("todo"));
  EXPECT_THAT(held_paths(), IsEmpty());
  for (const auto& rel : inside) EXPECT_FALSE(remote_deleted(rel)) << rel;
  EXPECT_TRUE(fs::is_directory(local("todo")));
}

INSTANTIATE_TEST_SUITE_P(Pause, FileBecameFolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Paused" : "NotPaused"); });

// ---- A synced folder whose path now holds a file

struct FolderBecameFileCase {
  const char* name;
  friend void PrintTo(const FolderBecameFileCase& c, std::ostream* os) { *os << c.name; }
  int files;  // in the replaced folder, out of 100 active files
  bool held;
};

class FolderBecameFileTest : public EngineDeletesTest, public ::testing::WithParamInterface<FolderBecameFileCase> {};

// The folder's files are deleted (or held, as for any vanished folder) before the file goes up;
// the file itself is never held.
TEST_P(FolderBecameFileTest, TheFolderIsDeletedOrHeldThenTheFileGoesUp) {
  const FolderBecameFileCase& c = GetParam();
  build();
  const auto inside = synced_folder("todo", c.files);
  synced_folder("rest", 100 - c.files);
  fs::remove_all(local("todo"));
  write_local("todo", "a file where the folder was\n");
  service_->clear_requests();
  push("todo");

  EXPECT_EQ(server_text("todo"), "a file where the folder was\n");
  EXPECT_THAT(unprocessed(), IsEmpty());
  EXPECT_THAT(held_paths(), Not(Contains("todo")));
  if (c.held) {
    EXPECT_THAT(requests_to("delete"), IsEmpty());
    EXPECT_THAT(held_paths(), UnorderedElementsAreArray(inside));
    EXPECT_EQ(meta(db::kMassDeletePausedKey), "1");
    EXPECT_THAT(warnings(), SizeIs(1));
    // An edit of the file while its folder's deletes are held goes up without asking again.
    write_local("todo", "edited while held\n");
    push("todo");
    EXPECT_EQ(server_text("todo"), "edited while held\n");
    EXPECT_THAT(warnings(), IsEmpty());
    EXPECT_THAT(requests_to("delete"), IsEmpty());
    return;
  }
  EXPECT_THAT(deleted_paths(), UnorderedElementsAreArray(inside));
  for (const auto& rel : inside) EXPECT_TRUE(remote_deleted(rel)) << rel;
  // Every delete went out before the file's upload.
  const auto all = service_->requests();
  const auto first_upload = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.route == "prepare-put"; });
  EXPECT_TRUE(std::none_of(first_upload, all.end(), [](const auto& r) { return r.route == "delete"; }));
  EXPECT_THAT(held_paths(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FolderBecameFileTest,
                         ::testing::Values(FolderBecameFileCase{"NineFiles", 9, false},
                                           FolderBecameFileCase{"TenFiles", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A delete the service refuses with 409: the file was changed elsewhere

// The conflict copies in the folder and what each holds.
std::map<std::string, std::string> conflict_copies(const fs::path& sync_dir) {
  std::map<std::string, std::string> out;
  for (const auto& rel : tree(sync_dir)) {
    if (rel.find(".conflict-") != std::string::npos) out[rel] = read_bytes(sync_dir / rel);
  }
  return out;
}

struct EditedElsewhereCase {
  const char* name;
  friend void PrintTo(const EditedElsewhereCase& c, std::ostream* os) { *os << c.name; }
  // Synced files, before anything happens.
  std::vector<std::string> synced;
  // The file the other device edits meanwhile.
  std::string edited;
  // What the person does here, on the folder.
  std::function<void(EngineDeletesTest&, const fs::path&)> change_here;
  // The paths pushed afterwards, in order (as the debounce would hand them over).
  std::vector<std::string> pushed;
  // Where the edit is found in the end: under its own name, or in a conflict copy (its name).
  std::optional<std::string> restored_at;
  std::optional<std::string> copy_of;
};

class EditedElsewhereTest : public EngineDeletesTest, public ::testing::WithParamInterface<EditedElsewhereCase> {};

// The edit survives: back under its name where it can be, beside what took its place here where
// it cannot; the other deletes go on and the folder and the service end equal.
TEST_P(EditedElsewhereTest, TheEditSurvivesAndTheRestConverges) {
  const EditedElsewhereCase& c = GetParam();
  build();
  for (const auto& rel : c.synced) synced(rel, text_of(rel));
  const std::string edit = "edited on the other device\n";
  seed(c.edited, edit);
  c.change_here(*this, sync_dir_);
  for (const auto& rel : c.pushed) push(rel);

  if (c.restored_at) {
    EXPECT_EQ(read_local(*c.restored_at), edit);
    EXPECT_THAT(conflict_copies(sync_dir_), IsEmpty());
  }
  if (c.copy_of) {
    const auto copies = conflict_copies(sync_dir_);
    ASSERT_THAT(copies, SizeIs(1));
    EXPECT_THAT(copies.begin()->first, ::testing::StartsWith(*c.copy_of + ".conflict-"));
    EXPECT_EQ(copies.begin()->second, edit);
  }
  EXPECT_THAT(warnings(), Contains(HasSubstr(c.edited)));
  EXPECT_THAT(differences(), IsEmpty());
  EXPECT_THAT(db::list_terminal_journal(store()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EditedElsewhereTest,
    ::testing::Values(
        EditedElsewhereCase{"FileDeleted", {"doc.md", "keep.md"}, "doc.md",
                            [](EngineDeletesTest&, const fs::path& dir) { fs::remove(dir / "doc.md"); },
                            {"doc.md"}, "doc.md", std::nullopt},
        EditedElsewhereCase{"FolderDeleted", {"d/a.md", "d/b.md", "keep.md"}, "d/a.md",
                            [](EngineDeletesTest&, const fs::path& dir) { fs::remove_all(dir / "d"); },
                            {"d"}, "d/a.md", std::nullopt},
        EditedElsewhereCase{"FolderReplacedByAFile", {"todo/item.md", "todo/other.md", "keep.md"}, "todo/item.md",
                            [](EngineDeletesTest&, const fs::path& dir) {
                              fs::remove_all(dir / "todo");
                              write_bytes(dir / "todo", "a file where the folder was\n");
                            },
                            {"todo"}, std::nullopt, "todo"},
        EditedElsewhereCase{"FileReplacedByAFolder", {"todo", "keep.md"}, "todo",
                            [](EngineDeletesTest&, const fs::path& dir) {
                              fs::remove(dir / "todo");
                              write_bytes(dir / "todo" / "item.md", "a folder where the file was\n");
                            },
                            {"todo/item.md", "todo"}, std::nullopt, "todo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's edit reached this side first, as a download that cannot be written (a folder
// stands at the file's path here): the delete that follows keeps the edit, and the download
// waiting for the path ends with it.
TEST_F(EngineDeletesTest, FileReplacedByAFolderAfterTheFeedBroughtTheEdit) {
  build();
  synced("todo", text_of("todo"));
  synced("keep.md", text_of("keep.md"));
  fs::remove(local("todo"));
  write_local("todo/item.md", "a folder where the file was\n");
  const std::string edit = "edited on the other device\n";
  seed("todo", edit);
  run(engine_->poll_remote());
  push("todo/item.md");
  push("todo");
  run(engine_->retry_pending_pulls());
  (void)drain_events();
  run(engine_->retry_pending_pulls());

  const auto copies = conflict_copies(sync_dir_);
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(copies.begin()->second, edit);
  EXPECT_THAT(only<progress::FileFailed>(drain_events()), IsEmpty());
  EXPECT_THAT(differences(), IsEmpty());
}

// Another device made a file at the name of a folder made here, each before seeing the other's:
// the folder stays, the file's text goes beside it, and the service ends with the folder only, so
// that no side waits for a name the other holds.
struct NameTakenByAFolderCase {
  const char* name;
  friend void PrintTo(const NameTakenByAFolderCase& c, std::ostream* os) { *os << c.name; }
  bool by_feed;  // else by the start-up's pull
};

class NameTakenByAFolderTest : public EngineDeletesTest,
                               public ::testing::WithParamInterface<NameTakenByAFolderCase> {};

TEST_P(NameTakenByAFolderTest, AFileMadeElsewhereEndsBesideTheFolderMadeHere) {
  build();
  write_local("ideias/a.md", "a folder made here\n");
  push("ideias/a.md");
  const std::string made_elsewhere = "a file made elsewhere\n";
  seed("ideias", made_elsewhere);
  if (GetParam().by_feed) {
    run(engine_->poll_remote());
  } else {
    run(engine_->pull_missing_from_manifest(std::nullopt));
  }
  for (const auto& row : unprocessed()) run(engine_->sync_local_path(row.path));
  run(engine_->retry_pending_pulls());

  EXPECT_EQ(read_local("ideias/a.md"), "a folder made here\n");
  const auto copies = conflict_copies(sync_dir_);
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_THAT(copies.begin()->first, ::testing::StartsWith("ideias.conflict-"));
  EXPECT_EQ(copies.begin()->second, made_elsewhere);
  const auto record = conflicts::describe_copy(store(), copies.begin()->first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holds, conflicts::CopyHolds::kRemote);
  EXPECT_EQ(record->original, "ideias");
  EXPECT_THAT(warnings(), Contains(HasSubstr(copies.begin()->first)));
  EXPECT_TRUE(remote_deleted("ideias"));
  EXPECT_THAT(differences(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ways, NameTakenByAFolderTest,
                         ::testing::Values(NameTakenByAFolderCase{"Feed", true},
                                           NameTakenByAFolderCase{"StartUpPull", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The other side of the same meeting: the file made here waits for the folder side's delete,
// then the folder's files arrive.
TEST_F(EngineDeletesTest, AFolderMadeElsewhereAtTheNameOfAFileMadeHereArrivesOnceTheFileGoes) {
  build();
  synced("ideias", "a file made here\n");
  seed("ideias/a.md", "a folder made elsewhere\n");
  run(engine_->poll_remote());
  run(engine_->retry_pending_pulls());
  EXPECT_EQ(read_local("ideias"), "a file made here\n");

  ASSERT_TRUE(service_->delete_file(kSpace, "ideias"));
  run(engine_->poll_remote());
  run(engine_->retry_pending_pulls());
  EXPECT_EQ(read_local("ideias/a.md"), "a folder made elsewhere\n");
  EXPECT_THAT(differences(), IsEmpty());
}

// A 409 that no newer version explains is sent again, and backs off when it keeps coming; the
// file is not brought back for it.
TEST_F(EngineDeletesTest, ConflictWithoutANewerVersionIsSentAgain) {
  build();
  synced("doc.md", "x\n");
  fs::remove(local("doc.md"));
  const auto once = service_->add_fault(fault::status(409).on_route("delete").fire(1));
  push("doc.md");
  EXPECT_EQ(service_->fault_fired(once), 1u);
  EXPECT_TRUE(remote_deleted("doc.md"));
  EXPECT_FALSE(fs::exists(local("doc.md")));
  EXPECT_THAT(unprocessed(), IsEmpty());
}

// ---- A folder that vanished here and was made again by a remote write before its delete

struct RecreatedFolderCase {
  const char* name;
  friend void PrintTo(const RecreatedFolderCase& c, std::ostream* os) { *os << c.name; }
  bool moved;                  // mv d d2, else rm -r d
  std::string remote_written;  // what the other side writes into d meanwhile
};

class RecreatedFolderTest : public EngineDeletesTest, public ::testing::WithParamInterface<RecreatedFolderCase> {};

TEST_P(RecreatedFolderTest, TheFolderFilesNoLongerOnDiskAreDeletedOnTheService) {
  const RecreatedFolderCase& c = GetParam();
  build();
  const std::vector<std::string> files{"d/a.md", "d/b.md", "d/c.md"};
  for (const auto& rel : files) synced(rel, text_of(rel));
  synced("keep.md", text_of("keep.md"));
  if (c.moved) {
    fs::rename(local("d"), local("d2"));
  } else {
    fs::remove_all(local("d"));
    // Their own events come first and find no folder: the folder's event carries the delete.
    for (const auto& rel : files) push(rel);
  }
  const std::string written = "written on the other side\n";
  seed(c.remote_written, written);
  run(engine_->poll_remote());
  ASSERT_EQ(read_local(c.remote_written), written);
  push("d");
  if (c.moved) {
    for (const auto& rel : files) push("d2" + rel.substr(1));
  }

  EXPECT_EQ(server_text(c.remote_written), written);
  for (const auto& rel : files) {
    if (rel == c.remote_written) continue;
    EXPECT_TRUE(remote_deleted(rel)) << rel;
  }
  EXPECT_THAT(differences(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ways, RecreatedFolderTest,
                         ::testing::Values(RecreatedFolderCase{"MovedThenNewFile", true, "d/new.md"},
                                           RecreatedFolderCase{"MovedThenEdit", true, "d/a.md"},
                                           RecreatedFolderCase{"RemovedThenNewFile", false, "d/new.md"},
                                           RecreatedFolderCase{"RemovedThenEdit", false, "d/a.md"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the engine wrote into the folder it made again, then deleted here and written back with
// the same text after the folder's delete took it from the service: the text written back is the
// person's (not the echo of the engine's write) and goes up again.
TEST_F(EngineDeletesTest, AFileWrittenBackAfterTheDeleteOfAFolderMadeAgainGoesUp) {
  build();
  synced("d/a.md", text_of("d/a.md"));
  fs::remove_all(local("d"));
  push("d/a.md");
  const std::string written = "written on the other side\n";
  seed("d/new.md", written);
  run(engine_->poll_remote());
  ASSERT_EQ(read_local("d/new.md"), written);
  fs::remove(local("d/new.md"));
  push("d");
  ASSERT_TRUE(remote_deleted("d/new.md"));

  write_local("d/new.md", written);
  push("d/new.md");
  EXPECT_EQ(server_text("d/new.md"), written);
  EXPECT_TRUE(remote_deleted("d/a.md"));
  EXPECT_THAT(differences(), IsEmpty());
}

// The guard counts the files the folder lost, not those it holds: a big folder made again with
// one file missing deletes that file alone; one that lost many holds them for the user.
TEST_F(EngineDeletesTest, RecreatedFolderLosingManyFilesIsHeldByTheGuard) {
  build();
  const auto gone = synced_folder("big", 12);
  synced_folder("rest", 88);
  fs::rename(local("big"), local("moved"));
  seed("big/new.md", "new\n");
  run(engine_->poll_remote());
  service_->clear_requests();
  push("big");
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(held_paths(), UnorderedElementsAreArray(gone));
  EXPECT_EQ(meta(db::kMassDeletePausedKey), "1");
  EXPECT_THAT(unprocessed(), IsEmpty());
  EXPECT_EQ(read_local("big/new.md"), "new\n");
}

// Held deletes cancelled: the first restore re-creates the folder, and the files whose downloads
// are still owed are missing for that reason, not deleted. The folder's push deletes nothing.
TEST_F(EngineDeletesTest, AFolderMadeAgainByRestoresKeepsTheFilesStillOwed) {
  const auto big = hold_big_folder();
  EXPECT_EQ(front_door().cancel_pending_deletes_public(std::nullopt), 11u);
  write_local(big[0], text_of(big[0]));
  db::clear_pending_pull(store(), big[0]);
  service_->clear_requests();
  push("big");
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(unprocessed(), IsEmpty());
}

TEST_F(EngineDeletesTest, APresentFolderMissingOneFileDeletesThatOneOnly) {
  build();
  const auto files = synced_folder("many", 20);
  synced_folder("rest", 80);
  fs::remove(local("many/f03.md"));
  service_->clear_requests();
  push("many");
  EXPECT_THAT(deleted_paths(), ElementsAre("many/f03.md"));
  EXPECT_THAT(held_paths(), IsEmpty());
  EXPECT_EQ(meta(db::kMassDeletePausedKey).value_or("0"), "0");
}

TEST_F(EngineDeletesTest, VanishedSyncFolderDeletesNothing) {
  build();
  synced_folder("dir", 3);
  fs::remove_all(sync_dir_);
  EXPECT_TRUE(run(engine_->handle_local_delete("dir")));
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(logs_.matching("⚠️  syncDir desapareceu — delete recursivo cancelado (safety)"), SizeIs(1));
}

TEST_F(EngineDeletesTest, PathThatExistsAgainIsNotDeleted) {
  build();
  synced("doc.md", "x\n");
  EXPECT_TRUE(run(engine_->handle_local_delete("doc.md")));
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  EXPECT_THAT(logs_.matching("↩️ delete cancelado para doc.md — voltou a existir"), SizeIs(1));
}

}  // namespace
}  // namespace engine_test
