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
// A download bringing less than this for the window in a row has stalled: at that pace a package
// of tens of MiB would take the better part of a day.
inline constexpr std::uint32_t kStallBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kDefaultStallWindow{30};

// The error texts that differ between the daemon's installation and the desktop's upgrade.
struct Texts {
  std::string request_context;  // the request could not be sent or no head arrived
  std::string status_message;   // a non-2xx answer; "{}" receives "404 Not Found"
  std::string body_context;     // the body broke off or was too large
  std::string write_context;    // the private directory or the file could not be written
};

// A package version as it may go into a file name, an address and a line on the terminal: one or
// more of [A-Za-z0-9.+~-]. "/", "..", "?" or "#" would fetch another file for root to install, a
// control character would write to the user's terminal.
bool is_package_version(std::string_view version);

// The directory a package is downloaded into: $TMPDIR when set and valid text (even empty, which
// means the root directory), else /tmp; always absolute, as the elevation tool may start the
// installer in another directory. A relative $TMPDIR is taken from the working directory, and
// fails when that cannot be read.
platform::Result<std::string> temp_root();

// The low-speed limit of an installer download for `window`.
platform::http::LowSpeedLimit stall_limit(std::chrono::seconds window);
// A failure of an installer download: a stall (the request's low-speed limit struck) becomes the
// user's "download parado: ..." text; anything else comes back unchanged.
platform::Error download_failure(platform::Error error, std::chrono::seconds window);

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
  std::chrono::seconds stall_window = kDefaultStallWindow;
  Texts texts;
  // Where file writes run; null: on the calling thread.
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// GET url; a non-2xx answer creates no file; a broken, oversized, stalled or unwritable body
// leaves none.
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
