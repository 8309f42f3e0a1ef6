#pragma once
// The tombstones' paths, kept between feed reads until the database changes: every feed read asks
// for them, and at rest nothing has changed since the last one, while the query scans the whole
// table of file states.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync_core/db.hpp"

namespace sync_core::engine {

class TombstoneList {
 public:
  // What list_deleted_paths answers now: the kept list when the database has not changed since it
  // was read, else a fresh read (kept when it succeeded). A failed read answers what the store's
  // plain read does, and keeps nothing.
  std::vector<std::string> paths(const db::StateDb& store);

 private:
  std::mutex mutex_;  // calls come from the blocking pool
  std::optional<db::StampedPaths> kept_;
};

}  // namespace sync_core::engine
