#include "host/settings/migration.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host/settings/desktop_config.hpp"
#include "host/settings/session.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"

namespace halvex_desktop::migration {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::files::display;
using platform::json::Json;
namespace config = sync_core::config;

constexpr mode_t kSecretFileMode = 0600;
constexpr std::string_view kLegacySessionName = "session.json";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::migration");
  return instance;
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The whole file as UTF-8 text, or nothing.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = platform::files::read_file(path);
  if (!bytes || !platform::unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The legacy session is copied as it stands (the loader judges it). Only a copy that is really on
// disk counts as brought over: a failed write leaves the current layout without a session, and the
// next start tries again from the untouched legacy file.
bool bring_over_session(const fs::path& legacy_file) {
  const fs::path target = session::session_path();
  if (exists_quietly(target)) return false;
  const auto text = read_text(legacy_file);
  if (!text) return false;
  return platform::files::write_durable(target, *text, kSecretFileMode).has_value();
}

// The token lies beside the legacy file, named after that file; it goes to the space's own token
// file. An existing token file is kept; failures leave the space without a token, as before.
void bring_over_token(const fs::path& legacy_dir, std::string_view stem, const std::string& space_id) {
  const fs::path legacy_token = legacy_dir / (std::string(stem) + ".token");
  if (!exists_quietly(legacy_token) || exists_quietly(config::space_token_path(space_id))) return;
  const auto text = read_text(legacy_token);
  if (!text) return;
  (void)config::save_space_token(space_id, platform::unicode::trim(*text));  // a lost token is asked for again
}

// Whether the space's settings were written by this call.
bool bring_over_space(const fs::path& legacy_dir, const fs::path& legacy_file, std::string_view stem) {
  const auto text = read_text(legacy_file);
  if (!text) return false;
  auto legacy = parse_legacy_space(*text);
  if (!legacy) return false;

  bool saved = false;
  if (!exists_quietly(config::space_config_path(legacy->space_id))) {
    desktop_config::DesktopSpaceConfig desktop{legacy->space_id,
                                               legacy->space_name.value_or(""),
                                               legacy->workspace_name.value_or(""),
                                               legacy->api_url,
                                               legacy->sync_dir,
                                               legacy->poll_interval_seconds.value_or(kLegacyDefaultPollSeconds)};
    if (auto written = desktop_config::save_config(desktop); !written) {
      logger()->warn("[halvex] migrar {}: {}", display(legacy_file), written.error());
      return false;
    }
    saved = true;
  }
  bring_over_token(legacy_dir, stem, legacy->space_id);
  return saved;
}

}  // namespace

Result<LegacyDesktopSpaceConfig> parse_legacy_space(std::string_view text) {
  HX_TRY(const Json json, platform::json::parse(text));
  HX_TRY(const auto fields, platform::json::ObjectReader::of(json));
  LegacyDesktopSpaceConfig legacy;
  HX_TRY(legacy.space_id, fields.required<std::string>("space_id"));
  HX_TRY(legacy.space_name, fields.optional<std::string>("space_name"));
  HX_TRY(legacy.workspace_name, fields.optional<std::string>("workspace_name"));
  HX_TRY(legacy.api_url, fields.required<std::string>("api_url"));
  HX_TRY(legacy.sync_dir, fields.required<std::string>("sync_dir"));
  HX_TRY(legacy.poll_interval_seconds, fields.optional<std::uint64_t>("poll_interval_seconds"));
  return legacy;
}

std::optional<fs::path> legacy_dir() {
  const auto home = platform::files::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "halvex-desktop";
}

Status migrate_legacy() {
  // Without a home directory there is no current layout to bring anything into.
  const auto dir = legacy_dir();
  if (!dir || !exists_quietly(*dir)) return {};
  HX_TRY_VOID(desktop_config::ensure_dir());

  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(Error::from_error_code(ec).add_context(fmt::format("ler {}", display(*dir))));

  bool brought_over = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string raw_name = it->path().filename().native();
    if (!platform::unicode::is_valid_utf8(raw_name)) continue;
    const std::string_view name = raw_name;
    if (name == kLegacySessionName) {
      brought_over = bring_over_session(it->path()) || brought_over;
    } else if (name.ends_with(".json")) {
      const std::string_view stem = name.substr(0, name.size() - std::string_view(".json").size());
      brought_over = bring_over_space(*dir, it->path(), stem) || brought_over;
    }
  }
  if (brought_over) {
    logger()->info("[halvex] 📦 migrei layout desktop {} → {}", display(*dir), display(config::spaces_dir()));
  }
  return {};
}

void migrate_legacy_once() {
  if (auto migrated = migrate_legacy(); !migrated) {
    logger()->warn("[halvex] ⚠️  migração de layout legado falhou: {}", migrated.error());
  }
}

void ensure_migrated() {
  static std::once_flag migrate_once;
  std::call_once(migrate_once, migrate_legacy_once);
}

}  // namespace halvex_desktop::migration
