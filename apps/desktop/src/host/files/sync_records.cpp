#include "host/files/sync_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/files.hpp"
#include "sync_core/config.hpp"
#include "sync_core/hash.hpp"

namespace halvex_desktop::files {

namespace db = sync_core::db;

namespace {

std::int64_t nanos(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

db::FileStat file_stat_of(const struct stat& st) {
  return db::FileStat{static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim),
                      static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<db::StateDb> open_state_db(std::string_view engine_space_id) {
  const fs::path path = sync_core::config::sqlite_path(engine_space_id);
  if (!is_file(path)) return std::nullopt;
  db::OpenOptions options;
  // A full read of the file on every listing is the engine's business at its start, not the browser's.
  options.check_integrity = false;
  auto opened = db::try_open_and_init(path, options);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::optional<std::string> hash_regular_file(const fs::path& path, std::uint64_t limit) {
  // Non-blocking, so a FIFO put where a file was never holds the caller.
  platform::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  sync_core::hash::ContentHasher hasher;
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > limit) return std::nullopt;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish();
}

std::string_view json_name(FileSyncState state) {
  switch (state) {
    case FileSyncState::kSynced: return "synced";
    case FileSyncState::kModified: return "modified";
    case FileSyncState::kUnknown: return "unknown";
  }
  return "unknown";
}

FileSyncState file_sync_state(const fs::path& full, const std::optional<db::FileState>& state,
                              const std::optional<db::StatCacheEntry>& cached, std::uint64_t limit) {
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileSyncState::kUnknown;
  if (!state || state->is_deleted || !state->last_synced_hash || state->last_synced_hash->empty()) {
    return FileSyncState::kModified;
  }
  // The engine's own rule for skipping a read: unchanged metadata since it hashed the synced text.
  if (cached && db::stat_cache_vouches(*cached, file_stat_of(st), state)) return FileSyncState::kSynced;
  const auto hash = hash_regular_file(full, limit);
  if (!hash) return FileSyncState::kUnknown;
  return *hash == *state->last_synced_hash ? FileSyncState::kSynced : FileSyncState::kModified;
}

}  // namespace halvex_desktop::files
