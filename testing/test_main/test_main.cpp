// Test entry shared by every C++ suite: each test process runs with a fresh HOME and
// HALVEX_LOCK_DIR under the temporary directory, removed afterwards, so no test sees the real
// home or another test's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::filesystem::path make_sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halvex-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    std::exit(2);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const auto sandbox = make_sandbox();
  const auto home = sandbox / "home";
  const auto lock_dir = sandbox / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(lock_dir);
  setenv("HOME", home.c_str(), 1);
  setenv("HALVEX_LOCK_DIR", lock_dir.c_str(), 1);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(sandbox, ignored);
  return status;
}
