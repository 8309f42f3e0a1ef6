/*
 * Maps a space id to its settings, token and database files below the home directory, reads and
 * writes the first two, and decides which folder may be synchronised. Saving creates the spaces
 * directory first and then writes owner-only files; loading tests for presence, reads, checks the
 * encoding and only then parses. The path builders treat a missing home directory as fatal, while
 * the folder check and the list of application directories work without one. The folder check
 * compares fully resolved paths on both sides, so a symbolic link or ".." cannot make two
 * spellings of one directory look different.
 */
#include "sync_core/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "sync_core/paths.hpp"
#include "sync_core/status.hpp"

namespace sync_core::config {

namespace {

using platform::Error;
using platform::fail;
using platform::files::display;
using platform::json::Json;

constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kSpacesDirMode = 0700;
constexpr mode_t kStateDirMode = 0700;
// Floor for the automatic and the configured threshold alike: a configured 5 still acts as 10.
constexpr std::uint32_t kMinMassDeleteThreshold = 10;

fs::path home_or_fatal() {
  auto home = platform::files::home_dir();
  if (!home) platform::raise_fatal("home dir não encontrado");
  return *home;
}

// A directory of ours that an earlier version (or a umask) left open to others becomes 0700.
void narrow_to_owner(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a linked directory fails the S_ISDIR test and keeps
  // its mode, as does one owned by another user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0077) != 0) ::chmod(dir.c_str(), kStateDirMode);
}

// Errors count as absence: a path that cannot be examined gives false, just like a missing one.
// The loaders therefore report "nothing stored" for it rather than an error.
bool can_examine(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Settings and token files hold secrets (the token) or point at them, so they are written with the
// durable helper: never readable by others for a moment, never left truncated by a crash.
Result<fs::path> write_secret_file(const fs::path& path, std::string_view bytes) {
  if (auto written = platform::files::write_durable(path, bytes, kSecretFileMode); !written) {
    return fail(std::move(written.error()).add_context(fmt::format("escrever {}", display(path))));
  }
  return path;
}

}  // namespace

// The keys written here must stay in step with those parse_config reads, since all but
// mass_delete_threshold are required there.
std::string serialize_config(const SyncConfig& config) {
  Json json;
  json["api_url"] = config.api_url;
  json["space_id"] = config.space_id;
  json["sync_dir"] = config.sync_dir;
  json["poll_interval_seconds"] = config.poll_interval_seconds;
  json["ignore"] = config.ignore;
  json["max_file_size_bytes"] = config.max_file_size_bytes;
  json["mass_delete_threshold"] = config.mass_delete_threshold;
  return platform::json::pretty(json);
}

Result<SyncConfig> parse_config(std::string_view text) {
  HX_TRY(const Json json, platform::json::parse(text));
  HX_TRY(const auto fields, platform::json::ObjectReader::of(json));
  SyncConfig config;
  HX_TRY(config.api_url, fields.required<std::string>("api_url"));
  HX_TRY(config.space_id, fields.required<std::string>("space_id"));
  HX_TRY(config.sync_dir, fields.required<std::string>("sync_dir"));
  HX_TRY(config.poll_interval_seconds, fields.required<std::uint64_t>("poll_interval_seconds"));
  HX_TRY(config.ignore, fields.required<std::vector<std::string>>("ignore"));
  HX_TRY(config.max_file_size_bytes, fields.required<std::uint64_t>("max_file_size_bytes"));
  // The one optional key. Its default of 0 makes effective_mass_delete_threshold derive the limit
  // from the number of files.
  HX_TRY(config.mass_delete_threshold, fields.value_or<std::uint32_t>("mass_delete_threshold", 0));
  return config;
}

// Replaces whatever is not a letter, digit or hyphen with one underscore per code point, so the id
// stays a single path component: "a/../b" becomes "a____b". The three path builders share this
// mapping, and changing it would orphan files already stored under the old names.
std::string sanitize_space_id(std::string_view space_id) {
  std::string stem;
  stem.reserve(space_id.size());
  for (const char32_t c : platform::unicode::to_code_points(space_id)) {
    if (c == U'-' || platform::unicode::is_alphabetic(c) || platform::unicode::is_numeric(c)) {
      platform::unicode::append_utf8(stem, c);
    } else {
      stem += '_';
    }
  }
  return stem;
}

fs::path config_dir() { return home_or_fatal() / ".config" / "halvex"; }

fs::path spaces_dir() { return config_dir() / "spaces"; }

fs::path space_config_path(std::string_view space_id) {
  return spaces_dir() / (sanitize_space_id(space_id) + ".json");
}

fs::path space_token_path(std::string_view space_id) {
  return spaces_dir() / (sanitize_space_id(space_id) + ".token");
}

// Asking for this path has an effect on disk: the directory is created if needed, and an existing
// one that is open to others is narrowed. The database file itself is not touched.
fs::path sqlite_path(std::string_view space_id) {
  const fs::path dir = home_or_fatal() / ".local" / "share" / "halvex";
  // Private whatever the umask: the databases name every file of every space. A failure is left
  // for opening the database to report.
  (void)platform::files::create_dirs(dir, kStateDirMode);
  narrow_to_owner(dir);
  return dir / (sanitize_space_id(space_id) + ".sqlite");
}

Result<fs::path> ensure_spaces_dir() {
  const fs::path dir = spaces_dir();
  std::error_code ec;
  // An existing directory is no error here. Parents created on the way get the default mode; only
  // the last directory is narrowed below.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec).add_context(fmt::format("criar {}", display(dir))));
  ::chmod(dir.c_str(), kSpacesDirMode);  // best effort, as an existing directory may not be ours to change
  return dir;
}

Result<fs::path> save_space_config(const SyncConfig& config) {
  HX_TRY_VOID(ensure_spaces_dir());
  return write_secret_file(space_config_path(config.space_id), serialize_config(config));
}

// An empty optional means there is no file to look at; a file that is present but unreadable or
// malformed is an error. Callers can so tell an unconfigured space from a damaged one.
Result<std::optional<SyncConfig>> load_space_config(std::string_view space_id) {
  const fs::path path = space_config_path(space_id);
  if (!can_examine(path)) return std::optional<SyncConfig>{};
  HX_TRY(SyncConfig config, read_space_config_file(path));
  return std::optional<SyncConfig>(std::move(config));
}

Result<SyncConfig> read_space_config_file(const fs::path& path) {
  auto bytes = platform::files::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).add_context(fmt::format("ler {}", display(path))));
  // Checked before parsing so that bad encoding is reported as a read problem of this file, not as
  // a JSON syntax error.
  if (!platform::unicode::is_valid_utf8(*bytes)) {
    return fail(Error("stream did not contain valid UTF-8").add_context(fmt::format("ler {}", display(path))));
  }
  return context(parse_config(*bytes), fmt::format("parse {}", display(path)));
}

// Removes the settings and the token, each attempted even if the other fails, and reports no
// failure. The space's database stays.
void delete_space_config(std::string_view space_id) {
  for (const fs::path& path : {space_config_path(space_id), space_token_path(space_id)}) {
    std::error_code ignored;
    if (can_examine(path)) fs::remove(path, ignored);
  }
}

Result<fs::path> save_space_token(std::string_view space_id, std::string_view token) {
  HX_TRY_VOID(ensure_spaces_dir());
  // Trimmed on writing and again on loading, so a newline pasted with the token or added by an
  // editor does not become part of it.
  return write_secret_file(space_token_path(space_id), platform::unicode::trim(token));
}

Result<std::optional<std::string>> load_space_token(std::string_view space_id) {
  const fs::path path = space_token_path(space_id);
  if (!can_examine(path)) return std::optional<std::string>{};
  auto bytes = platform::files::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).add_context(fmt::format("ler {}", display(path))));
  if (!platform::unicode::is_valid_utf8(*bytes)) {
    return fail(Error("stream did not contain valid UTF-8").add_context(fmt::format("ler {}", display(path))));
  }
  const std::string_view token = platform::unicode::trim(*bytes);
  // A file holding only whitespace counts as no token, the same answer as for a missing file.
  if (token.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(token));
}

std::vector<std::string> default_ignore() { return {".git", "node_modules", ".cache", ".DS_Store"}; }

// Expands only "~" and a leading "~/"; forms such as "~name/x" come back as typed. Without a home
// directory "~" gives an empty string and "~/x" stays relative, and check_sync_folder refuses
// both.
std::string resolve_user_path(std::string_view typed) {
  const std::string_view trimmed = platform::unicode::trim(typed);
  const auto home = platform::files::home_dir();
  if (trimmed == "~") return home ? display(*home) : std::string();
  if (trimmed.starts_with("~/") && home) return display(*home / fs::path(trimmed.substr(2)));
  return std::string(trimmed);
}

// A configured value wins over the automatic one, which is 5% of the active files rounded up: 1000
// files give 50, 1010 give 51, and 100 give 5, raised to the floor of 10.
std::uint32_t effective_mass_delete_threshold(const SyncConfig& config, std::uint32_t active_files) {
  if (config.mass_delete_threshold != 0) return std::max(config.mass_delete_threshold, kMinMassDeleteThreshold);
  // Single precision is part of the rule: from 2^24 files on, its rounding differs from exact
  // integer arithmetic, and every program sharing this folder must agree on the threshold.
  const float scaled = std::ceil(static_cast<float>(active_files) * 0.05F);
  std::uint32_t automatic = 0;
  // Converting a float beyond the range of the integer type is undefined, so the cast below is
  // reached only by values that fit. In single precision this literal is 2^32.
  if (scaled >= 4294967295.0F) {
    automatic = 4294967295U;
  } else if (scaled > 0.0F) {
    automatic = static_cast<std::uint32_t>(scaled);
  }
  return std::max(automatic, kMinMassDeleteThreshold);
}

// Resolves links one component at a time, as far as the path exists, and appends the rest as plain
// names, so a folder not yet created can be compared too. Links are followed before ".." is
// applied: if /a/link points to /srv/data, then /a/link/../x becomes /srv/x, where a purely
// lexical reading would give /a/x. A relative path is only normalised lexically.
fs::path resolve_for_comparison(const fs::path& path) {
  if (!path.is_absolute()) return path.lexically_normal();
  fs::path at = path.root_path();
  bool exists = true;
  for (const fs::path& part : path.relative_path()) {
    // A trailing slash yields an empty last component; skipping it makes "/a/b/" equal to "/a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `at` is a real directory (or, past the first missing part, one to be made as a plain
      // directory), so its parent is where ".." leads.
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    if (exists) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        exists = false;
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path target = fs::canonical(next, ec);
        if (!ec) {
          at = std::move(target);
          continue;
        }
        exists = false;  // a dangling link: nothing is ever made through it
      }
    }
    at = std::move(next);
  }
  return at;
}

namespace {

// A directory from the environment (HOME, the lock directory) may be relative: it is compared as
// the absolute path it names.
fs::path resolve_absolute_for_comparison(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  return resolve_for_comparison(ec ? dir : absolute);
}

}  // namespace

std::vector<AppDir> app_dirs() {
  std::vector<AppDir> dirs;
  const auto add = [&dirs](AppDirKind kind, const fs::path& dir) {
    fs::path resolved = resolve_absolute_for_comparison(dir);
    for (const AppDir& known : dirs) {
      // Two kinds can resolve to one directory, for example through a link. The first one added
      // keeps its kind, so the order of the calls below decides which name a refusal shows.
      if (known.path == resolved) return;
    }
    dirs.push_back(AppDir{kind, std::move(resolved)});
  };
  if (const auto home = platform::files::home_dir()) {
    add(AppDirKind::kSettings, *home / ".config" / "halvex");
    add(AppDirKind::kLegacySettings, *home / ".config" / "halvex-desktop");
    add(AppDirKind::kState, *home / ".local" / "share" / "halvex");
  }
  add(AppDirKind::kRunState, status::share_dir());
  return dirs;
}

namespace {

std::string_view app_dir_name(AppDirKind kind) {
  switch (kind) {
    case AppDirKind::kSettings: return "pasta de configuração da Halvex";
    case AppDirKind::kLegacySettings: return "pasta de configuração antiga da Halvex";
    case AppDirKind::kState: return "pasta de estado da Halvex";
    case AppDirKind::kRunState: return "pasta de execução (status e locks) da Halvex";
  }
  // Reached only by a value outside the enumerators, as the switch covers each of them.
  return "pasta da Halvex";
}

// The text serves twice, as the error's message and inside a FolderRefused cause that marks the
// error as a refusal by type. The copy is made first because both strings are moved in one
// expression.
std::unexpected<Error> refuse_folder(std::string text) {
  std::string reason = text;
  return fail(Error::with_cause(FolderRefused{std::move(reason)}, std::move(text)));
}

}  // namespace

platform::Status check_sync_folder(std::string_view sync_dir) {
  if (platform::unicode::trim(sync_dir).empty()) {
    return refuse_folder("Pasta de sincronização inválida: o caminho está vazio.");
  }
  // System calls such as lstat stop at the first null byte, so the path examined would be shorter
  // than the one given.
  if (sync_dir.find('\0') != std::string_view::npos) {
    return refuse_folder("Pasta de sincronização inválida: o caminho contém um byte nulo.");
  }
  const fs::path given{std::string(sync_dir)};
  const std::string shown = display(given);
  if (!given.is_absolute()) {
    return refuse_folder(fmt::format("Pasta de sincronização inválida: {} não é um caminho absoluto.", shown));
  }
  const fs::path folder = resolve_for_comparison(given);
  if (folder == folder.root_path()) {
    return refuse_folder(fmt::format("Pasta de sincronização recusada: {} é a raiz do sistema de ficheiros.", shown));
  }
  if (const auto home = platform::files::home_dir()) {
    const fs::path resolved_home = resolve_absolute_for_comparison(*home);
    // Only the home directory itself is refused here, so folders inside it remain possible. A
    // parent of it is caught by the loop below, because it contains the settings directory.
    if (folder == resolved_home) {
      return refuse_folder(
          fmt::format("Pasta de sincronização recusada: {} é a pasta pessoal ({}).", shown, display(resolved_home)));
    }
  }
  // Overlap is refused in both directions: syncing inside one of these directories, or around one,
  // would mix the program's own files with the user's. The first match supplies the message.
  for (const AppDir& dir : app_dirs()) {
    std::string_view relation;
    if (folder == dir.path) {
      relation = "é a";
    } else if (paths::is_within(dir.path, folder)) {
      relation = "está dentro da";
    } else if (paths::is_within(folder, dir.path)) {
      relation = "contém a";
    } else {
      continue;
    }
    return refuse_folder(fmt::format("Pasta de sincronização recusada: {} {} {} ({}).", shown, relation,
                                     app_dir_name(dir.kind), display(dir.path)));
  }
  return {};
}

}  // namespace sync_core::config
