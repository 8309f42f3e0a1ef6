// The three path-keyed queues: downloads to retry, remote deletes held back, merges to re-send.

#include "db_internal.hpp"

namespace sync_core::db {

using detail::execute;
using detail::query_count;
using detail::query_rows;
using detail::read_or;
using detail::Session;
using detail::write;
using detail::write_or;

namespace {

// NULL is absent; a value of another type makes the row unreadable.
bool read_optional_text(const sqlite::Statement& stmt, int column, std::optional<std::string>& out) {
  if (stmt.is_null(column)) return true;
  out = stmt.text(column);
  return out.has_value();
}

std::optional<PendingPull> read_pending_pull(const sqlite::Statement& stmt) {
  auto path = stmt.text(0);
  auto version = stmt.text(1);
  auto attempts = stmt.integer(2);
  if (!path || !version || !attempts) return std::nullopt;
  PendingPull pull{std::move(*path), std::move(*version), *attempts, std::nullopt};
  if (!read_optional_text(stmt, 3, pull.last_error)) return std::nullopt;
  return pull;
}

std::optional<PendingDelete> read_pending_delete(const sqlite::Statement& stmt) {
  auto path = stmt.text(0);
  auto detected_at = stmt.text(1);
  auto reason = stmt.text(4);
  if (!path || !detected_at || !reason) return std::nullopt;
  PendingDelete entry{std::move(*path), std::move(*detected_at), std::nullopt, std::nullopt, std::move(*reason)};
  if (!read_optional_text(stmt, 2, entry.remote_version) || !read_optional_text(stmt, 3, entry.last_synced_hash)) {
    return std::nullopt;
  }
  return entry;
}

std::uint64_t count_rows(const StateDb& db, std::string_view operation, std::string_view sql) {
  return detail::to_count(read_or(db, operation, std::int64_t{0},
                                  [&](Session& session) { return query_count(session.conn(), sql); }));
}

}  // namespace

// ---- Pending pulls ----

void add_pending_pull(const StateDb& db, std::string_view path, std::string_view version,
                      std::optional<std::string_view> last_error) {
  write(db, "add_pending_pull", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO pending_pulls (path, version, attempts, last_error, added_at) "
                        "VALUES (?1, ?2, 1, ?3, ?4) "
                        "ON CONFLICT (path) DO UPDATE SET version = excluded.version, "
                        "attempts = pending_pulls.attempts + 1, last_error = excluded.last_error",
                        path, version, last_error, session.now()));
    return {};
  });
}

std::vector<PendingPull> list_pending_pulls(const StateDb& db, std::int64_t limit) {
  return read_or(db, "list_pending_pulls", std::vector<PendingPull>(), [&](Session& session) {
    return query_rows<PendingPull>(
        session.conn(), "SELECT path, version, attempts, last_error FROM pending_pulls ORDER BY added_at LIMIT ?1",
        read_pending_pull, limit);
  });
}

std::vector<PendingPull> list_pending_pulls_with_error(const StateDb& db, std::string_view last_error) {
  return read_or(db, "list_pending_pulls_with_error", std::vector<PendingPull>(), [&](Session& session) {
    return query_rows<PendingPull>(session.conn(),
                                   "SELECT path, version, attempts, last_error FROM pending_pulls "
                                   "WHERE last_error = ?1 ORDER BY added_at",
                                   read_pending_pull, last_error);
  });
}

void clear_pending_pull(const StateDb& db, std::string_view path) {
  write(db, "clear_pending_pull", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(), "DELETE FROM pending_pulls WHERE path = ?1", path));
    return {};
  });
}

std::uint64_t count_pending_pulls(const StateDb& db) {
  return count_rows(db, "count_pending_pulls", "SELECT count(*) FROM pending_pulls");
}

// ---- Pending deletes ----

void add_pending_delete(const StateDb& db, std::string_view path, std::string_view reason) {
  write(db, "add_pending_delete", [&](Session& session) -> Status {
    auto& conn = session.conn();
    const std::string now = session.now();
    // The synced version becomes the base version of the delete when it is finally sent; if the
    // look-up fails, holding the delete without it would later send an unconditional delete, so
    // the whole operation fails instead.
    HX_TRY(auto lookup,
           conn.prepare("SELECT remote_version, last_synced_hash FROM files_state WHERE path = ?1"));
    HX_TRY_VOID(lookup.bind_all(path));
    HX_TRY(const bool row, lookup.step());
    std::optional<std::string> remote_version;
    std::optional<std::string> last_synced_hash;
    if (row) {
      remote_version = lookup.text(0);
      last_synced_hash = lookup.text(1);
      if (!remote_version || !last_synced_hash) {
        remote_version.reset();
        last_synced_hash.reset();
      }
    }
    HX_TRY_VOID(execute(conn,
                        "INSERT INTO pending_deletes (path, detected_at, remote_version, last_synced_hash, reason) "
                        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (path) DO NOTHING",
                        path, now, remote_version, last_synced_hash, reason));
    return {};
  });
}

std::vector<PendingDelete> list_pending_deletes(const StateDb& db) {
  return read_or(db, "list_pending_deletes", std::vector<PendingDelete>(), [&](Session& session) {
    return query_rows<PendingDelete>(session.conn(),
                                     "SELECT path, detected_at, remote_version, last_synced_hash, reason "
                                     "FROM pending_deletes ORDER BY detected_at, path",
                                     read_pending_delete);
  });
}

void remove_pending_delete(const StateDb& db, std::string_view path) {
  write(db, "remove_pending_delete", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(), "DELETE FROM pending_deletes WHERE path = ?1", path));
    return {};
  });
}

std::uint64_t clear_all_pending_deletes(const StateDb& db) {
  return detail::to_count(write_or(db, "clear_all_pending_deletes", std::int64_t{0}, [&](Session& session) {
    return execute(session.conn(), "DELETE FROM pending_deletes");
  }));
}

std::uint64_t count_pending_deletes(const StateDb& db) {
  return count_rows(db, "count_pending_deletes", "SELECT count(*) FROM pending_deletes");
}

Result<std::uint64_t> try_count_pending_deletes(const StateDb& db) {
  Session session(db);
  HX_TRY(const std::int64_t n, query_count(session.conn(), "SELECT count(*) FROM pending_deletes"));
  return detail::to_count(n);
}

bool is_pending_delete(const StateDb& db, std::string_view path) {
  return read_or(db, "is_pending_delete", false, [&](Session& session) -> Result<bool> {
    HX_TRY(const std::int64_t found,
           query_count(session.conn(), "SELECT EXISTS (SELECT 1 FROM pending_deletes WHERE path = ?1)", path));
    return found != 0;
  });
}

// ---- Pending merges ----

std::vector<std::string> list_pending_merge_paths(const StateDb& db) {
  return read_or(db, "list_pending_merge_paths", std::vector<std::string>(), [&](Session& session) {
    return query_rows<std::string>(session.conn(), "SELECT path FROM pending_merge_paths",
                                   [](const sqlite::Statement& stmt) { return stmt.text(0); });
  });
}

void remove_pending_merge_push(const StateDb& db, std::string_view path) {
  write(db, "remove_pending_merge_push", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(), "DELETE FROM pending_merge_paths WHERE path = ?1", path));
    return {};
  });
}

}  // namespace sync_core::db
