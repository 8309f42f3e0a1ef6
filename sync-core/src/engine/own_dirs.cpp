// The app's own directories as the engine's file operations refuse them.
#include "own_dirs.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace sync_core::engine::detail {

namespace fs = std::filesystem;

namespace {

// "spaces" sits one level down; anything deeper is the user's own doing but still ours to keep.
constexpr int kDepthBelow = 3;
// A directory the size of a home folder would mean a settings rule gone wrong, not our files.
constexpr std::size_t kMostDirs = 512;

platform::Status refused(const fs::path& path) {
  return platform::fail(platform::Error::from_errno(EPERM).add_context(
      fmt::format("recusado: {} fica numa pasta da própria Halvex", platform::files::display(path))));
}

class GuardedFileOps final : public LocalFileOps {
 public:
  GuardedFileOps(std::shared_ptr<LocalFileOps> inner, std::shared_ptr<const OwnDirs> dirs)
      : inner_(std::move(inner)), dirs_(std::move(dirs)) {}

  platform::Result<std::string> read_text(const fs::path& path, std::uint64_t limit) override {
    if (dirs_->holds_entry(path, /*follow_last=*/true)) return std::unexpected(refused(path).error());
    return inner_->read_text(path, limit);
  }
  platform::Status write_durable(const fs::path& path, std::string_view bytes, mode_t mode,
                                 const platform::files::BeforeReplace& before_replace,
                                 platform::files::Replace replace) override {
    if (dirs_->holds_entry(path, false)) return refused(path);
    return inner_->write_durable(path, bytes, mode, before_replace, replace);
  }
  platform::Status write_unflushed(const fs::path& path, std::string_view bytes, mode_t mode,
                                   const platform::files::BeforeReplace& before_replace,
                                   platform::files::Replace replace) override {
    if (dirs_->holds_entry(path, false)) return refused(path);
    return inner_->write_unflushed(path, bytes, mode, before_replace, replace);
  }
  platform::Status create_directories(const fs::path& dir) override {
    if (dirs_->holds_entry(dir, false)) return refused(dir);
    return inner_->create_directories(dir);
  }
  platform::Status rename(const fs::path& from, const fs::path& to) override {
    if (dirs_->holds_entry(from, false)) return refused(from);
    if (dirs_->holds_entry(to, false)) return refused(to);
    return inner_->rename(from, to);
  }
  platform::Status rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (dirs_->holds_entry(from, false)) return refused(from);
    if (dirs_->holds_entry(to, false)) return refused(to);
    return inner_->rename_noreplace(from, to);
  }
  platform::Status unlink(const fs::path& path) override {
    if (dirs_->holds_entry(path, false)) return refused(path);
    return inner_->unlink(path);
  }
  platform::Status hard_link(const fs::path& existing, const fs::path& new_path) override {
    if (dirs_->holds_entry(existing, true)) return refused(existing);
    if (dirs_->holds_entry(new_path, false)) return refused(new_path);
    return inner_->hard_link(existing, new_path);
  }

 private:
  const std::shared_ptr<LocalFileOps> inner_;
  const std::shared_ptr<const OwnDirs> dirs_;
};

}  // namespace

OwnDirs OwnDirs::of(const std::vector<config::AppDir>& dirs) {
  OwnDirs out;
  for (const config::AppDir& dir : dirs) {
    struct stat st {};
    if (::stat(dir.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.ids_.insert({st.st_dev, st.st_ino});
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir.path, ec);
         !ec && it != fs::recursive_directory_iterator() && out.ids_.size() < kMostDirs; it.increment(ec)) {
      if (it.depth() >= kDepthBelow) it.disable_recursion_pending();
      struct stat below {};
      if (::lstat(it->path().c_str(), &below) == 0 && S_ISDIR(below.st_mode)) {
        out.ids_.insert({below.st_dev, below.st_ino});
      }
    }
  }
  return out;
}

bool OwnDirs::holds_entry(const fs::path& path, bool follow_last) const {
  if (ids_.empty()) return false;
  fs::path at = path;
  if (follow_last) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      std::error_code ec;
      fs::path target = fs::canonical(path, ec);
      if (!ec) at = std::move(target);
    }
  }
  // The parent, or the nearest ancestor that exists (what is missing would be made inside it).
  for (fs::path dir = at.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && holds_dir(st);
    if (dir == dir.root_path()) break;
  }
  return false;
}

std::shared_ptr<LocalFileOps> guard_own_dirs(std::shared_ptr<LocalFileOps> inner, std::shared_ptr<const OwnDirs> dirs) {
  return std::make_shared<GuardedFileOps>(std::move(inner), std::move(dirs));
}

}  // namespace sync_core::engine::detail
