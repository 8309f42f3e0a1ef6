#pragma once
// Scoped changes to process-wide state that a test must put back however it leaves.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// Puts one environment variable back as it was (set to its old value, or unset) on scope exit.
class ScopedEnv {
 public:
  // Only remembers the value; the test changes it as it likes.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Also sets the variable for the scope; nullptr unsets it.
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name) { set(value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process umask for the scope and restores the old one on exit.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace test_support
