#include "commands/command_table.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "commands/command_args.hpp"
#include "commands/daemon_commands.hpp"
#include "commands/editor_link.hpp"
#include "commands/files_commands.hpp"
#include "commands/outbox_commands.hpp"
#include "commands/pending_deletes_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/space_config_commands.hpp"
#include "commands/spaces_commands.hpp"
#include "commands/sync_control_commands.hpp"
#include "commands/update_commands.hpp"
#include "host/app/handover.hpp"

namespace halvex_desktop::commands {

using platform::runtime::Async;

namespace {

using Shared = std::shared_ptr<const Services>;

Async<Reply> ready(Reply reply) { co_return reply; }

// The argument struct a body takes: its third parameter.
template <class R, class C, class A>
A args_of(R (C::*)(Shared, CallScope, A) const);
template <class Body>
using ArgsOf = std::remove_cvref_t<decltype(args_of(&Body::operator()))>;

template <class Body>
CommandEntry command(std::string_view name, Body body) {
  using Args = ArgsOf<Body>;
  CommandEntry entry{name, {}, {}};
  entry.start = [name, body](Shared services, CallScope scope,
                             const Arguments& args) -> std::expected<Async<Reply>, std::string> {
    auto decoded = decode_arguments<Args>(name, args);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return body(std::move(services), scope, std::move(*decoded));
  };
  entry.refusal = [name](const Arguments& args) -> std::optional<std::string> {
    auto decoded = decode_arguments<Args>(name, args);
    if (!decoded) return std::move(decoded).error();
    return std::nullopt;
  };
  return entry;
}

std::vector<CommandEntry> build_table() {
  return {
      command("auth_login", [](Shared s, CallScope scope, AuthLoginArgs a) {
        return auth_login(std::move(s), scope, std::move(a.api_url), std::move(a.usk_token));
      }),
      command("auth_logout", [](Shared s, CallScope, NoArgs) { return ready(auth_logout(*s)); }),
      command("auth_current", [](Shared s, CallScope scope, NoArgs) { return ready(auth_current(*s->state, scope)); }),
      command("spaces_list", [](Shared s, CallScope, NoArgs) { return spaces_list(std::move(s)); }),
      command("spaces_create",
              [](Shared s, CallScope, SpacesCreateArgs a) { return spaces_create(std::move(s), std::move(a.name)); }),
      command("space_config_save",
              [](Shared s, CallScope, SpaceConfigSaveArgs a) { return space_config_save(std::move(s), std::move(a)); }),
      command("space_config_get", [](Shared, CallScope, SpaceArgs a) { return ready(space_config_get(a.space_id)); }),
      command("space_folder_check",
              [](Shared, CallScope, FolderCheckArgs a) { return ready(space_folder_check(a.sync_dir)); }),
      command("space_config_delete",
              [](Shared s, CallScope, SpaceArgs a) { return ready(space_config_delete(*s, a.space_id)); }),
      command("space_sync_start",
              [](Shared s, CallScope, SpaceArgs a) { return space_sync_start(std::move(s), std::move(a.space_id)); }),
      command("space_sync_stop", [](Shared s, CallScope, SpaceArgs a) { return ready(space_sync_stop(*s, a.space_id)); }),
      command("space_sync_state",
              [](Shared s, CallScope, SpaceArgs a) { return ready(space_sync_state(*s, a.space_id)); }),
      command("space_sync_state_all", [](Shared s, CallScope, NoArgs) { return ready(space_sync_state_all(*s)); }),
      command("space_sync_manifest_snapshot",
              [](Shared s, CallScope, SpaceArgs a) { return ready(space_sync_manifest_snapshot(*s, a.space_id)); }),
      command("window_hide", [](Shared s, CallScope, NoArgs) { return window_hide(std::move(s)); }),
      command("quit_app", [](Shared s, CallScope, NoArgs) { return quit_app(std::move(s)); }),
      command("space_list_files", [](Shared s, CallScope, ListFilesArgs a) {
        return space_list_files(std::move(s), std::move(a.space_id), std::move(a.sub_path));
      }),
      command("space_read_file", [](Shared s, CallScope, SpacePathArgs a) {
        return space_read_file(std::move(s), std::move(a.space_id), std::move(a.path));
      }),
      command("space_list_conflicts",
              [](Shared s, CallScope, SpaceArgs a) { return space_list_conflicts(std::move(s), std::move(a.space_id)); }),
      command("space_resolve_conflict", [](Shared s, CallScope, ResolveConflictArgs a) {
        return space_resolve_conflict(std::move(s), std::move(a.space_id), std::move(a.conflict_path),
                                      std::move(a.action));
      }),
      command("outbox_health",
              [](Shared s, CallScope, SpaceArgs a) { return outbox_health(std::move(s), std::move(a.space_id)); }),
      command("outbox_list_terminal",
              [](Shared s, CallScope, SpaceArgs a) { return outbox_list_terminal(std::move(s), std::move(a.space_id)); }),
      command("outbox_retry_terminal", [](Shared s, CallScope, RetryTerminalArgs a) {
        return outbox_retry_terminal(std::move(s), std::move(a.space_id), std::move(a.path));
      }),
      command("outbox_cancel_path", [](Shared s, CallScope, SpacePathArgs a) {
        return outbox_cancel_path(std::move(s), std::move(a.space_id), std::move(a.path));
      }),
      command("outbox_cancel_seq", [](Shared s, CallScope, CancelSeqArgs a) {
        return outbox_cancel_seq(std::move(s), std::move(a.space_id), a.seq);
      }),
      command("outbox_purge_cancelled",
              [](Shared s, CallScope, SpaceArgs a) { return outbox_purge_cancelled(std::move(s), std::move(a.space_id)); }),
      command("pending_deletes_list",
              [](Shared s, CallScope, SpaceArgs a) { return pending_deletes_list(std::move(s), std::move(a.space_id)); }),
      command("pending_deletes_confirm", [](Shared s, CallScope, PendingPathsArgs a) {
        return pending_deletes_confirm(std::move(s), std::move(a.space_id), std::move(a.paths));
      }),
      command("pending_deletes_cancel", [](Shared s, CallScope, PendingPathsArgs a) {
        return pending_deletes_cancel(std::move(s), std::move(a.space_id), std::move(a.paths));
      }),
      command("web_space_editor_url", [](Shared s, CallScope, EditorUrlArgs a) {
        return web_space_editor_url(std::move(s), std::move(a.web_origin), std::move(a.space_id),
                                    std::move(a.space_name));
      }),
      command("daemon_status", [](Shared s, CallScope, NoArgs) { return daemon_status(s->daemon); }),
      command("daemon_enable",
              [](Shared s, CallScope, NoArgs) {
                auto app = s->app;
                auto state = s->state;
                return daemon_enable(s->daemon, [app, state](std::function<bool()> start) {
                  return handover::hand_sync_to_daemon(app, state, std::move(start), state->takeovers.load());
                });
              }),
      command("daemon_disable", [](Shared s, CallScope, NoArgs) { return daemon_disable(s->daemon); }),
      command("daemon_restart", [](Shared s, CallScope, NoArgs) { return daemon_restart(s->daemon); }),
      command("daemon_install",
              [](Shared s, CallScope, InstallArgs a) { return daemon_install(s->daemon, s->installer, std::move(a)); }),
      command("daemon_journal_tail",
              [](Shared s, CallScope, JournalTailArgs a) { return daemon_journal_tail(s->daemon, std::move(a)); }),
      command("desktop_check_update",
              [](Shared s, CallScope, NoArgs) { return desktop_check_update(s->installer.http, s->installer.base); }),
      command("desktop_run_update", [](Shared s, CallScope, NoArgs) { return desktop_run_update(s->daemon); }),
      command("desktop_info", [](Shared s, CallScope, NoArgs) { return desktop_info(s->constants.api_base_url); }),
  };
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  const auto& table = command_table();
  const auto it = std::find_if(table.begin(), table.end(), [name](const CommandEntry& e) { return e.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace halvex_desktop::commands
