// Meta keys: defaults, the mass-delete pause (and what a failed read of it answers), the device id.

#include <regex>
#include <set>
#include <thread>

#include "db_test_support.hpp"

namespace db_test {
namespace {

// Pairs the db:: meta calls with a second, plain connection to the same file, so a test can tell
// what is stored from what the getters answer, and can plant rows by hand.
class MetaTest : public DbFixture {
 protected:
  // quote() keeps the stored type visible: text comes back as '1' with its quotes, a blob as X'..'
  // and SQL NULL as NULL. The key is spliced into the statement, so pass plain literals without
  // quotes.
  std::string raw_meta(const std::string& key) {
    return RawDb(path_).one("SELECT quote(value) FROM sync_meta WHERE key = '" + key + "'");
  }
};

TEST_F(MetaTest, EmptyDatabaseAnswersTheDefaults) {
  auto& db = store();
  EXPECT_EQ(db::get_remote_cursor(db), "0");
  EXPECT_EQ(db::get_sse_anchor(db), "0");
  // The same absent key gives nullopt here and "0" through get_remote_cursor: the default belongs
  // to the cursor getter, not to get_meta.
  EXPECT_EQ(db::get_meta(db, db::kRemoteCursorKey), std::nullopt);
  EXPECT_FALSE(db::is_mass_delete_paused(db));
  EXPECT_EQ(db::try_is_mass_delete_paused(db).value(), false);
}

TEST_F(MetaTest, SetValuesReplaceEarlierOnes) {
  auto& db = store();
  db::set_meta(db, db::kRemoteCursorKey, "17");
  db::set_meta(db, db::kRemoteCursorKey, "18");
  db::set_sse_anchor(db, "abc");
  EXPECT_EQ(db::get_remote_cursor(db), "18");
  EXPECT_EQ(db::get_sse_anchor(db), "abc");
  EXPECT_EQ(db::get_meta(db, "sse_anchor"), "abc");
  // Values are data, never SQL.
  db::set_meta(db, "k'); DROP TABLE sync_meta; --", "v'");
  // Had the key been pasted into SQL, its quote would have ended the literal and the DROP could
  // have run. The cursor still reading 18 shows the table is there.
  EXPECT_EQ(db::get_meta(db, "k'); DROP TABLE sync_meta; --"), "v'");
  EXPECT_EQ(db::get_remote_cursor(db), "18");
}

TEST_F(MetaTest, TheCursorAdvancesOnlyFromTheValueTheCallerRead) {
  auto& db = store();
  EXPECT_TRUE(db::advance_remote_cursor(db, "0", "5"));  // absent reads as "0"
  EXPECT_EQ(db::get_remote_cursor(db), "5");
  // Stored is "5" but the caller claims to have read "4", so nothing is written and the "9" is
  // dropped.
  EXPECT_FALSE(db::advance_remote_cursor(db, "4", "9"));
  EXPECT_EQ(db::get_remote_cursor(db), "5");
  db::set_meta(db, db::kRemoteCursorKey, "0");  // a reset made meanwhile
  EXPECT_FALSE(db::advance_remote_cursor(db, "5", "9"));
  EXPECT_EQ(db::get_remote_cursor(db), "0");
}

TEST_F(MetaTest, NullValueReadsAsAbsent) {
  auto& db = store();
  RawDb(path_).exec("INSERT INTO sync_meta VALUES ('remote_cursor', NULL)");
  EXPECT_EQ(db::get_meta(db, db::kRemoteCursorKey), std::nullopt);
  EXPECT_EQ(db::get_remote_cursor(db), "0");
}

TEST_F(MetaTest, PauseIsOnlyTheExactTextOne) {
  struct Case {
    const char* stored;  // SQL literal, or nullptr for no row
    bool paused;
  };
  const Case cases[] = {
      {nullptr, false}, {"'1'", true}, {"'0'", false}, {"''", false},
      {"'true'", false}, {"'1 '", false}, {"NULL", false}, {"1", true},  // an integer is stored as text
  };
  auto& db = store();
  for (const auto& c : cases) {
    RawDb raw(path_);
    // The key column is the primary key, so the previous case's row must go before the next
    // insert.
    raw.exec("DELETE FROM sync_meta");
    if (c.stored != nullptr) {
      raw.exec(std::string("INSERT INTO sync_meta VALUES ('mass_delete_paused', ") + c.stored + ")");
    }
    EXPECT_EQ(db::is_mass_delete_paused(db), c.paused) << (c.stored ? c.stored : "no row");
    EXPECT_EQ(db::try_is_mass_delete_paused(db).value(), c.paused) << (c.stored ? c.stored : "no row");
  }
}

// try_is_mass_delete_paused hands the read error to its caller, while is_mass_delete_paused turns
// the same error into true.
TEST_F(MetaTest, FailedReadOfThePauseNeverAnswersNotPaused) {
  struct Case {
    const char* name;
    const char* breakage;
  };
  const Case cases[] = {
      {"value of another type", "INSERT INTO sync_meta VALUES ('mass_delete_paused', x'30')"},
      {"table missing", "DROP TABLE sync_meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = fresh_dir() / "space.sqlite";
    store_.reset();
    // Opened before the breakage, so that the read and not the open is what meets it.
    auto& db = store();
    RawDb(path_).exec(c.breakage);
    EXPECT_FALSE(db::try_is_mass_delete_paused(db).has_value());
    EXPECT_TRUE(db::is_mass_delete_paused(db));
    EXPECT_FALSE(db::try_get_meta(db, db::kMassDeletePausedKey).has_value());
  }
}

TEST_F(MetaTest, PauseStoresItsTimeAndClearsIt) {
  auto& db = store();
  db::set_mass_delete_paused(db, true);
  EXPECT_TRUE(db::is_mass_delete_paused(db));
  EXPECT_EQ(db::get_meta(db, db::kMassDeletePausedAtKey), now_text());
  EXPECT_EQ(raw_meta("mass_delete_paused"), "'1'");

  db::set_mass_delete_paused(db, false);
  EXPECT_FALSE(db::is_mass_delete_paused(db));
  EXPECT_EQ(raw_meta("mass_delete_paused"), "'0'");
  // Clearing keeps both rows: the flag becomes '0' and the time an empty text.
  EXPECT_EQ(raw_meta("mass_delete_paused_at"), "''");
}

// The fixed 4 is the UUID version digit and [89ab] the variant digit. The whole string must match,
// and uppercase hex does not.
bool looks_like_uuid_v4(const std::string& id) {
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, kForm);
}

TEST_F(MetaTest, DeviceIdIsMadeOnceAndKept) {
  auto& db = store();
  const std::string id = db::ensure_device_id(db);
  EXPECT_TRUE(looks_like_uuid_v4(id)) << id;
  EXPECT_EQ(db::ensure_device_id(db), id);
  EXPECT_EQ(db::get_meta(db, db::kDeviceIdKey), id);
  store_.reset();
  // After the reset a new handle has to find the id in the file.
  EXPECT_EQ(db::ensure_device_id(store()), id);
}

TEST_F(MetaTest, StoredDeviceIdIsAnsweredWhateverItsForm) {
  auto& db = store();
  db::set_meta(db, db::kDeviceIdKey, "laptop");
  EXPECT_EQ(db::ensure_device_id(db), "laptop");
}

TEST_F(MetaTest, DeviceIdsAreRandom) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    path_ = fresh_dir() / "space.sqlite";
    store_.reset();
    ids.insert(db::ensure_device_id(store()));
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(MetaTest, UnreadableDeviceIdIsNeverReplaced) {
  auto& db = store();
  RawDb(path_).exec("INSERT INTO sync_meta VALUES ('device_id', x'6c6170746f70')");
  // The stored blob does not read as text, so the call answers a fresh UUID and leaves the row as
  // it was.
  const std::string answered = db::ensure_device_id(db);
  EXPECT_TRUE(looks_like_uuid_v4(answered)) << answered;
  EXPECT_EQ(raw_meta("device_id"), "X'6C6170746F70'");
}

TEST_F(MetaTest, NullDeviceIdIsReplacedOnce) {
  auto& db = store();
  RawDb(path_).exec("INSERT INTO sync_meta VALUES ('device_id', NULL)");
  const std::string id = db::ensure_device_id(db);
  EXPECT_TRUE(looks_like_uuid_v4(id));
  // Getting the same id again shows that the NULL was replaced in the file, not just covered up in
  // the first answer.
  EXPECT_EQ(db::ensure_device_id(db), id);
}

TEST_F(MetaTest, RacingHandlesAgreeOnOneDeviceId) {
  store();  // creates the file
  constexpr int kRacers = 6;
  auto opts = options();
  opts.busy_timeout = db::kDefaultBusyTimeout;  // racers wait for each other's short writes
  std::vector<db::StateDb> handles;
  for (int i = 0; i < kRacers; ++i) handles.push_back(db::open_with_recovery(path_, opts).value());
  // Sized before the threads start: each thread writes its own slot, so no lock is needed.
  std::vector<std::string> ids(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] { ids[i] = db::ensure_device_id(handles[i]); });
  }
  for (auto& thread : threads) thread.join();
  const std::string stored = db::get_meta(store(), db::kDeviceIdKey).value_or("");
  for (const auto& id : ids) EXPECT_EQ(id, stored);
}

}  // namespace
}  // namespace db_test
