// File states (what was last synced per path, and tombstones) and the per-path hash history.

#include "db_internal.hpp"

namespace sync_core::db {

using detail::execute;
using detail::query_count;
using detail::query_rows;
using detail::read_or;
using detail::Session;
using detail::write;

namespace {

// Both file_state and try_file_state read through here, under the lock their Session holds. The
// two layers of the answer differ: an error means the read failed, an empty optional means the
// path has no row. Tombstones are returned too, since the query does not filter on is_deleted.
Result<std::optional<FileState>> read_file_state(Session& session, std::string_view path) {
  HX_TRY(auto stmt, session.conn().prepare(
                        "SELECT remote_version, last_synced_hash, is_deleted FROM files_state WHERE path = ?1"));
  HX_TRY_VOID(stmt.bind_all(path));
  HX_TRY(const bool row, stmt.step());
  if (!row) return std::optional<FileState>();
  FileState state;
  // NULL is a legal value and leaves the field empty. A value that is there but cannot be read as
  // text fails the whole read, so a damaged row is not mistaken for one that was never synced.
  if (!stmt.is_null(0)) {
    state.remote_version = stmt.text(0);
    if (!state.remote_version) return platform::fail("files_state.remote_version is not text");
  }
  if (!stmt.is_null(1)) {
    state.last_synced_hash = stmt.text(1);
    if (!state.last_synced_hash) return platform::fail("files_state.last_synced_hash is not text");
  }
  const auto deleted = stmt.integer(2);
  if (!deleted) return platform::fail("files_state.is_deleted is not an integer");
  // Any non-zero value counts as deleted, the same test the tombstone queries use.
  state.is_deleted = *deleted != 0;
  return std::optional<FileState>(std::move(state));
}

// Keeps the newest kHashHistoryPerPath entries of the path; on equal times the later insert wins.
Status record_hash(Session& session, std::string_view path, std::string_view hash, const std::string& now) {
  auto& conn = session.conn();
  // A hash seen again keeps its single row and its rowid; only seen_at moves, which protects it
  // from the trim below without using up a second place.
  HX_TRY_VOID(execute(conn,
                      "INSERT INTO hash_history (path, content_hash, seen_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (path, content_hash) DO UPDATE SET seen_at = excluded.seen_at",
                      path, hash, now));
  // The trim runs after the insert, so the new entry counts towards the limit. With a limit of 3
  // and three older hashes stored, a fourth one pushes out the one with the oldest seen_at. Other
  // paths are untouched because ?1 restricts both the outer and the inner query.
  HX_TRY_VOID(execute(conn,
                      "DELETE FROM hash_history WHERE path = ?1 AND content_hash NOT IN ("
                      "SELECT content_hash FROM hash_history WHERE path = ?1 "
                      "ORDER BY seen_at DESC, rowid DESC LIMIT ?2)",
                      path, kHashHistoryPerPath));
  return {};
}

// An empty optional makes query_rows leave the row out instead of failing the list.
std::optional<std::string> path_column(const sqlite::Statement& stmt) { return stmt.text(0); }

// The smallest text above every text that starts with `prefix` (byte order), or nullopt when
// there is none (the prefix is empty or all 0xFF bytes).
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  // A trailing 0xFF byte cannot be raised, so it is dropped and the byte before it is raised
  // instead: "docs/" gives "docs0" ('/' is 0x2F, '0' is 0x30), and "a" followed by 0xFF gives "b".
  // The casts matter where char is signed, as 0xFF would otherwise compare as -1.
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  // The loop left a last byte below 0xFF, so adding one cannot wrap to zero.
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

}  // namespace

// A failed read is logged and answers the same as a path without a row. Callers that must tell the
// two apart need try_file_state.
std::optional<FileState> file_state(const StateDb& db, std::string_view path) {
  return read_or(db, "file_state", std::optional<FileState>(),
                 [&](Session& session) { return read_file_state(session, path); });
}

Result<std::optional<FileState>> try_file_state(const StateDb& db, std::string_view path) {
  Session session(db);
  return read_file_state(session, path);
}

// Also revives a tombstone, as both branches set is_deleted to 0. Nothing is returned: a failed
// write is rolled back, logged and counted in dropped_writes.
void upsert_file_state(const StateDb& db, std::string_view path, std::string_view remote_version,
                       std::string_view content_hash) {
  // The row and its history entry go together: a crash between them would leave a synced hash
  // that the history does not know.
  write(db, "upsert_file_state", [&](Session& session) -> Status {
    // Taken once, so the row and its history entry carry the same time.
    const std::string now = session.now();
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO files_state "
                        "(path, content_hash, remote_version, last_synced_hash, last_synced_at, is_deleted) "
                        "VALUES (?1, ?2, ?3, ?2, ?4, 0) "
                        "ON CONFLICT (path) DO UPDATE SET content_hash = excluded.content_hash, "
                        "remote_version = excluded.remote_version, last_synced_hash = excluded.last_synced_hash, "
                        "last_synced_at = excluded.last_synced_at, is_deleted = 0",
                        path, content_hash, remote_version, now));
    // An empty hash is stored in the row but kept out of the history. When record_hash fails, its
    // error undoes the row as well.
    if (content_hash.empty()) return {};
    return record_hash(session, path, content_hash, now);
  });
}

void rename_file_state(const StateDb& db, std::string_view old_path, std::string_view new_path,
                       std::string_view remote_version, std::string_view content_hash) {
  write(db, "rename_file_state", [&](Session& session) -> Status {
    auto& conn = session.conn();
    const std::string now = session.now();
    // Renaming a path onto itself must not delete its own row first.
    if (old_path != new_path) HX_TRY_VOID(execute(conn, "DELETE FROM files_state WHERE path = ?1", new_path));
    // The row at new_path had to go first, because path is the key and the update would collide
    // with it. The statement answers the number of rows moved, 0 or 1.
    HX_TRY(const std::int64_t moved,
           execute(conn,
                   "UPDATE files_state SET path = ?2, remote_version = ?3, last_synced_hash = ?4, "
                   "last_synced_at = ?5, is_deleted = 0 WHERE path = ?1",
                   old_path, new_path, remote_version, content_hash, now));
    if (moved > 0) return {};
    // The old path had no row, so the state is created under the new one. No conflict clause is
    // needed: a row at new_path was deleted above, and if both paths are equal the update has just
    // shown there is none.
    HX_TRY_VOID(execute(conn,
                        "INSERT INTO files_state "
                        "(path, content_hash, remote_version, last_synced_hash, last_synced_at, is_deleted) "
                        "VALUES (?1, ?2, ?3, ?2, ?4, 0)",
                        new_path, content_hash, remote_version, now));
    return {};
  });
}

// On an existing row content_hash is left out of the update on purpose: a row holding "abc"
// becomes a tombstone that still holds "abc", which tombstone_content_hash can answer, while
// last_synced_hash becomes empty. A path not known before gets both empty.
void mark_remote_deleted(const StateDb& db, std::string_view path, std::string_view remote_version) {
  write(db, "mark_remote_deleted", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO files_state "
                        "(path, content_hash, remote_version, last_synced_hash, last_synced_at, is_deleted) "
                        "VALUES (?1, '', ?2, '', ?3, 1) "
                        "ON CONFLICT (path) DO UPDATE SET remote_version = excluded.remote_version, "
                        "last_synced_hash = '', last_synced_at = excluded.last_synced_at, is_deleted = 1",
                        path, remote_version, session.now()));
    return {};
  });
}

// Differs from mark_remote_deleted in keeping local_hash as last_synced_hash. That non-empty value
// is what try_list_unremoved_tombstones selects on, so a later mark_remote_deleted for the path
// takes it off that list. An empty local_hash would never appear there.
void mark_remote_deleted_unremoved(const StateDb& db, std::string_view path, std::string_view remote_version,
                                   std::string_view local_hash) {
  write(db, "mark_remote_deleted_unremoved", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO files_state "
                        "(path, content_hash, remote_version, last_synced_hash, last_synced_at, is_deleted) "
                        "VALUES (?1, ?2, ?3, ?2, ?4, 1) "
                        "ON CONFLICT (path) DO UPDATE SET content_hash = excluded.content_hash, "
                        "remote_version = excluded.remote_version, last_synced_hash = excluded.last_synced_hash, "
                        "last_synced_at = excluded.last_synced_at, is_deleted = 1",
                        path, local_hash, remote_version, session.now()));
    return {};
  });
}

void set_deleted_with_remote_version(const StateDb& db, std::string_view path, std::string_view remote_version) {
  mark_remote_deleted(db, path, remote_version);
}

// Lists both kinds of tombstone. An empty list can also mean the read failed;
// try_list_deleted_paths reports that as an error.
std::vector<std::string> list_deleted_paths(const StateDb& db) {
  return read_or(db, "list_deleted_paths", std::vector<std::string>(), [&](Session& session) {
    return query_rows<std::string>(session.conn(), "SELECT path FROM files_state WHERE is_deleted != 0",
                                   path_column);
  });
}

// Empty for a live path, an unknown path, a tombstone without a hash and a failed read alike.
std::optional<std::string> tombstone_content_hash(const StateDb& db, std::string_view path) {
  return read_or(db, "tombstone_content_hash", std::optional<std::string>(),
                 [&](Session& session) -> Result<std::optional<std::string>> {
                   HX_TRY(auto stmt, session.conn().prepare(
                                         "SELECT content_hash FROM files_state WHERE path = ?1 "
                                         "AND is_deleted != 0 AND content_hash IS NOT NULL AND content_hash != ''"));
                   HX_TRY_VOID(stmt.bind_all(path));
                   HX_TRY(const bool row, stmt.step());
                   if (!row) return std::optional<std::string>();
                   return stmt.text(0);
                 });
}

// A failed read answers 0, so 0 alone does not prove that there are no active files.
std::uint64_t count_active_files(const StateDb& db) {
  return detail::to_count(read_or(db, "count_active_files", std::int64_t{0}, [&](Session& session) {
    return query_count(session.conn(), "SELECT count(*) FROM files_state WHERE is_deleted = 0");
  }));
}

// The match is on bytes, not on path components: "docs" also finds "docs2/a", while "docs/" finds
// only what starts with "docs/".
std::vector<std::string> list_paths_with_prefix(const StateDb& db, std::string_view prefix) {
  // A byte-order range on the primary key instead of LIKE: no pattern characters to escape, no
  // case folding, and the index serves it.
  const auto upper = prefix_upper_bound(prefix);
  return read_or(db, "list_paths_with_prefix", std::vector<std::string>(), [&](Session& session) {
    // Without an upper bound the lower one is enough: every text is at or above an empty prefix,
    // and a text at or above a run of 0xFF bytes must start with that run.
    if (!upper) {
      return query_rows<std::string>(session.conn(),
                                     "SELECT path FROM files_state WHERE is_deleted = 0 AND path >= ?1",
                                     path_column, prefix);
    }
    return query_rows<std::string>(session.conn(),
                                   "SELECT path FROM files_state WHERE is_deleted = 0 AND path >= ?1 AND path < ?2",
                                   path_column, prefix, *upper);
  });
}

// Adds to the history only; the path's row in files_state stays as it is.
void record_synced_hash(const StateDb& db, std::string_view path, std::string_view content_hash) {
  if (content_hash.empty()) return;
  write(db, "record_synced_hash",
        [&](Session& session) { return record_hash(session, path, content_hash, session.now()); });
}

// False means "not in the history kept": the hash may have been trimmed by record_hash, or the
// read may have failed.
bool is_known_historical_hash(const StateDb& db, std::string_view path, std::string_view content_hash) {
  if (content_hash.empty()) return false;
  return read_or(db, "is_known_historical_hash", false, [&](Session& session) -> Result<bool> {
    HX_TRY(const std::int64_t found,
           query_count(session.conn(),
                       "SELECT EXISTS (SELECT 1 FROM hash_history WHERE path = ?1 AND content_hash = ?2)", path,
                       content_hash));
    return found != 0;
  });
}

}  // namespace sync_core::db
