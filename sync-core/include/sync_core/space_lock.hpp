#pragma once
// The space lock: at most one engine synchronises a space at a time, across every process of the
// user (the desktop application and the background daemon both run engines). It is an exclusive,
// non-blocking flock on `<run-state directory>/<stem>.lock`; the file records the holder's pid
// ("{}\n") for diagnostics only. The lock, not the pid, decides who holds the space: the pid may
// be stale, belong to another pid namespace or not be written yet.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace sync_core::space_lock {

namespace fs = std::filesystem;

// Why one attempt to take the lock failed.
class LockError {
 public:
  // Someone holds the lock; `pid` is what the lock file records, when it reads as a number.
  struct Busy {
    std::optional<std::int32_t> pid;
    bool operator==(const Busy&) const = default;
  };
  // The directory or the file could not be made, opened or examined.
  struct Io {
    platform::Error error;
  };

  // Implicit, so an attempt can return `LockError::Busy{pid}` as its error directly.
  LockError(Busy busy) : value_(std::move(busy)) {}
  LockError(Io io) : value_(std::move(io)) {}

  const Busy* busy() const { return std::get_if<Busy>(&value_); }
  const Io* io() const { return std::get_if<Io>(&value_); }

  // "space lock ocupado por PID {}", "space lock ocupado" or "space lock IO: {}".
  std::string message() const;
  // The variant with its field: "Busy { pid: 42 }", "Busy { pid: none }", "Io(<error chain>)".
  std::string debug_form() const;

 private:
  std::variant<Busy, Io> value_;
};

// A held lock. Destroying it removes the lock file (only while the path still names the locked
// file) and then closes the descriptor, which releases the lock.
class SpaceLock {
 public:
  SpaceLock(SpaceLock&& other) noexcept;
  SpaceLock& operator=(SpaceLock&& other) noexcept;
  SpaceLock(const SpaceLock&) = delete;
  SpaceLock& operator=(const SpaceLock&) = delete;
  ~SpaceLock();

  const fs::path& path() const { return path_; }
  // The locked descriptor (close-on-exec), for inspection only: closing it releases the lock.
  int native_handle() const { return fd_; }

 private:
  friend std::expected<SpaceLock, LockError> try_acquire(std::string_view space_id);
  SpaceLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release() noexcept;

  fs::path path_;
  int fd_ = -1;
};

// The run-state directory (the same rule as status::share_dir).
fs::path lock_dir();
fs::path lock_path(std::string_view space_id);

// One attempt, never waiting. Creates the run-state directory. A lock file that nobody has locked
// (its holder died) is simply locked again and gets this process's pid. Busy only when the kernel
// says the lock is held; a held lock file is never removed.
std::expected<SpaceLock, LockError> try_acquire(std::string_view space_id);

// Whether /proc has an entry for the pid. Sends no signal and says nothing about which program it
// is, so it is no proof of who holds a lock.
bool is_pid_alive(std::int32_t pid);

// try_acquire as the engine uses it: a failure is an error value whose root cause is the
// LockError (Error::root_as<LockError>()), so a busy space can be told from other failures. A
// file left by a dead holder is taken over because its lock died with the holder; a lock that is
// held is never taken away, whatever pid the file records.
platform::Result<SpaceLock> try_acquire_or_steal_dead(std::string_view space_id);

}  // namespace sync_core::space_lock

// "{}" is the text form, "{:?}" the diagnostic form.
template <>
struct fmt::formatter<sync_core::space_lock::LockError> : platform::CauseFormatter<sync_core::space_lock::LockError> {};
