#include "sync_core/suppressed.hpp"

#include <algorithm>
#include <utility>

#include "sync_core/hash.hpp"

namespace sync_core::suppressed {
namespace {

// Large enough for any real lifetime, small enough that adding it to a steady instant cannot
// overflow the clock's representation.
constexpr std::chrono::nanoseconds kMaxLifetime = std::chrono::hours(24 * 365 * 100);

std::chrono::nanoseconds clamp_lifetime(std::chrono::milliseconds ttl) {
  if (ttl <= std::chrono::milliseconds::zero()) return std::chrono::nanoseconds::zero();
  if (ttl >= std::chrono::duration_cast<std::chrono::milliseconds>(kMaxLifetime)) return kMaxLifetime;
  return ttl;
}

}  // namespace

SuppressedWrites::SuppressedWrites(std::chrono::milliseconds ttl, const platform::time::Clock& clock)
    : ttl_(clamp_lifetime(ttl)), clock_(&clock) {}

std::string SuppressedWrites::normalise_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  out.erase(0, out.find_first_not_of('/'));
  return out;
}

SuppressedWrites::Instant SuppressedWrites::expiry_after(Instant now, std::chrono::nanoseconds lifetime) const {
  // Saturate rather than wrap, should a clock ever report an instant near its upper limit.
  if (now > Instant::max() - lifetime) return Instant::max();
  return now + lifetime;
}

void SuppressedWrites::register_write(std::string_view path, std::string_view content) {
  std::string key = normalise_path(path);
  std::string hash = hash::hash_content(content);
  const std::scoped_lock lock(mutex_);
  const Instant now = clock_->steady_now();
  prune_locked(now);
  confirm_locked(std::move(key), std::move(hash), now);
}

void SuppressedWrites::confirm_locked(std::string key, std::string hash, Instant now) {
  const Instant expiry = expiry_after(now, ttl_);
  confirmed_by_expiry_.emplace_back(expiry, key);
  confirmed_.insert_or_assign(std::move(key), ConfirmedEntry{std::move(hash), expiry});
}

SuppressedWrites::Id SuppressedWrites::register_pending(std::string_view path, std::string_view content) {
  std::string key = normalise_path(path);
  std::string hash = hash::hash_content(content);
  const std::scoped_lock lock(mutex_);
  const Id id = next_id_++;
  const Instant now = clock_->steady_now();
  prune_locked(now);
  pending_by_path_[key].push_back(id);
  pending_.emplace(id, PendingEntry{std::move(key), std::move(hash), expiry_after(now, kPendingLifetime)});
  return id;
}

bool SuppressedWrites::take_pending_locked(Id id, PendingEntry& taken) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return false;
  taken = std::move(found->second);
  pending_.erase(found);
  if (const auto ids = pending_by_path_.find(taken.path); ids != pending_by_path_.end()) {
    std::erase(ids->second, id);
    if (ids->second.empty()) pending_by_path_.erase(ids);
  }
  return true;
}

void SuppressedWrites::confirm(Id id) {
  const std::scoped_lock lock(mutex_);
  PendingEntry taken;
  if (!take_pending_locked(id, taken)) return;
  confirm_locked(std::move(taken.path), std::move(taken.hash), clock_->steady_now());
}

void SuppressedWrites::cancel(Id id) {
  const std::scoped_lock lock(mutex_);
  PendingEntry taken;
  take_pending_locked(id, taken);
}

bool SuppressedWrites::consume_if_match(std::string_view path, std::string_view content) {
  const std::string key = normalise_path(path);
  const std::string hash = hash::hash_content(content);
  const std::scoped_lock lock(mutex_);
  prune_locked(clock_->steady_now());
  if (const auto confirmed = confirmed_.find(key); confirmed != confirmed_.end() && confirmed->second.hash == hash) {
    return true;
  }
  const auto ids = pending_by_path_.find(key);
  if (ids == pending_by_path_.end()) return false;
  return std::any_of(ids->second.begin(), ids->second.end(), [&](Id id) {
    const auto entry = pending_.find(id);
    return entry != pending_.end() && entry->second.hash == hash;
  });
}

void SuppressedWrites::forget_finished(std::string_view path) {
  const std::string key = normalise_path(path);
  const std::string below = key + "/";
  const std::scoped_lock lock(mutex_);
  // Their elements in the expiry queue find no entry when they come up, and are skipped.
  std::erase_if(confirmed_, [&](const auto& entry) { return entry.first == key || entry.first.starts_with(below); });
}

void SuppressedWrites::prune() {
  const std::scoped_lock lock(mutex_);
  prune_locked(clock_->steady_now());
}

void SuppressedWrites::prune_locked(Instant now) {
  while (!confirmed_by_expiry_.empty() && now >= confirmed_by_expiry_.front().first) {
    const auto& [expiry, key] = confirmed_by_expiry_.front();
    // Only the element of the entry's latest confirmation removes it.
    if (const auto entry = confirmed_.find(key); entry != confirmed_.end() && entry->second.expiry == expiry) {
      confirmed_.erase(entry);
    }
    confirmed_by_expiry_.pop_front();
  }
  PendingEntry taken;
  while (!pending_.empty() && now >= pending_.begin()->second.expiry) take_pending_locked(pending_.begin()->first, taken);
}

std::size_t SuppressedWrites::confirmed_count() const {
  const std::scoped_lock lock(mutex_);
  return confirmed_.size();
}

std::size_t SuppressedWrites::pending_count() const {
  const std::scoped_lock lock(mutex_);
  return pending_.size();
}

}  // namespace sync_core::suppressed
