#pragma once
// The state file shared by halvex-fake-tool and the test fixture that drives it:
//
//   {"call_log": PATH,
//    "unit": {"active": WORD, "enabled": WORD, "main_pid": TEXT, "load": WORD (absent: "loaded")},
//    "packages": {NAME: VERSION, ...},
//    "scripts": [{"tool": T, "verb": V, "out": S, "err": S, "exit": N, "signal": N|null,
//                 "delay_ms": N}, ...]}
//
// Every reader and writer holds the lock file beside it, so a tool changing the unit's state and
// a test reading it back never see half of each other's work.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_tools {

inline constexpr const char* kStateVariable = "HALVEX_FAKE_TOOLS_STATE";

using Json = nlohmann::ordered_json;

// Holds the state file's lock (an flock on "<state>.lock") for its scope.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& state_file) {
    const std::string lock_path = state_file.string() + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("open " + lock_path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("lock " + lock_path + ": " + std::strerror(errno));
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

inline Json load_state(const std::filesystem::path& state_file) {
  std::ifstream in(state_file, std::ios::binary);
  if (!in) throw std::runtime_error("read " + state_file.string() + ": " + std::strerror(errno));
  return Json::parse(in);
}

// Replaces the file whole (temporary file and rename), so a reader never sees it half written.
inline void save_state(const std::filesystem::path& state_file, const Json& state) {
  const std::filesystem::path temporary = state_file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << state.dump(2) << '\n';
    if (!out.flush()) throw std::runtime_error("write " + temporary.string());
  }
  std::filesystem::rename(temporary, state_file);
}

}  // namespace fake_tools
