// The operating system's LocalFileOps: the calls the engine made directly before it had a seam.
#include "sync_core/local_file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine_internal.hpp"
#include "platform/files.hpp"

namespace sync_core::engine {

namespace {

class SystemFileOps final : public LocalFileOps {
 public:
  platform::Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t limit) override {
    return detail::read_text_now(path, limit);
  }
  platform::Status write_durable(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                 const platform::files::BeforeReplace& before_replace,
                                 platform::files::Replace replace) override {
    return platform::files::write_durable(path, bytes, mode, before_replace, replace);
  }
  platform::Status write_unflushed(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                   const platform::files::BeforeReplace& before_replace,
                                   platform::files::Replace replace) override {
    return platform::files::write_durable(path, bytes, mode, before_replace, replace, platform::files::Flush::kLater);
  }
  platform::Status create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return platform::fail(platform::Error::from_error_code(ec));
    return {};
  }
  platform::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return platform::fail(platform::Error::from_errno(errno));
    return {};
  }
  platform::Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return platform::fail(platform::Error::from_errno(errno));
    }
    return {};
  }
  platform::Status unlink(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return platform::fail(platform::Error::from_errno(errno));
    return {};
  }
  platform::Status hard_link(const std::filesystem::path& existing, const std::filesystem::path& new_path) override {
    if (::link(existing.c_str(), new_path.c_str()) != 0) return platform::fail(platform::Error::from_errno(errno));
    return {};
  }
};

}  // namespace

std::shared_ptr<LocalFileOps> system_file_ops() {
  static const auto ops = std::make_shared<SystemFileOps>();
  return ops;
}

}  // namespace sync_core::engine
