// The outbox and held-delete commands over a real state database seeded through the store, and
// the fake service for the confirmations' remote deletes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "command_fixture.hpp"
#include "host/settings/desktop_config.hpp"
#include "sync_core/config.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;
namespace db = sync_core::db;

// Runs the commands by name through call() against the database of space s1, while the tests seed
// and inspect that same database through their own connection, store_. That connection stays open
// during each command, much as a running engine's would.
class StoreCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    root_ = home() / "Sync";
    fs::create_directories(root_);
    // The token must be the one saved below for s1, since the confirmations send their deletes to
    // this service.
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("s1", {"tok-1"})));
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = "s1",
                                                             .space_name = "S",
                                                             .workspace_name = "W",
                                                             .api_url = service_->base_url(),
                                                             .sync_dir = root_.string(),
                                                             .poll_interval_seconds = 30}));
    ASSERT_TRUE(sync_core::config::save_space_token("s1", "tok-1"));
    auto opened = db::open_with_recovery(sync_core::config::sqlite_path("s1"));
    ASSERT_TRUE(opened) << opened.error().full();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The connection is closed before the base fixture takes down what it set up.
    store_.reset();
    CommandTest::TearDown();
  }

  // For commands expected to succeed. A refusal is recorded as a failure and yields a null Json,
  // so the test goes on; tests that expect a refusal use call() directly.
  Json call_s1(std::string name, Json args = Json::object()) {
    args["spaceId"] = "s1";
    auto reply = call(std::move(name), std::move(args));
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  }
  // Payloads in the order they were emitted, as JSON text, so the comparisons also pin the order
  // of the keys.
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app_->events()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // A file the service holds and the store knows as synced, then deleted here and held.
  void held_synced(const std::string& path) {
    const std::string content = "text of " + path;
    const auto version = service_->put_file("s1", path, content);
    ASSERT_TRUE(version);
    // Records the version the service gave and the hash of the same content, so the path looks
    // synced. No file is written under root_: its absence is the local delete.
    db::upsert_file_state(*store_, path, *version, sync_core::hash::hash_content(content));
    db::add_pending_delete(*store_, path, "mass_delete_pause");
  }
  // Paths in the order the requests arrived, which is how the deepest-first rule is checked.
  // Refused requests would be listed as well.
  std::vector<std::string> delete_requests() const {
    std::vector<std::string> out;
    for (const auto& r : service_->requests()) {
      if (r.route == "delete") out.push_back(Json::parse(r.body).at("path"));
    }
    return out;
  }
  std::vector<std::string> held() const {
    std::vector<std::string> out;
    for (const auto& p : db::list_pending_deletes(*store_)) out.push_back(p.path);
    return out;
  }
  // The raw stored value: "1" while paused, "0" once lifted, and empty if it was never written.
  std::string paused() const { return db::get_meta(*store_, "mass_delete_paused").value_or(""); }
  // Uses a separate connection to take the table away under the open store, so later queries on it
  // fail. held() is of no use after this.
  void drop_pending_table() {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(sync_core::config::sqlite_path("s1").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE pending_deletes", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  fs::path root_;
  // Optional because it is opened only in SetUp and must be closed at a chosen moment in TearDown.
  std::optional<db::StateDb> store_;
};

TEST_F(StoreCommands, OutboxCountersListsAndRepairsAnnouncedInKeyOrder) {
  db::append_change_journal(*store_, "ok.md", "modify");
  db::append_change_journal(*store_, "wait.md", "modify");
  db::bump_journal_attempt_with_backoff(*store_, "wait.md", "503", 600000);
  db::append_change_journal(*store_, "term.md", "create");
  db::mark_journal_terminal_for_path(*store_, "term.md", "413 too large");
  db::append_change_journal(*store_, "both.md", "create");
  db::mark_journal_terminal_for_path(*store_, "both.md", "400");
  // Cancelling does not clear the terminal mark, so both.md now carries both.
  db::cancel_journal_for_path(*store_, "both.md");

  // The counters overlap: four rows add up to six. wait.md counts as pending and in backoff,
  // both.md as terminal and cancelled.
  EXPECT_EQ(platform::json::compact(call_s1("outbox_health")),
            R"({"pending":2,"in_backoff":1,"terminal":2,"cancelled":1})");
  const auto terminal = call_s1("outbox_list_terminal");
  ASSERT_EQ(terminal.size(), 2u);
  EXPECT_EQ(terminal[0].at("path"), "term.md");
  EXPECT_EQ(terminal[1].at("path"), "both.md");
  EXPECT_LT(terminal[0].at("seq").get<std::int64_t>(), terminal[1].at("seq").get<std::int64_t>());
  // Reading the counters and the list announces nothing; only the commands below do.
  EXPECT_TRUE(app_->events().empty());

  // Three calls that match nothing: ok.md is not terminal, no row has seq 999, and both.md is
  // already cancelled. Each still succeeds with 0 or false.
  EXPECT_EQ(call_s1("outbox_retry_terminal", Json{{"path", "ok.md"}}), 0);
  EXPECT_EQ(call_s1("outbox_cancel_seq", Json{{"seq", 999}}), false);
  EXPECT_EQ(call_s1("outbox_cancel_path", Json{{"path", "both.md"}}), 0);
  // Without a path every terminal row is retried, both.md included, hence 2. Only term.md becomes
  // pending, which takes that counter from 2 to 3.
  EXPECT_EQ(call_s1("outbox_retry_terminal"), 2);
  // The retried copy that was cancelled stays cancelled: never pending again.
  EXPECT_EQ(platform::json::compact(call_s1("outbox_health")),
            R"({"pending":3,"in_backoff":1,"terminal":0,"cancelled":1})");
  EXPECT_EQ(call_s1("outbox_purge_cancelled"), 1);
  EXPECT_EQ(call_s1("outbox_purge_cancelled"), 0);
  // Each of the six changing calls announces itself once, even when it touched no row.
  EXPECT_EQ(events_named("sync:outbox_changed"),
            (std::vector<std::string>{R"({"retried":0,"space_id":"s1"})",
                                      R"({"cancelled_seq":999,"ok":false,"space_id":"s1"})",
                                      R"({"cancelled_path":"both.md","rows":0,"space_id":"s1"})",
                                      R"({"retried":2,"space_id":"s1"})", R"({"purged":1,"space_id":"s1"})",
                                      R"({"purged":0,"space_id":"s1"})"}));

  // A space without settings is refused before anything is announced, so the event count stays at
  // six.
  const auto unconfigured = call("outbox_purge_cancelled", Json{{"spaceId", "never"}});
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), "Configuração de space não encontrada");
  EXPECT_EQ(events_named("sync:outbox_changed").size(), 6u);
}

TEST_F(StoreCommands, HeldDeletesListAsStoredAndConfirmDeepestFirst) {
  for (const char* path : {"a.md", "x/y/z.md", "x/b.md"}) held_synced(path);
  // Held without any file state, so there is no remote version to list and nothing to delete
  // remotely.
  db::add_pending_delete(*store_, "never-synced.md", "auth_failure_partial");
  db::set_mass_delete_paused(*store_, true);

  const auto listed = call_s1("pending_deletes_list");
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& entry : listed) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    // The keys are compared in iteration order, which is not alphabetical, so reordering the
    // fields of the reply fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "detected_at", "remote_version", "reason"}));
    if (entry.at("path") == "never-synced.md") {
      EXPECT_TRUE(entry.at("remote_version").is_null());
      EXPECT_EQ(entry.at("reason"), "auth_failure_partial");
    }
  }

  // Starts the record afresh, so only the deletes sent by the confirmations below are compared.
  service_->clear_requests();
  EXPECT_EQ(call_s1("pending_deletes_confirm", Json{{"paths", {"a.md", "x/y/z.md", "x/b.md"}}}), 3);
  // Sent by depth and not in the order asked: two directories down, then one, then none. Children
  // go before what contains them.
  EXPECT_EQ(delete_requests(), (std::vector<std::string>{"x/y/z.md", "x/b.md", "a.md"}));
  EXPECT_EQ(held(), std::vector<std::string>{"never-synced.md"});
  // never-synced.md is still held, and the pause is lifted only when the queue is empty.
  EXPECT_EQ(paused(), "1");
  // The state database has no row for it: removed and counted, nothing sent; the queue is empty.
  EXPECT_EQ(call_s1("pending_deletes_confirm", Json{{"paths", Json::array()}}), 1);
  EXPECT_EQ(delete_requests().size(), 3u);
  EXPECT_EQ(paused(), "0");
  EXPECT_EQ(events_named("sync:pending_deletes_changed"),
            (std::vector<std::string>{R"({"confirmed":3,"space_id":"s1"})", R"({"confirmed":1,"space_id":"s1"})"}));
}

TEST_F(StoreCommands, ARefusedTokenStopsTheConfirmationAndKeepsThePause) {
  for (const char* path : {"a.md", "b.md", "c.md"}) held_synced(path);
  db::set_mass_delete_paused(*store_, true);
  // The first delete goes through and the second is answered with 401. All three paths have the
  // same depth, so a.md is the one confirmed.
  service_->add_fault(fake_service::fault::status(401).on_route("delete").skipping(1));
  // The command still succeeds and reports what was done before the refusal. c.md is not attempted
  // as a way round it and stays held with b.md.
  EXPECT_EQ(call_s1("pending_deletes_confirm"), 1);
  EXPECT_EQ(held(), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(paused(), "1");
  EXPECT_EQ(events_named("sync:pending_deletes_changed"),
            std::vector<std::string>{R"({"confirmed":1,"space_id":"s1"})"});
}

TEST_F(StoreCommands, ACountThatCannotBeReadNeverLiftsThePause) {
  db::set_mass_delete_paused(*store_, true);
  drop_pending_table();
  // Nothing is known of the path, so it counts as confirmed; the queue's size is unknown.
  EXPECT_EQ(call_s1("pending_deletes_confirm", Json{{"paths", {"gone.md"}}}), 1);
  // A failed count must not be taken for zero, or the pause would be lifted with deletes possibly
  // still waiting.
  EXPECT_EQ(paused(), "1");
  EXPECT_EQ(call_s1("pending_deletes_cancel"), 0);
  EXPECT_EQ(paused(), "1");
}

TEST_F(StoreCommands, CancelBringsTheQueueToEmptyAndLiftsThePause) {
  held_synced("a.md");
  held_synced("b.md");
  db::set_mass_delete_paused(*store_, true);
  // not-held.md is not in the queue and is not counted. b.md remains, so the pause stays.
  EXPECT_EQ(call_s1("pending_deletes_cancel", Json{{"paths", {"a.md", "not-held.md"}}}), 1);
  EXPECT_EQ(paused(), "1");
  // A null paths value means the whole queue, like leaving the key out.
  EXPECT_EQ(call_s1("pending_deletes_cancel", Json{{"paths", nullptr}}), 1);
  EXPECT_EQ(paused(), "0");
  // Each cancelled delete leaves a pull behind to bring the file back: one for a.md, one for b.md,
  // none for the path that was not held.
  EXPECT_EQ(db::count_pending_pulls(*store_), 2u);
  EXPECT_EQ(events_named("sync:pending_deletes_changed"),
            (std::vector<std::string>{R"({"cancelled":1,"space_id":"s1"})", R"({"cancelled":1,"space_id":"s1"})"}));
}

TEST_F(StoreCommands, WithoutATokenOnlyTheConfirmationIsRefused) {
  held_synced("a.md");
  // Only the token goes; the settings stay, so the refusal below is about the token and not about
  // an unknown space.
  fs::remove(spaces() / "s1.token");
  const auto refused = call("pending_deletes_confirm", Json{{"spaceId", "s1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Token de sync ausente — reconfigura o space");
  // The held delete is still there: the refusal came before the queue was touched, and listing
  // needs no token.
  EXPECT_EQ(call_s1("pending_deletes_list").size(), 1u);
  EXPECT_TRUE(events_named("sync:pending_deletes_changed").empty());
}

TEST_F(StoreCommands, ACorruptDatabaseUnderAnOpenConnectionIsNeverMovedAsideByACommand) {
  held_synced("a.md");
  const fs::path file = sync_core::config::sqlite_path("s1");
  {
    // Everything into the main file first, so the damage is not hidden by the log.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // TRUNCATE copies the write-ahead log into the main file and then empties it.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  {
    // The running engine's connection stays open while the file is damaged.
    std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(0);
    // The first 100 bytes of an SQLite file are its header. Without its signature a new connection
    // no longer accepts the file as a database.
    damage << std::string(100, '\x5a');
  }
  // Commands that only read and commands that change the queue must all stop at opening the
  // database.
  for (const char* command : {"pending_deletes_list", "pending_deletes_cancel", "outbox_health", "pending_deletes_confirm"}) {
    const auto reply = call(command, Json{{"spaceId", "s1"}});
    ASSERT_FALSE(reply) << command;
    EXPECT_TRUE(reply.error().starts_with("abrir engine: ")) << command << ": " << reply.error();
  }
  // An open connection follows the file and not its name, so a rename here would leave the engine
  // writing to the renamed copy while others started on a new one.
  for (const auto& name : entries(file.parent_path())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
