#pragma once
// The runner's state database as a dead runner left it, read from a copy so that the next life
// finds the files untouched: what the integrity check runs on, and the record of each file's last
// synced text that tells which folder files the next life will take for local edits.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace crash_run {

// Copies the database files into `dir` (made if missing); answers the copy of the main file.
platform::Result<std::filesystem::path> copy_database(const std::vector<std::filesystem::path>& files,
                                                      const std::filesystem::path& dir);

// By path: the hash of the text last synced, or none for a tombstone.
using SyncedHashes = std::map<std::string, std::optional<std::string>>;
platform::Result<SyncedHashes> read_synced_hashes(const std::filesystem::path& database);

// The folder's files (by path, with their bytes) that the database holds no synced text for:
// no record, a tombstone, or another text.
std::vector<std::string> unsynced_files(const std::map<std::string, std::string>& folder, const SyncedHashes& synced);

}  // namespace crash_run
