#include "commands/daemon_commands.hpp"

#include <utility>

namespace halvex_desktop::commands {

using platform::Error;
using platform::Result;
using platform::fail;
using platform::json::Json;
using platform::runtime::Async;

namespace {

constexpr std::uint32_t kDefaultJournalLines = 200;

Result<platform::json::ObjectReader> arguments_object(const Json& args) {
  auto reader = platform::json::ObjectReader::of(args);
  if (!reader) return fail(Error::with_cause(ArgumentError{}, reader.error().root_message()));
  return reader;
}

template <class T>
Result<std::optional<T>> optional_argument(const platform::json::ObjectReader& reader, std::string_view key) {
  auto value = reader.optional<T>(key);
  if (!value) return fail(Error::with_cause(ArgumentError{std::string(key)}, value.error().full()));
  return value;
}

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

Result<JournalTailArgs> decode_journal_tail_args(const Json& args) {
  HX_TRY(auto reader, arguments_object(args));
  JournalTailArgs out;
  HX_TRY(out.lines, optional_argument<std::uint32_t>(reader, "lines"));
  return out;
}

Result<InstallArgs> decode_install_args(const Json& args) {
  HX_TRY(auto reader, arguments_object(args));
  InstallArgs out;
  HX_TRY(out.version, optional_argument<std::string>(reader, "version"));
  return out;
}

Async<Reply> daemon_status(DaemonContext context) {
  auto job = platform::runtime::blocking(pool_or_shared(context.blocking_pool),
                                         [options = context.daemon] { return daemon::status(options); });
  co_return Reply(daemon::to_json(co_await std::move(job)));
}

Async<Reply> daemon_enable(DaemonContext context, Handover stop_all_for_daemon_handover) {
  auto job = platform::runtime::blocking(pool_or_shared(context.blocking_pool),
                                         [options = context.daemon] { return daemon::enable(options); });
  auto enabled = co_await std::move(job);
  if (!enabled) co_return std::unexpected(enabled.error().full());
  // The daemon now syncs the spaces; engines of the desktop left running would fight it for them.
  if (enabled->active) {
    auto handover = stop_all_for_daemon_handover();
    co_await std::move(handover);
  }
  co_return Reply(daemon::to_json(*enabled));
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
  request.options = context.daemon;
  request.blocking_pool = &pool_or_shared(context.blocking_pool);
  auto installing = daemon::install_deb(std::move(request));
  co_return status_reply(co_await std::move(installing));
}

}  // namespace halvex_desktop::commands
