#pragma once
// The directories of one trial. The runner sees `root` as its working directory, `home` as HOME,
// `lock_dir` as HALVEX_LOCK_DIR and `tmp` as TMPDIR, so whatever it writes lands under `root`;
// the harness keeps its own records (logs, action list, database copies) beside it in `trial`.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "sync_core/config.hpp"

namespace crash_run {

namespace fs = std::filesystem;

struct Sandbox {
  fs::path trial;     // the harness's records of the trial
  fs::path root;      // trial / "sandbox": everything the runner may touch
  fs::path home;
  fs::path lock_dir;
  fs::path tmp;
  fs::path sync_dir;

  static platform::Result<Sandbox> create(const fs::path& trial_dir);

  // The settings and token files where the runner looks for them under `home`.
  platform::Status write_space_files(const sync_core::config::SyncConfig& config, const std::string& token) const;
  // The state database and its WAL companions, wherever they are.
  std::vector<fs::path> database_files(const std::string& space_id) const;
  // Paths under `root` that are neither the sync folder nor the program's own directories.
  std::vector<std::string> foreign_paths() const;
};

// Every regular file under `dir`, by its "/"-separated path relative to `dir`.
platform::Result<std::map<std::string, std::string>> read_tree(const fs::path& dir);

}  // namespace crash_run
