#pragma once
// A home directory of its own for each test, so tests in one process never see each other's
// session, settings or legacy files. HOME is put back afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace desktop_test {

class FreshHome : public testing::Test {
 protected:
  void SetUp() override {
    const char* outer = std::getenv("HOME");
    ASSERT_NE(outer, nullptr);
    outer_home_ = outer;
    static int counter = 0;
    home_ = std::filesystem::path(outer_home_) / ("home-" + std::to_string(++counter));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", outer_home_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config() const { return home_ / ".config/halvex"; }
  std::filesystem::path spaces() const { return config() / "spaces"; }
  std::filesystem::path legacy() const { return home_ / ".config/halvex-desktop"; }

 private:
  std::string outer_home_;
  std::filesystem::path home_;
};

// Writes `bytes` to `path` (parents created) and gives it `mode`.
inline void put_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  ::chmod(path.c_str(), mode);
}

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  auto bytes = platform::files::read_file(path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Permission bits, or -1 when the path does not exist.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace desktop_test
