// The stat cache (what a file's metadata was when its text was last hashed) and the bulk reads of
// the walk and the download selection, which answer many paths in one hold of the lock.
//
// The cache has its own table, made by the first write rather than by the schema's migrations: the
// file is shared with programs that know only the schema's own tables, and a database that lacks
// the table is simply an empty cache.

#include <fmt/format.h>

#include "db_internal.hpp"

namespace sync_core::db {

using detail::execute;
using detail::query_count;
using detail::query_rows;
using detail::read_or;
using detail::Session;
using detail::write;

namespace {

constexpr const char* kCreateStatCache =
    "CREATE TABLE IF NOT EXISTS stat_cache ("
    "path TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
    "ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL, "
    "content_hash TEXT NOT NULL, recorded_at_ns INTEGER NOT NULL)";

constexpr std::string_view kCacheColumns =
    "path, size, mtime_ns, ctime_ns, inode, device, content_hash, recorded_at_ns";

Result<bool> stat_cache_exists(Session& session) {
  HX_TRY(const std::int64_t found,
         query_count(session.conn(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'stat_cache'"));
  return found != 0;
}

// Inode and device numbers are unsigned 64-bit; SQLite keeps their bit pattern as a signed integer.
std::int64_t as_stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t from_stored(std::int64_t value) { return static_cast<std::uint64_t>(value); }

std::optional<StatCacheEntry> read_cache_row(const sqlite::Statement& stmt) {
  auto path = stmt.text(0);
  auto size = stmt.integer(1);
  auto mtime = stmt.integer(2);
  auto ctime = stmt.integer(3);
  auto inode = stmt.integer(4);
  auto device = stmt.integer(5);
  auto hash = stmt.text(6);
  auto recorded = stmt.integer(7);
  if (!path || !size || !mtime || !ctime || !inode || !device || !hash || !recorded) return std::nullopt;
  return StatCacheEntry{std::move(*path), FileStat{*size, *mtime, *ctime, from_stored(*inode), from_stored(*device)},
                        std::move(*hash), *recorded};
}

struct StateRow {
  std::string path;
  FileState state;
};

// As db_files.cpp reads a row: a column of the wrong type makes the row unreadable.
std::optional<StateRow> read_state_row(const sqlite::Statement& stmt) {
  auto path = stmt.text(0);
  if (!path) return std::nullopt;
  StateRow row{std::move(*path), {}};
  if (!stmt.is_null(1)) {
    row.state.remote_version = stmt.text(1);
    if (!row.state.remote_version) return std::nullopt;
  }
  if (!stmt.is_null(2)) {
    row.state.last_synced_hash = stmt.text(2);
    if (!row.state.last_synced_hash) return std::nullopt;
  }
  const auto deleted = stmt.integer(3);
  if (!deleted) return std::nullopt;
  row.state.is_deleted = *deleted != 0;
  return row;
}

// The smallest text above every text that starts with `prefix` (byte order), or nullopt when
// there is none.
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

// The rows of `table` for the paths directly in the directory `prefix` names ("" for the top, or
// "dir/"): a range on the primary key, and no "/" after the prefix (counted in bytes, as a blob,
// whatever the text's characters).
template <class Row, class ReadRow>
Result<std::vector<Row>> rows_directly_in(Session& session, std::string_view columns, std::string_view table,
                                          std::string_view prefix, ReadRow&& read_row) {
  const auto upper = prefix_upper_bound(prefix);
  if (!upper) {
    return query_rows<Row>(session.conn(), fmt::format("SELECT {} FROM {} WHERE instr(path, '/') = 0", columns, table),
                           read_row);
  }
  return query_rows<Row>(session.conn(),
                         fmt::format("SELECT {} FROM {} WHERE path >= ?1 AND path < ?2 "
                                     "AND instr(substr(CAST(path AS BLOB), ?3), X'2F') = 0",
                                     columns, table),
                         read_row, prefix, *upper, static_cast<std::int64_t>(prefix.size() + 1));
}

bool directly_below(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.find('/', prefix.size()) == std::string_view::npos;
}

}  // namespace

bool stat_cache_vouches(const StatCacheEntry& entry, const FileStat& now, const std::optional<FileState>& state) {
  if (!state || state->is_deleted || !state->last_synced_hash || state->last_synced_hash->empty()) return false;
  if (entry.hash != *state->last_synced_hash || entry.stat != now) return false;
  return now.ctime_ns < entry.recorded_at_ns - kStatCacheRacyMargin.count();
}

void record_stats(const StateDb& db, const std::vector<StatCacheEntry>& entries, const std::vector<std::string>& dropped) {
  if (entries.empty() && dropped.empty()) return;
  write(db, "record_stats", [&](Session& session) -> Status {
    HX_TRY_VOID(session.conn().exec(kCreateStatCache));
    for (const StatCacheEntry& entry : entries) {
      HX_TRY_VOID(execute(session.conn(),
                          "INSERT INTO stat_cache (path, size, mtime_ns, ctime_ns, inode, device, content_hash, "
                          "recorded_at_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                          "ON CONFLICT (path) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, "
                          "ctime_ns = excluded.ctime_ns, inode = excluded.inode, device = excluded.device, "
                          "content_hash = excluded.content_hash, recorded_at_ns = excluded.recorded_at_ns",
                          entry.path, entry.stat.size, entry.stat.mtime_ns, entry.stat.ctime_ns,
                          as_stored(entry.stat.inode), as_stored(entry.stat.device), entry.hash,
                          entry.recorded_at_ns));
    }
    for (const std::string& path : dropped) {
      HX_TRY_VOID(execute(session.conn(), "DELETE FROM stat_cache WHERE path = ?1", path));
    }
    return {};
  });
}

std::optional<StatCacheEntry> stat_cache_entry(const StateDb& db, std::string_view path) {
  return read_or(db, "stat_cache_entry", std::optional<StatCacheEntry>(),
                 [&](Session& session) -> Result<std::optional<StatCacheEntry>> {
                   HX_TRY(const bool exists, stat_cache_exists(session));
                   if (!exists) return std::optional<StatCacheEntry>();
                   HX_TRY(auto rows, query_rows<StatCacheEntry>(
                                         session.conn(),
                                         fmt::format("SELECT {} FROM stat_cache WHERE path = ?1", kCacheColumns),
                                         read_cache_row, path));
                   if (rows.empty()) return std::optional<StatCacheEntry>();
                   return std::optional<StatCacheEntry>(std::move(rows.front()));
                 });
}

DirectoryRecords directory_records(const StateDb& db, std::string_view dir) {
  const std::string prefix = dir.empty() ? std::string() : fmt::format("{}/", dir);
  return read_or(db, "directory_records", DirectoryRecords{}, [&](Session& session) -> Result<DirectoryRecords> {
    DirectoryRecords records;
    HX_TRY(auto states, rows_directly_in<StateRow>(session, "path, remote_version, last_synced_hash, is_deleted",
                                             "files_state", prefix, read_state_row));
    for (StateRow& row : states) {
      if (directly_below(row.path, prefix)) records.states.emplace(std::move(row.path), std::move(row.state));
    }
    HX_TRY(const bool exists, stat_cache_exists(session));
    if (!exists) return records;
    HX_TRY(auto cached, rows_directly_in<StatCacheEntry>(session, kCacheColumns, "stat_cache", prefix, read_cache_row));
    for (StatCacheEntry& entry : cached) {
      if (directly_below(entry.path, prefix)) records.cached.emplace(entry.path, std::move(entry));
    }
    return records;
  });
}

std::map<std::string, FileState, std::less<>> all_file_states(const StateDb& db) {
  using States = std::map<std::string, FileState, std::less<>>;
  return read_or(db, "all_file_states", States{}, [&](Session& session) -> Result<States> {
    HX_TRY(auto rows, query_rows<StateRow>(session.conn(),
                                           "SELECT path, remote_version, last_synced_hash, is_deleted FROM files_state",
                                           read_state_row));
    States states;
    for (StateRow& row : rows) states.emplace(std::move(row.path), std::move(row.state));
    return states;
  });
}

std::set<std::string, std::less<>> pending_delete_paths(const StateDb& db) {
  using Paths = std::set<std::string, std::less<>>;
  return read_or(db, "pending_delete_paths", Paths{}, [&](Session& session) -> Result<Paths> {
    HX_TRY(auto rows, query_rows<std::string>(session.conn(), "SELECT path FROM pending_deletes",
                                              [](const sqlite::Statement& stmt) { return stmt.text(0); }));
    return Paths(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  });
}

}  // namespace sync_core::db
