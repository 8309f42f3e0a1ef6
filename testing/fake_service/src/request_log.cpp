#include "fake_service/request_log.hpp"

#include <algorithm>

namespace fake_service {

std::uint64_t RequestLog::append(RequestRecord record) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
    record.seq = seq;
    records_.push_back(std::move(record));
  }
  changed_.notify_all();
  return seq;
}

void RequestLog::set_status(std::uint64_t seq, unsigned status) {
  {
    std::lock_guard lock(mutex_);
    // Records are in seq order, but clear() may have dropped the one asked for.
    const auto it = std::ranges::lower_bound(records_, seq, {}, &RequestRecord::seq);
    if (it == records_.end() || it->seq != seq) return;
    it->status = status;
  }
  changed_.notify_all();
}

std::vector<RequestRecord> RequestLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void RequestLog::clear() {
  {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  changed_.notify_all();
}

bool RequestLog::wait_until(const std::function<bool(const std::vector<RequestRecord>&)>& ready,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(records_); });
}

}  // namespace fake_service
