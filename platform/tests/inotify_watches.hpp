#pragma once
// What the kernel says of this process's inotify descriptors, for watch tests that check no watch
// is leaked or left behind.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace platform::watch::watch_testing {

// The watches the process's inotify descriptors hold, as the kernel lists them.
inline int watch_count() {
  namespace fs = std::filesystem;
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != "anon_inode:inotify") continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / entry.path().filename());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  return count;
}

}  // namespace platform::watch::watch_testing
