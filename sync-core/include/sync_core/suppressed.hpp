#pragma once
// The engine's record of its own recent writes, so that the watcher events those writes cause are
// not uploaded straight back as if the user had made them.
//
// A write is recorded as (normalised path, content hash). It is either registered as done
// (confirmed) or as about to happen (pending), and a pending write is later confirmed or
// cancelled. Entries leave only by expiry, confirmation, cancellation or replacement; a match
// never removes one, because a single write can cause several watcher events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/time.hpp"

namespace sync_core::suppressed {

// How long a pending write may take before it is forgotten.
inline constexpr std::chrono::seconds kPendingLifetime{60};

// Thread-safe: every operation holds one internal mutex for its own short duration and does no
// I/O; the content is hashed before the mutex is taken.
class SuppressedWrites {
 public:
  using Id = std::uint64_t;

  // `ttl` is the lifetime of a confirmed entry (negative values count as zero). `clock` supplies
  // the monotonic instants and must outlive the table.
  explicit SuppressedWrites(std::chrono::milliseconds ttl,
                            const platform::time::Clock& clock = platform::time::SystemClock::instance());

  SuppressedWrites(const SuppressedWrites&) = delete;
  SuppressedWrites& operator=(const SuppressedWrites&) = delete;

  // Records a finished write of `content` to `path`, replacing the path's confirmed entry.
  void register_write(std::string_view path, std::string_view content);

  // Records a write about to happen; answers its id (1 for the first, then one more each time).
  Id register_pending(std::string_view path, std::string_view content);

  // Turns a pending write into the path's confirmed entry, living `ttl` from now: the write has
  // just happened, whenever it was announced. It does not prune, so a pending entry past its
  // lifetime but not yet pruned is still confirmed. An unknown, pruned or already used id changes
  // nothing.
  void confirm(Id id);

  // Forgets a pending write that did not happen. An unknown or already used id changes nothing.
  void cancel(Id id);

  // True when `content` is what the engine itself recently wrote (or is writing) to `path`:
  // the path's confirmed entry or any of its pending entries carries the content's hash.
  bool consume_if_match(std::string_view path, std::string_view content);

  // Forgets the finished writes of `path` and of every path below it: the user removed what the
  // engine wrote there, so the same text appearing again is the user's doing, not an echo.
  // Writes still pending stay: their own watcher events are yet to come.
  void forget_finished(std::string_view path);

  // Drops every expired entry. The operations that answer or add entries prune first, so an
  // expired entry is never answered as a match.
  void prune();

  // Entries held right now (expired ones until the next prune), for diagnostics.
  std::size_t confirmed_count() const;
  std::size_t pending_count() const;

  // "\" becomes "/", then every leading "/" is removed; nothing else changes.
  static std::string normalise_path(std::string_view path);

 private:
  using Instant = std::chrono::steady_clock::time_point;

  struct ConfirmedEntry {
    std::string hash;
    Instant expiry;
  };
  struct PendingEntry {
    std::string path;
    std::string hash;
    Instant expiry;
  };

  Instant expiry_after(Instant now, std::chrono::nanoseconds lifetime) const;
  // Touches only what has expired: both kinds of entry are kept in expiry order (see below), so
  // a prune costs nothing while thousands of entries are alive.
  void prune_locked(Instant now);
  void confirm_locked(std::string key, std::string hash, Instant now);
  // Removes a pending entry and its id from the path index; answers the removed entry's data.
  bool take_pending_locked(Id id, PendingEntry& taken);

  const std::chrono::nanoseconds ttl_;
  const platform::time::Clock* clock_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ConfirmedEntry> confirmed_;
  // Every confirmation in the order made, which is expiry order (one lifetime, a monotonic
  // clock); an element whose path was confirmed again since is stale and skipped.
  std::deque<std::pair<Instant, std::string>> confirmed_by_expiry_;
  // By id, which is also expiry order: ids grow with registration time and pending entries share
  // one lifetime.
  std::map<Id, PendingEntry> pending_;
  // Ids of each path's pending entries in registration order; a path is present only while its
  // list is not empty.
  std::unordered_map<std::string, std::vector<Id>> pending_by_path_;
  Id next_id_ = 1;
};

}  // namespace sync_core::suppressed
