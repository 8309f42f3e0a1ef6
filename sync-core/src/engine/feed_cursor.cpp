/*
 * Decides when the stored feed position may move, from a tick clock and a reset count kept in
 * memory under one mutex. A pass takes its ticket from begin_pass, shows it to advance after a
 * page and to end_pass at the close; raise_to_manifest weighs that record against the latest
 * manifest. The mutex is released before each store write, so advances also hand the store the
 * value they expect to replace.
 */
#include "feed_cursor.hpp"

#include <utility>

#include <fmt/format.h>

#include "engine_core.hpp"

namespace sync_core::engine {

std::string FeedCursor::stored(const db::StateDb& store) { return db::get_remote_cursor(store); }

void FeedCursor::note_manifest(std::string_view commit) {
  std::lock_guard lock(mutex_);
  manifest_ = Manifest{std::string(commit), ++clock_};
}

FeedCursor::Pass FeedCursor::begin_pass() {
  std::lock_guard lock(mutex_);
  return Pass{++clock_, resets_};
}

bool FeedCursor::advance(const db::StateDb& store, const Pass& pass, std::string_view from, std::string_view to) {
  {
    std::lock_guard lock(mutex_);
    if (pass.resets != resets_) return false;
  }
  return db::advance_remote_cursor(store, from, to);
}

void FeedCursor::end_pass(const Pass& pass, bool read_to_end, std::string cursor) {
  std::lock_guard lock(mutex_);
  if (read_to_end && pass.resets == resets_) {
    covered_ = Covered{pass, std::move(cursor)};
  } else {
    // An incomplete or overtaken pass also discards what an earlier one covered.
    covered_.reset();
  }
}

void FeedCursor::reset(const db::StateDb& store) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the store write: otherwise a pass that began at "0" could match the fresh "0"
    // and move on.
    ++resets_;
    covered_.reset();
  }
  db::set_meta(store, db::kRemoteCursorKey, "0");
}

bool FeedCursor::raise_to_manifest(const db::StateDb& store, std::string_view commit) {
  std::string from;
  {
    std::lock_guard lock(mutex_);
    if (!manifest_ || manifest_->commit != commit || !covered_) return false;
    // With a manifest at tick 3, a pass begun at 2 is refused and one begun at 4 qualifies.
    if (covered_->pass.began < manifest_->arrived || covered_->pass.resets != resets_) return false;
    from = covered_->cursor;
  }
  const std::uint64_t target = version_rank(commit);
  // Equal ranks return false too; the cursor never goes down here.
  if (target <= version_rank(std::string_view(from))) return false;
  return db::advance_remote_cursor(store, from, fmt::format("{}", target));
}

}  // namespace sync_core::engine
