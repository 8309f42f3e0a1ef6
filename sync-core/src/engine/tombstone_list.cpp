/*
 * Serves a kept path list while the database's change stamp still matches, and rereads it
 * otherwise.
 */
#include "tombstone_list.hpp"

#include <utility>

namespace sync_core::engine {

std::vector<std::string> TombstoneList::paths(const db::StateDb& store) {
  std::lock_guard lock(mutex_);
  if (kept_) {
    const platform::Result<db::ChangeStamp> stamp = db::try_change_stamp(store);
    if (stamp && *stamp == kept_->stamp) return kept_->paths;
    // Dropped before the reread, so a failed one leaves no outdated list.
    kept_.reset();
  }
  platform::Result<db::StampedPaths> read = db::try_list_unremoved_tombstones(store);
  if (!read) return {};
  kept_ = std::move(*read);
  return kept_->paths;
}

}  // namespace sync_core::engine
