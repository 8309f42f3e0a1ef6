// Opening a state database: connection settings, integrity check, schema and migrations, and the
// recovery that moves a broken file aside.

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "db_internal.hpp"
#include "platform/files.hpp"

namespace sync_core::db {

namespace {

using detail::logger;
using sqlite::Connection;
using sqlite::Transaction;

// How an attempt failed decides what the recovery may do with the file.
enum class FailureKind {
  kOther,      // busy, locked, I/O, permissions...: the file is left alone
  kCorrupt,    // SQLite says so, or the integrity check does: the file is moved aside
  kMigration,  // a schema step failed on a sound file: moved aside only when nobody else uses it
};

struct AttemptFailure {
  Error error;
  FailureKind kind;
};

using Attempt = std::expected<StateDb, AttemptFailure>;

// Errors that say something about the file or the schema rather than about the environment.
bool is_schema_error(const Error& error) {
  switch (sqlite::primary_code(error).value_or(SQLITE_OK)) {
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

FailureKind classify(const Error& error, bool during_migration) {
  if (sqlite::is_corruption(error)) return FailureKind::kCorrupt;
  if (during_migration && is_schema_error(error)) return FailureKind::kMigration;
  return FailureKind::kOther;
}

std::unexpected<AttemptFailure> attempt_failed(Error error, std::string context, bool during_migration) {
  const FailureKind kind = classify(error, during_migration);
  error.add_context(std::move(context));
  return std::unexpected(AttemptFailure{std::move(error), kind});
}

std::string quoted(const fs::path& path) { return fmt::format("{:?}", path.native()); }

// ---- Schema ----

constexpr const char* kBaseTables = R"sql(
CREATE TABLE IF NOT EXISTS files_state (
  path TEXT PRIMARY KEY,
  content_hash TEXT,
  remote_version TEXT,
  last_synced_hash TEXT,
  last_synced_at TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
)sql";

struct MigrationStep {
  int version;
  const char* sql;  // its last statement sets user_version to `version`
  const char* context;
};

constexpr MigrationStep kSteps[] = {
    {1, R"sql(
CREATE TABLE IF NOT EXISTS change_journal (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  event_type TEXT NOT NULL,
  created_at TEXT NOT NULL,
  processed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_cj_proc_seq ON change_journal(processed, seq);
CREATE INDEX IF NOT EXISTS idx_cj_path_proc ON change_journal(path, processed);
PRAGMA user_version = 1;
)sql",
     "migração v1: change_journal"},
    {2, R"sql(
CREATE TABLE IF NOT EXISTS pending_merge_paths (
  path TEXT PRIMARY KEY,
  added_at TEXT NOT NULL
);
PRAGMA user_version = 2;
)sql",
     "migração v2: pending_merge_paths"},
    {3, R"sql(
CREATE TABLE IF NOT EXISTS pending_pulls (
  path TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  added_at TEXT NOT NULL
);
PRAGMA user_version = 3;
)sql",
     "migração v3: pending_pulls"},
    {4, R"sql(
CREATE TABLE IF NOT EXISTS pending_deletes (
  path TEXT PRIMARY KEY,
  detected_at TEXT NOT NULL,
  remote_version TEXT,
  last_synced_hash TEXT,
  reason TEXT NOT NULL DEFAULT 'mass_delete_pause'
);
CREATE INDEX IF NOT EXISTS idx_pending_deletes_detected ON pending_deletes(detected_at);
PRAGMA user_version = 4;
)sql",
     "migração v4: pending_deletes"},
    {5, R"sql(
ALTER TABLE change_journal ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE change_journal ADD COLUMN last_error TEXT;
ALTER TABLE change_journal ADD COLUMN last_attempt_at TEXT;
ALTER TABLE change_journal ADD COLUMN next_attempt_at TEXT;
ALTER TABLE change_journal ADD COLUMN terminal INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_cj_due ON change_journal(processed, terminal, next_attempt_at, seq);
PRAGMA user_version = 5;
)sql",
     "migração v5: outbox columns no change_journal"},
    {6, R"sql(
ALTER TABLE change_journal ADD COLUMN cancelled INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_cj_cancelled ON change_journal(cancelled, processed);
PRAGMA user_version = 6;
)sql",
     "migração v6: cancelled column no change_journal"},
    {7, R"sql(
CREATE TABLE IF NOT EXISTS hash_history (
  path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  PRIMARY KEY (path, content_hash)
);
CREATE INDEX IF NOT EXISTS idx_hh_path_seen ON hash_history(path, seen_at DESC);
PRAGMA user_version = 7;
)sql",
     "migração v7: hash_history table"},
};

static_assert(std::size(kSteps) == kSchemaVersion);

Result<std::int64_t> read_user_version(Connection& conn) {
  HX_TRY(auto version, sqlite::query_integer(conn, "PRAGMA user_version"));
  if (!version) return platform::fail("user_version is not an integer");
  return *version;
}

Result<bool> base_tables_present(Connection& conn) {
  HX_TRY(auto count, sqlite::query_integer(conn,
                                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                           "AND name IN ('files_state', 'sync_meta')"));
  return count == 2;
}

Status create_base_tables(Connection& conn) {
  HX_TRY(auto tx, Transaction::begin_immediate(conn));
  HX_TRY_VOID(conn.exec(kBaseTables));
  return tx.commit();
}

// Each step is its own immediate transaction that looks at user_version again once it holds the
// write lock: two connections opening one file at once then run each step exactly once, and a
// step that fails leaves nothing of itself behind.
Status run_step(Connection& conn, const MigrationStep& step) {
  HX_TRY(auto tx, Transaction::begin_immediate(conn));
  HX_TRY(const std::int64_t version, read_user_version(conn));
  if (version >= step.version) return tx.commit();
  HX_TRY_VOID(conn.exec(step.sql));
  return tx.commit();
}

Attempt attempt_open(const fs::path& path, const OpenOptions& options) {
  auto opened = Connection::open(path, /*create=*/true);
  if (!opened) return attempt_failed(std::move(opened).error(), fmt::format("abrir SQLite em {}", quoted(path)), false);
  Connection conn = std::move(opened).value();

  // The timeout first, so that the pragmas below also wait for a lock rather than fail at once.
  conn.set_busy_timeout(options.busy_timeout);
  // Until the file has proven sound, closing must not delete its companions: a WAL beside a
  // broken database is part of what the recovery keeps.
  conn.set_persist_wal(true);
  // Failures are ignored: a file that is not a database shows itself in the integrity check.
  (void)conn.exec("PRAGMA journal_mode = WAL");
  (void)conn.exec("PRAGMA synchronous = NORMAL");
  (void)conn.exec("PRAGMA foreign_keys = ON");

  // Only an answer other than "ok" means corruption. A check that could not run (busy, I/O)
  // says nothing about the file, unless SQLite itself reported it corrupt.
  if (options.check_integrity) {
    auto integrity = sqlite::query_text(conn, "PRAGMA integrity_check");
    if (!integrity) return attempt_failed(std::move(integrity).error(), "integrity_check não correu", false);
    const std::string answer = integrity->value_or("fail");
    if (answer != "ok") {
      return std::unexpected(AttemptFailure{
          Error(fmt::format("integrity_check devolveu '{}' — DB corrompido", answer)), FailureKind::kCorrupt});
    }
  }

  auto present = base_tables_present(conn);
  if (!present) return attempt_failed(std::move(present).error(), "criar tabelas base", false);
  if (!*present) {
    if (auto created = create_base_tables(conn); !created) {
      return attempt_failed(std::move(created).error(), "criar tabelas base", true);
    }
  }

  // A version that cannot be read is a failure of its own: taking it for 0 would re-run steps
  // that cannot run twice and end in moving a sound database aside.
  auto version = read_user_version(conn);
  if (!version) return attempt_failed(std::move(version).error(), "ler user_version", false);
  for (const MigrationStep& step : kSteps) {
    if (*version >= step.version) continue;
    if (auto ran = run_step(conn, step); !ran) return attempt_failed(std::move(ran).error(), step.context, true);
  }

  conn.set_persist_wal(false);
  auto shared = std::make_shared<detail::Access::Shared>(std::move(conn), detail::clock_of(options), path);
  return detail::Access::make(std::move(shared));
}

// ---- Recovery ----

// Proof that no other connection has the file open, held until destroyed: a connection with an
// exclusive lock on the file in rollback-journal mode. An open WAL-mode connection keeps a shared
// lock on the file for its whole life, so leaving WAL mode fails while any other connection is
// open, here or in another process; and the exclusive transaction keeps newcomers out while the
// file is moved.
Result<Connection> claim_sole_use(const fs::path& path) {
  HX_TRY(Connection conn, Connection::open(path, /*create=*/false));
  conn.set_busy_timeout(std::chrono::milliseconds(0));
  const auto in_use = [] { return platform::fail("outra ligação tem a base de dados aberta"); };
  HX_TRY(auto mode, sqlite::query_text(conn, "PRAGMA journal_mode = DELETE"));
  if (mode != "delete") return in_use();
  HX_TRY_VOID(conn.exec("BEGIN EXCLUSIVE"));
  HX_TRY_VOID(sqlite::query_integer(conn, "SELECT count(*) FROM sqlite_master"));
  // Someone may have switched the file back to WAL between the two statements.
  HX_TRY(auto held_mode, sqlite::query_text(conn, "PRAGMA journal_mode"));
  if (held_mode != "delete") return in_use();
  return conn;
}

bool path_taken(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // When we cannot tell, the name counts as taken: a backup must never overwrite anything.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

// rename() that never replaces an existing target; 0 or an errno value.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: check, then rename.
  if (path_taken(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

constexpr std::string_view kCompanions[] = {"-wal", "-shm"};
constexpr int kMaxBackupNames = 1000;

// Moves the file and its companions to "<stem>.corrupt-<stamp>", or "<stem>.corrupt-<stamp>-N" when
// that name (or one of its companions' names) is taken. Answers the backup path.
Result<fs::path> move_aside(const fs::path& path, const platform::time::Clock& clock, const Error& cause) {
  fs::path base = path;
  base.replace_extension("corrupt-" + platform::time::format_compact_utc(clock.now()));
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    const fs::path backup = n == 1 ? base : with_suffix(base, fmt::format("-{}", n));
    if (path_taken(backup) || path_taken(with_suffix(backup, "-wal")) || path_taken(with_suffix(backup, "-shm"))) {
      continue;
    }
    logger()->warn("[halvex] SQLite corrompido em {} ({:#}); a renomear para {} e recriar", quoted(path), cause,
                   quoted(backup));
    const int err = rename_no_replace(path, backup);
    if (err == EEXIST) continue;  // taken since we looked
    if (err != 0 && err != ENOENT) {
      return platform::fail_errno(err, fmt::format("mover {} para {}", quoted(path), quoted(backup)));
    }
    // A companion left behind would be read by the fresh database as its own (an old WAL would be
    // replayed into it), so failing to move one fails the recovery.
    for (const std::string_view suffix : kCompanions) {
      const fs::path companion = with_suffix(path, suffix);
      if (!path_taken(companion)) continue;
      const fs::path target = with_suffix(backup, suffix);
      const int moved = rename_no_replace(companion, target);
      if (moved != 0 && moved != ENOENT) {
        return platform::fail_errno(moved, fmt::format("mover {} para {}", quoted(companion), quoted(target)));
      }
    }
    return backup;
  }
  return platform::fail(fmt::format("nenhum nome livre para a cópia de {}", quoted(path)));
}

Status ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  // When the look fails (a file where a directory should be), creating reports why.
  if (fs::symlink_status(parent, ec).type() != fs::file_type::not_found && !ec) return {};
  // Private like the databases it holds; its own parents get the usual modes.
  if (auto made = platform::files::create_dirs(parent, 0700); !made) {
    return platform::fail(std::move(made.error()).add_context(fmt::format("criar pasta para SQLite: {}", quoted(parent))));
  }
  return {};
}

}  // namespace

Result<StateDb> try_open_and_init(const fs::path& path, const OpenOptions& options) {
  auto attempt = attempt_open(path, options);
  if (!attempt) return platform::fail(std::move(attempt).error().error);
  return std::move(attempt).value();
}

Result<StateDb> open_with_recovery(const fs::path& path, const OpenOptions& options) {
  HX_TRY_VOID(ensure_parent(path));
  auto first = attempt_open(path, options);
  if (first) return std::move(first).value();
  AttemptFailure failure = std::move(first).error();

  std::optional<Connection> claim;
  switch (failure.kind) {
    case FailureKind::kOther:
      // Busy, locked, unreadable or not permitted: nothing says the content is bad, and another
      // connection may be using it right now. Moving it would lose a live database.
      logger()->warn("[halvex] não foi possível abrir SQLite em {} ({:#}); o ficheiro fica como está",
                     quoted(path), failure.error);
      return platform::fail(std::move(failure.error));
    case FailureKind::kMigration: {
      auto sole = claim_sole_use(path);
      if (!sole) {
        logger()->warn("[halvex] migração de SQLite em {} falhou ({:#}) mas a base de dados está em uso ({:#}); "
                       "o ficheiro fica como está",
                       quoted(path), failure.error, sole.error());
        return platform::fail(std::move(failure.error).add_context("SQLite em uso por outra ligação; não recriado"));
      }
      claim = std::move(sole).value();
      break;
    }
    case FailureKind::kCorrupt:
      break;
  }

  auto moved = move_aside(path, detail::clock_of(options), failure.error);
  claim.reset();
  if (!moved) return platform::fail(std::move(moved).error().add_context("mover SQLite corrompido"));

  auto second = attempt_open(path, options);
  if (!second) return platform::fail(std::move(second).error().error.add_context("recriar SQLite após recovery"));
  return std::move(second).value();
}

}  // namespace sync_core::db
