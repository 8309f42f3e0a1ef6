/*
 * Keeps the login session across restarts as one JSON file and turns the same record into the
 * reply the page receives. Saving makes the configuration directory, serializes the record and
 * replaces the file durably; loading lets the legacy migration run, then reads, checks and parses
 * the file. No session is cached here, so each load reads the disk again. A missing file means
 * signed out and is not an error.
 */
#include "host/settings/session.hpp"

#include <system_error>

#include <fmt/format.h>

#include "host/settings/desktop_config.hpp"
#include "host/settings/migration.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"

namespace halvex_desktop::session {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::files::display;
using platform::json::Json;

constexpr mode_t kSessionFileMode = 0600;  // holds the user token

}  // namespace

// Both conversions fill the structs by position, and all four fields are strings: reordering one
// struct's fields would still compile but swap values, the token among them.
StoredAuthSession session_to_stored(const AuthSession& session) {
  return StoredAuthSession{session.api_url, session.usk_token, session.user_id, session.email};
}

AuthSession session_from_stored(const StoredAuthSession& stored) {
  return AuthSession{stored.api_url, stored.usk_token, stored.user_id, stored.email};
}

namespace {

// Shared by the page's reply and the file, so their keys cannot drift apart. The result holds the
// token in clear.
Json four_fields(const std::string& api_url, const std::string& usk_token, const std::string& user_id,
                 const std::string& email) {
  Json json = Json::object();
  json["api_url"] = api_url;
  json["usk_token"] = usk_token;
  json["user_id"] = user_id;
  json["email"] = email;
  return json;
}

}  // namespace

std::string to_json(const AuthSession& session) {
  return platform::json::compact(four_fields(session.api_url, session.usk_token, session.user_id, session.email));
}

std::string serialize_stored(const StoredAuthSession& stored) {
  return platform::json::pretty(four_fields(stored.api_url, stored.usk_token, stored.user_id, stored.email));
}

// Stops at the first field that fails: {"api_url": "x"} gives the error for usk_token.
Result<StoredAuthSession> parse_stored(std::string_view text) {
  HX_TRY(const Json json, platform::json::parse(text));
  HX_TRY(const auto fields, platform::json::ObjectReader::of(json));
  StoredAuthSession stored;
  HX_TRY(stored.api_url, fields.required<std::string>("api_url"));
  HX_TRY(stored.usk_token, fields.required<std::string>("usk_token"));
  HX_TRY(stored.user_id, fields.required<std::string>("user_id"));
  HX_TRY(stored.email, fields.required<std::string>("email"));
  return stored;
}

fs::path session_path() { return sync_core::config::config_dir() / "desktop-session.json"; }

Result<std::optional<StoredAuthSession>> load_auth_session() {
  // Must come before the existence check, since it may create the very file looked for. A failed
  // migration is only logged and loading goes on.
  migration::ensure_migrated();
  const fs::path path = session_path();
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::optional<StoredAuthSession>();

  auto text = platform::files::read_file(path);
  if (!text) return fail(std::move(text.error()).add_context(fmt::format("ler {}", display(path))));
  // Reported under "ler", like a failed read, so "parse sessão" is left for text that is valid
  // UTF-8 but not a session.
  if (!platform::unicode::is_valid_utf8(*text)) {
    return fail(Error("stream did not contain valid UTF-8").add_context(fmt::format("ler {}", display(path))));
  }
  HX_TRY(StoredAuthSession stored, context(parse_stored(*text), fmt::format("parse sessão {}", display(path))));
  return std::optional<StoredAuthSession>(std::move(stored));
}

Status save_auth_session(const StoredAuthSession& stored) {
  // The session file lies directly in this directory, which may not exist before the first save.
  HX_TRY_VOID(desktop_config::ensure_dir());
  const fs::path path = session_path();
  // The durable write creates its file with the final mode and renames it into place, so the token
  // is never readable by others, whatever mode an earlier file had.
  if (auto written = platform::files::write_durable(path, serialize_stored(stored), kSessionFileMode); !written) {
    return fail(std::move(written.error()).add_context(fmt::format("escrever {}", display(path))));
  }
  return {};
}

Status clear_auth_session() {
  const fs::path path = session_path();
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink is removed too, although loading, which
  // follows links, sees no session there.
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) return {};
  // A file that vanishes after the check sets no error, so that still counts as success.
  if (fs::remove(path, ec); ec) {
    return fail(Error::from_error_code(ec).add_context(fmt::format("remover {}", display(path))));
  }
  return {};
}

}  // namespace halvex_desktop::session
