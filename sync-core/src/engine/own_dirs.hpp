#pragma once
// The app's own directories (settings and tokens, state databases, run-state files) as the engine
// keeps them out of a sync folder whatever its settings say: the run refuses to start in a folder
// that is, holds or lies inside one of them (config::check_sync_folder), and independently of that
// check nothing the engine reads, writes, renames or removes may sit in one of them, however it is
// reached (a link, a bind mount). Directories are told apart by device and inode, so every way of
// reaching one is the same one.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "sync_core/config.hpp"
#include "sync_core/local_file_ops.hpp"

namespace sync_core::engine::detail {

class OwnDirs {
 public:
  // The directories of `dirs` that exist now, with the directories below them (a few levels:
  // "spaces" holds the tokens).
  static OwnDirs of(const std::vector<config::AppDir>& dirs);

  // Whether `st` (a stat of a directory) is one of them.
  bool holds_dir(const struct stat& st) const { return ids_.contains({st.st_dev, st.st_ino}); }
  // Whether the file or directory named by `path` would sit in one of them: its parent directory,
  // or for a name that does not exist yet its nearest existing ancestor, is one. With
  // `follow_last`, a link at `path` counts where it leads (a read goes there).
  bool holds_entry(const std::filesystem::path& path, bool follow_last) const;
  bool empty() const { return ids_.empty(); }

 private:
  std::set<std::pair<dev_t, ino_t>> ids_;
};

// `inner`'s operations, each refused (EPERM, nothing done) when its path sits in one of `dirs`.
std::shared_ptr<LocalFileOps> guard_own_dirs(std::shared_ptr<LocalFileOps> inner, std::shared_ptr<const OwnDirs> dirs);

}  // namespace sync_core::engine::detail
