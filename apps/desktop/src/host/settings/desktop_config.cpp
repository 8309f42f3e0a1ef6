#include "host/settings/desktop_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "host/settings/migration.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"

namespace halvex_desktop::desktop_config {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::files::display;
using platform::json::Json;
namespace config = sync_core::config;

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kNameFileMode = 0600;

Status ensure_private_dir(const fs::path& dir) {
  if (auto made = platform::files::create_dirs(dir, kPrivateDirMode); !made) {
    return fail(std::move(made.error()).add_context(fmt::format("criar {}", display(dir))));
  }
  ::chmod(dir.c_str(), kPrivateDirMode);  // an existing directory may not be ours to change
  return {};
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// What the settings file holds of the desktop's record: the address without trailing "/" and the
// id without surrounding blanks, so that the daemon reading the same file sees the same space.
DesktopSpaceConfig normalised(DesktopSpaceConfig desktop) {
  desktop.api_url = without_trailing_slashes(desktop.api_url);
  desktop.space_id = std::string(platform::unicode::trim(desktop.space_id));
  return desktop;
}

SpaceMeta read_meta(const fs::path& path) {
  if (!exists_quietly(path)) return {};
  auto text = platform::files::read_file(path);
  if (!text || !platform::unicode::is_valid_utf8(*text)) return {};
  return parse_meta(*text);
}

}  // namespace

config::SyncConfig sync_config_for(const DesktopSpaceConfig& desktop) {
  config::SyncConfig settings;
  settings.api_url = desktop.api_url;
  settings.space_id = desktop.space_id;
  settings.sync_dir = desktop.sync_dir;
  settings.poll_interval_seconds = std::max(desktop.poll_interval_seconds, kMinPollIntervalSeconds);
  settings.ignore = config::default_ignore();
  settings.max_file_size_bytes = kMaxFileSizeBytes;
  settings.mass_delete_threshold = 0;
  return settings;
}

std::string to_json(const DesktopSpaceConfig& config) {
  Json json = Json::object();
  json["space_id"] = config.space_id;
  json["space_name"] = config.space_name;
  json["workspace_name"] = config.workspace_name;
  json["api_url"] = config.api_url;
  json["sync_dir"] = config.sync_dir;
  json["poll_interval_seconds"] = config.poll_interval_seconds;
  return platform::json::compact(json);
}

std::string serialize_meta(const SpaceMeta& meta) {
  Json json = Json::object();
  json["space_name"] = meta.space_name;
  json["workspace_name"] = meta.workspace_name;
  return platform::json::pretty(json);
}

SpaceMeta parse_meta(std::string_view text) {
  auto json = platform::json::parse(text);
  if (!json) return {};
  auto fields = platform::json::ObjectReader::of(*json);
  if (!fields) return {};
  auto space_name = fields->required<std::string>("space_name");
  auto workspace_name = fields->required<std::string>("workspace_name");
  if (!space_name || !workspace_name) return {};
  return SpaceMeta{std::move(*space_name), std::move(*workspace_name)};
}

Status ensure_dir() {
  HX_TRY_VOID(ensure_private_dir(config::config_dir()));
  return ensure_private_dir(config::spaces_dir());
}

Result<std::optional<DesktopSpaceConfig>> load_config(std::string_view space_id) {
  migration::ensure_migrated();
  HX_TRY(const std::optional<config::SyncConfig> settings, config::load_space_config(space_id));
  if (!settings) return std::optional<DesktopSpaceConfig>();
  SpaceMeta names = read_meta(meta_path(space_id));
  return std::optional<DesktopSpaceConfig>(DesktopSpaceConfig{settings->space_id, std::move(names.space_name),
                                                              std::move(names.workspace_name), settings->api_url,
                                                              settings->sync_dir, settings->poll_interval_seconds});
}

Status save_config(const DesktopSpaceConfig& desktop) {
  HX_TRY_VOID(ensure_dir());
  if (auto saved = config::save_space_config(sync_config_for(normalised(desktop))); !saved) {
    return fail(std::move(saved.error()).add_context("salvar SyncConfig canónica"));
  }
  const fs::path names = meta_path(desktop.space_id);
  const std::string bytes = serialize_meta(SpaceMeta{desktop.space_name, desktop.workspace_name});
  if (auto written = platform::files::write_durable(names, bytes, kNameFileMode); !written) {
    return fail(std::move(written.error()).add_context(fmt::format("escrever {}", display(names))));
  }
  return {};
}

Status check_settings_file_free(std::string_view space_id) {
  migration::ensure_migrated();
  const auto settings = config::load_space_config(space_id);
  if (!settings || !*settings || (*settings)->space_id == space_id) return {};
  return fail(fmt::format("O space \"{}\" não pode ser guardado: o ficheiro de definições {} já pertence ao space "
                          "\"{}\".",
                          space_id, display(config::space_config_path(space_id)), (*settings)->space_id));
}

std::vector<std::string> list_configured_space_ids() {
  migration::ensure_migrated();
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(config::spaces_dir(), ec);
  if (ec) return ids;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::unicode::decode_lossy(it->path().filename().native());
    if (name.ends_with(".json") && !name.ends_with(".meta.json")) {
      ids.push_back(name.substr(0, name.size() - std::string_view(".json").size()));
    }
  }
  return ids;
}

void delete_config(std::string_view space_id) {
  config::delete_space_config(space_id);
  const fs::path names = meta_path(space_id);
  std::error_code ignored;
  if (exists_quietly(names)) fs::remove(names, ignored);
}

Result<std::optional<std::string>> load_token(std::string_view space_id) {
  migration::ensure_migrated();
  return config::load_space_token(space_id);
}

fs::path meta_path(std::string_view space_id) {
  const fs::path settings = config::space_config_path(space_id);
  const std::string stem = settings.has_stem() ? settings.stem().string() : config::sanitize_space_id(space_id);
  return settings.parent_path() / (stem + ".meta.json");
}

}  // namespace halvex_desktop::desktop_config
