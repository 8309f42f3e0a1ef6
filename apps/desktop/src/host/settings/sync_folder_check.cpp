#include "host/settings/sync_folder_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "host/settings/desktop_config.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"
#include "sync_core/paths.hpp"

namespace halvex_desktop::sync_folder_check {

namespace fs = std::filesystem;
using platform::Error;
using platform::Status;

namespace {

constexpr std::string_view kProbeBytes = "halvex: teste de escrita\n";

std::string cause_of(int errno_value) { return Error::from_errno(errno_value).root_message(); }

std::unexpected<Error> refuse(std::string text) { return platform::fail(Error(std::move(text))); }

// The folder and those of its parents that do not exist, deepest first.
std::vector<fs::path> missing_from(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  return missing;
}

// Directories made by this check, removed again unless the check succeeds.
class MadeDirectories {
 public:
  explicit MadeDirectories(std::vector<fs::path> deepest_first) : dirs_(std::move(deepest_first)) {}
  ~MadeDirectories() {
    // rmdir only takes an empty directory: nothing anyone put there meanwhile is lost.
    for (const fs::path& dir : dirs_) (void)::rmdir(dir.c_str());
  }
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  void keep() { dirs_.clear(); }

 private:
  std::vector<fs::path> dirs_;
};

// 0 or the errno of the first step that failed.
int write_scratch_file(const fs::path& folder) {
  const fs::path scratch = platform::files::temporary_path_for(folder / "halvex-teste-de-escrita");
  platform::files::UniqueFd fd(
      ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return errno;
  int failure = platform::files::write_all(fd.get(), kProbeBytes);
  // Some file systems (NFS, a full quota) only say at close that the write did not land.
  if (const int closed = fd.close(); failure == 0) failure = closed;
  if (::unlink(scratch.c_str()) != 0 && failure == 0) failure = errno;
  return failure;
}

// The folder as the file system leads to it: links resolved as far as it exists, "." and ".."
// taken out.
fs::path resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(folder, ec);
  if (ec) out = folder.lexically_normal();
  // "/a/b/" is the folder "/a/b".
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// How `folder` stands to `other`, as the refusal words it; empty when apart.
std::string_view relation_to(const fs::path& folder, const fs::path& other) {
  if (folder == other) return "é a";
  if (sync_core::paths::is_within(folder, other)) return "contém a";
  if (sync_core::paths::is_within(other, folder)) return "está dentro da";
  return {};
}

}  // namespace

Status check_apart_from_other_spaces(const fs::path& folder, std::string_view space_id) {
  const fs::path mine = resolved(folder);
  const std::string own_stem = sync_core::config::sanitize_space_id(platform::unicode::trim(space_id));
  for (const std::string& stem : desktop_config::list_configured_space_ids()) {
    if (stem == own_stem) continue;
    auto config = desktop_config::load_config(stem);
    if (!config || !*config || (*config)->sync_dir.empty()) continue;
    const desktop_config::DesktopSpaceConfig& other = **config;
    const fs::path theirs = resolved(other.sync_dir);
    const std::string_view relation = relation_to(mine, theirs);
    if (relation.empty()) continue;
    const std::string name = other.space_name.empty() ? other.space_id : other.space_name;
    return refuse(fmt::format("Pasta de sincronização recusada: {} {} pasta do space \"{}\" ({}). Escolhe uma "
                              "pasta só para este space.",
                              platform::files::display(folder), relation, name, platform::files::display(theirs)));
  }
  return {};
}

Status check_writable(const fs::path& folder) {
  const std::string shown = platform::files::display(folder);
  const auto not_a_folder = [&shown] {
    return refuse(fmt::format("Pasta de sincronização inacessível: {} não é uma pasta.", shown));
  };
  struct stat st {};
  MadeDirectories made(missing_from(folder));
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return not_a_folder();
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      return refuse(fmt::format("Pasta de sincronização inacessível: não foi possível criar {} ({}).", shown,
                                Error::from_error_code(ec).root_message()));
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return not_a_folder();
  }
  if (const int failure = write_scratch_file(folder); failure != 0) {
    return refuse(fmt::format("Pasta de sincronização inacessível: não é possível escrever em {} ({}).", shown,
                              cause_of(failure)));
  }
  made.keep();
  return {};
}

}  // namespace halvex_desktop::sync_folder_check
