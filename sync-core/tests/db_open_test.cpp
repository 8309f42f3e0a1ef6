// Opening the state database: schema and migrations, recovery of broken files, and the files that
// must be left alone (busy, in use, unreachable).

#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "platform/log.hpp"

namespace db_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- Files as earlier releases left them ----

constexpr const char* kBaseV0 =
    "CREATE TABLE files_state (path TEXT PRIMARY KEY, content_hash TEXT, remote_version TEXT, "
    "last_synced_hash TEXT, last_synced_at TEXT, is_deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT);";

// What each release added, in order (version n = the first n entries).
constexpr const char* kHistoricSteps[] = {
    "CREATE TABLE change_journal (seq INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, "
    "event_type TEXT NOT NULL, created_at TEXT NOT NULL, processed INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_cj_proc_seq ON change_journal(processed, seq);"
    "CREATE INDEX idx_cj_path_proc ON change_journal(path, processed);",
    "CREATE TABLE pending_merge_paths (path TEXT PRIMARY KEY, added_at TEXT NOT NULL);",
    "CREATE TABLE pending_pulls (path TEXT PRIMARY KEY, version TEXT NOT NULL, attempts INTEGER NOT NULL "
    "DEFAULT 0, last_error TEXT, added_at TEXT NOT NULL);",
    "CREATE TABLE pending_deletes (path TEXT PRIMARY KEY, detected_at TEXT NOT NULL, remote_version TEXT, "
    "last_synced_hash TEXT, reason TEXT NOT NULL DEFAULT 'mass_delete_pause');"
    "CREATE INDEX idx_pending_deletes_detected ON pending_deletes(detected_at);",
    "ALTER TABLE change_journal ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE change_journal ADD COLUMN last_error TEXT;"
    "ALTER TABLE change_journal ADD COLUMN last_attempt_at TEXT;"
    "ALTER TABLE change_journal ADD COLUMN next_attempt_at TEXT;"
    "ALTER TABLE change_journal ADD COLUMN terminal INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX idx_cj_due ON change_journal(processed, terminal, next_attempt_at, seq);",
    "ALTER TABLE change_journal ADD COLUMN cancelled INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX idx_cj_cancelled ON change_journal(cancelled, processed);",
};

// A file at `version` holding one row in every table that version had.
void make_file_at_version(const fs::path& path, int version) {
  // Built with plain SQL and not through the store, so the file has the old shape and no migration
  // has run on it yet.
  RawDb raw(path);
  raw.exec(kBaseV0);
  // Version 4 runs entries 0 to 3 and so ends with pending_deletes; version 0 runs none. There are
  // six entries, so 6 is the highest version this helper can build.
  for (int step = 0; step < version; ++step) raw.exec(kHistoricSteps[step]);
  raw.exec(fmt::format("PRAGMA user_version = {}", version));
  raw.exec("INSERT INTO files_state VALUES ('a.md', 'h1', '3', 'h1', '2026-01-01T00:00:00+00:00', 0);"
           "INSERT INTO sync_meta VALUES ('remote_cursor', '42');");
  if (version >= 1) {
    // The columns are named because the table gets wider at version 5; a bare VALUES list of three
    // would not fit any version.
    raw.exec("INSERT INTO change_journal (path, event_type, created_at) "
             "VALUES ('a.md', 'change', '2026-01-01T00:00:00+00:00')");
  }
  if (version >= 3) raw.exec("INSERT INTO pending_pulls VALUES ('p.md', '5', 2, 'boom', '2026-01-01T00:00:00+00:00')");
  if (version >= 4) {
    raw.exec("INSERT INTO pending_deletes VALUES ('d.md', '2026-01-01T00:00:00+00:00', '7', 'hd', "
             "'mass_delete_pause')");
  }
}

// The filter drops SQLite's own objects, such as the automatic primary key indexes and the
// sqlite_sequence table that AUTOINCREMENT brings. Sorting by the combined text puts indexes
// before tables.
std::vector<std::string> schema_objects(RawDb& raw) {
  return raw.rows("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
}

// Kept in the order schema_objects returns, since the vectors are compared element by element.
// hash_history and idx_hh_path_seen are in none of the historic steps, so a version 6 file gains
// them on its way to 7.
const std::vector<std::string> kFullSchema = {
    "index:idx_cj_cancelled", "index:idx_cj_due",          "index:idx_cj_path_proc",
    "index:idx_cj_proc_seq",  "index:idx_hh_path_seen",    "index:idx_pending_deletes_detected",
    "table:change_journal",   "table:files_state",         "table:hash_history",
    "table:pending_deletes",  "table:pending_merge_paths", "table:pending_pulls",
    "table:sync_meta",
};

// Matches companions too, so one recovery can yield three names: the backup, its "-shm" and its
// "-wal". An empty result means nothing was moved aside.
std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(dir)) {
    if (name.find(".corrupt-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The {:?} form adds quotes and escapes, which is how paths appear in the store's messages and log
// lines.
std::string quoted(const fs::path& path) { return fmt::format("{:?}", path.string()); }

// WARN lines of the store, captured for the test that runs.
class LogCapture {
 public:
  // Built on the first call, which also installs the log sink. The sink keeps a pointer to this
  // object, so it has to be a static that lives on between tests.
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Returns a copy made under the lock, so a test can walk the lines while other threads may still
  // log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  LogCapture() {
    platform::log::Options options;
    // Colour codes inside a line could split the phrases the tests search for.
    options.color = false;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // The view may end with the call, so the text is copied into a string of its own.
      lines_.emplace_back(line);
    };
    platform::log::install(std::move(options));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Base of the opening tests, including the two parameterised suites. Log lines are captured for
// the whole process, so they are cleared before each test.
class OpenTest : public DbFixture {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }

  // The stamp comes from the test clock, which stands still here, so the name can be worked out
  // before or after the open. The first backup has no number; n = 2 gives the same base with "-2".
  std::string backup_name(int n = 1) const {
    const std::string base = "space.corrupt-" + platform::time::format_compact_utc(clock_.now());
    return n == 1 ? base : fmt::format("{}-{}", base, n);
  }
};

// ---- Schema ----

TEST_F(OpenTest, MissingFileAndParentAreCreatedAtCurrentSchema) {
  path_ = dir_ / "nested" / "deeper" / "space.sqlite";
  store();
  RawDb raw(path_);
  EXPECT_EQ(raw.user_version(), 7);
  EXPECT_EQ(schema_objects(raw), kFullSchema);
  // WAL mode is recorded in the file itself, so this separate connection sees what the store
  // chose.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // kFullSchema compares names of tables and indexes but not columns, so the table that grew
  // through ALTER TABLE is checked here column by column.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('change_journal')"),
            (std::vector<std::string>{"seq", "path", "event_type", "created_at", "processed", "attempts",
                                      "last_error", "last_attempt_at", "next_attempt_at", "terminal",
                                      "cancelled"}));
}

// The parameter is the version the file starts from.
class MigrationTest : public OpenTest, public ::testing::WithParamInterface<int> {};

TEST_P(MigrationTest, OlderFileMigratesToCurrentKeepingItsRows) {
  const int version = GetParam();
  make_file_at_version(path_, version);
  auto& db = store();

  RawDb raw(path_);
  EXPECT_EQ(raw.user_version(), 7);
  EXPECT_EQ(schema_objects(raw), kFullSchema);
  // A migration that works must not go through the recovery path, which would replace the file and
  // lose its rows.
  EXPECT_TRUE(backups_in(dir_).empty());

  EXPECT_EQ(db::file_state(db, "a.md"), (db::FileState{"3", "h1", false}));
  EXPECT_EQ(db::get_remote_cursor(db), "42");
  if (version >= 1) {
    // Rows older than the outbox columns read as fresh, due rows.
    EXPECT_EQ(db::list_due_journal(db, 10, now_text()),
              (std::vector<db::JournalRow>{{1, "a.md", "change", 0, std::nullopt}}));
    // Files below version 5 get these columns from the migration, so their values are the ALTER
    // TABLE defaults; files at 5 or 6 already had most or all of them.
    EXPECT_EQ(raw.one("SELECT attempts, terminal, cancelled, last_error, last_attempt_at, next_attempt_at "
                      "FROM change_journal"),
              "0|0|0|NULL|NULL|NULL");
  }
  if (version >= 3) {
    // The attempt count 2 and the error text must survive: a migrated pull goes on from where it
    // was.
    EXPECT_EQ(db::list_pending_pulls(db, 10), (std::vector<db::PendingPull>{{"p.md", "5", 2, "boom"}}));
  }
  if (version >= 4) {
    EXPECT_EQ(db::list_pending_deletes(db),
              (std::vector<db::PendingDelete>{
                  {"d.md", "2026-01-01T00:00:00+00:00", "7", "hd", std::string(db::kReasonMassDeletePause)}}));
  }
}

// Range leaves out its upper end, so this runs versions 0 to 6.
INSTANTIATE_TEST_SUITE_P(EveryEarlierVersion, MigrationTest, ::testing::Range(0, 7));

// A version above 7 means there is no step to run, so the store neither lowers the number nor adds
// the tables it would otherwise create.
TEST_F(OpenTest, FileAtOrAboveCurrentVersionIsUsedUnchanged) {
  {
    RawDb raw(path_);
    raw.exec(kBaseV0);
    raw.exec("PRAGMA user_version = 9");
  }
  store();
  RawDb raw(path_);
  EXPECT_EQ(raw.user_version(), 9);
  EXPECT_EQ(schema_objects(raw), (std::vector<std::string>{"table:files_state", "table:sync_meta"}));
}

TEST_F(OpenTest, SimultaneousOpensOfAFreshFileMigrateItOnce) {
  for (int round = 0; round < 5; ++round) {
    const fs::path path = dir_ / fmt::format("race-{}.sqlite", round);
    constexpr int kOpeners = 8;
    // Each thread fills its own slot; the optional allows the slots to exist before there is a
    // result to put in them.
    std::vector<std::optional<platform::Result<db::StateDb>>> results(kOpeners);
    std::vector<std::thread> threads;
    db::OpenOptions opts;  // the real 5 s timeout: the openers wait for each other's steps
    opts.clock = &clock_;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] { results[i].emplace(db::open_with_recovery(path, opts)); });
    }
    for (auto& thread : threads) thread.join();
    for (auto& result : results) {
      ASSERT_TRUE(result->has_value()) << fmt::format("{:#}", result->error());
    }
    // All rounds share dir_, so this also covers the earlier files. An opener that loses the race
    // must not take a half-built file for a broken one.
    EXPECT_TRUE(backups_in(dir_).empty());
    RawDb raw(path);
    EXPECT_EQ(raw.user_version(), 7);
    EXPECT_EQ(schema_objects(raw), kFullSchema);
  }
}

// ---- Recovery of broken files ----

TEST_F(OpenTest, GarbageFileIsMovedAsideWithItsCompanions) {
  std::string garbage;
  // 512 times 15 characters gives 7680 bytes, well past the size of a SQLite header, and the text
  // does not begin with SQLite's signature.
  for (int i = 0; i < 512; ++i) garbage += "not a database!";
  write_bytes(path_, garbage);
  // The companions must move with the main file: a WAL left under the old name would sit next to
  // the fresh database that takes its place.
  write_bytes(dir_ / "space.sqlite-wal", "old wal bytes");
  write_bytes(dir_ / "space.sqlite-shm", "old shm bytes");

  auto& db = store();
  const std::string backup = backup_name();
  EXPECT_EQ(backups_in(dir_), (std::vector<std::string>{backup, backup + "-shm", backup + "-wal"}));
  EXPECT_EQ(read_bytes(dir_ / backup), garbage);
  EXPECT_EQ(read_bytes(dir_ / (backup + "-wal")), "old wal bytes");
  // The "-shm" is SQLite's index of the WAL, rebuilt whenever the WAL is opened: it moves along,
  // but its bytes are SQLite's.

  // The fresh database is complete and empty.
  EXPECT_EQ(RawDb(path_).user_version(), 7);
  // The replacement starts from nothing; the old content lives on in the backup alone.
  EXPECT_EQ(db::count_active_files(db), 0u);
  EXPECT_EQ(db::get_remote_cursor(db), "0");

  const auto lines = LogCapture::instance().lines();
  const auto warn = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("SQLite corrompido") != std::string::npos;
  });
  // An ASSERT, because the checks below dereference warn and must not run on end().
  ASSERT_NE(warn, lines.end());
  EXPECT_THAT(*warn, HasSubstr("WARN"));
  EXPECT_THAT(*warn, HasSubstr(quoted(path_)));
  EXPECT_THAT(*warn, HasSubstr(quoted(dir_ / backup)));
  // SQLite's own error text has to reach the log, so that the reason for the move can be read
  // there.
  EXPECT_THAT(*warn, HasSubstr("file is not a database"));
}

// Makes the file's index disagree with its table: the index is hidden from the schema while a row
// is added, then put back.
void corrupt_index(const fs::path& path) {
  std::string index_row;
  {
    RawDb raw(path);
    // Without WAL the helper leaves a single file behind, so companions seen later come from the
    // store's open.
    raw.exec("PRAGMA journal_mode = DELETE");
    raw.exec(kBaseV0);
    raw.exec("CREATE TABLE t (x); CREATE INDEX t_x ON t(x); INSERT INTO t VALUES (1), (2);");
    // The root page number is kept so that the very same index pages can be attached again
    // afterwards.
    index_row = raw.one("SELECT rootpage FROM sqlite_master WHERE name = 't_x'");
    // Removing the schema row leaves the index pages in place, still holding entries for 1 and 2.
    raw.exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = 't_x';");
  }
  {
    // A new connection is needed because the first one has the index in its loaded schema and
    // would go on updating it. Here the 3 reaches the table alone.
    RawDb raw(path);
    raw.exec("INSERT INTO t VALUES (3)");
    // With its row back, the index covers 1 and 2 while the table holds 1, 2 and 3, which
    // integrity_check reports as a missing entry.
    raw.exec(fmt::format("PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES "
                         "('index', 't_x', 't', {}, 'CREATE INDEX t_x ON t(x)');",
                         index_row));
  }
}

TEST_F(OpenTest, FileFailingItsIntegrityCheckIsMovedAside) {
  corrupt_index(path_);
  // Guards the test itself: if the damage did not take, the checks below would prove nothing.
  ASSERT_NE(RawDb(path_).rows("PRAGMA integrity_check").front(), "ok");

  store();
  // The open had switched the file to WAL before checking it, so it has companions too.
  const std::string backup = backup_name();
  EXPECT_EQ(backups_in(dir_), (std::vector<std::string>{backup, backup + "-shm", backup + "-wal"}));
  // The file still opens and all three rows can be read from the backup, so it was moved whole and
  // not rewritten.
  EXPECT_EQ(RawDb(dir_ / backup).one("SELECT group_concat(x) FROM t"), "1,2,3");
  RawDb fresh(path_);
  EXPECT_EQ(schema_objects(fresh), kFullSchema);
  const auto lines = LogCapture::instance().lines();
  // Both phrases must be on the same line: what integrity_check answered, and that the database
  // was judged corrupt.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("integrity_check devolveu '") != std::string::npos &&
           line.find("DB corrompido") != std::string::npos;
  }));
}

TEST_F(OpenTest, TwoRecoveriesInOneSecondKeepBothBackups) {
  write_bytes(path_, std::string(4096, 'A'));
  { auto first = open(); }
  write_bytes(path_, std::string(4096, 'B'));
  // Companions of the first replacement go too, so the second recovery has just the main file to
  // move. Removing a file that is not there simply returns false.
  std::filesystem::remove(dir_ / "space.sqlite-wal");
  std::filesystem::remove(dir_ / "space.sqlite-shm");
  { auto second = open(); }

  // The clock has not moved, so both recoveries work out the same stamp and the second has to take
  // "-2" instead of overwriting the first.
  EXPECT_EQ(backups_in(dir_), (std::vector<std::string>{backup_name(1), backup_name(2)}));
  EXPECT_EQ(read_bytes(dir_ / backup_name(1)), std::string(4096, 'A'));
  EXPECT_EQ(read_bytes(dir_ / backup_name(2)), std::string(4096, 'B'));
}

TEST_F(OpenTest, BackupNameSkipsNamesTakenByABackupOrItsCompanions) {
  struct Case {
    std::vector<std::string> taken;  // "{}" stands for "space.corrupt-<stamp>"
    std::string expected;
  };
  // In the last case the plain name is taken, and "-2" is refused as well because its "-wal" name
  // exists, which leaves "-3". A name counts as free when the backup and both companions could be
  // placed there.
  const Case cases[] = {
      {{}, "{}"},
      {{"{}"}, "{}-2"},
      {{"{}-shm"}, "{}-2"},
      {{"{}", "{}-2-wal"}, "{}-3"},
  };
  const std::string base = backup_name();
  for (const auto& c : cases) {
    const fs::path dir = fresh_dir();
    const fs::path path = dir / "space.sqlite";
    // fmt::runtime is needed because the pattern comes from the table and cannot be checked at
    // compile time.
    for (const auto& name : c.taken) write_bytes(dir / fmt::format(fmt::runtime(name), base), "taken");
    write_bytes(path, std::string(4096, 'X'));
    auto opened = db::open_with_recovery(path, options());
    ASSERT_TRUE(opened.has_value());
    const std::string expected = fmt::format(fmt::runtime(c.expected), base);
    EXPECT_EQ(read_bytes(dir / expected), std::string(4096, 'X')) << expected;
    // Skipping a name must also leave the file that holds it unchanged.
    for (const auto& name : c.taken) EXPECT_EQ(read_bytes(dir / fmt::format(fmt::runtime(name), base)), "taken");
  }
}

// A v4 file that an earlier, untransacted migration left half done: `attempts` exists, so step 5
// cannot run.
void make_half_migrated_file(const fs::path& path) {
  // user_version stays at 4, so the store will try step 5, whose first statement adds the same
  // `attempts` column and fails as a duplicate.
  make_file_at_version(path, 4);
  RawDb raw(path);
  raw.exec("ALTER TABLE change_journal ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0");
}

TEST_F(OpenTest, FailedMigrationOfAnUnusedFileIsMovedAside) {
  make_half_migrated_file(path_);
  auto& db = store();
  EXPECT_EQ(backups_in(dir_), (std::vector<std::string>{backup_name()}));
  // The rows the migration could not carry over are still in the backup, while the fresh file
  // below knows nothing of a.md.
  EXPECT_EQ(RawDb(dir_ / backup_name()).one("SELECT path FROM change_journal"), "a.md");
  EXPECT_EQ(RawDb(path_).user_version(), 7);
  EXPECT_FALSE(db::file_state(db, "a.md").has_value());
}

TEST_F(OpenTest, FailedMigrationOfAFileInUseLeavesItAlone) {
  make_half_migrated_file(path_);
  {
    RawDb other(path_);
    other.exec("PRAGMA journal_mode = WAL");
    // Once it has read in WAL mode, this connection keeps a shared lock on the file even while
    // idle, until it is closed.
    ASSERT_EQ(other.one("SELECT count(*) FROM change_journal"), "1");

    auto opened = db::open_with_recovery(path_, options());
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr("migração v5: outbox columns no change_journal"));
    // The plain form already says that the file is in use; the longer {:#} form above also names
    // the step that failed.
    EXPECT_THAT(fmt::format("{}", opened.error()), HasSubstr("em uso"));
    EXPECT_TRUE(backups_in(dir_).empty());

    // The failed step left nothing of itself: same version, no column of its own.
    EXPECT_EQ(other.one("SELECT count(*) FROM change_journal"), "1");
    EXPECT_EQ(other.user_version(), 4);
    // last_error is the second column of step 5, so its absence together with version 4 shows the
    // step was not applied in part.
    EXPECT_EQ(other.one("SELECT count(*) FROM pragma_table_info('change_journal') WHERE name = 'last_error'"), "0");
  }
  // Once nobody holds it, the same file is recovered.
  store();
  // The same call that failed now moves the file, because the other connection closed at the end
  // of the block.
  EXPECT_EQ(backups_in(dir_), (std::vector<std::string>{backup_name()}));
}

// ---- Files that must not be touched ----

enum class Holder { kExclusiveLock, kWalWriter };

// The last field follows from the other two. A WAL writer lets readers in, so a file at version 7
// opens, while version 4 needs a write for its migration and cannot get one. An exclusive lock
// stops both.
struct BusyCase {
  const char* name;
  int version;  // of the file when the other connection takes its lock
  Holder holder;
  bool opens;  // whether our open can succeed while the lock is held
};

class BusyTest : public OpenTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTest, LockedFileIsNeverMovedAside) {
  const BusyCase& c = GetParam();
  // make_file_at_version ends at 6, so a current file has to come from the store itself. Its
  // handle is then dropped, because the journal mode change below needs the file to itself.
  if (c.version == 7) {
    db::set_meta(store(), "kept", "yes");
    store_.reset();
  } else {
    make_file_at_version(path_, c.version);
  }
  RawDb other(path_);
  if (c.holder == Holder::kExclusiveLock) {
    // In rollback journal mode an exclusive transaction shuts out readers as well as writers.
    other.exec("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; SELECT count(*) FROM sync_meta;");
  } else {
    // BEGIN IMMEDIATE takes the single write slot of the WAL, and the new row stays invisible to
    // others until the COMMIT.
    other.exec("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; INSERT INTO sync_meta VALUES ('other', 'writer');");
  }

  auto opened = db::open_with_recovery(path_, options());
  EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : fmt::format("{:#}", opened.error()));
  if (!opened) {
    EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr("database is locked"));
  }
  EXPECT_TRUE(backups_in(dir_).empty());
  // Assigning a failure drops our handle, if there was one, so the open further down starts
  // afresh.
  opened = platform::fail("closed");

  other.exec("COMMIT");
  auto& db = store();
  // The writer's row was still uncommitted when our open ran, so finding it now shows that the
  // open disturbed neither the file nor its WAL.
  const auto other_row = c.holder == Holder::kWalWriter ? std::optional<std::string>("writer") : std::nullopt;
  EXPECT_EQ(db::get_meta(db, "other"), other_row);
  EXPECT_EQ(db::get_remote_cursor(db), c.version == 7 ? "0" : "42");
  if (c.version == 7) {
    EXPECT_EQ(db::get_meta(db, "kept"), "yes");
  }
  EXPECT_TRUE(backups_in(dir_).empty());
}

// The last argument turns each case name into the test's name, which is why the names are plain
// letters without spaces.
INSTANTIATE_TEST_SUITE_P(
    Holders, BusyTest,
    ::testing::Values(BusyCase{"ExclusiveLockOnCurrentFile", 7, Holder::kExclusiveLock, false},
                      BusyCase{"ExclusiveLockOnOldFile", 4, Holder::kExclusiveLock, false},
                      BusyCase{"WriterOnFileNeedingMigration", 4, Holder::kWalWriter, false},
                      BusyCase{"WriterOnCurrentFile", 7, Holder::kWalWriter, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, UnreadableFileIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  store();
  store_.reset();
  fs::permissions(path_, fs::perms::none);
  auto opened = db::open_with_recovery(path_, options());
  // Restored before the checks, so that the file can be handled normally even when one of them
  // fails.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(opened.has_value());
  EXPECT_TRUE(backups_in(dir_).empty());
}

TEST_F(OpenTest, DirectoryAtThePathIsLeftAlone) {
  fs::create_directories(path_);
  write_bytes(path_ / "inside", "kept");
  auto opened = db::open_with_recovery(path_, options());
  ASSERT_FALSE(opened.has_value());
  // A directory cannot be opened as a database, but that says nothing about damaged content, so
  // recovery must not rename it.
  EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr("abrir SQLite em " + quoted(path_)));
  EXPECT_TRUE(backups_in(dir_).empty());
  EXPECT_EQ(read_bytes(path_ / "inside"), "kept");
}

TEST_F(OpenTest, ParentThatCannotBeCreatedFailsWithoutTouchingAnything) {
  // A regular file in the middle of the path makes creating the parent directories fail.
  write_bytes(dir_ / "blocker", "a file, not a directory");
  const fs::path path = dir_ / "blocker" / "sub" / "space.sqlite";
  auto opened = db::open_with_recovery(path, options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(fmt::format("{:#}", opened.error()),
              HasSubstr("criar pasta para SQLite: " + quoted(dir_ / "blocker" / "sub")));
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"blocker"});
  EXPECT_EQ(read_bytes(dir_ / "blocker"), "a file, not a directory");
}

TEST_F(OpenTest, PathWithNulCharacterFailsToOpen) {
  // The explicit length 13 keeps the whole name; without it the string would stop at the NUL and
  // be just "sp".
  const fs::path path = dir_ / std::string("sp\0ace.sqlite", 13);
  auto opened = db::open_with_recovery(path, options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(fmt::format("{:#}", opened.error()), HasSubstr("abrir SQLite em"));
  EXPECT_THAT(fmt::format("{:#}", opened.error()), Not(HasSubstr("recovery")));
  // A C interface would read the path up to the NUL and could create a file called "sp", so the
  // directory has to be empty.
  EXPECT_TRUE(list_dir(dir_).empty());
}

// ---- The handle ----

TEST_F(OpenTest, CopiesShareTheConnectionAndOutliveTheOriginal) {
  db::StateDb copy = store();
  // Drops the fixture's own handle, so that the copy alone keeps the connection open.
  store_.reset();
  db::append_change_journal(copy, "a.md", db::kChangeEvent);
  EXPECT_EQ(db::list_unprocessed_journal(copy, 10).size(), 1u);
  EXPECT_EQ(copy.path(), path_);
}

// With its tables gone every operation still answers, with the empty value, and a safety read
// answers on the safe side.
TEST_F(OpenTest, OperationsOnBrokenTablesAnswerEmpty) {
  auto& db = store();
  // Real rows are written first, so the empty answers below come from the missing tables and not
  // from a store that was empty all along.
  db::upsert_file_state(db, "a.md", "1", "h");
  db::set_meta(db, db::kRemoteCursorKey, "9");
  db::append_change_journal(db, "a.md", db::kChangeEvent);
  {
    RawDb raw(path_);
    raw.exec("DROP TABLE files_state; DROP TABLE sync_meta; DROP TABLE change_journal; DROP TABLE hash_history; "
             "DROP TABLE pending_pulls; DROP TABLE pending_deletes; DROP TABLE pending_merge_paths;");
  }
  EXPECT_EQ(db::file_state(db, "a.md"), std::nullopt);
  // The try_ form still tells a failed read apart from an absent row; the plain form answers
  // nullopt for both.
  EXPECT_FALSE(db::try_file_state(db, "a.md").has_value());
  EXPECT_TRUE(db::list_deleted_paths(db).empty());
  EXPECT_EQ(db::count_active_files(db), 0u);
  EXPECT_TRUE(db::list_paths_with_prefix(db, "").empty());
  EXPECT_FALSE(db::is_known_historical_hash(db, "a.md", "h"));
  EXPECT_EQ(db::get_meta(db, db::kRemoteCursorKey), std::nullopt);
  EXPECT_EQ(db::get_remote_cursor(db), "0");
  EXPECT_EQ(db::get_sse_anchor(db), "0");
  // The flag was not set above, so true can come only from the failed read.
  EXPECT_TRUE(db::is_mass_delete_paused(db));
  EXPECT_TRUE(db::list_due_journal(db, 10, now_text()).empty());
  EXPECT_TRUE(db::list_unprocessed_journal(db, 10).empty());
  EXPECT_TRUE(db::list_terminal_journal(db).empty());
  EXPECT_EQ(db::cancel_journal_for_path(db, "a.md"), 0u);
  EXPECT_FALSE(db::cancel_journal_for_seq(db, 1));
  EXPECT_EQ(db::retry_terminal_journal(db, std::nullopt), 0u);
  EXPECT_EQ(db::purge_cancelled_journal(db), 0u);
  EXPECT_FALSE(db::is_path_cancelled(db, "a.md"));
  EXPECT_EQ(db::journal_health(db), db::JournalHealth{});
  EXPECT_TRUE(db::list_pending_pulls(db, 10).empty());
  EXPECT_EQ(db::count_pending_pulls(db), 0u);
  EXPECT_TRUE(db::list_pending_deletes(db).empty());
  EXPECT_EQ(db::clear_all_pending_deletes(db), 0u);
  EXPECT_EQ(db::count_pending_deletes(db), 0u);
  EXPECT_FALSE(db::is_pending_delete(db, "a.md"));
  EXPECT_TRUE(db::list_pending_merge_paths(db).empty());
  // Writes have no effect and do not throw.
  db::upsert_file_state(db, "b.md", "1", "h");
  db::rename_file_state(db, "a.md", "b.md", "2", "h");
  db::mark_remote_deleted(db, "a.md", "3");
  db::set_mass_delete_paused(db, true);
  db::bump_journal_attempt_with_backoff(db, "a.md", "boom", std::nullopt);
  db::mark_journal_terminal_for_path(db, "a.md", "boom");
  db::add_pending_pull(db, "a.md", "1", std::nullopt);
  db::add_pending_delete(db, "a.md", db::kReasonMassDeletePause);
  // 32 hex digits and 4 hyphens: an id is still made although there is no table to keep it in.
  EXPECT_EQ(db::ensure_device_id(db).size(), 36u);
}

}  // namespace
}  // namespace db_test
