#include "sync_core/space_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"
#include "sync_core/status.hpp"

namespace sync_core::space_lock {

namespace {

using platform::Error;
using platform::files::display;
using platform::files::UniqueFd;

// A path that keeps naming a new file after every lock is being removed and re-created faster
// than we can lock it; give up rather than spin.
constexpr int kMaxReplacedAttempts = 64;
// Anything longer cannot be a pid with some white space around it.
constexpr std::size_t kMaxPidFileBytes = 4096;
constexpr mode_t kLockFileMode = 0600;

std::unexpected<LockError> io_failure(Error error) {
  return std::unexpected(LockError(LockError::Io{std::move(error)}));
}

std::unexpected<LockError> io_errno(int err, std::string context) {
  return io_failure(Error::from_errno(err).add_context(std::move(context)));
}

std::optional<std::int32_t> parse_pid(std::string_view bytes) {
  if (!platform::unicode::is_valid_utf8(bytes)) return std::nullopt;
  std::string_view text = platform::unicode::trim(bytes);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Read through the descriptor whose lock was refused, so the pid belongs to that very file.
std::optional<std::int32_t> recorded_pid(int fd) {
  std::string bytes;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPidFileBytes) return std::nullopt;
  }
  return parse_pid(bytes);
}

enum class Identity { kSame, kReplaced };

// Whether `path` still names the open file. A holder removes the file before it closes it, so a
// lock taken on a file that was opened just before that removal is a lock on a file nobody else
// will ever open again, while a newcomer locks a fresh file at the path.
std::expected<Identity, LockError> identity(int fd, const fs::path& path) {
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0) return io_errno(errno, fmt::format("examinar {}", display(path)));
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return Identity::kReplaced;
    return io_errno(errno, fmt::format("examinar {}", display(path)));
  }
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino ? Identity::kSame
                                                                                 : Identity::kReplaced;
}

int open_lock_file(const fs::path& path) {
  int fd = -1;
  do {
    // Close-on-exec: a child (systemctl, pkexec, an updater) must never keep the space locked.
    // No O_TRUNC: the holder's pid stays readable to whoever is refused.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void record_pid(int fd) {
  // Owner-only whatever the umask (or an earlier version) made it: it names who syncs the space.
  ::fchmod(fd, kLockFileMode);
  // Only a diagnostic for competitors; the lock holds without it.
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return;
  if (::pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

}  // namespace

std::string LockError::message() const {
  if (const Busy* b = busy()) {
    return b->pid ? fmt::format("space lock ocupado por PID {}", *b->pid) : std::string("space lock ocupado");
  }
  return fmt::format("space lock IO: {:#}", io()->error);
}

std::string LockError::debug_form() const {
  if (const Busy* b = busy()) {
    return b->pid ? fmt::format("Busy {{ pid: {} }}", *b->pid) : std::string("Busy { pid: none }");
  }
  return fmt::format("Io({:#})", io()->error);
}

SpaceLock::SpaceLock(SpaceLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

SpaceLock& SpaceLock::operator=(SpaceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SpaceLock::~SpaceLock() { release(); }

void SpaceLock::release() noexcept {
  if (fd_ < 0) return;
  // Remove first, close second: closing first would let a competitor lock this file in between,
  // and the removal would then take the file from under it. The identity check keeps us from
  // removing a file that someone else put at the path after ours was removed from outside.
  if (const auto same = identity(fd_, path_); same && *same == Identity::kSame) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

fs::path lock_dir() { return status::share_dir(); }

fs::path lock_path(std::string_view space_id) {
  return lock_dir() / (config::sanitize_space_id(space_id) + ".lock");
}

std::expected<SpaceLock, LockError> try_acquire(std::string_view space_id) {
  const status::ShareDir dir = status::resolve_share_dir(status::ShareDirSource::from_environment());
  if (auto ready = status::prepare_share_dir(dir); !ready) return io_failure(std::move(ready.error()));
  const fs::path path = dir.path / (config::sanitize_space_id(space_id) + ".lock");

  for (int attempt = 1;; ++attempt) {
    const int raw = open_lock_file(path);
    if (raw < 0) {
      const int err = errno;
      if (err == ELOOP) return io_failure(Error(fmt::format("{} é um link simbólico", display(path))));
      return io_errno(err, fmt::format("abrir {}", display(path)));
    }
    UniqueFd file(raw);

    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return io_errno(errno, fmt::format("examinar {}", display(path)));
    if (!S_ISREG(st.st_mode)) return io_failure(Error(fmt::format("{} não é um ficheiro regular", display(path))));

    int locked = -1;
    do {
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(LockError(LockError::Busy{recorded_pid(file.get())}));
      return io_errno(errno, fmt::format("flock {}", display(path)));
    }

    HX_TRY(const Identity same, identity(file.get(), path));
    if (same == Identity::kReplaced) {
      if (attempt >= kMaxReplacedAttempts) {
        return io_failure(Error(fmt::format("{} continua a ser substituído", display(path))));
      }
      continue;  // closing releases the lock on the orphaned file
    }

    record_pid(file.get());
    return SpaceLock(path, file.release());
  }
}

bool is_pid_alive(std::int32_t pid) {
  struct stat st {};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

platform::Result<SpaceLock> try_acquire_or_steal_dead(std::string_view space_id) {
  auto lock = try_acquire(space_id);
  if (lock) return std::move(*lock);
  std::string text = lock.error().message();
  return std::unexpected(Error::with_cause(std::move(lock.error()), std::move(text)));
}

}  // namespace sync_core::space_lock
