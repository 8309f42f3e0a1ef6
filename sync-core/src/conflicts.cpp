// Which conflict copies a folder holds, and what the engine recorded of each.
#include "sync_core/conflicts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/unicode.hpp"
#include "sync_core/conflict_names.hpp"
#include "sync_core/hash.hpp"

namespace sync_core::conflicts {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;

std::string_view json_name(CopyHolds holds) { return holds == CopyHolds::kRemote ? "remote" : "local"; }

std::string_view json_name(CopyReason reason) {
  return reason == CopyReason::kRegression ? "regression" : "both_edited";
}

// The hash of the copy's text goes to the side the copy holds, and origin.other_hash to the
// opposite side. For a copy holding the local text, local_hash is computed here and service_hash
// is taken from the origin.
CopyRecord make_record(std::string copy, std::string original, std::string_view copy_text, const CopyOrigin& origin) {
  CopyRecord record;
  record.copy = std::move(copy);
  record.original = std::move(original);
  record.holds = origin.holds;
  record.reason = origin.reason;
  record.service_version = origin.service_version;
  const std::string copy_hash = hash::hash_content(copy_text);
  record.service_hash = origin.holds == CopyHolds::kRemote ? copy_hash : origin.other_hash;
  record.local_hash = origin.holds == CopyHolds::kLocal ? copy_hash : origin.other_hash;
  record.recorded = true;
  return record;
}

// The stored record is preferred because a file name cannot tell whose text the copy holds.
// Without one, only the two paths are filled in, the original being derived from the name, and the
// other fields keep their defaults. Nothing is returned if the name is not that of a copy.
std::optional<CopyRecord> describe_copy(const std::optional<db::StateDb>& db, std::string_view copy) {
  if (db) {
    if (auto record = copy_record(*db, copy)) return record;
  }
  auto original = conflict_names::conflict_original_path(copy);
  if (!original) return std::nullopt;
  CopyRecord made_up;
  made_up.copy = std::string(copy);
  made_up.original = std::move(*original);
  return made_up;
}

namespace {

// `full` below `root` as a "/"-separated relative path (invalid UTF-8 replaced).
std::string relative_text(const fs::path& root, const fs::path& full) {
  std::string text = platform::unicode::decode_lossy(full.lexically_relative(root).generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Depth-first, appending to the shared output. The first directory that cannot be read ends the
// whole walk with an error, at whatever depth.
Status walk(const fs::path& root, const fs::path& dir, const std::optional<db::StateDb>& db,
            const std::function<bool(std::string_view)>& skip_name, std::vector<CopyRecord>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops as
  // if finished; the check after it tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path full = it->path();
    const std::string name = platform::unicode::decode_lossy(full.filename().string());
    // Tested before the entry's type, so a skipped directory is not entered at all.
    if (skip_name && skip_name(name)) continue;
    struct stat st {};
    // An entry that vanished since it was listed is passed over. As lstat does not follow links, a
    // linked directory is not descended into and cannot cause a cycle.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      HX_TRY_VOID(walk(root, full, db, skip_name, out));
      continue;
    }
    if (name.find(conflict_names::kConflictInfix) == std::string::npos) continue;
    if (auto copy = describe_copy(db, relative_text(root, full))) out.push_back(std::move(*copy));
  }
  // A directory that stopped answering half-way is not a directory without copies.
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));
  return {};
}

}  // namespace

// Records come in directory iteration order, which is unspecified, so a caller needing a stable
// order must sort. On failure the copies found so far are dropped.
Result<std::vector<CopyRecord>> list_conflict_copies(const fs::path& sync_dir, const std::optional<db::StateDb>& db,
                                                     const std::function<bool(std::string_view name)>& skip_name) {
  std::vector<CopyRecord> out;
  HX_TRY_VOID(walk(sync_dir, sync_dir, db, skip_name, out));
  return out;
}

}  // namespace sync_core::conflicts
