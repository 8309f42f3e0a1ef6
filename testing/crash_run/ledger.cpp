/*
 * Records what a trial did to each file and answers later whether a missing marker line has an
 * explanation. Paths lead through by_path_ to an index in files_, so a file keeps one record
 * across renames, and marks, deletes and restores refer to that index. Marker tokens are handed
 * out before the text is written. Each recorded change also adds a timestamped line to actions_,
 * which text() and write_to() give out. Local entries are labelled with the device last set by
 * acting_in.
 */
#include "ledger.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "text_diff.hpp"

namespace crash_run {


// Device 0 is "A", 1 is "B"; letters run out after 25.
std::string device_name(std::size_t device) { return std::string(1, static_cast<char>('A' + device)); }

Ledger::Ledger(std::string marker_prefix) : prefix_(std::move(marker_prefix)) {}

std::string Ledger::side_label(Side side) const {
  return side == Side::kRemote ? std::string("remote") : "local " + device_name(acting_);
}

// Finds the record of a path or makes one, so callers need not announce a file first. It may grow
// files_, so take references into files_ only after this call.
std::size_t Ledger::file_at(const std::string& path) {
  if (auto found = by_path_.find(path); found != by_path_.end()) return found->second;
  File file;
  file.paths.push_back(path);
  files_.push_back(std::move(file));
  by_path_.emplace(path, files_.size() - 1);
  return files_.size() - 1;
}

void Ledger::created(Side side, const std::string& path) {
  const std::size_t file = file_at(path);
  if (side == Side::kLocal) {
    files_[file].touched_locally = true;
    files_[file].last_local_write = Clock::now();
  }
  log(fmt::format("{} create {}", side_label(side), path));
}

// The mark is recorded before the caller writes the line, so a kill in between cannot leave an
// unknown token in a file. With prefix "t" the first line for a.md is "[t-L1] a.md". A write that
// fails must be followed by forget_last_mark().
std::string Ledger::next_local_mark(const std::string& path) {
  const std::size_t file = file_at(path);
  files_[file].touched_locally = true;
  files_[file].last_local_write = Clock::now();
  Mark mark{fmt::format("[{}-L{}]", prefix_, ++local_marks_), path, file, Clock::now()};
  log(fmt::format("{} edit {} {}", side_label(Side::kLocal), path, mark.token));
  std::string line = fmt::format("{} {}\n", mark.token, path);
  marks_.push_back(std::move(mark));
  return line;
}

// Drops only the newest mark, so call it before another local mark is made. The counter is not
// turned back, and the token is not used again.
void Ledger::forget_last_mark() {
  if (marks_.empty()) return;
  log(fmt::format("  ({} was not written)", marks_.back().token));
  marks_.pop_back();
}

// Remote tokens have their own counter and no entry in marks_; the call to file_at only makes sure
// that the file has a record.
std::string Ledger::next_remote_mark(const std::string& path) {
  file_at(path);
  const std::string token = fmt::format("[{}-R{}]", prefix_, ++remote_marks_);
  log(fmt::format("remote edit {} {}", path, token));
  return fmt::format("{} {}\n", token, path);
}

void Ledger::deleted(Side side, const std::string& path) {
  const std::size_t file = file_at(path);
  const auto now = Clock::now();
  File& record = files_[file];
  record.deletes.emplace_back(side, now);
  if (side == Side::kRemote) {
    record.last_remote_move = now;
    record.last_remote_change = now;
    remote_deletes_.push_back(RemoteDelete{file, path, now});
  } else {
    record.touched_locally = true;
    record.last_local_delete = now;
  }
  log(fmt::format("{} delete {}", side_label(side), path));
}

// The device is set first because deleted() logs its name. The time is taken from the entry
// deleted() has just added, so both lists hold the same moment for this delete.
void Ledger::deleted_locally(const std::string& path, std::size_t device, bool in_step) {
  acting_in(device);
  deleted(Side::kLocal, path);
  local_deletes_.push_back(LocalDelete{file_at(path), path, device, files_[file_at(path)].deletes.back().second, in_step});
  if (!in_step) log("  (the folders' text was not the service's then)");
}

void Ledger::restored(Side side, const std::string& path, std::size_t device, Clock::time_point deleted_at,
                      bool new_text, bool reached_service, std::uint64_t version) {
  const std::size_t file = file_at(path);
  if (side == Side::kLocal) files_[file].touched_locally = true;
  restores_.push_back(Restore{side, file, path, device, deleted_at, Clock::now(), new_text, reached_service, version});
  // A remote restore returns before acting_in, leaving the acting device as it was.
  if (side == Side::kRemote) return log(fmt::format("remote restore {} (same text)", path));
  acting_in(device);
  log(fmt::format("{} restore {} ({} text; the delete {} the service first)", side_label(side), path,
                  new_text ? "new" : "same", reached_service ? "reached" : "had not reached"));
}

void Ledger::tainted(const std::string& path, std::size_t device) {
  auto found = by_path_.find(path);
  if (found == by_path_.end()) return;
  File& record = files_[found->second];
  const auto now = Clock::now();
  // emplace keeps the first time for each device, and tainted_at below keeps the first time for
  // the file; later calls change neither.
  record.tainted_by.emplace(device, now);
  if (record.tainted_at) return;
  record.tainted_at = now;
  // Only worth reading for a file that the folder's side never touched.
  if (!record.touched_locally) {
    log(fmt::format("  ({}: folder {}'s text is not the one its runner last synced)", path, device_name(device)));
  }
}

bool Ledger::tainted_elsewhere(std::size_t file, std::size_t device) const {
  const auto& by = files_.at(file).tainted_by;
  return std::any_of(by.begin(), by.end(), [device](const auto& entry) { return entry.first != device; });
}

void Ledger::remote_written(const std::string& path, const std::string& token, const std::optional<std::string>& read,
                            const std::string& written) {
  File& record = files_[file_at(path)];
  // A differing text is a surprise only if the service's text should still be the last remote one:
  // it was read, an earlier text is known, and no folder has touched or tainted the file. One
  // local edit is enough to end the check for that file.
  if (read && record.remote_text && !record.touched_locally && !record.tainted_at && *read != *record.remote_text) {
    surprises_.push_back(fmt::format(
        "before remote edit {} of {} the service held a text that no remote edit wrote ({}{}): {}", token, path,
        record.remote_token.empty() ? "the seed's" : "the last was ", record.remote_token,
        first_difference(*read, *record.remote_text)));
    log("  (the service held a text the runner made of a file edited only there)");
  }
  // Becomes the text that the next remote edit is compared with, whether or not a surprise was
  // found.
  record.remote_text = written;
  record.remote_token = token;
  record.last_remote_change = Clock::now();
}

// Matches the start of a token, so "[t-L" finds both "[t-L1]" and "[t-L12]", from whichever
// device.
bool Ledger::is_local_mark_line(std::string_view line) const {
  return line.find(fmt::format("[{}-L", prefix_)) != std::string_view::npos;
}

Ledger::FileView Ledger::view(std::size_t file) const {
  const File& record = files_.at(file);
  return FileView{record.paths,           record.touched_locally,   record.remote_text,
                  record.remote_token,    record.tainted_at,        !record.deletes.empty(),
                  record.last_remote_move, record.last_remote_change, record.last_local_delete,
                  record.last_local_write,  record.last_local_move};
}

void Ledger::renamed(Side side, const std::string& from, const std::string& to) {
  const std::size_t file = file_at(from);
  File& record = files_[file];
  if (side == Side::kRemote) {
    record.last_remote_move = Clock::now();
    record.last_remote_change = record.last_remote_move;
  } else {
    record.touched_locally = true;
    record.renamed_locally = true;
    record.last_local_write = Clock::now();
    record.last_local_move = record.last_local_write;
  }
  record.paths.push_back(to);
  // The old name stays in by_path_ too, so a later call with either name reaches this record. If
  // `to` belonged to another file, the name now leads here and the other record stays in files_.
  by_path_[to] = file;
  log(fmt::format("{} rename {} -> {}", side_label(side), from, to));
}

// Entered as a remote delete because the replaced version may have held local marks; excused()
// then accepts their loss.
void Ledger::overwritten_remotely(const std::string& path) {
  files_[file_at(path)].deletes.emplace_back(Side::kRemote, Clock::now());
  log(fmt::format("  (remote edit of {} replaced a version it had not read)", path));
}

void Ledger::note(std::string_view text) { log(std::string(text)); }

void Ledger::conflict_copy_removed(const std::string& path, std::string_view text) {
  for (const Mark& mark : marks_) {
    // insert reports whether the token is new, so a mark found in several removed copies is logged
    // once.
    if (text.find(mark.token) != std::string_view::npos && removed_with_copies_.insert(mark.token).second) {
      log(fmt::format("  ({} went with the conflict copy {})", mark.token, path));
    }
  }
}

// A remote delete excuses the file's marks whatever its time; a local one only marks made no later
// than it. With a local delete at 500 ms, a mark from 300 ms is excused and one from 700 ms is
// not.
bool Ledger::excused(const Mark& mark) const {
  if (removed_with_copies_.contains(mark.token)) return true;
  for (const auto& [side, at] : files_.at(mark.file).deletes) {
    if (side == Side::kRemote || at >= mark.at) return true;
  }
  return false;
}

void Ledger::log(std::string line) {
  // The wall-clock time too, to read the list beside the runner's log.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  const auto wall = std::chrono::system_clock::now();
  // Whole seconds are split off so that the milliseconds print separately: 12:00:05.042 gives
  // 12:00:05 and 42, padded to 042.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(wall);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wall - seconds).count();
  actions_.push_back(fmt::format("{:>7} ms  {:%H:%M:%S}.{:03}  {}", ms, seconds, millis, line));
}

std::string Ledger::text() const {
  std::string out;
  for (const std::string& line : actions_) out += line + "\n";
  return out;
}

bool Ledger::write_to(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text();
  // A failed open leaves the stream in a failed state, so this one check covers opening, writing
  // and flushing.
  return static_cast<bool>(out.flush());
}

}  // namespace crash_run
