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

#include "platform/files.hpp"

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

}  // namespace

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
