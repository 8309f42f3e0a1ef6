#pragma once
// What a running engine reports to whoever attached a progress channel, and the rule that turns a
// manifest into the directory skeleton created before any download.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync_core/manifest.hpp"

namespace sync_core::progress {

// The directory skeleton was built on `entries` (in manifest order).
struct SkeletonReady {
  static constexpr std::string_view kKind = "skeleton_ready";
  std::string space_id;
  std::vector<manifest::Entry> entries;
  std::uint64_t dirs_created = 0;
};

struct FileStarted {
  static constexpr std::string_view kKind = "file_started";
  std::string space_id;
  std::string path;
};

// `version` and `bytes` describe the file at the service after the transfer; `skipped` means
// nothing had to be transferred.
struct FileDone {
  static constexpr std::string_view kKind = "file_done";
  std::string space_id;
  std::string path;
  std::string version;
  std::uint64_t bytes = 0;
  bool skipped = false;
};

struct FileFailed {
  static constexpr std::string_view kKind = "file_failed";
  std::string space_id;
  std::string path;
  std::string error;
};

struct PhaseDone {
  static constexpr std::string_view kKind = "phase_done";
  std::string space_id;
  std::string phase;
  std::uint64_t total = 0;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
};

// A message for the user; not tied to a space.
struct Warning {
  static constexpr std::string_view kKind = "warning";
  std::string message;
};

struct FileChunkProgress {
  static constexpr std::string_view kKind = "file_chunk_progress";
  std::string space_id;
  std::string path;
  std::uint64_t uploaded = 0;
  std::uint64_t total = 0;
};

struct FileCancelled {
  static constexpr std::string_view kKind = "file_cancelled";
  std::string space_id;
  std::string path;
  std::int64_t seq = 0;  // the outbox sequence number, 0 from the upload path
};

using ProgressEvent =
    std::variant<SkeletonReady, FileStarted, FileDone, FileFailed, PhaseDone, Warning, FileChunkProgress, FileCancelled>;

// The event's `kind` text, e.g. "file_done".
std::string_view kind_name(const ProgressEvent& event) noexcept;

// One compact JSON object: `kind` first, then the kind's fields in declaration order, every key
// present, an absent optional as null. Invalid UTF-8 in a text is written as U+FFFD rather than
// failing, since paths and error texts come from the disk and the network.
std::string to_json(const ProgressEvent& event);

// The relative directories to create for `entries` (only their paths are used): every proper
// prefix of each path, with "\" read as "/" and empty pieces dropped; a path holding a "." or
// ".." piece contributes nothing. Sorted by bytes, each once.
std::vector<std::string> derive_dirs(std::span<const manifest::Entry> entries);

}  // namespace sync_core::progress
