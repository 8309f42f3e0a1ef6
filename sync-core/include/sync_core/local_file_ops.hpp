#pragma once
// The engine's operations on files in the sync folder, one call each, behind one interface: the
// operating system's by default (EngineOptions::file_ops), and in tests one that fails on cue with
// what root cannot be made to see on a real disk (ENOSPC on a write, EIO on a read).
//
// Every operation is called from the blocking pool, from several threads at once, and may run on
// after the await that started it was aborted: an implementation is thread-safe and owns no
// state that the engine's lifetime bounds.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace sync_core::engine {

class LocalFileOps {
 public:
  virtual ~LocalFileOps() = default;

  // The text of a local file under read_local_file's rules (regular, at most `limit` bytes, no
  // zero byte, valid UTF-8).
  virtual platform::Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t limit) = 0;
  // platform::files::write_durable: a temporary file beside `path`, flushed, renamed over it
  // unless `before_replace` (when set) answers an error first.
  virtual platform::Status write_durable(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                         const platform::files::BeforeReplace& before_replace,
                                         platform::files::Replace replace) = 0;
  // The same without its fsyncs (platform::files::Flush::kLater), for a caller that flushes the
  // folder's file system itself before it records the write. By default write_durable.
  virtual platform::Status write_unflushed(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                           const platform::files::BeforeReplace& before_replace,
                                           platform::files::Replace replace) {
    return write_durable(path, bytes, mode, before_replace, replace);
  }
  // The directory and its missing ancestors.
  virtual platform::Status create_directories(const std::filesystem::path& dir) = 0;
  // rename(2): what is at `to` is replaced.
  virtual platform::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // renameat2(2) with RENAME_NOREPLACE: EEXIST when `to` exists; EINVAL or ENOSYS where the file
  // system cannot do it (the error's os_errno() tells which).
  virtual platform::Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2).
  virtual platform::Status unlink(const std::filesystem::path& path) = 0;
  // link(2): a second name for the file at `existing`; the error's os_errno() tells why not.
  virtual platform::Status hard_link(const std::filesystem::path& existing, const std::filesystem::path& new_path) = 0;
};

// The operating system's operations (one shared, stateless instance).
std::shared_ptr<LocalFileOps> system_file_ops();

}  // namespace sync_core::engine
