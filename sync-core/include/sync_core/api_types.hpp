#pragma once
// Plain records of the sync service's API that other modules carry around. The JSON keys are the
// service's, noted beside each field where they differ from the field's name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync_core/manifest.hpp"

namespace sync_core::api {

// One file of a space's manifest.
using ManifestEntry = manifest::Entry;

struct ManifestResponse {
  std::string commit_hash;  // "commitHash"
  std::vector<ManifestEntry> entries;

  friend bool operator==(const ManifestResponse&, const ManifestResponse&) = default;
};

// One row of the changes feed.
struct ChangeRow {
  std::string path;
  std::optional<std::string> content;  // absent: fetch it with get_file_content
  std::string version;
  std::optional<bool> deleted;
  std::optional<std::string> rename_from;

  bool is_delete() const { return deleted.value_or(false); }
  friend bool operator==(const ChangeRow&, const ChangeRow&) = default;
};

struct ChangesResponse {
  std::vector<ChangeRow> changes;
  std::string next_cursor;

  friend bool operator==(const ChangesResponse&, const ChangesResponse&) = default;
};

struct FileContent {
  std::string content;
  std::string version;

  friend bool operator==(const FileContent&, const FileContent&) = default;
};

struct DeleteBody {
  std::string path;
  std::string base_version;
};

struct DeleteResult {
  std::string version;

  friend bool operator==(const DeleteResult&, const DeleteResult&) = default;
};

struct PreparePutBody {
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  std::optional<std::string> base_version;  // written as null when absent
};

struct PreparePutResponse {
  std::string status;  // "already_exists" or "upload_required"
  std::optional<std::string> new_version;
  std::optional<std::string> upload_token;
  std::uint32_t chunk_count = 0;  // 0: the content goes in one request
  std::uint32_t chunk_size = 0;

  friend bool operator==(const PreparePutResponse&, const PreparePutResponse&) = default;
};

struct CommitPutBody {
  std::string upload_token;
};

// What the service holds after an upload.
struct UpsertResult {
  std::string path;
  std::string version;

  friend bool operator==(const UpsertResult&, const UpsertResult&) = default;
};

// The service's account of a refused upload (the body of a 409 answer).
struct ConflictInfo {
  std::optional<std::string> message;
  std::optional<std::string> path;
  std::optional<std::string> current_version;  // "currentVersion"
  std::optional<std::string> server_hash;
  std::optional<std::uint64_t> server_size;
  std::optional<bool> server_deleted;
  std::optional<std::string> server_content;
  std::optional<std::string> renamed_to;

  friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
};

}  // namespace sync_core::api
