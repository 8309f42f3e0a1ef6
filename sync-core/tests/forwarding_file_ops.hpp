#pragma once
// The system's file operations, for tests that change only some of them: derive, override what
// the test meddles with, and call the base for the real work.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sync_core/local_file_ops.hpp"

namespace engine_test {

class ForwardingFileOps : public sync_core::engine::LocalFileOps {
 public:
  platform::Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t limit) override {
    return system_->read_text(path, limit);
  }
  platform::Status write_durable(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                 const platform::files::BeforeReplace& before_replace,
                                 platform::files::Replace replace) override {
    return system_->write_durable(path, bytes, mode, before_replace, replace);
  }
  platform::Status create_directories(const std::filesystem::path& dir) override {
    return system_->create_directories(dir);
  }
  platform::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return system_->rename(from, to);
  }
  platform::Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return system_->rename_noreplace(from, to);
  }
  platform::Status unlink(const std::filesystem::path& path) override { return system_->unlink(path); }
  platform::Status hard_link(const std::filesystem::path& existing, const std::filesystem::path& new_path) override {
    return system_->hard_link(existing, new_path);
  }

 protected:
  // The system's own operations, write_unflushed included (this base leaves that one to
  // LocalFileOps, so that a test which overrides write_durable sees every write).
  sync_core::engine::LocalFileOps& system() { return *system_; }

 private:
  const std::shared_ptr<sync_core::engine::LocalFileOps> system_ = sync_core::engine::system_file_ops();
};

// The system's file operations, except unlink of the paths told to fail, which fails with the
// errno given and removes nothing.
class FailingUnlinks final : public ForwardingFileOps {
 public:
  void fail(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    failing_[path] = error;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    failing_.clear();
  }
  platform::Status unlink(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = failing_.find(path); it != failing_.end()) {
        return platform::fail(platform::Error::from_errno(it->second));
      }
    }
    return ForwardingFileOps::unlink(path);
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, int> failing_;
};

}  // namespace engine_test
