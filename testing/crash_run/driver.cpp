#include "driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runner.hpp"
#include "sync_core/conflict_names.hpp"

namespace crash_run {

namespace {

std::size_t uniform(std::mt19937_64& random, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// A file opened for appending (O_APPEND, so an edit adds its line whatever the runner wrote
// meanwhile).
class AppendFile {
 public:
  explicit AppendFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
  ~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Whether `path` still names the file this descriptor is open on.
  bool still_at(const fs::path& path) const {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd_, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
  }
  bool append(const std::string& line) {
    return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

 private:
  int fd_;
};

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The token a mark line starts with.
std::string token_of(const std::string& line) { return line.substr(0, line.find(' ')); }

std::vector<std::string_view> lines_of(const std::string& text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text.data() + at, next - at);
    at = next;
  }
  return lines;
}

// Folders moved hold few files: a move of many is held back by the mass-delete guard, which
// waits for a person.
constexpr std::size_t kLargestMovedFolder = 5;

bool movable_folder(const fs::path& dir) {
  std::size_t files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec)) ++files;
  }
  return !ec && files > 0 && files <= kLargestMovedFolder;
}

std::string filler_lines(std::size_t bytes, const std::string& name) {
  std::string text;
  for (std::size_t n = 1; text.size() < bytes; ++n) text += fmt::format("{} line {} of the starting text\n", name, n);
  return text;
}

}  // namespace

bool is_conflict_path(const std::string& path) {
  return path.starts_with(sync_core::conflict_names::kConflictMarkerDir) ||
         sync_core::conflict_names::conflict_original_path(path).has_value();
}

Driver::Driver(std::mt19937_64& random, Ledger& ledger, fake_service::FakeService& service, std::string space_id,
               std::vector<fs::path> folders, std::string big_file)
    : random_(random),
      ledger_(ledger),
      service_(service),
      space_id_(std::move(space_id)),
      folders_(std::move(folders)),
      big_file_(std::move(big_file)) {}

platform::Status Driver::seed(std::size_t count, std::size_t big_size) {
  for (std::size_t n = 1; n <= count; ++n) {
    const std::string path = n % 5 == 0 ? fmt::format("dir{}/note{:02}.md", n % 3, n) : fmt::format("note{:02}.md", n);
    ledger_.created(Side::kRemote, path);
    const std::string text = filler_lines(uniform(random_, 20, 400), path);
    HX_TRY_VOID(service_.put_file(space_id_, path, text));
    ledger_.remote_written(path, "", std::nullopt, text);
  }
  ledger_.created(Side::kRemote, big_file_);
  const std::string big = filler_lines(big_size, big_file_);
  HX_TRY_VOID(service_.put_file(space_id_, big_file_, big));
  ledger_.remote_written(big_file_, "", std::nullopt, big);
  return {};
}

void Driver::act() {
  ++actions_;
  const std::size_t roll = uniform(random_, 0, 99);
  const std::size_t device = uniform(random_, 0, folders_.size() - 1);
  ledger_.acting_in(device);
  if (roll < 3) return local_restore(device);
  if (roll < 37) return local_edit(device, roll < 7);
  if (roll < 45) return local_create(device);
  if (roll < 51) return local_delete(device);
  if (roll < 53) return local_rename(device);
  if (roll < 55) return local_folder_move(device);
  if (roll < 78) return remote_edit(roll < 58);
  if (roll < 85) return remote_create();
  if (roll < 90) return remote_rename();
  if (roll < 91) return remote_folder_move();
  if (roll < 93) return remote_restore();
  remote_delete();
}

void Driver::act_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    act();
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(random_, static_cast<std::size_t>(shortest_gap_.count()),
                                                                  static_cast<std::size_t>(longest_gap_.count()))));
  }
}

void Driver::set_pace(std::chrono::milliseconds shortest_gap, std::chrono::milliseconds longest_gap) {
  shortest_gap_ = shortest_gap;
  longest_gap_ = longest_gap;
}

void Driver::provoke(const std::string& route, std::size_t device) {
  ledger_.acting_in(device);
  if (route == fake_service::route::kDelete) return local_delete(device);
  if (route == fake_service::route::kChanges) return remote_edit(false);
  if (route == fake_service::route::kContent) return remote_edit(true);
  // The upload steps: a small file goes up in one piece, the big one in chunks.
  local_edit(device, route == fake_service::route::kUploadChunk);
}

std::string Driver::pick_local(std::size_t device, bool big) {
  const fs::path& folder = folders_[device];
  if (big) {
    std::error_code ec;
    if (fs::is_regular_file(folder / big_file_, ec)) return big_file_;
  }
  std::vector<std::string> candidates;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    std::string rel = it->path().lexically_relative(folder).generic_string();
    // Only files the driver knows of: a stray file must stay stray for the checks to see it.
    if (!is_conflict_path(rel) && rel != big_file_ && ledger_.known_path(rel)) candidates.push_back(std::move(rel));
  }
  if (candidates.empty()) return {};
  std::sort(candidates.begin(), candidates.end());  // the order the generator's choice means
  return candidates[uniform(random_, 0, candidates.size() - 1)];
}

std::string Driver::pick_remote(bool big) {
  auto files = service_.files(space_id_);
  if (!files) return {};
  std::vector<std::string> candidates;
  for (const auto& file : *files) {
    if (file.path == big_file_ && big) return big_file_;
    if (!is_conflict_path(file.path) && file.path != big_file_ && ledger_.known_path(file.path)) {
      candidates.push_back(file.path);
    }
  }
  if (candidates.empty()) return {};
  return candidates[uniform(random_, 0, candidates.size() - 1)];
}

std::string Driver::fresh_name(const char* kind) {
  ++names_;
  return uniform(random_, 0, 3) == 0 ? fmt::format("sub{}/{}-{:03}.md", names_ % 2, kind, names_)
                                      : fmt::format("{}-{:03}.md", kind, names_);
}

void Driver::local_edit(std::size_t device, bool big) {
  const std::string path = pick_local(device, big);
  if (path.empty()) return local_create(device);
  // Opened first: a file the runner has just moved away or deleted takes no mark that the checks
  // would then miss.
  AppendFile file(folders_[device] / path);
  if (!file.is_open()) return ledger_.note(fmt::format("local edit {}: the file was gone", path));
  const std::string mark = ledger_.next_local_mark(path);
  // The runner may have put a new file at the name since the open: the line would go into a file
  // no longer in the folder, which no program syncing by name can see (an edit after the runner's
  // replace is checked: it finds the new file).
  if (!file.still_at(folders_[device] / path)) {
    ledger_.note("  (the file was replaced after it was opened)");
    return ledger_.forget_last_mark();
  }
  if (!file.append(mark)) ledger_.forget_last_mark();
}

void Driver::local_create(std::size_t device) {
  const std::string path = fresh_name("local");
  ledger_.created(Side::kLocal, path);
  std::error_code ec;
  fs::create_directories((folders_[device] / path).parent_path(), ec);
  std::ofstream out(folders_[device] / path, std::ios::binary);
  if (!out) return ledger_.note(fmt::format("local create {}: could not be written", path));
  out << ledger_.next_local_mark(path);
  if (!out.flush()) ledger_.forget_last_mark();
}

void Driver::local_delete(std::size_t device) {
  const std::string path = pick_local(device, false);
  if (path.empty()) return;
  ledger_.deleted_locally(path, device, in_step(path));
  std::error_code ec;
  fs::remove(folders_[device] / path, ec);
}

// In step everywhere: no folder holds an edit of the file that its runner may still send over the
// delete.
bool Driver::in_step(const std::string& path) {
  const auto there = service_.file(space_id_, path);
  if (!there || !*there || (*there)->deleted) return false;
  return std::all_of(folders_.begin(), folders_.end(), [&](const fs::path& folder) {
    const auto here = read_whole(folder / path);
    return here && *here == (*there)->content;
  });
}

// `mv` of a file to a new name in the folder.
void Driver::local_rename(std::size_t device) {
  const std::string from = pick_local(device, false);
  if (from.empty()) return;
  const std::string to = fresh_name("renamed");
  ledger_.renamed(Side::kLocal, from, to);
  std::error_code ec;
  fs::create_directories((folders_[device] / to).parent_path(), ec);
  fs::rename(folders_[device] / from, folders_[device] / to, ec);
  if (ec) ledger_.note(fmt::format("  (not moved: {})", ec.message()));
}

// `mv` or `rm -r` of a folder holding a few files: every file below it, whatever is there by
// then, gets the new name or its delete in the ledger. Now and then another device changes the
// folder's old place on the service at once, before the runner has taken in the move.
void Driver::local_folder_move(std::size_t device) {
  const fs::path& root = folders_[device];
  std::vector<std::string> dirs;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    const std::string name = it->path().filename().string();
    if (it->is_directory(kind_ec) && !is_conflict_path(name) && movable_folder(it->path())) dirs.push_back(name);
  }
  if (dirs.empty()) return local_rename(device);
  std::sort(dirs.begin(), dirs.end());
  const std::string from = dirs[uniform(random_, 0, dirs.size() - 1)];
  if (uniform(random_, 0, 3) == 0) {
    remove_folder(device, from);
  } else {
    move_folder(device, from, fmt::format("folder{:03}", ++names_));
  }
  if (uniform(random_, 0, 1) == 0) return;
  ledger_.note(fmt::format("  (and at once on the service, in {})", from));
  std::vector<std::string> below;
  if (auto files = service_.files(space_id_)) {
    for (const auto& file : *files) {
      if (file.path.starts_with(from + "/") && !is_conflict_path(file.path) && ledger_.known_path(file.path)) {
        below.push_back(file.path);
      }
    }
  }
  if (below.empty() || uniform(random_, 0, 2) == 0) return remote_create_at(fmt::format("{}/remote-{:03}.md", from, ++names_));
  remote_edit_of(below[uniform(random_, 0, below.size() - 1)]);
}

void Driver::move_folder(std::size_t device, const std::string& from, const std::string& to) {
  const fs::path& root = folders_[device];
  ledger_.note(fmt::format("local {} folder move {} -> {}", device_name(device), from, to));
  std::error_code ec;
  fs::rename(root / from, root / to, ec);
  if (ec) return ledger_.note(fmt::format("  (not moved: {})", ec.message()));
  for (auto it = fs::recursive_directory_iterator(root / to, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    const std::string rel = it->path().lexically_relative(root / to).generic_string();
    if (ledger_.known_path(from + "/" + rel)) ledger_.renamed(Side::kLocal, from + "/" + rel, to + "/" + rel);
  }
}

void Driver::remove_folder(std::size_t device, const std::string& dir) {
  const fs::path& root = folders_[device];
  ledger_.note(fmt::format("local {} folder removal {}", device_name(device), dir));
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind_ec;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!it->is_regular_file(kind_ec)) continue;
    if (!is_conflict_path(rel)) {
      if (ledger_.known_path(rel)) files.push_back(rel);
    } else if (const auto text = read_whole(it->path())) {
      ledger_.conflict_copy_removed(rel, *text);
    }
  }
  for (const std::string& path : files) ledger_.deleted_locally(path, device, in_step(path));
  fs::remove_all(root / dir, ec);
  if (ec) ledger_.note(fmt::format("  (not removed: {})", ec.message()));
}

// Deleted, then written back the way a trash, an undo or a checkout does it: with the text it
// had, or with a new one. In between the driver waits, in some restores, until the service no
// longer has the file, so that the runner has recorded the delete when the file comes back.
void Driver::local_restore(std::size_t device) {
  const fs::path& folder = folders_[device];
  const std::string path = pick_local(device, false);
  if (path.empty()) return;
  auto there = service_.file(space_id_, path);
  const auto text = read_whole(folder / path);
  // Only a file that both sides hold at that path: a restore is no rename's or delete's race.
  if (!text || !there || !*there || (*there)->deleted) return local_edit(device, false);
  ledger_.deleted(Side::kLocal, path);
  const auto deleted_at = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!fs::remove(folder / path, ec)) return ledger_.note(fmt::format("local restore {}: the file was gone", path));
  bool reached = false;
  if (uniform(random_, 0, 1) == 0) {
    const auto give_up = deleted_at + std::chrono::milliseconds(1200);
    while (!reached && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now_there = service_.file(space_id_, path);
      reached = now_there && (!*now_there || (*now_there)->deleted);
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(random_, 0, 150)));
  }
  const bool new_text = uniform(random_, 0, 1) == 0;
  std::string bytes = *text;
  if (new_text) bytes += ledger_.next_local_mark(path);
  std::ofstream out(folder / path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) {
    if (new_text) ledger_.forget_last_mark();
    return ledger_.note(fmt::format("local restore {}: could not be written", path));
  }
  ledger_.restored(Side::kLocal, path, device, deleted_at, new_text, reached);
}

void Driver::remote_edit(bool big) {
  const std::string path = pick_remote(big);
  if (path.empty()) return remote_create();
  remote_edit_of(path);
}

void Driver::remote_edit_of(const std::string& path) {
  auto current = service_.file(space_id_, path);
  if (!current || !*current) return;
  const std::string line = ledger_.next_remote_mark(path);
  const std::string text = edited_text((*current)->content, line);
  auto version = service_.put_file(space_id_, path, text);
  if (!version) return ledger_.note("  (the service refused it)");
  ledger_.remote_written(path, token_of(line), (*current)->content, text);
  if (!replaced_version_read(path, *version, (*current)->version)) ledger_.overwritten_remotely(path);
}

// An edit on another device: the new line appended, or put in place of a line, or appended with
// a line removed, so that a merge of the former text with the new one (which keeps both) shows.
// A local mark's line is never replaced or removed.
std::string Driver::edited_text(const std::string& current, const std::string& line) {
  const std::size_t how = uniform(random_, 0, 3);
  if (how < 2 || current.empty()) return current + line;
  const std::vector<std::string_view> lines = lines_of(current);
  std::vector<std::size_t> free;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (!ledger_.is_local_mark_line(lines[n]) && lines[n].ends_with('\n')) free.push_back(n);
  }
  if (free.empty()) return current + line;
  const std::size_t chosen = free[uniform(random_, 0, free.size() - 1)];
  std::string text;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n == chosen) {
      if (how == 2) text += line;
      continue;
    }
    text += lines[n];
  }
  return how == 2 ? text : text + line;
}

// The service's own edits take no base version, so one that lands right after a commit of the
// runner's replaces it; the feed tells whether that happened.
bool Driver::replaced_version_read(const std::string& path, const std::string& written, const std::string& read) {
  auto feed = service_.feed(space_id_);
  if (!feed) return false;
  std::string before;
  for (const auto& row : *feed) {
    if (row.version == written) break;
    if (row.path == path) before = row.version;
  }
  return before == read;
}

void Driver::remote_create() { remote_create_at(fresh_name("remote")); }

void Driver::remote_create_at(const std::string& path) {
  ledger_.created(Side::kRemote, path);
  const std::string line = ledger_.next_remote_mark(path);
  if (!service_.put_file(space_id_, path, line)) return ledger_.note("  (the service refused it)");
  ledger_.remote_written(path, token_of(line), std::nullopt, line);
}

void Driver::remote_rename() {
  const std::string from = pick_remote(false);
  if (from.empty()) return;
  const std::string to = fresh_name("moved");
  ledger_.renamed(Side::kRemote, from, to);
  if (!service_.rename_file(space_id_, from, to)) ledger_.note("  (the service refused it)");
}

// A folder moved on another device: each of its files renamed, one commit each.
void Driver::remote_folder_move() {
  auto files = service_.files(space_id_);
  if (!files) return;
  std::map<std::string, std::size_t> sizes;
  for (const auto& file : *files) {
    const std::size_t slash = file.path.find('/');
    if (slash != std::string::npos) ++sizes[file.path.substr(0, slash)];
  }
  std::vector<std::string> dirs;
  for (const auto& [dir, size] : sizes) {
    if (size <= kLargestMovedFolder && !is_conflict_path(dir)) dirs.push_back(dir);
  }
  if (dirs.empty()) return remote_rename();
  const std::string from = dirs[uniform(random_, 0, dirs.size() - 1)];
  const std::string to = fmt::format("folder{:03}", ++names_);
  ledger_.note(fmt::format("remote folder move {} -> {}", from, to));
  for (const auto& file : *files) {
    if (!file.path.starts_with(from + "/") || !ledger_.known_path(file.path)) continue;
    const std::string moved = to + file.path.substr(from.size());
    ledger_.renamed(Side::kRemote, file.path, moved);
    if (!service_.rename_file(space_id_, file.path, moved)) ledger_.note("  (the service refused it)");
  }
}

// Deleted on another device and brought back there with the text it had (an undo, a checkout).
void Driver::remote_restore() {
  const std::string path = pick_remote(false);
  if (path.empty()) return;
  auto current = service_.file(space_id_, path);
  if (!current || !*current) return;
  const std::string token = ledger_.view(ledger_.file_of(path)).remote_token;
  ledger_.deleted(Side::kRemote, path);
  const auto deleted_at = std::chrono::steady_clock::now();
  if (!service_.delete_file(space_id_, path)) return ledger_.note("  (the service refused it)");
  std::this_thread::sleep_for(std::chrono::milliseconds(uniform(random_, 0, 300)));
  auto written = service_.put_file(space_id_, path, (*current)->content);
  if (!written) return ledger_.note("  (the service refused it)");
  ledger_.remote_written(path, token, std::nullopt, (*current)->content);
  ledger_.restored(Side::kRemote, path, 0, deleted_at, false, true, version_number(*written));
}

void Driver::remote_delete() {
  const std::string path = pick_remote(false);
  if (path.empty()) return;
  ledger_.deleted(Side::kRemote, path);
  if (!service_.delete_file(space_id_, path)) ledger_.note("  (the service refused it)");
}

}  // namespace crash_run
