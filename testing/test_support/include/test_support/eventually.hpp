#pragma once
// Waiting for another thread to get somewhere, without a timed assertion.

#include <chrono>
#include <thread>

namespace test_support {

// Only turns a hang into a failure; no test should come near it.
inline constexpr std::chrono::steady_clock::duration kEventuallyTimeout = std::chrono::seconds(10);

// Polls `predicate` until it holds (true) or `timeout` has passed (false). The poll is short so
// that a test measuring how soon something happened is not skewed by the wait itself.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::steady_clock::duration timeout = kEventuallyTimeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace test_support
