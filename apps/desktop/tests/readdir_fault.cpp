/*
 * Defines readdir for the test binary and makes one armed directory's reading end in EIO. Each
 * call first asks the next readdir in lookup order; while a FailingDirectory lives, the result
 * also goes through fails_now, which counts entries per open DIR*. The armed state is shared under
 * armed_mutex, and the atomic flag spares other readings the lock.
 */
#include "readdir_fault.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

struct Armed {
  std::string dir;  // canonical, as /proc/self/fd names an open directory
  std::size_t entries_first = 0;
  std::map<DIR*, std::size_t> handed_out;  // per open reading
};

std::mutex armed_mutex;
std::optional<Armed> armed;
std::atomic<bool> any_armed{false};

using Readdir = dirent* (*)(DIR*);

Readdir system_readdir() {
  static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  return next;
}

std::string path_of(DIR* dirp) {
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dirp));
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool is_dot_entry(const dirent* entry) {
  const std::string_view name(entry->d_name);
  return name == "." || name == "..";
}

// Whether this reading of the armed directory has reached its failure.
bool fails_now(DIR* dirp, const dirent* entry) {
  const std::lock_guard lock(armed_mutex);
  if (!armed || path_of(dirp) != armed->dir) return false;
  if (entry == nullptr) {
    // At the end of the stream the count goes, since a later opendir may reuse the address.
    armed->handed_out.erase(dirp);
    return false;
  }
  if (is_dot_entry(entry)) return false;
  std::size_t& count = armed->handed_out[dirp];
  // With entries_first 2, two named entries pass and the third turns into the failure.
  if (count < armed->entries_first) {
    ++count;
    return false;
  }
  // A later reading that gets the same DIR* address starts again from nothing.
  armed->handed_out.erase(dirp);
  return true;
}

}  // namespace

extern "C" dirent* readdir(DIR* dirp) {
  const Readdir next = system_readdir();
  if (next == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  dirent* entry = next(dirp);
  if (!any_armed.load()) return entry;
  // readdir's callers tell an error from the end by errno alone, so whatever the lock and readlink
  // do to it must be undone.
  const int saved = errno;
  if (fails_now(dirp, entry)) {
    errno = EIO;
    return nullptr;
  }
  errno = saved;
  return entry;
}

namespace desktop_test {

FailingDirectory::FailingDirectory(const std::filesystem::path& dir, std::size_t entries_first) {
  const std::lock_guard lock(armed_mutex);
  if (armed) throw std::logic_error("one failing directory at a time");
  armed = Armed{.dir = std::filesystem::canonical(dir).string(), .entries_first = entries_first, .handed_out = {}};
  any_armed.store(true);
}

FailingDirectory::~FailingDirectory() {
  const std::lock_guard lock(armed_mutex);
  any_armed.store(false);
  armed.reset();
}

}  // namespace desktop_test
