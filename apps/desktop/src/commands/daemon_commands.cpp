#include "commands/daemon_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace halvex_desktop::commands {

using platform::Result;
using platform::json::Json;
using platform::runtime::Async;

namespace {

constexpr std::uint32_t kDefaultJournalLines = 200;

Reply status_reply(const Result<daemon::DaemonStatus>& status) {
  if (!status) return std::unexpected(status.error().full());
  return daemon::to_json(*status);
}

// Runs one unit operation on the blocking pool and answers its status or its error chain.
template <class Operation>
Async<Reply> unit_operation(DaemonContext context, Operation operation) {
  auto job = platform::runtime::blocking(pool_or_shared(context.blocking_pool),
                                         [options = context.daemon, operation] { return operation(options); });
  co_return status_reply(co_await std::move(job));
}

}  // namespace

Async<Reply> daemon_status(DaemonContext context) {
  auto job = platform::runtime::blocking(pool_or_shared(context.blocking_pool),
                                         [options = context.daemon] { return daemon::status(options); });
  co_return Reply(daemon::to_json(co_await std::move(job)));
}

Async<Reply> daemon_enable(DaemonContext context, Handover hand_over) {
  auto checking = platform::runtime::blocking(pool_or_shared(context.blocking_pool),
                                              [options = context.daemon] { return daemon::can_enable(options); });
  const platform::Status allowed = co_await std::move(checking);
  if (!allowed) co_return std::unexpected(allowed.error().full());
  // The daemon takes the spaces as it starts: the desktop's engines must have let go first.
  auto enabled = std::make_shared<std::optional<Result<daemon::DaemonStatus>>>();
  auto handing = hand_over([options = context.daemon, enabled] {
    *enabled = daemon::enable(options);
    return **enabled && (**enabled)->active;
  });
  co_await std::move(handing);
  if (!enabled->has_value()) {
    co_return std::unexpected(std::string("o desktop retomou a sincronização entretanto — o daemon não foi ativado"));
  }
  co_return status_reply(**enabled);
}

Async<Reply> daemon_disable(DaemonContext context) {
  return unit_operation(std::move(context), [](const daemon::Options& options) { return daemon::disable(options); });
}

Async<Reply> daemon_restart(DaemonContext context) {
  return unit_operation(std::move(context), [](const daemon::Options& options) { return daemon::restart(options); });
}

Async<Reply> daemon_journal_tail(DaemonContext context, JournalTailArgs args) {
  const std::uint32_t lines = args.lines.value_or(kDefaultJournalLines);
  auto job = platform::runtime::blocking(pool_or_shared(context.blocking_pool), [options = context.daemon, lines] {
    return daemon::journal_tail(lines, options);
  });
  auto text = co_await std::move(job);
  if (!text) co_return std::unexpected(text.error().full());
  co_return Reply(Json(std::move(*text)));
}

Async<Reply> daemon_install(DaemonContext context, Installer installer, InstallArgs args) {
  daemon::InstallRequest request;
  request.http = std::move(installer.http);
  request.installer_base = std::move(installer.base);
  request.version = std::move(args.version);
  request.max_package_bytes = installer.max_package_bytes;
  request.stall_window = installer.stall_window;
  request.options = context.daemon;
  request.blocking_pool = &pool_or_shared(context.blocking_pool);
  auto installing = daemon::install_deb(std::move(request));
  co_return status_reply(co_await std::move(installing));
}

}  // namespace halvex_desktop::commands
