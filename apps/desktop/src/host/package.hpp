#pragma once
// A Debian package fetched from the installer host and installed as root with `dpkg -i` under
// pkexec or sudo: the part the daemon's installation and the desktop's own upgrade share.
//
// What root installs must be what was downloaded: the file is created with O_EXCL|O_NOFOLLOW and
// mode 0600 inside a fresh mkdtemp directory (0700), so no other user can plant, swap or read it,
// and `dpkg-deb -f FILE Package` must name the expected package before any tool is chosen. The
// download is capped; a larger body fails like a broken one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::package {

inline constexpr std::uint64_t kDefaultMaxPackageBytes = 512ull << 20;

// The error texts that differ between the daemon's installation and the desktop's upgrade.
struct Texts {
  std::string request_context;  // the request could not be sent or no head arrived
  std::string status_message;   // a non-2xx answer; "{}" receives "404 Not Found"
  std::string body_context;     // the body broke off or was too large
  std::string write_context;    // the private directory or the file could not be written
};

// The directory a package is downloaded into: $TMPDIR when set and valid text (even empty, which
// means the root directory), else /tmp.
std::string temp_root();

// "{code} {reason}", e.g. "404 Not Found".
std::string status_text(std::uint16_t status);

// A downloaded package file in its private directory. Destroying it removes the file and the
// directory, unless keep() was called.
class DownloadedPackage {
 public:
  struct State;
  explicit DownloadedPackage(std::shared_ptr<State> state);
  DownloadedPackage(DownloadedPackage&&) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&&) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::filesystem::path& path() const;
  std::uint64_t size() const;
  // Leaves file and directory where they are.
  void keep();
  // Removes both now; failures are ignored.
  void remove();

 private:
  std::shared_ptr<State> state_;
};

struct Download {
  std::shared_ptr<platform::http::Client> http;
  std::string url;
  // The file is named prefix + milliseconds since 1970 + ".deb"; its directory prefix + random.
  std::string file_prefix;
  std::uint64_t max_bytes = kDefaultMaxPackageBytes;
  Texts texts;
  // Where file writes run; null: on the calling thread.
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// GET url; a non-2xx answer creates no file; a broken, oversized or unwritable body leaves none.
platform::runtime::Async<platform::Result<DownloadedPackage>> download(Download request);

struct InstallSteps {
  std::string expected_package;                 // what dpkg-deb must say the file is
  std::chrono::milliseconds inspect_timeout{30000};
  // A presence test for the elevation tools (pkexec first, then sudo).
  std::function<std::optional<std::string>(std::string_view)> which;
  // Told the chosen tool's name before it runs.
  std::function<void(std::string_view tool)> announce;
};

// Checks the package name, chooses pkexec or sudo, runs `TOOL dpkg -i FILE` with the terminal
// inherited and waits. The file goes after the tool ran, or when it is the wrong package or no tool
// is found; it stays when the tool could not be started.
platform::Status install(DownloadedPackage package, InstallSteps steps);

// "Some(N)" for an exit code, "None" for a signal.
std::string describe_exit(const platform::process::ExitStatus& status);

}  // namespace halvex_desktop::package
