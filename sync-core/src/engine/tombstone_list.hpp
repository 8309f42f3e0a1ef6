#pragma once
// The tombstones whose local file the engine still owes removing (a remote delete whose unlink
// failed), kept between feed reads until the database changes: every feed read asks for them,
// and at rest nothing has changed since the last one, while the query scans the whole table of
// file states.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync_core/db.hpp"

namespace sync_core::engine {

class TombstoneList {
 public:
  // The paths of db::try_list_unremoved_tombstones: the kept list when the database has not
  // changed since it was read, else a fresh read (kept when it succeeded). A failed read answers
  // no paths (nothing is removed on a guess) and keeps nothing.
  std::vector<std::string> paths(const db::StateDb& store);

 private:
  std::mutex mutex_;  // calls come from the blocking pool
  std::optional<db::StampedPaths> kept_;
};

}  // namespace sync_core::engine
