#pragma once
// The conflict copies of a space as the engine knows them: which file each copy belongs to, whose
// text it holds and why it was made, and the service's side at that moment. The engine records
// every copy it writes (in the state database's meta keys, one key per copy, so no schema change);
// the desktop, the daemon and the command tool list copies through here and resolve them through
// the engine (SyncEngine::resolve_conflict_public), so there is one rule for all of them.
//
// A copy the engine has no record of (an older build made it, or it came from elsewhere) is taken
// for the local text, its original read from its name (conflict_names::conflict_original_path).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "sync_core/db.hpp"

namespace sync_core::conflicts {

namespace fs = std::filesystem;

// Whose text the copy holds.
enum class CopyHolds { kLocal, kRemote };
// Why the copy exists: two edits that could not be merged, or an older text coming back from the
// service over a file nobody edited here.
enum class CopyReason { kBothEdited, kRegression };

// "local", "remote".
std::string_view json_name(CopyHolds holds);
// "both_edited", "regression".
std::string_view json_name(CopyReason reason);

// What a writer of a copy knows of it beyond its text: whose text, why, and the other side.
struct CopyOrigin {
  CopyHolds holds = CopyHolds::kLocal;
  CopyReason reason = CopyReason::kBothEdited;
  // The service's version at that moment (of the text in the copy when it holds the service's,
  // else of the text the file gets); absent when the writer did not know it.
  std::optional<std::string> service_version;
  // The content hash of the side not in the copy; empty when unknown.
  std::string other_hash;
};

struct CopyRecord {
  std::string copy;      // relative path of the copy
  std::string original;  // relative path of the file it belongs to (the real one, also for a shortened name)
  CopyHolds holds = CopyHolds::kLocal;
  CopyReason reason = CopyReason::kBothEdited;
  std::optional<std::string> service_version;
  std::string service_hash;  // the service's text at service_version; empty when unknown
  std::string local_hash;    // the local text at that moment; empty when unknown
  bool recorded = false;     // false: made up from the name (no record)

  bool operator==(const CopyRecord&) const = default;
};

// The record of a copy written now: `copy_text` is the copy's text.
CopyRecord make_record(std::string copy, std::string original, std::string_view copy_text, const CopyOrigin& origin);

// ---- the records, in the state database (store error policy: failures answer empty, writes drop)

void record_copy(const db::StateDb& db, const CopyRecord& record);
std::optional<CopyRecord> copy_record(const db::StateDb& db, std::string_view copy);
std::vector<CopyRecord> list_copy_records(const db::StateDb& db);
void forget_copy(const db::StateDb& db, std::string_view copy);

// The record of `copy`, or what its name says when there is none (local text, both edited).
// Nothing when it has no record and its name is no conflict copy's.
std::optional<CopyRecord> describe_copy(const std::optional<db::StateDb>& db, std::string_view copy);

// ---- the listing

// Every conflict copy under `sync_dir`, depth first in listing order, each as describe_copy says.
// Every file whose name carries ".conflict-" counts (a shortened copy's name keeps it); directories
// are entered, never listed; names `skip_name` accepts are neither listed nor entered; entries that
// cannot be looked at are skipped. A directory that cannot be read, at once or part-way, fails the
// listing under "ler " and its path.
platform::Result<std::vector<CopyRecord>> list_conflict_copies(
    const fs::path& sync_dir, const std::optional<db::StateDb>& db,
    const std::function<bool(std::string_view name)>& skip_name);

// ---- the resolution

enum class Choice { kKeepLocal, kKeepRemote };

}  // namespace sync_core::conflicts
