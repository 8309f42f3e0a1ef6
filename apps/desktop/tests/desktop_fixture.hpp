#pragma once
// What the desktop suites share: log capture, tiny Debian packages, and running a coroutine to
// its end from a test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/files.hpp"
#include "test_support/log_capture.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

// The log lines of the desktop's modules while it lives (or what `filter_text` names).
class LogCapture : public test_support::LogCapture {
 public:
  explicit LogCapture(const char* filter_text = "halvex_desktop=trace") : test_support::LogCapture(filter_text) {}
};

// A Debian package built with the real dpkg-deb: `package` at `version`, one file inside.
inline std::string build_deb(const fs::path& work, std::string_view package, std::string_view version) {
  const fs::path root = work / "deb-root";
  fs::remove_all(root);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/doc" / std::string(package));
  {
    std::ofstream control(root / "DEBIAN/control");
    control << "Package: " << package << "\nVersion: " << version
            << "\nArchitecture: amd64\nMaintainer: Tests <tests@example.invalid>\nDescription: test package\n";
  }
  { std::ofstream(root / "usr/share/doc" / std::string(package) / "README") << "built by a test\n"; }
  const fs::path out = work / "package.deb";
  platform::process::Command command;
  command.argv = {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), out.string()};
  command.env_overrides = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  auto built = platform::process::run(command);
  EXPECT_TRUE(built && built->status.success()) << (built ? built->err : built.error().full());
  auto bytes = platform::files::read_file(out);
  EXPECT_TRUE(bytes);
  fs::remove_all(root);
  fs::remove(out);
  return bytes ? *bytes : std::string();
}

// Runs `work` on `runtime` and waits for its result.
template <class T>
T run_to_end(platform::runtime::Runtime& runtime, platform::runtime::Async<T> work,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(runtime.make_strand(), std::move(work), [&promise](std::exception_ptr error, T value) {
    if (error) {
      promise.set_exception(error);
    } else {
      promise.set_value(std::move(value));
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    std::abort();
  }
  return future.get();
}

// Names of the entries directly in `dir` (empty when it does not exist).
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) out.push_back(entry.path().filename().string());
  return out;
}

}  // namespace desktop_test
