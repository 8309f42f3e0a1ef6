#include "sandbox.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace crash_run {

namespace {

using platform::fail;

platform::Status write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) return fail(fmt::format("escrever {}", path.string()));
  ::chmod(path.c_str(), mode);
  return {};
}

}  // namespace

platform::Result<Sandbox> Sandbox::create(const fs::path& trial_dir) {
  Sandbox box;
  box.trial = trial_dir;
  box.root = trial_dir / "sandbox";
  box.home = box.root / "home";
  box.lock_dir = box.root / "run";
  box.tmp = box.root / "tmp";
  box.sync_dir = box.home / "Sync";
  std::error_code ec;
  fs::remove_all(trial_dir, ec);
  for (const fs::path& dir : {box.home, box.lock_dir, box.tmp}) {
    fs::create_directories(dir, ec);
    if (ec) return fail(platform::Error::from_error_code(ec).add_context(fmt::format("criar {}", dir.string())));
  }
  return box;
}

platform::Status Sandbox::write_space_files(const sync_core::config::SyncConfig& config, const std::string& token) const {
  const fs::path spaces = home / ".config" / "halvex" / "spaces";
  std::error_code ec;
  fs::create_directories(spaces, ec);
  if (ec) return fail(platform::Error::from_error_code(ec).add_context(fmt::format("criar {}", spaces.string())));
  const std::string stem = sync_core::config::sanitize_space_id(config.space_id);
  HX_TRY_VOID(write_file(spaces / (stem + ".json"), sync_core::config::serialize_config(config), 0600));
  return write_file(spaces / (stem + ".token"), token, 0600);
}

std::vector<fs::path> Sandbox::database_files(const std::string& space_id) const {
  const fs::path base = home / ".local" / "share" / "halvex" / (sync_core::config::sanitize_space_id(space_id) + ".sqlite");
  std::vector<fs::path> found;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path candidate = base.string() + suffix;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) found.push_back(std::move(candidate));
  }
  return found;
}

std::vector<std::string> Sandbox::foreign_paths() const {
  // The program's own places: its settings, its state and run-state directories, the temporary
  // directory; and the sync folder.
  const std::vector<fs::path> allowed = {sync_dir, home / ".config" / "halvex", home / ".local" / "share" / "halvex",
                                         lock_dir, tmp};
  auto is_allowed_or_above = [&](const fs::path& path, bool& inside) {
    inside = false;
    for (const fs::path& place : allowed) {
      const auto rel = path.lexically_relative(place);
      if (!rel.empty() && *rel.begin() != "..") {
        inside = true;
        return true;
      }
      const auto up = place.lexically_relative(path);
      if (!up.empty() && *up.begin() != "..") return true;  // a parent of an allowed place
    }
    return false;
  };
  std::vector<std::string> foreign;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    bool inside = false;
    if (!is_allowed_or_above(it->path(), inside)) {
      foreign.push_back(it->path().lexically_relative(root).string());
      if (it->is_directory()) it.disable_recursion_pending();
    } else if (inside) {
      it.disable_recursion_pending();
    }
  }
  return foreign;
}

platform::Result<std::map<std::string, std::string>> read_tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    HX_TRY(std::string bytes, platform::files::read_file(it->path()));
    files.emplace(it->path().lexically_relative(dir).generic_string(), std::move(bytes));
  }
  if (ec) return fail(platform::Error::from_error_code(ec).add_context(fmt::format("ler {}", dir.string())));
  return files;
}

}  // namespace crash_run
