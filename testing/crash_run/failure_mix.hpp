#pragma once
// Unreliable service for a soak: about one request in five fails, in one of the ways a real
// network and service fail (5xx, 429 with Retry-After, a connection dropped before or during the
// answer, a long delay), and the event stream is cut now and then. It runs on its own thread from
// construction to destruction and counts what it did.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "fake_service/fake_service.hpp"

namespace crash_run {

class FailureMix {
 public:
  FailureMix(fake_service::FakeService& service, std::string space_id, std::uint64_t seed);
  FailureMix(const FailureMix&) = delete;
  FailureMix& operator=(const FailureMix&) = delete;
  ~FailureMix();

  // Stops failing requests (the fault waiting to fire is removed).
  void stop();
  // What was done, by kind ("503", "429", "drop-before", "event-stream cut", ...).
  std::map<std::string, std::size_t> done() const;

 private:
  void run();
  fake_service::FaultId arm_next(std::string& kind);

  fake_service::FakeService& service_;
  const std::string space_id_;
  std::mt19937_64 random_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::size_t> done_;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace crash_run
