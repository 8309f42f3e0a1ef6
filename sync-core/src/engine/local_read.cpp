// The engine's one reader of local file text, and the user's confirmation marker of a held mass
// delete.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "engine_core.hpp"

namespace sync_core::engine {

namespace {

std::unexpected<Error> ignored(const fs::path& path) {
  return platform::fail(fmt::format("arquivo ignorado: {}", detail::quoted(path.native())));
}

}  // namespace

Result<std::string> detail::read_text_now(const fs::path& path, std::uint64_t limit) {
  // Refused by its metadata before anything is opened; the reader judges again what it opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return ignored(path);

  HX_TRY(platform::files::CappedRead read, platform::files::read_regular_capped(path, limit));
  if (read.kind != platform::files::CappedRead::Kind::kRead) return ignored(path);
  if (std::memchr(read.bytes.data(), '\0', read.bytes.size()) != nullptr) return platform::fail("arquivo binário ignorado");
  // A text in another encoding (Latin-1, UTF-16 without zero bytes) is no text of ours: decoding
  // it with replacement characters would send the damaged text to every device and let the next
  // remote write replace the original. Like a binary file it is left alone, and a remote write
  // moves it aside first.
  if (!platform::unicode::is_valid_utf8(read.bytes)) return platform::fail(std::string(detail::kNotUtf8));
  return std::move(read.bytes);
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

EngineCore::NotedRead EngineCore::read_noting_stat_now(LocalFileOps& ops, const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  NotedRead read{ops.read_text(path, limit), std::nullopt, 0};
  read.read_at_ns = wall_clock_ns();
  if (regular) read.stat = file_stat_of(st);
  return read;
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
