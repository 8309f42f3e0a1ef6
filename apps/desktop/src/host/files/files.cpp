#include "host/files/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "host/settings/desktop_config.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"
#include "sync_core/conflict_names.hpp"
#include "sync_core/ignore.hpp"
#include "sync_core/paths.hpp"

namespace halvex_desktop::files {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::fail_errno;
using platform::json::Json;

namespace {

constexpr std::array<std::string_view, 4> kHiddenNames{".git", ".cache", ".DS_Store", "node_modules"};

// The path resolved, or as written when it cannot be (it does not exist yet), without a trailing
// separator: "/a/b/" names the same folder as "/a/b".
fs::path canonical_or_as_written(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  while (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// The path's components, empty ones (a trailing "/") left out.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// `full` with the components of `root` taken off its front, as page text.
std::string relative_text(const fs::path& root, const fs::path& full) {
  const auto head = components(root);
  const auto whole = components(full);
  fs::path rest;
  for (std::size_t i = head.size(); i < whole.size(); ++i) rest /= whole[i];
  std::string text = platform::unicode::decode_lossy(rest.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string lower_key(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::int64_t modified_seconds(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0; }

FileContent too_large(std::string_view path, std::uint64_t size) {
  return FileContent{.path = std::string(path), .size = size, .is_text = false, .content = std::nullopt};
}

// The reading of one confined file.
Result<FileContent> read_confined(const fs::path& full, std::string_view given) {
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return fail_errno(errno, "stat " + full.string());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes) return too_large(given, size);

  Result<platform::files::CappedRead> read = platform::files::read_regular_capped(full, kMaxReadBytes);
  if (!read) return fail(std::move(read.error()).add_context("ler " + full.string()));
  switch (read->kind) {
    case platform::files::CappedRead::Kind::kNotRegular:
      return fail(Error("não é um ficheiro regular").add_context("ler " + full.string()));
    case platform::files::CappedRead::Kind::kTooLarge:
      return too_large(given, read->size);
    case platform::files::CappedRead::Kind::kRead:
      break;
  }
  FileContent out{.path = std::string(given), .size = size, .is_text = false, .content = std::nullopt};
  if (platform::unicode::is_valid_utf8(read->bytes)) {
    out.is_text = true;
    out.content = std::move(read->bytes);
  }
  return out;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The folder and the engine's settings of a configured space.
struct SpaceFolder {
  fs::path root;
  sync_core::config::SyncConfig engine;
};

Result<SpaceFolder> space_folder(std::string_view space_id) {
  HX_TRY(auto config, desktop_config::load_config(space_id));
  if (!config) return fail("Space não configurado");
  // The browser reads and renames what it is pointed at: a settings file naming the home folder,
  // the app's own directories or a relative folder (resolved against wherever the desktop runs)
  // is refused here as the engine refuses it.
  HX_TRY_VOID(sync_core::config::check_sync_folder(config->sync_dir));
  return SpaceFolder{fs::path(config->sync_dir), desktop_config::sync_config_for(*config)};
}

// Each file's sync state from the rows of its directory, read in one go; without a state database
// (the space never synced here) every state stays unknown. Files the engine never syncs (its ignore
// rules) have no synced text to compare with and stay unknown too.
void mark_sync_states(const SpaceFolder& folder, const fs::path& dir, std::vector<FileEntry>& entries) {
  const auto db = open_state_db(folder.engine.space_id);
  if (!db) return;
  const std::string dir_rel = relative_text(folder.root, dir);
  const sync_core::db::DirectoryRecords records = sync_core::db::directory_records(*db, dir_rel);
  for (FileEntry& entry : entries) {
    if (entry.is_dir || sync_core::ignore::should_ignore(folder.engine.ignore, entry.path)) continue;
    const auto state = records.states.find(entry.path);
    const auto cached = records.cached.find(entry.path);
    entry.sync_state = file_sync_state(
        folder.root / entry.path,
        state == records.states.end() ? std::nullopt : std::optional<sync_core::db::FileState>(state->second),
        cached == records.cached.end() ? std::nullopt : std::optional<sync_core::db::StatCacheEntry>(cached->second),
        folder.engine.max_file_size_bytes);
  }
}

}  // namespace

Result<fs::path> space_root(std::string_view space_id) {
  HX_TRY(SpaceFolder folder, space_folder(space_id));
  return std::move(folder.root);
}

Result<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  // A NUL would cut the path short in the system call: "a.md\0.conflict-x.md" would name a.md.
  if (relative.find("..") != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return fail("path inválido");
  }
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  const fs::path joined = relative.empty() ? root : root / fs::path(std::string(relative));
  if (!sync_core::paths::is_within(canonical_or_as_written(root), canonical_or_as_written(joined))) {
    return fail("path fora do space");
  }
  return joined;
}

bool is_ignored(std::string_view name) {
  return std::find(kHiddenNames.begin(), kHiddenNames.end(), name) != kHiddenNames.end();
}

Result<std::vector<FileEntry>> list_files(std::string_view space_id, std::optional<std::string_view> sub_path) {
  HX_TRY(const SpaceFolder folder, space_folder(space_id));
  const fs::path& root = folder.root;
  fs::path dir = root;
  if (sub_path && !sub_path->empty() && *sub_path != "/") {
    HX_TRY(dir, safe_join(root, *sub_path));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));

  std::vector<FileEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path full = it->path();
    const std::string name = platform::unicode::decode_lossy(full.filename().string());
    if (is_ignored(name)) continue;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    FileEntry entry;
    entry.path = relative_text(root, full);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified_unix = modified_seconds(st);
    entry.is_dir = S_ISDIR(st.st_mode);
    if (auto original = sync_core::conflict_names::conflict_original_path(entry.path)) {
      entry.is_conflict = true;
      entry.original_path = std::move(original);
    }
    entries.push_back(std::move(entry));
  }
  // A read that fails part-way ends the iterator as the last entry does: only `ec` tells a
  // listing cut short from a complete one.
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));
  mark_sync_states(folder, dir, entries);

  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(lower_key(entry.path), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  std::vector<FileEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

Result<FileContent> read_file(std::string_view space_id, std::string_view path) {
  HX_TRY(const fs::path root, space_root(space_id));
  HX_TRY(const fs::path full, safe_join(root, path));
  return read_confined(full, path);
}

Status walk_collect_conflicts(const fs::path& root, const fs::path& dir, ConflictNames& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path full = it->path();
    const std::string name = platform::unicode::decode_lossy(full.filename().string());
    if (is_ignored(name)) continue;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      HX_TRY_VOID(walk_collect_conflicts(root, full, out));
      continue;
    }
    const std::string copy = relative_text(root, full);
    if (auto original = sync_core::conflict_names::conflict_original_path(copy)) out.emplace_back(std::move(*original), copy);
  }
  // As in list_files: a directory that stopped answering half-way is not a directory without copies.
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));
  return {};
}

Result<std::vector<ConflictPair>> list_conflicts(std::string_view space_id) {
  HX_TRY(const SpaceFolder folder, space_folder(space_id));
  const fs::path& root = folder.root;
  ConflictNames names;
  HX_TRY_VOID(walk_collect_conflicts(root, root, names));
  std::vector<ConflictPair> out;
  if (names.empty()) return out;
  const auto db = open_state_db(folder.engine.space_id);
  for (auto& [original_path, copy_path] : names) {
    auto original_full = safe_join(root, original_path);
    auto copy_full = safe_join(root, copy_path);
    if (!copy_full) continue;
    auto copy = read_confined(*copy_full, copy_path);
    if (!copy) continue;
    std::optional<FileContent> original;
    if (original_full) {
      if (auto read = read_confined(*original_full, original_path)) original = std::move(*read);
    }
    // A deleted original shows as an empty text.
    FileContent original_content =
        original ? std::move(*original)
                 : FileContent{.path = original_path, .size = 0, .is_text = true, .content = std::string()};
    const ConflictOrigin origin =
        original_full ? conflict_origin(root, original_path, *copy_full, *original_full, db,
                                        folder.engine.max_file_size_bytes)
                      : ConflictOrigin{};
    out.push_back(ConflictPair{original_path, copy_path, std::move(original_content), std::move(*copy), origin});
  }
  return out;
}

namespace {

// Records that the service holds `service_hash` at the path's stored version and queues the path's
// upload, which the running engine sends at its next retry tick and a stopped one at its start.
void requeue_kept_local_text(std::string_view engine_space_id, const std::string& rel, const std::string& service_hash) {
  const std::optional<sync_core::db::StateDb> store = open_state_db(engine_space_id);
  if (!store) return;
  const auto state = sync_core::db::file_state(*store, rel);
  if (!state || state->is_deleted || !state->remote_version) return;
  sync_core::db::upsert_file_state(*store, rel, *state->remote_version, service_hash);
  sync_core::db::append_change_journal(*store, rel, sync_core::db::kChangeEvent);
}

}  // namespace

Status resolve_conflict(std::string_view space_id, std::string_view conflict_path, std::string_view action) {
  HX_TRY(const SpaceFolder folder, space_folder(space_id));
  const fs::path& root = folder.root;
  HX_TRY(const fs::path copy, safe_join(root, conflict_path));
  // "", "/" or "." name the folder itself, and a folder named like a copy ("proj.conflict-1")
  // would be renamed into its parent or a directory taken for a copy: only a regular file below
  // the folder is ever renamed or removed.
  const auto not_a_copy = [&conflict_path] {
    return fail(fmt::format("Cópia em conflito inválida: \"{}\" não é um ficheiro dentro da pasta do space.",
                            platform::unicode::decode_lossy(conflict_path)));
  };
  if (components(copy.lexically_normal()).size() <= components(root.lexically_normal()).size()) return not_a_copy();
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) return fail("Conflict file não existe: " + std::string(conflict_path));
  if (!S_ISREG(st.st_mode)) return not_a_copy();
  const std::string name = copy.filename().string();
  if (name.empty() || !platform::unicode::is_valid_utf8(name)) return fail("nome inválido");
  const auto original_name = sync_core::conflict_names::parse_conflict_name(name);
  if (!original_name) return fail("não é um conflict file");
  if (!copy.has_parent_path()) return fail("sem parent");
  const fs::path original = copy.parent_path() / *original_name;

  if (action == "keep_both") return {};
  if (action != "keep_local" && action != "keep_remote") return fail("ação desconhecida: " + std::string(action));

  // Whose text the copy holds decides which file goes: the kept text must end at the original path.
  const std::string original_rel = relative_text(root, original);
  const ConflictOrigin origin = conflict_origin(root, original_rel, copy, original, open_state_db(folder.engine.space_id),
                                                folder.engine.max_file_size_bytes);
  const CopyHolds kept = action == "keep_local" ? CopyHolds::kLocal : CopyHolds::kRemote;
  if (origin.copy_holds == kept) {
    if (::rename(copy.c_str(), original.c_str()) != 0) {
      return fail_errno(errno, "rename " + copy.string() + " -> " + original.string());
    }
    return {};
  }
  // The copy holds the service's text, which the state still takes for the local one: without
  // telling the engine, the kept local text would never go up and the service would keep the
  // older text for good.
  const std::optional<std::string> service_hash =
      kept == CopyHolds::kLocal ? hash_regular_file(copy, folder.engine.max_file_size_bytes) : std::nullopt;
  if (::unlink(copy.c_str()) != 0) return fail_errno(errno, "remove " + copy.string());
  if (service_hash) requeue_kept_local_text(folder.engine.space_id, original_rel, *service_hash);
  return {};
}

Json to_json(const FileEntry& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["size"] = entry.size;
  out["modifiedUnix"] = entry.modified_unix;
  out["isDir"] = entry.is_dir;
  out["isConflict"] = entry.is_conflict;
  out["originalPath"] = optional_text(entry.original_path);
  out["syncState"] = json_name(entry.sync_state);
  return out;
}

Json to_json(const FileContent& content) {
  Json out = Json::object();
  out["path"] = content.path;
  out["size"] = content.size;
  out["isText"] = content.is_text;
  out["content"] = optional_text(content.content);
  return out;
}

Json to_json(const ConflictPair& pair) {
  Json out = Json::object();
  out["originalPath"] = pair.original_path;
  out["conflictPath"] = pair.conflict_path;
  out["original"] = to_json(pair.original);
  out["conflict"] = to_json(pair.conflict);
  out["copyHolds"] = json_name(pair.origin.copy_holds);
  out["reason"] = json_name(pair.origin.reason);
  return out;
}

}  // namespace halvex_desktop::files
