/*
 * Keeps one fault armed on the fake service from a background thread, replaces it once it has
 * fired, and cuts the event streams at random intervals of 5 to 20 seconds. The thread alone uses
 * the random generator once it runs; stopping_ and done_ are shared with callers and guarded by
 * mutex_. Stopping sets the flag and wakes the thread, which then removes the fault still armed.
 */
#include "failure_mix.hpp"

#include <chrono>

namespace crash_run {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One fault is armed at a time and lets a random 0-7 requests through first: with the few that
// pass while the next one is armed, about one in five fails.
constexpr int kMostLetThrough = 7;

int roll(std::mt19937_64& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

}  // namespace

FailureMix::FailureMix(fake_service::FakeService& service, std::string space_id, std::uint64_t seed)
    : service_(service), space_id_(std::move(space_id)), random_(seed), thread_([this] { run(); }) {}

// The join must come before the members are destroyed, because run() uses them until it returns.
FailureMix::~FailureMix() {
  stop();
  thread_.join();
}

void FailureMix::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

std::map<std::string, std::size_t> FailureMix::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

fake_service::FaultId FailureMix::arm_next(std::string& kind) {
  namespace fault = fake_service::fault;
  fake_service::Fault next;
  switch (roll(random_, 0, 5)) {
    case 0:
      next = fault::status(503);
      kind = "503";
      break;
    case 1:
      next = fault::status(500);
      kind = "500";
      break;
    case 2:
      next = fault::status(429).with_retry_after("1");
      kind = "429 Retry-After 1";
      break;
    case 3:
      next = fault::drop_before_response();
      kind = "dropped before the answer";
      break;
    case 4:
      next = fault::drop_mid_response();
      kind = "dropped mid-answer";
      break;
    default:
      next = fault::delay(std::chrono::milliseconds(roll(random_, 300, 3000)));
      kind = "delayed";
      break;
  }
  // A roll of 3 lets three requests pass and fails the fourth; fire(1) ends the fault after that
  // one hit.
  next.skipping(static_cast<std::size_t>(roll(random_, 0, kMostLetThrough))).fire(1);
  return service_.add_fault(std::move(next));
}

void FailureMix::run() {
  std::string kind;
  fake_service::FaultId armed = arm_next(kind);
  auto next_cut = Clock::now() + std::chrono::seconds(roll(random_, 5, 20));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Releases the mutex while waiting, which is when stop() and done() can get in; a notify ends
    // the wait early.
    wake_.wait_for(lock, 2ms);
    if (stopping_) break;
    if (service_.fault_fired(armed) > 0) {
      service_.remove_fault(armed);
      ++done_[kind];
      armed = arm_next(kind);
    }
    if (Clock::now() >= next_cut) {
      // Counted only if a stream was open to cut; the next cut is scheduled either way.
      if (service_.close_event_streams(space_id_, fake_service::EventHub::Close::kAbrupt) > 0) ++done_["event-stream cut"];
      next_cut = Clock::now() + std::chrono::seconds(roll(random_, 5, 20));
    }
  }
  service_.remove_fault(armed);
}

}  // namespace crash_run
