// The engine's one reader of local file text, and the user's confirmation marker of a held mass
// delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine_internal.hpp"
#include "platform/unicode.hpp"
#include "engine_core.hpp"

namespace sync_core::engine {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<Error> ignored(const fs::path& path) {
  return platform::fail(fmt::format("arquivo ignorado: {}", detail::quoted(path.native())));
}

bool refused_by_metadata(const struct stat& st, std::uint64_t limit) {
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit;
}

}  // namespace

Result<std::string> detail::read_text_now(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::fail(Error::from_errno(errno));
  if (refused_by_metadata(st, limit)) return ignored(path);

  // Non-blocking, so that a pipe swapped in after the check cannot hang the worker; the checks are
  // repeated on what was really opened.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return platform::fail(Error::from_errno(errno));
  const Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return platform::fail(Error::from_errno(errno));
  if (refused_by_metadata(st, limit)) return ignored(path);

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grew past the limit while being read is refused like one that was too large.
    if (bytes.size() > limit) return ignored(path);
  }
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return platform::fail("arquivo binário ignorado");
  return platform::unicode::decode_lossy(bytes);
}

Async<Result<std::string>> read_local_file(fs::path path, std::uint64_t limit) {
  auto job = [path = std::move(path), limit] { return detail::read_text_now(path, limit); };
  auto reading = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(reading);
}

Async<Result<std::string>> EngineCore::read_local_file(fs::path path, std::uint64_t limit) const {
  auto job = [ops = options_.file_ops, path = std::move(path), limit] { return ops->read_text(path, limit); };
  auto reading = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(reading);
}

Async<EngineCore::NotedRead> EngineCore::read_local_file_noting_stat(fs::path path, std::uint64_t limit) const {
  auto job = [ops = options_.file_ops, path = std::move(path), limit] {
    struct stat st {};
    const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    NotedRead read{ops->read_text(path, limit), std::nullopt, 0};
    read.read_at_ns = wall_clock_ns();
    if (regular) read.stat = file_stat_of(st);
    return read;
  };
  auto reading = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(reading);
}

Async<bool> EngineCore::mass_delete_confirm_marker_present() const {
  auto job = [marker = fs::path(config_.sync_dir) / kMassDeleteConfirmMarker] {
    struct stat st {};
    return ::stat(marker.c_str(), &st) == 0;
  };
  auto checking = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(checking);
}

}  // namespace sync_core::engine
