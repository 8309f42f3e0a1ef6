/*
 * Backs a file browser over a space's synced folder: it lists one directory, reads single files,
 * pairs conflict copies with their originals and settles a chosen copy. An operation first gets
 * the folder from the space's settings, then turns page paths into disk paths through a join that
 * refuses whatever resolves outside that folder, and only then touches the disk. Conflict copies
 * are recognised by file name alone, so listing, walking and resolving share one name parser. No
 * state is kept between calls, and results leave as structs that the JSON functions at the end
 * turn into page objects.
 */
#include "host/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "host/desktop_config.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"

namespace halvex_desktop::files {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::fail_errno;
using platform::json::Json;

namespace {

constexpr std::string_view kConflictMarker = ".conflict-";
constexpr std::array<std::string_view, 4> kHiddenNames{".git", ".cache", ".DS_Store", "node_modules"};

// Closes the descriptor on every path out.
class Descriptor {
 public:
  // Takes ownership of the number, including a negative one from a failed open, which the
  // destructor then leaves alone.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two owners of one descriptor would close it twice, and the second close could hit an unrelated
  // file that had been given the same number meanwhile.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Resolves symbolic links when the path exists. A path that cannot be resolved, such as that of a
// deleted original, comes back unchanged so that it can still be compared.
fs::path canonical_or_as_written(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// The path's components, empty ones (a trailing "/") left out.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Compares whole components rather than characters: "/a/bc" does not start with "/a/b", though its
// text does. A path counts as starting with itself.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const auto whole = components(path);
  const auto head = components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

// `full` with the components of `root` taken off its front, as page text.
std::string relative_text(const fs::path& root, const fs::path& full) {
  // With root "/s" and full "/s/docs/a.md", head has two components ("/" and "s") and whole has
  // four, so the loop joins "docs" and "a.md" into "docs/a.md". It only counts the components of
  // root, so the caller must pass a path that lies below it.
  const auto head = components(root);
  const auto whole = components(full);
  fs::path rest;
  for (std::size_t i = head.size(); i < whole.size(); ++i) rest /= whole[i];
  std::string text = platform::unicode::decode_lossy(rest.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Puts the original beside its copy: "docs/a.conflict-1.md" with "a.md" gives "docs/a.md". A copy
// at the top of the folder has no slash, and the name alone is the path.
std::string original_path_of(std::string_view copy_relative, const std::string& original_name) {
  const auto slash = copy_relative.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return original_name;
  return std::string(copy_relative.substr(0, slash)) + "/" + original_name;
}

// Lowercases by Unicode rules with the root locale, so the sort order does not change with the
// user's language (Turkish, for one, lowercases "I" differently).
std::string lower_key(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Times before 1970 are reported as 0, so the page never receives a negative one.
std::int64_t modified_seconds(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0; }

// An oversized file is a successful answer without content, not an error. It looks like a binary
// file except that its size exceeds kMaxReadBytes.
FileContent too_large(std::string_view path, std::uint64_t size) {
  return FileContent{.path = std::string(path), .size = size, .is_text = false, .content = std::nullopt};
}

// The reading of one confined file.
Result<FileContent> read_confined(const fs::path& full, std::string_view given) {
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return fail_errno(errno, "stat " + full.string());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Answers from the size alone, before the file is opened or a buffer is allocated.
  if (size > kMaxReadBytes) return too_large(given, size);

  // Non-blocking, then only a regular file is read: a FIFO or a device must never hold the caller.
  const Descriptor fd(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail_errno(errno, "ler " + full.string());
  struct stat opened {};
  // Checks what was actually opened, since the path may have come to name something else after the
  // stat above.
  if (::fstat(fd.get(), &opened) != 0) return fail_errno(errno, "ler " + full.string());
  if (!S_ISREG(opened.st_mode)) return fail(Error("não é um ficheiro regular").add_context("ler " + full.string()));

  std::string bytes;
  // One byte of room beyond the limit tells a file that just fits from one that is too long: with
  // a limit of 10 the buffer holds 11, and filling the eleventh byte proves the excess.
  bytes.resize(kMaxReadBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail_errno(errno, "ler " + full.string());
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
    // full buffer.
    filled += static_cast<std::size_t>(n);
  }
  // It grew past the limit since its size was read.
  if (filled > kMaxReadBytes) return too_large(given, std::max<std::uint64_t>(filled, opened.st_size));
  bytes.resize(filled);
  FileContent out{.path = std::string(given), .size = size, .is_text = false, .content = std::nullopt};
  // Bytes that are not valid UTF-8 still count as a successful read, but without content, because
  // JSON text could not carry them faithfully.
  if (platform::unicode::is_valid_utf8(bytes)) {
    out.is_text = true;
    out.content = std::move(bytes);
  }
  return out;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Result<fs::path> space_root(std::string_view space_id) {
  HX_TRY(auto config, desktop_config::load_config(space_id));
  if (!config) return fail("Space não configurado");
  // The browser reads and renames what it is pointed at: a settings file naming the home folder,
  // the app's own directories or a relative folder (resolved against wherever the desktop runs)
  // is refused here as the engine refuses it.
  HX_TRY_VOID(sync_core::config::check_sync_folder(config->sync_dir));
  return fs::path(config->sync_dir);
}

Result<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  // A NUL would cut the path short in the system call: "a.md\0.conflict-x.md" would name a.md.
  if (relative.find("..") != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return fail("path inválido");
  }
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // The leading slashes had to go first: joining an absolute path with `/` would discard root
  // altogether.
  const fs::path joined = relative.empty() ? root : root / fs::path(std::string(relative));
  // Both sides are resolved before the comparison, so a link inside the folder that points
  // elsewhere is refused even though its written path lies below root.
  if (!starts_with_components(canonical_or_as_written(joined), canonical_or_as_written(root))) {
    return fail("path fora do space");
  }
  // The path is returned as written, not resolved, so a later rename or removal acts on the entry
  // the page named and not on a link's target.
  return joined;
}

// Matches the whole name, case included: ".git" is hidden, ".gitignore" is not.
bool is_ignored(std::string_view name) {
  return std::find(kHiddenNames.begin(), kHiddenNames.end(), name) != kHiddenNames.end();
}

// Keeps what precedes the first marker and the extension after the last dot that follows it:
// "notes.conflict-7.md" gives "notes.md", and "Makefile.conflict-7" gives "Makefile". A copy of a
// copy, "a.conflict-1.conflict-2.md", leads straight back to "a.md".
std::optional<std::string> parse_conflict_name(std::string_view name) {
  const auto marker = name.find(kConflictMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto stem = name.substr(0, marker);
  const auto rest = name.substr(marker + kConflictMarker.size());
  const auto dot = rest.rfind('.');
  const auto extension = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  return std::string(stem) + std::string(extension);
}

Result<std::vector<FileEntry>> list_files(std::string_view space_id, std::optional<std::string_view> sub_path) {
  HX_TRY(const fs::path root, space_root(space_id));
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
    // An entry that vanished since the directory was read is skipped. lstat describes a link
    // itself, so a link to a directory is listed with is_dir false.
    if (::lstat(full.c_str(), &st) != 0) continue;
    FileEntry entry;
    entry.path = relative_text(root, full);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified_unix = modified_seconds(st);
    entry.is_dir = S_ISDIR(st.st_mode);
    if (auto original = parse_conflict_name(name)) {
      entry.is_conflict = true;
      entry.original_path = original_path_of(entry.path, *original);
    }
    entries.push_back(std::move(entry));
  }
  // A read that fails part-way ends the iterator as the last entry does: only `ec` tells a
  // listing cut short from a complete one.
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));

  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  // The key is computed once per entry instead of in each comparison. std::move here is only a
  // cast, so entry.path is still intact when lower_key reads it.
  for (auto& entry : entries) keyed.emplace_back(lower_key(entry.path), std::move(entry));
  // Directories come first, then lowercase path order: "b.md", "Zoo/" and "A.md" become "Zoo",
  // "A.md", "b.md". Names differing only in case keep the order in which they were read.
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

// Appends (original, copy) pairs depth first. A failure in any subdirectory ends the whole walk
// with an error, so a partial list is not mistaken for a full one.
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
    // As lstat does not follow links, linked directories are not entered, which keeps the walk
    // from looping or leaving the folder. A directory whose own name carries the marker is walked,
    // not reported as a copy.
    if (S_ISDIR(st.st_mode)) {
      HX_TRY_VOID(walk_collect_conflicts(root, full, out));
      continue;
    }
    if (auto original = parse_conflict_name(name)) {
      const std::string copy = relative_text(root, full);
      out.emplace_back(original_path_of(copy, *original), copy);
    }
  }
  // As in list_files: a directory that stopped answering half-way is not a directory without copies.
  if (ec) return fail(Error::from_error_code(ec).add_context("ler " + dir.string()));
  return {};
}

Result<std::vector<ConflictPair>> list_conflicts(std::string_view space_id) {
  HX_TRY(const fs::path root, space_root(space_id));
  ConflictNames names;
  HX_TRY_VOID(walk_collect_conflicts(root, root, names));
  std::vector<ConflictPair> out;
  // Listed names go through safe_join again because a copy may itself be a link leading out of the
  // folder.
  const auto read = [&root](const std::string& relative) -> Result<FileContent> {
    HX_TRY(const fs::path full, safe_join(root, relative));
    return read_confined(full, relative);
  };
  for (auto& [original_path, copy_path] : names) {
    auto original = read(original_path);
    auto copy = read(copy_path);
    // A copy that can no longer be read drops only its own pair; the other conflicts are still
    // shown.
    if (!copy) continue;
    // A deleted original shows as an empty text.
    FileContent original_content =
        original ? std::move(*original)
                 : FileContent{.path = original_path, .size = 0, .is_text = true, .content = std::string()};
    out.push_back(ConflictPair{original_path, copy_path, std::move(original_content), std::move(*copy)});
  }
  return out;
}

Status resolve_conflict(std::string_view space_id, std::string_view conflict_path, std::string_view action) {
  HX_TRY(const fs::path root, space_root(space_id));
  HX_TRY(const fs::path copy, safe_join(root, conflict_path));
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) return fail("Conflict file não existe: " + std::string(conflict_path));
  const std::string name = copy.filename().string();
  if (name.empty() || !platform::unicode::is_valid_utf8(name)) return fail("nome inválido");
  const auto original_name = parse_conflict_name(name);
  // Requiring the marker keeps ordinary files from being renamed or removed through this call.
  if (!original_name) return fail("não é um conflict file");
  if (!copy.has_parent_path()) return fail("sem parent");
  const fs::path original = copy.parent_path() / *original_name;

  if (action == "keep_local") {
    // The rename puts the copy in the original's place in one step, replacing it if it exists. The
    // original's former content is gone afterwards.
    if (::rename(copy.c_str(), original.c_str()) != 0) {
      return fail_errno(errno, "rename " + copy.string() + " -> " + original.string());
    }
    return {};
  }
  if (action == "keep_remote") {
    if (::unlink(copy.c_str()) != 0) return fail_errno(errno, "remove " + copy.string());
    return {};
  }
  // Leaves both files untouched, yet only after the checks above, so a missing or misnamed copy is
  // still an error.
  if (action == "keep_both") return {};
  return fail("ação desconhecida: " + std::string(action));
}

// The keys are what the page reads. originalPath is present even for an ordinary file, as null.
Json to_json(const FileEntry& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["size"] = entry.size;
  out["modifiedUnix"] = entry.modified_unix;
  out["isDir"] = entry.is_dir;
  out["isConflict"] = entry.is_conflict;
  out["originalPath"] = optional_text(entry.original_path);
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
  return out;
}

}  // namespace halvex_desktop::files
