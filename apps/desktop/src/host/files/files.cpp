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

Result<std::vector<ConflictPair>> list_conflicts(std::string_view space_id) {
  HX_TRY(const SpaceFolder folder, space_folder(space_id));
  const fs::path& root = folder.root;
  const auto db = open_state_db(folder.engine.space_id);
  HX_TRY(const std::vector<sync_core::conflicts::CopyRecord> copies,
         sync_core::conflicts::list_conflict_copies(root, db, [](std::string_view name) { return is_ignored(name); }));
  std::vector<ConflictPair> out;
  for (const auto& copy : copies) {
    auto copy_full = safe_join(root, copy.copy);
    if (!copy_full) continue;
    auto copy_content = read_confined(*copy_full, copy.copy);
    if (!copy_content) continue;
    std::optional<FileContent> original;
    if (auto original_full = safe_join(root, copy.original)) {
      if (auto read = read_confined(*original_full, copy.original)) original = std::move(*read);
    }
    // A deleted original shows as an empty text.
    FileContent original_content =
        original ? std::move(*original)
                 : FileContent{.path = copy.original, .size = 0, .is_text = true, .content = std::string()};
    out.push_back(ConflictPair{copy.original, copy.copy, std::move(original_content), std::move(*copy_content),
                               copy.holds, copy.reason});
  }
  return out;
}

Result<std::optional<CopyToResolve>> check_resolution(std::string_view space_id, std::string_view conflict_path,
                                                      std::string_view action) {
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
  if (!sync_core::conflict_names::parse_conflict_name(name)) return fail("não é um conflict file");
  if (!copy.has_parent_path()) return fail("sem parent");

  if (action == "keep_both") return std::optional<CopyToResolve>();
  if (action != "keep_local" && action != "keep_remote") return fail("ação desconhecida: " + std::string(action));
  return std::optional<CopyToResolve>(
      CopyToResolve{relative_text(root, copy), action == "keep_local" ? sync_core::conflicts::Choice::kKeepLocal
                                                                       : sync_core::conflicts::Choice::kKeepRemote});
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
  out["copyHolds"] = sync_core::conflicts::json_name(pair.copy_holds);
  out["reason"] = sync_core::conflicts::json_name(pair.reason);
  return out;
}

}  // namespace halvex_desktop::files
