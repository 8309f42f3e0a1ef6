// The stamp of the database's content, for callers that keep a read until something is written.

#include <sqlite3.h>

#include "db_internal.hpp"

namespace sync_core::db {

using detail::query_count;
using detail::query_rows;
using detail::Session;

namespace {

// Under the caller's hold of the handle: nothing of this connection can run in between.
Result<ChangeStamp> read_stamp(Session& session) {
  HX_TRY(const std::int64_t others, query_count(session.conn(), "PRAGMA data_version"));
  return ChangeStamp{others, static_cast<std::int64_t>(sqlite3_total_changes64(session.conn().raw()))};
}

}  // namespace

Result<ChangeStamp> try_change_stamp(const StateDb& db) {
  Session session(db);
  return read_stamp(session);
}

Result<StampedPaths> try_list_deleted_paths(const StateDb& db) {
  Session session(db);
  StampedPaths out;
  HX_TRY(out.stamp, read_stamp(session));
  HX_TRY(out.paths, query_rows<std::string>(session.conn(), "SELECT path FROM files_state WHERE is_deleted != 0",
                                            [](const sqlite::Statement& stmt) { return stmt.text(0); }));
  return out;
}

Result<StampedPaths> try_list_unremoved_tombstones(const StateDb& db) {
  Session session(db);
  StampedPaths out;
  HX_TRY(out.stamp, read_stamp(session));
  HX_TRY(out.paths, query_rows<std::string>(session.conn(),
                                            "SELECT path FROM files_state WHERE is_deleted != 0 "
                                            "AND last_synced_hash IS NOT NULL AND last_synced_hash != ''",
                                            [](const sqlite::Statement& stmt) { return stmt.text(0); }));
  return out;
}

}  // namespace sync_core::db
