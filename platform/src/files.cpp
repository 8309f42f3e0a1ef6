/*
 * Does whole-file work on POSIX calls: replacing a file through a temporary one, creating
 * directories, reading files and finding the home directory. write_durable fills a temporary file
 * beside its target, renames it over the target and, when flushing now, fsyncs the file before the
 * rename and the directory after it. UniqueFd holds the descriptors and TempFileGuard the
 * temporary file, so an early return closes and unlinks them. temp_name and is_temporary_name rely
 * on the same name format and have to change together.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/unicode.hpp"

namespace platform::files {

namespace {

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Call this only after the rename has succeeded; the empty path then makes the destructor do
  // nothing.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// O_CLOEXEC keeps the descriptor from passing to a program started with exec. On failure the
// result is negative and errno is still set for the caller.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives 16 lower-case hex digits on both paths: 8 bytes at two digits each, or the fallback padded
// with zeros. is_temporary_name checks for that length and alphabet.
std::string random_suffix() {
  unsigned char bytes[8] = {};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so filled advances until all 8 are there.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Uniqueness is enforced by O_EXCL anyway; the name only needs to be unlikely to collide.
      const auto fallback = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&filled);
      return fmt::format("{:016x}", fallback);
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// ".<name>.<16 hex>.tmp", with the name shortened (at a character boundary) when the whole would
// exceed NAME_MAX, so a target with a long name can still be written.
std::string temp_name(const std::string& target_name) {
  // Two dots, 16 digits and ".tmp" make 22 bytes; with a NAME_MAX of 255 that leaves 233 for the
  // name.
  constexpr std::size_t kOverhead = 1 + 1 + 16 + 4;
  std::string_view name = target_name;
  if (name.size() + kOverhead > NAME_MAX) {
    // name[keep] is the first byte cut off. While it is a UTF-8 continuation byte, keep steps
    // back, so a split character is dropped whole: if bytes 232 to 234 are one character, keep
    // goes from 233 to 232.
    std::size_t keep = NAME_MAX - kOverhead;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  return fmt::format(".{}.{}.tmp", name, random_suffix());
}

}  // namespace

// Judges the shape alone, not who made the file: ".a.0123456789abcdef.tmp" matches, the same name
// with upper-case digits does not.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHex = 16;
  // "." + at least one character of the name + "." + the hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + kHex + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  // The name has at least 23 bytes here, so rest has at least 19 and the subtractions below cannot
  // wrap.
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  const std::string_view hex = rest.substr(rest.size() - kHex);
  if (rest[rest.size() - kHex - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns 0 once everything is written, otherwise an errno, and then part of the bytes may already
// be in the file. Empty input makes no call and returns 0. A short write is normal and the loop
// continues with the remainder.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Taking nothing is how some file systems say they are full; asking again would loop forever.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Reports the result that the destructor drops; some file systems announce a failed write only on
// close. The descriptor is released first, so the destructor does not close the same number again
// even when ::close fails.
int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

// A non-empty HOME wins over the user's password entry. The result is nullopt when neither gives a
// directory.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);

  // sysconf returns -1 when it has no suggestion; 16384 bytes are then the starting size.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It doubles until it has reached 1 MiB; an entry that
    // does not fit even then ends in nullopt.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    // pw_dir points into buffer, so the path must be built before buffer goes away.
    return fs::path(found->pw_dir);
  }
}

std::string display(const fs::path& p) { return unicode::decode_lossy(p.native()); }

// Stays in the target's directory because rename cannot cross file systems. The suffix is drawn
// anew on each call, so this does not predict the name write_durable will use.
fs::path temporary_path_for(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return dir / temp_name(target.filename().native());
}

// The target is not touched before the rename, so an earlier failure leaves its old content. A
// failure to open or fsync the directory is reported although the new content is already in place.
Status write_durable(const fs::path& target, std::string_view bytes, mode_t mode, const BeforeReplace& before_replace,
                     Replace replace, Flush flush) {
  const auto fail_here = [&](int err, std::string_view step) {
    return fail_errno(err, fmt::format("write {}: {}", display(target), step));
  };
  if (!target.has_filename()) return fail_here(EISDIR, "no file name");
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  fs::path temp;
  int fd = -1;
  // A clash (EEXIST from O_EXCL) draws a new name; other errors end the loop at once, and so does
  // the 17th clash, at attempt 16.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = dir / temp_name(target.filename().native());
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode & 07777);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return fail_here(errno, "create temporary file");
  }
  UniqueFd file(fd);
  // Armed only once the file is ours: unlinking after a failed O_EXCL open could remove another
  // writer's file.
  TempFileGuard guard(temp);

  // The creation mode was reduced by the umask; set the exact one before any byte is written.
  if (::fchmod(file.get(), mode & 07777) != 0) return fail_here(errno, "set mode of temporary file");
  if (const int err = write_all(file.get(), bytes); err != 0) return fail_here(err, "write temporary file");
  // The data must be on disk before the new name points to it, or a crash could leave the target
  // empty or partial. With Flush::kLater that protection has to come from a later flush, such as
  // sync_file_system.
  if (flush == Flush::kNow) {
    if (const int err = fsync_retrying(file.get()); err != 0) return fail_here(err, "fsync temporary file");
  }
  if (const int err = file.close(); err != 0) return fail_here(err, "close temporary file");
  // The caller's last chance to stop: its failure is returned unchanged, and guard removes the
  // temporary file.
  if (before_replace) {
    if (Status go_on = before_replace(); !go_on) return go_on;
  }
  if (replace == Replace::kOnlyIfAbsent) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail_here(errno, "rename into place");
      if (::rename(temp.c_str(), target.c_str()) != 0) return fail_here(errno, "rename into place");
    }
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail_here(errno, "rename into place");
  }
  guard.release();
  if (flush == Flush::kLater) return {};

  // Without this the rename itself may not survive a crash.
  const int dir_fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return fail_here(errno, "open directory for fsync");
  UniqueFd directory(dir_fd);
  if (const int err = fsync_retrying(directory.get()); err != 0) return fail_here(err, "fsync directory");
  return {};
}

// Flushes the whole file system that holds path, not just the one file, so one call can cover many
// writes.
Status sync_file_system(const fs::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return fail_errno(errno, fmt::format("syncfs {}: open", display(path)));
  UniqueFd file(fd);
  while (::syncfs(file.get()) != 0) {
    if (errno != EINTR) return fail_errno(errno, fmt::format("syncfs {}", display(path)));
  }
  return {};
}

// Only the last component gets mode; missing parents get the default permissions under the umask.
// A directory that already exists keeps its mode unless force_mode is set.
Status create_dirs(const fs::path& dir_in, mode_t mode, bool force_mode) {
  // "a/b/" names the same directory as "a/b"; its last component is "b".
  fs::path dir = dir_in;
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  const auto fail_here = [&](int err, std::string_view step) {
    return fail_errno(err, fmt::format("create directory {}: {}", display(dir), step));
  };

  // A plain "a" has no parent to create, and "/" has no relative part, so both skip this.
  if (dir.has_parent_path() && dir.has_relative_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) {
      return fail(Error::from_error_code(ec).add_context(
          fmt::format("create directory {}: create parent {}", display(dir), display(dir.parent_path()))));
    }
  }

  // Trying mkdir first, rather than testing for existence, leaves no gap in which another process
  // could create the directory unnoticed.
  bool created = ::mkdir(dir.c_str(), mode & 07777) == 0;
  if (!created && errno != EEXIST) return fail_here(errno, "mkdir");
  if (!created) {
    struct stat st {};
    // stat follows links, so a symbolic link to a directory is accepted.
    if (::stat(dir.c_str(), &st) != 0) return fail_here(errno, "stat");
    if (!S_ISDIR(st.st_mode)) return fail_here(ENOTDIR, "exists and is not a directory");
  }
  // mkdir's mode was cut by the umask: 0777 under 022 became 0755, and chmod restores 0777.
  if ((created || force_mode) && ::chmod(dir.c_str(), mode & 07777) != 0) return fail_here(errno, "set mode");
  return {};
}

Result<std::string> read_file(const fs::path& p) {
  const auto fail_here = [&](int err) { return fail_errno(err, fmt::format("read {}", display(p))); };
  const int fd = open_retrying(p.c_str(), O_RDONLY);
  if (fd < 0) return fail_here(errno);
  UniqueFd file(fd);

  std::string out;
  struct stat st {};
  // The size is only a hint: files under /proc report 0 and files can grow while being read.
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_here(errno);
    }
    // Only a read of 0 bytes is the end of the file; a short read is not.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Gives the whole content or none of it. Another file type or too large a size is a kind of
// result, not an error, and the errors carry no path, so the caller has to add it.
Result<CappedRead> read_regular_capped(const fs::path& path, std::uint64_t cap) {
  // The file type is unknown until fstat. O_NONBLOCK keeps open from waiting for a FIFO's writer,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Error::from_errno(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return CappedRead{.kind = CappedRead::Kind::kNotRegular, .bytes = {}, .size = 0};
  const auto listed = static_cast<std::uint64_t>(st.st_size);
  // With a cap of 10, a file of 10 bytes is read and one of 11 refused. This also bounds the
  // reserve below by cap.
  if (listed > cap) return CappedRead{.kind = CappedRead::Kind::kTooLarge, .bytes = {}, .size = listed};

  CappedRead read;
  read.bytes.reserve(static_cast<std::size_t>(listed));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    read.bytes.append(buffer, static_cast<std::size_t>(n));
    // It grew past the cap since its size was read: no more of it is taken.
    if (read.bytes.size() > cap) {
      return CappedRead{.kind = CappedRead::Kind::kTooLarge, .bytes = {}, .size = read.bytes.size()};
    }
  }
  return read;
}

}  // namespace platform::files
