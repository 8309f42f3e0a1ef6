#pragma once
// The login session: the record the page sees (`AuthSession`) and the session file that carries it
// across restarts (`desktop-session.json` in the configuration directory, owner-only).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace halvex_desktop::session {

namespace fs = std::filesystem;

// The signed-in user. The token is a secret: it lives in memory, in the owner-only session file and
// in the page's own replies, and is never logged.
struct AuthSession {
  std::string api_url;
  std::string usk_token;
  std::string user_id;
  std::string email;

  bool operator==(const AuthSession&) const = default;
};

// The session file's record: the same four fields, in the same order.
struct StoredAuthSession {
  std::string api_url;
  std::string usk_token;
  std::string user_id;
  std::string email;

  bool operator==(const StoredAuthSession&) const = default;
};

StoredAuthSession session_to_stored(const AuthSession& session);
AuthSession session_from_stored(const StoredAuthSession& stored);

// The compact JSON object the page receives: "api_url", "usk_token", "user_id", "email".
std::string to_json(const AuthSession& session);

// The file's exact bytes: two-space pretty JSON in field order, no final newline.
std::string serialize_stored(const StoredAuthSession& stored);
// All four keys required and strings; other keys ignored; duplicates refused.
platform::Result<StoredAuthSession> parse_stored(std::string_view text);

// config_dir()/desktop-session.json. Raises FatalError without a home directory.
fs::path session_path();

// The stored session, or nothing when there is no file. Runs the legacy migration first (once per
// process), so a session kept in the legacy layout is found on the same start.
// Errors: "ler <path>" (unreadable, not UTF-8), "parse sessão <path>" (not a session).
platform::Result<std::optional<StoredAuthSession>> load_auth_session();

// Replaces the file with `stored`; the file is owner-only from the moment it exists, and a crash
// leaves the old session or the new one, never a mix.
// Errors: the directory's "criar <dir>", "escrever <path>".
platform::Status save_auth_session(const StoredAuthSession& stored);

// Removes the file; no file is success. Error: "remover <path>".
platform::Status clear_auth_session();

}  // namespace halvex_desktop::session
