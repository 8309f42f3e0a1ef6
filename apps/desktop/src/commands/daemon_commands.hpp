#pragma once
// The daemon commands: status, enable (handing the desktop's engines over to the daemon it
// starts, and taking them back when it does not run), disable, restart, the journal tail and the
// installation of the daemon's package.
// Every unit operation runs on the blocking pool, never on a runtime worker: systemctl may wait
// for systemd, and the installation for the user's password.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "host/daemon/daemon.hpp"
#include "platform/http.hpp"

namespace halvex_desktop::commands {

struct DaemonContext {
  daemon::Options daemon;
  boost::asio::thread_pool* blocking_pool = nullptr;  // null: the shared runtime's
};

// Gives the desktop's sync to the daemon around `start` (blocking; true when the daemon runs
// afterwards): the desktop's engines are stopped and have let go of their spaces before it runs,
// and are started again when it leaves no daemon running. Answers whether the daemon has sync; a
// take-over that overtook the hand-over may keep `start` from running at all
// (handover::hand_sync_to_daemon).
using Handover = std::function<platform::runtime::Async<bool>(std::function<bool()> start)>;

struct JournalTailArgs {
  std::optional<std::uint32_t> lines;  // absent or null: 200
  static constexpr auto fields() { return std::tuple{field("lines", &JournalTailArgs::lines)}; }
};
struct InstallArgs {
  std::optional<std::string> version;  // absent, null or blank: the desktop's own version
  static constexpr auto fields() { return std::tuple{field("version", &InstallArgs::version)}; }
};

// Where the package comes from.
struct Installer {
  std::shared_ptr<platform::http::Client> http;  // the application's client
  std::string base;                              // https://HOST/installer
  std::uint64_t max_package_bytes = 512ull << 20;
  std::chrono::seconds stall_window{30};  // see daemon::InstallRequest
};

platform::runtime::Async<Reply> daemon_status(DaemonContext context);
// enable() inside a hand-over, once its checks have passed: the engines let go before
// `enable --now` starts the daemon.
platform::runtime::Async<Reply> daemon_enable(DaemonContext context, Handover hand_over);
platform::runtime::Async<Reply> daemon_disable(DaemonContext context);
platform::runtime::Async<Reply> daemon_restart(DaemonContext context);
platform::runtime::Async<Reply> daemon_journal_tail(DaemonContext context, JournalTailArgs args);
platform::runtime::Async<Reply> daemon_install(DaemonContext context, Installer installer, InstallArgs args);

}  // namespace halvex_desktop::commands
