#include "commands/space_config_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/session_commands.hpp"
#include "host/app/configured_space.hpp"
#include "host/app/handover.hpp"
#include "host/settings/desktop_config.hpp"
#include "host/settings/sync_folder_check.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"
#include "sync_core/config.hpp"
#include "sync_core/user_api.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands::space_config");
  return instance;
}

Json config_json(const desktop_config::DesktopSpaceConfig& config) {
  // The record's own compact form, which the page reads back as it is.
  return platform::json::parse(desktop_config::to_json(config)).value();
}

// The start after a save reads back what was just stored, as every start of a configured space does.
Async<void> start_after_save(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, std::string space_id) {
  auto starting = configured_space::start_configured_space(state, app, space_id);
  const auto started = co_await std::move(starting);
  if (started) {
    logger()->info("[halvex] ▶️  auto-start após save space={} status={}", space_id,
                   sync_manager::debug_name(started->status));
  } else {
    logger()->warn("[halvex] ⚠️  auto-start após save space={}: {:#}", space_id, started.error().error);
  }
}

// The folder as a save stores it: "~" expanded, blanks trimmed; refused as a save refuses it.
std::expected<std::string, std::string> folder_as_stored(std::string_view typed) {
  std::string folder = sync_core::config::resolve_user_path(platform::unicode::trim(typed));
  if (folder.empty() || folder.find('\0') != std::string::npos || !std::filesystem::path(folder).is_absolute()) {
    return std::unexpected(std::string("Pasta de sincronização inválida: indica um caminho absoluto."));
  }
  // Nothing is written for a folder that would take in the app's own tokens and settings.
  if (auto allowed = sync_core::config::check_sync_folder(folder); !allowed) {
    return std::unexpected(allowed.error().outermost());
  }
  return folder;
}

bool folder_exists(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::exists(folder, ec);
}

}  // namespace

Reply space_folder_check(const std::string& sync_dir) {
  auto folder = folder_as_stored(sync_dir);
  if (!folder) return std::unexpected(std::move(folder).error());
  const bool exists = folder_exists(*folder);
  Json out = Json::object();
  out["folder_path"] = *folder;
  out["exists"] = exists;
  out["will_create"] = !exists;
  return out;
}

Async<Reply> space_config_save(std::shared_ptr<const Services> services, SpaceConfigSaveArgs args) {
  auto session = require_session(*services->state);
  if (!session) co_return std::unexpected(session.error());

  desktop_config::DesktopSpaceConfig config;
  config.space_id = std::string(platform::unicode::trim(args.space_id));
  config.space_name = std::move(args.space_name);
  config.workspace_name = std::move(args.workspace_name);
  config.api_url = session->api_url;
  const std::optional<std::uint64_t> poll_requested = args.poll_interval_seconds;
  config.poll_interval_seconds =
      std::max(args.poll_interval_seconds.value_or(kDefaultPollIntervalSeconds), desktop_config::kMinPollIntervalSeconds);

  // A blank id would name the settings file ".json"; a relative folder would sync wherever the
  // desktop happens to run. Neither is written.
  if (config.space_id.empty()) co_return std::unexpected(std::string("Space inválido."));
  // Another space's settings and token would be overwritten, and each read the other's.
  if (auto free = desktop_config::check_settings_file_free(config.space_id); !free) {
    co_return std::unexpected(free.error().outermost());
  }
  auto folder = folder_as_stored(args.sync_dir);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  config.sync_dir = std::move(*folder);
  // Two spaces in one tree would each sync the other's files.
  if (auto apart = sync_folder_check::check_apart_from_other_spaces(config.sync_dir, config.space_id); !apart) {
    co_return std::unexpected(apart.error().outermost());
  }
  // The check below makes a missing folder: the reply tells the page it was made, and where.
  const bool folder_created = !folder_exists(config.sync_dir);
  // A folder the engine could not make or write in would be saved and fail only at its start.
  if (auto writable = sync_folder_check::check_writable(config.sync_dir); !writable) {
    co_return std::unexpected(writable.error().outermost());
  }

  if (auto saved = desktop_config::save_config(config); !saved) {
    co_return std::unexpected(fmt::format("salvar config: {}", saved.error()));
  }
  auto minting = sync_core::user_api::create_sync_token(*services->state->http, session->api_url, session->usk_token,
                                                        config.space_id);
  auto token = co_await std::move(minting);
  if (!token) {
    co_return std::unexpected(fmt::format("gerar sync-token: {}", sync_core::api::user_message(token.error())));
  }
  if (auto dirs = desktop_config::ensure_dir(); !dirs) {
    co_return std::unexpected(fmt::format("salvar sync-token: {}", dirs.error()));
  }
  if (auto stored = sync_core::config::save_space_token(config.space_id, *token); !stored) {
    co_return std::unexpected(fmt::format("salvar sync-token: {}", stored.error()));
  }

  auto takeover = handover::prepare_desktop_sync_takeover(services->state);
  co_await std::move(takeover);
  services->state->tasks.spawn(start_after_save(services->state, services->app, config.space_id));
  if (folder_created) logger()->info("[halvex] 📁 pasta criada para space={}: {}", config.space_id, config.sync_dir);
  Json reply = config_json(config);
  reply["folder_created"] = folder_created;
  reply["folder_path"] = config.sync_dir;
  reply["poll_interval_requested"] = poll_requested ? Json(*poll_requested) : Json(nullptr);
  reply["min_poll_interval_seconds"] = desktop_config::kMinPollIntervalSeconds;
  co_return reply;
}

Reply space_config_get(const std::string& space_id) {
  auto config = desktop_config::load_config(space_id);
  if (!config) return std::unexpected(fmt::format("ler config: {}", config.error()));
  if (!*config) return Json(nullptr);
  return config_json(**config);
}

Reply space_config_delete(const Services& services, const std::string& space_id) {
  services.state->sync->stop(space_id);
  desktop_config::delete_config(space_id);
  return Json(nullptr);
}

}  // namespace halvex_desktop::commands
