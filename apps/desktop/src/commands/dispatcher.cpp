#include "commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "shell/grant_table.hpp"
#include "commands/editor_link.hpp"
#include "commands/files_commands.hpp"
#include "commands/outbox_commands.hpp"
#include "commands/pending_deletes_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/space_config_commands.hpp"
#include "commands/spaces_commands.hpp"
#include "commands/sync_control_commands.hpp"
#include "commands/update_commands.hpp"
#include "host/handover.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands::dispatcher");
  return instance;
}

// ---- argument decoding

std::string refusal(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

template <class T>
std::expected<T, std::string> decode_as(std::string_view command, std::string_view key, const Json& value) {
  auto decoded = platform::json::detail::Decoder<T>::run(value, key);
  if (!decoded) return std::unexpected(refusal(command, key, decoded.error().full()));
  return std::move(decoded).value();
}

template <class T>
std::expected<ArgValue, std::string> required(std::string_view command, std::string_view key, const Json* value) {
  if (value == nullptr) {
    return std::unexpected(refusal(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  auto decoded = decode_as<T>(command, key, *value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return ArgValue(std::move(*decoded));
}

template <class T>
std::expected<ArgValue, std::string> optional(std::string_view command, std::string_view key, const Json* value) {
  if (value == nullptr || value->is_null()) return ArgValue(std::optional<T>());
  auto decoded = decode_as<T>(command, key, *value);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return ArgValue(std::optional<T>(std::move(*decoded)));
}

std::expected<ArgValue, std::string> decode_one(std::string_view command, const ArgSpec& arg, const Json* value) {
  switch (arg.kind) {
    case ArgKind::text:
      return required<std::string>(command, arg.key, value);
    case ArgKind::i64:
      return required<std::int64_t>(command, arg.key, value);
    case ArgKind::optional_text:
      return optional<std::string>(command, arg.key, value);
    case ArgKind::optional_u64:
      return optional<std::uint64_t>(command, arg.key, value);
    case ArgKind::optional_u32:
      return optional<std::uint32_t>(command, arg.key, value);
    case ArgKind::optional_text_list:
      return optional<std::vector<std::string>>(command, arg.key, value);
  }
  return std::unexpected(refusal(command, arg.key, "unknown argument kind"));
}

// ---- the bodies, as the table calls them

using Shared = std::shared_ptr<const Services>;

Async<Reply> ready(Reply reply) { co_return reply; }

Async<Reply> do_auth_login(Shared s, CallScope scope, DecodedArgs a) {
  auto api_url = a.take<std::optional<std::string>>(0);
  return auth_login(std::move(s), scope, std::move(api_url), a.take<std::string>(1));
}
Async<Reply> do_auth_logout(Shared s, CallScope, DecodedArgs) { return ready(auth_logout(*s->state)); }
Async<Reply> do_auth_current(Shared s, CallScope scope, DecodedArgs) { return ready(auth_current(*s->state, scope)); }
Async<Reply> do_spaces_list(Shared s, CallScope, DecodedArgs) { return spaces_list(std::move(s)); }
Async<Reply> do_spaces_create(Shared s, CallScope, DecodedArgs a) {
  return spaces_create(std::move(s), a.take<std::string>(0));
}
Async<Reply> do_space_config_save(Shared s, CallScope, DecodedArgs a) {
  SpaceConfigSaveArgs args;
  args.space_id = a.take<std::string>(0);
  args.space_name = a.take<std::string>(1);
  args.workspace_name = a.take<std::string>(2);
  args.sync_dir = a.take<std::string>(3);
  args.poll_interval_seconds = a.take<std::optional<std::uint64_t>>(4);
  return space_config_save(std::move(s), std::move(args));
}
Async<Reply> do_space_config_get(Shared, CallScope, DecodedArgs a) {
  return ready(space_config_get(a.take<std::string>(0)));
}
Async<Reply> do_space_config_delete(Shared s, CallScope, DecodedArgs a) {
  return ready(space_config_delete(*s, a.take<std::string>(0)));
}
Async<Reply> do_space_sync_start(Shared s, CallScope, DecodedArgs a) {
  return space_sync_start(std::move(s), a.take<std::string>(0));
}
Async<Reply> do_space_sync_stop(Shared s, CallScope, DecodedArgs a) {
  return ready(space_sync_stop(*s, a.take<std::string>(0)));
}
Async<Reply> do_space_sync_state(Shared s, CallScope, DecodedArgs a) {
  return ready(space_sync_state(*s, a.take<std::string>(0)));
}
Async<Reply> do_space_sync_state_all(Shared s, CallScope, DecodedArgs) { return ready(space_sync_state_all(*s)); }
Async<Reply> do_space_sync_manifest_snapshot(Shared s, CallScope, DecodedArgs a) {
  return ready(space_sync_manifest_snapshot(*s, a.take<std::string>(0)));
}
Async<Reply> do_window_hide(Shared s, CallScope, DecodedArgs) { return window_hide(std::move(s)); }
Async<Reply> do_quit_app(Shared s, CallScope, DecodedArgs) { return quit_app(std::move(s)); }

Async<Reply> do_space_list_files(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return space_list_files(std::move(s), std::move(space), a.take<std::optional<std::string>>(1));
}
Async<Reply> do_space_read_file(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return space_read_file(std::move(s), std::move(space), a.take<std::string>(1));
}
Async<Reply> do_space_list_conflicts(Shared s, CallScope, DecodedArgs a) {
  return space_list_conflicts(std::move(s), a.take<std::string>(0));
}
Async<Reply> do_space_resolve_conflict(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  auto conflict = a.take<std::string>(1);
  return space_resolve_conflict(std::move(s), std::move(space), std::move(conflict), a.take<std::string>(2));
}
Async<Reply> do_outbox_health(Shared s, CallScope, DecodedArgs a) { return outbox_health(std::move(s), a.take<std::string>(0)); }
Async<Reply> do_outbox_list_terminal(Shared s, CallScope, DecodedArgs a) {
  return outbox_list_terminal(std::move(s), a.take<std::string>(0));
}
Async<Reply> do_outbox_retry_terminal(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return outbox_retry_terminal(std::move(s), std::move(space), a.take<std::optional<std::string>>(1));
}
Async<Reply> do_outbox_cancel_path(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return outbox_cancel_path(std::move(s), std::move(space), a.take<std::string>(1));
}
Async<Reply> do_outbox_cancel_seq(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return outbox_cancel_seq(std::move(s), std::move(space), a.take<std::int64_t>(1));
}
Async<Reply> do_outbox_purge_cancelled(Shared s, CallScope, DecodedArgs a) {
  return outbox_purge_cancelled(std::move(s), a.take<std::string>(0));
}
Async<Reply> do_pending_deletes_list(Shared s, CallScope, DecodedArgs a) {
  return pending_deletes_list(std::move(s), a.take<std::string>(0));
}
Async<Reply> do_pending_deletes_confirm(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return pending_deletes_confirm(std::move(s), std::move(space), a.take<std::optional<std::vector<std::string>>>(1));
}
Async<Reply> do_pending_deletes_cancel(Shared s, CallScope, DecodedArgs a) {
  auto space = a.take<std::string>(0);
  return pending_deletes_cancel(std::move(s), std::move(space), a.take<std::optional<std::vector<std::string>>>(1));
}
Async<Reply> do_web_space_editor_url(Shared s, CallScope, DecodedArgs a) {
  auto origin = a.take<std::string>(0);
  auto space = a.take<std::string>(1);
  return web_space_editor_url(std::move(s), std::move(origin), std::move(space), a.take<std::optional<std::string>>(2));
}

Async<Reply> do_daemon_status(Shared s, CallScope, DecodedArgs) { return daemon_status(s->daemon); }
Async<Reply> do_daemon_enable(Shared s, CallScope, DecodedArgs) {
  auto app = s->app;
  auto state = s->state;
  return daemon_enable(s->daemon, [app, state](std::function<bool()> start) {
    return handover::hand_sync_to_daemon(app, state, std::move(start), state->takeovers.load());
  });
}
Async<Reply> do_daemon_disable(Shared s, CallScope, DecodedArgs) { return daemon_disable(s->daemon); }
Async<Reply> do_daemon_restart(Shared s, CallScope, DecodedArgs) { return daemon_restart(s->daemon); }
Async<Reply> do_daemon_install(Shared s, CallScope, DecodedArgs a) {
  return daemon_install(s->daemon, s->installer, InstallArgs{a.take<std::optional<std::string>>(0)});
}
Async<Reply> do_daemon_journal_tail(Shared s, CallScope, DecodedArgs a) {
  return daemon_journal_tail(s->daemon, JournalTailArgs{a.take<std::optional<std::uint32_t>>(0)});
}
Async<Reply> do_desktop_check_update(Shared s, CallScope, DecodedArgs) {
  return desktop_check_update(s->installer.http, s->installer.base);
}
Async<Reply> do_desktop_run_update(Shared s, CallScope, DecodedArgs) { return desktop_run_update(s->daemon); }
Async<Reply> do_desktop_info(Shared s, CallScope, DecodedArgs) { return desktop_info(s->constants.api_base_url); }

constexpr ArgSpec space_id{"spaceId", ArgKind::text};

std::vector<CommandEntry> build_table() {
  using K = ArgKind;
  return {
      {"auth_login", {{"apiUrl", K::optional_text}, {"uskToken", K::text}}, do_auth_login},
      {"auth_logout", {}, do_auth_logout},
      {"auth_current", {}, do_auth_current},
      {"spaces_list", {}, do_spaces_list},
      {"spaces_create", {{"name", K::text}}, do_spaces_create},
      {"space_config_save",
       {space_id,
        {"spaceName", K::text},
        {"workspaceName", K::text},
        {"syncDir", K::text},
        {"pollIntervalSeconds", K::optional_u64}},
       do_space_config_save},
      {"space_config_get", {space_id}, do_space_config_get},
      {"space_config_delete", {space_id}, do_space_config_delete},
      {"space_sync_start", {space_id}, do_space_sync_start},
      {"space_sync_stop", {space_id}, do_space_sync_stop},
      {"space_sync_state", {space_id}, do_space_sync_state},
      {"space_sync_state_all", {}, do_space_sync_state_all},
      {"space_sync_manifest_snapshot", {space_id}, do_space_sync_manifest_snapshot},
      {"window_hide", {}, do_window_hide},
      {"quit_app", {}, do_quit_app},
      {"space_list_files", {space_id, {"subPath", K::optional_text}}, do_space_list_files},
      {"space_read_file", {space_id, {"path", K::text}}, do_space_read_file},
      {"space_list_conflicts", {space_id}, do_space_list_conflicts},
      {"space_resolve_conflict", {space_id, {"conflictPath", K::text}, {"action", K::text}}, do_space_resolve_conflict},
      {"outbox_health", {space_id}, do_outbox_health},
      {"outbox_list_terminal", {space_id}, do_outbox_list_terminal},
      {"outbox_retry_terminal", {space_id, {"path", K::optional_text}}, do_outbox_retry_terminal},
      {"outbox_cancel_path", {space_id, {"path", K::text}}, do_outbox_cancel_path},
      {"outbox_cancel_seq", {space_id, {"seq", K::i64}}, do_outbox_cancel_seq},
      {"outbox_purge_cancelled", {space_id}, do_outbox_purge_cancelled},
      {"pending_deletes_list", {space_id}, do_pending_deletes_list},
      {"pending_deletes_confirm", {space_id, {"paths", K::optional_text_list}}, do_pending_deletes_confirm},
      {"pending_deletes_cancel", {space_id, {"paths", K::optional_text_list}}, do_pending_deletes_cancel},
      {"web_space_editor_url", {{"webOrigin", K::text}, space_id, {"spaceName", K::optional_text}},
       do_web_space_editor_url},
      {"daemon_status", {}, do_daemon_status},
      {"daemon_enable", {}, do_daemon_enable},
      {"daemon_disable", {}, do_daemon_disable},
      {"daemon_restart", {}, do_daemon_restart},
      {"daemon_install", {{"version", K::optional_text}}, do_daemon_install},
      {"daemon_journal_tail", {{"lines", K::optional_u32}}, do_daemon_journal_tail},
      {"desktop_check_update", {}, do_desktop_check_update},
      {"desktop_run_update", {}, do_desktop_run_update},
      {"desktop_info", {}, do_desktop_info},
  };
}

const CommandEntry* find_command(std::string_view name) {
  const auto& table = command_table();
  const auto it = std::find_if(table.begin(), table.end(), [name](const CommandEntry& e) { return e.name == name; });
  return it == table.end() ? nullptr : &*it;
}

std::string not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::expected<DecodedArgs, std::string> decode_arguments(std::string_view command, std::span<const ArgSpec> specs,
                                                         const Arguments& args) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  if (std::holds_alternative<RawBytes>(args)) {
    if (!specs.empty()) {
      const auto key = specs.front().key;
      return std::unexpected(refusal(
          command, key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    }
    return DecodedArgs(std::move(values));
  }
  const Json& json = std::get<Json>(args);
  for (const auto& arg : specs) {
    // A value that is not an object has no keys.
    const Json* value = nullptr;
    if (json.is_object()) {
      const auto it = json.find(arg.key);
      if (it != json.end()) value = &*it;
    }
    auto decoded = decode_one(command, arg, value);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    values.push_back(std::move(*decoded));
  }
  return DecodedArgs(std::move(values));
}

Dispatcher::Dispatcher(shell::AccessControl access, Services services,
                       std::optional<platform::runtime::Executor> executor) {
  auto shared = std::make_shared<Shared>(Shared{
      std::move(access), std::make_shared<const Services>(std::move(services)),
      executor ? *executor : platform::runtime::Runtime::shared().executor()});
  shared_ = std::move(shared);
}

std::expected<const CommandEntry*, std::string> Dispatcher::admit(const Shared& shared, const Caller& caller,
                                                                  std::string_view name) {
  // The grants, and then what a page of the service may send at all (the sign-in page signs in
  // and sees who is signed in, nothing else).
  if (auto granted = shell::decide_host_command(shared.access, name, caller); !granted) {
    return std::unexpected(not_allowed_text(name));
  }
  const auto* entry = find_command(name);
  if (entry == nullptr) return std::unexpected(not_found_text(name));
  return entry;
}

Async<Reply> Dispatcher::run(std::shared_ptr<const Shared> shared, Caller caller, std::string name, Arguments args) {
  auto entry = admit(*shared, caller, name);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  auto decoded = decode_arguments(name, (*entry)->args, args);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  const CallScope scope{.remote = !shared->access.is_local(caller.page_url)};
  auto body = (*entry)->body(shared->services, scope, std::move(*decoded));
  co_return co_await std::move(body);
}

Async<Reply> Dispatcher::invoke(Caller caller, std::string name, Arguments args) const {
  return run(shared_, std::move(caller), std::move(name), std::move(args));
}

namespace {

Async<void> answer_when_done(Async<Reply> work, std::string name, Dispatcher::ReplyTo reply) {
  Reply result;
  try {
    result = co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->error("[halvex] comando {} falhou: {}", name, e.what());
    result = std::unexpected(fmt::format("command {} failed", name));
  } catch (const std::exception& e) {
    logger()->error("[halvex] comando {} falhou: {}", name, e.what());
    result = std::unexpected(fmt::format("command {} failed", name));
  }
  if (result) {
    reply(platform::json::compact(*result));
  } else {
    reply(platform::fail(std::move(result).error()));
  }
}

}  // namespace

void Dispatcher::start(Caller caller, std::string name, Arguments args, ReplyTo reply) const {
  // Refusals are answered on the delivering thread; no task is started for them.
  if (auto entry = admit(*shared_, caller, name); !entry) return reply(platform::fail(std::move(entry).error()));
  auto work = run(shared_, std::move(caller), name, std::move(args));
  platform::runtime::spawn(shared_->executor, answer_when_done(std::move(work), std::move(name), std::move(reply)))
      .detach();
}

void Dispatcher::dispatch(Caller caller, std::string name, std::string args_json, ReplyTo reply) const {
  Json args = Json::object();
  if (!args_json.empty()) {
    auto parsed = platform::json::parse(args_json);
    if (!parsed) {
      return reply(platform::fail(fmt::format("invalid args for command `{}`: {}", name, parsed.error().full())));
    }
    args = std::move(*parsed);
  }
  start(std::move(caller), std::move(name), Arguments(std::move(args)), std::move(reply));
}

void Dispatcher::dispatch_bytes(Caller caller, std::string name, std::string bytes, ReplyTo reply) const {
  start(std::move(caller), std::move(name), Arguments(RawBytes{std::move(bytes)}), std::move(reply));
}

std::function<void(Caller, std::string, std::string, Dispatcher::ReplyTo)> Dispatcher::shell_handler() const {
  auto self = *this;
  return [self](Caller caller, std::string name, std::string args_json, ReplyTo reply) {
    self.dispatch(std::move(caller), std::move(name), std::move(args_json), std::move(reply));
  };
}

}  // namespace halvex_desktop::commands
