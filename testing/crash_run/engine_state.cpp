/*
 * Turns copied SQLite files into a map of synced hashes and compares it with a folder's bytes. The
 * calls chain: the path from copy_database goes to read_synced_hashes, and its map goes to
 * unsynced_files. The first two report failures as errors carrying the system's or SQLite's
 * message; the comparison works on memory alone.
 */
#include "engine_state.hpp"

#include <sqlite3.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "sync_core/hash.hpp"

namespace crash_run {

namespace fs = std::filesystem;

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

platform::Error sqlite_error(sqlite3* db, std::string_view what) {
  return platform::Error(fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

// The main file must come first in `files`, since the answer is built from files.front(). File
// names are kept, so SQLite still finds a journal or WAL beside its database.
platform::Result<fs::path> copy_database(const std::vector<fs::path>& files, const fs::path& dir) {
  if (files.empty()) return platform::fail(platform::Error("no database file"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const fs::path& file : files) {
    fs::copy_file(file, dir / file.filename(), fs::copy_options::overwrite_existing, ec);
    // copy_file sets ec anew, so a directory that could not be made shows up here, as a failed
    // copy.
    if (ec) return platform::fail(platform::Error(fmt::format("copying {}: {}", file.string(), ec.message())));
  }
  return dir / files.front().filename();
}

platform::Result<SyncedHashes> read_synced_hashes(const fs::path& database) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite usually gives a handle even when opening fails, so it is owned before the result is
  // checked.
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK) return platform::fail(sqlite_error(raw, "open"));
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT path, last_synced_hash, is_deleted FROM files_state", -1, &prepared, nullptr) !=
      SQLITE_OK) {
    return platform::fail(sqlite_error(raw, "prepare"));
  }
  // Declared after db and so finalized before it: sqlite3_close refuses a connection with open
  // statements.
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
  SyncedHashes hashes;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(prepared)) == SQLITE_ROW) {
    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0));
    const auto* hash = reinterpret_cast<const char*>(sqlite3_column_text(prepared, 1));
    if (path == nullptr) continue;
    const bool tombstone = sqlite3_column_int(prepared, 2) != 0;
    hashes[path] = tombstone || hash == nullptr ? std::nullopt : std::optional<std::string>(hash);
  }
  // An error ends the loop too; only SQLITE_DONE means the map is complete.
  if (step != SQLITE_DONE) return platform::fail(sqlite_error(raw, "step"));
  return hashes;
}

std::vector<std::string> unsynced_files(const std::map<std::string, std::string>& folder, const SyncedHashes& synced) {
  std::vector<std::string> unsynced;
  for (const auto& [path, bytes] : folder) {
    const auto found = synced.find(path);
    if (found == synced.end() || !found->second || *found->second != sync_core::hash::hash_content(bytes)) {
      unsynced.push_back(path);
    }
  }
  return unsynced;
}

}  // namespace crash_run
