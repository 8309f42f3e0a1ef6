#pragma once
// File-system helpers shared by every component that keeps state on disk.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::files {

namespace fs = std::filesystem;

// Owns one open file descriptor and closes it when destroyed. Negative means "owns nothing".
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  // Hands the descriptor to the caller, who then closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns 0 or the errno, so that the caller sees close's error (NFS reports
  // write errors there). The descriptor is gone either way: close is never retried. Closing an
  // owner that holds nothing is EBADF.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// HOME when set and not empty, else the home directory of the current user's password-database
// entry, else nullopt.
std::optional<fs::path> home_dir();

// The path as text for messages and the user interface: bytes that are not UTF-8 become U+FFFD.
std::string display(const fs::path& p);

// Replaces `target` with `bytes` so that a crash leaves either the old or the new content, never a
// mix: a temporary file in the same directory (".<name>.<random>.tmp", created with exactly `mode`
// whatever the umask, so a secret is never readable by others), fsync, rename over the target,
// fsync of the directory. On failure before the rename the temporary file is removed and the old
// target is untouched. A failure of the final directory fsync is still reported: the new content
// is in place but not known to be durable.
//
// `before_replace`, when given, is called once the temporary file is flushed, just before the
// rename: an error it answers stops the write there (temporary file removed, target untouched)
// and is returned as it is. It lets a caller replace a file only if it still holds what the
// caller last read.
//
// With Replace::kOnlyIfAbsent the rename refuses (EEXIST, target untouched) when a file appeared
// at the target after the caller looked, so a file created in that moment is never overwritten;
// where the file system cannot rename that way, it is an ordinary rename.
//
// With Flush::kLater neither fsync is made: the replacement is just as atomic, but a power loss
// may take it back until the caller flushes (sync_file_system) — which it must do before it
// records anywhere that the new content is there. A file rewritten every few seconds whose loss
// costs nothing (a heartbeat) may skip the flush altogether.
using BeforeReplace = std::function<Status()>;
enum class Replace { kAlways, kOnlyIfAbsent };
enum class Flush { kNow, kLater };
Status write_durable(const fs::path& target, std::string_view bytes, mode_t mode,
                     const BeforeReplace& before_replace = {}, Replace replace = Replace::kAlways,
                     Flush flush = Flush::kNow);

// A fresh name beside `target` of the same form as write_durable's temporary files, for a caller
// that needs a short-lived file of its own there (one a killed process leaves is garbage).
fs::path temporary_path_for(const fs::path& target);

// syncfs(2) of the file system that holds `path`: everything written there so far (files and
// renames) survives a power loss once it answers success.
Status sync_file_system(const fs::path& path);

// Whether `name` is one of write_durable's temporary names (".<name>.<16 hex>.tmp"): one left
// behind by a killed process is known to be garbage.
bool is_temporary_name(std::string_view name);

// Creates `dir` and its missing parents (parents get the usual 0777 less the umask). The last
// component gets exactly `mode` when this call creates it, or always when `force_mode` is set.
// An existing non-directory at `dir` is an error (ENOTDIR).
Status create_dirs(const fs::path& dir, mode_t mode, bool force_mode = false);

// The whole file. Errors carry the errno, so callers can tell ENOENT from EACCES.
Result<std::string> read_file(const fs::path& p);

// What read_regular_capped found: the bytes of a regular file of at most the cap, or why none.
struct CappedRead {
  enum class Kind { kRead, kNotRegular, kTooLarge };
  Kind kind = Kind::kRead;
  std::string bytes;       // kRead only
  std::uint64_t size = 0;  // kTooLarge: the size found, at least cap + 1
};

// Reads a regular file whole when it holds at most `cap` bytes. The path is opened non-blocking,
// so a FIFO or a device put there after the caller looked never holds the thread, and only what
// was really opened is judged: not a regular file, more than `cap` bytes by its metadata, or
// grown past `cap` while being read. Only the failure of a system call is an error, carrying its
// errno and no context, for the caller to word.
Result<CappedRead> read_regular_capped(const fs::path& path, std::uint64_t cap);

// Writes all of `bytes` to `fd`, again after a short write or EINTR; 0 or the errno of the write
// that failed (ENOSPC for a write that took nothing).
int write_all(int fd, std::string_view bytes);

}  // namespace platform::files
