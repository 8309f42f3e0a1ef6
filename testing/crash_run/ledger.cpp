#include "ledger.hpp"

#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace crash_run {

namespace {
const char* side_name(Side side) { return side == Side::kLocal ? "local" : "remote"; }
}  // namespace

Ledger::Ledger(std::string marker_prefix) : prefix_(std::move(marker_prefix)) {}

std::size_t Ledger::file_at(const std::string& path) {
  if (auto found = by_path_.find(path); found != by_path_.end()) return found->second;
  files_.push_back(File{{path}, {}});
  by_path_.emplace(path, files_.size() - 1);
  return files_.size() - 1;
}

void Ledger::created(Side side, const std::string& path) {
  file_at(path);
  log(fmt::format("{} create {}", side_name(side), path));
}

std::string Ledger::next_local_mark(const std::string& path) {
  const std::size_t file = file_at(path);
  Mark mark{fmt::format("[{}-L{}]", prefix_, ++local_marks_), path, file, Clock::now()};
  log(fmt::format("local edit {} {}", path, mark.token));
  std::string line = fmt::format("{} {}\n", mark.token, path);
  marks_.push_back(std::move(mark));
  return line;
}

void Ledger::forget_last_mark() {
  if (marks_.empty()) return;
  log(fmt::format("  ({} was not written)", marks_.back().token));
  marks_.pop_back();
}

std::string Ledger::next_remote_mark(const std::string& path) {
  file_at(path);
  const std::string token = fmt::format("[{}-R{}]", prefix_, ++remote_marks_);
  log(fmt::format("remote edit {} {}", path, token));
  return fmt::format("{} {}\n", token, path);
}

void Ledger::deleted(Side side, const std::string& path) {
  files_[file_at(path)].deletes.emplace_back(side, Clock::now());
  log(fmt::format("{} delete {}", side_name(side), path));
}

void Ledger::renamed_remotely(const std::string& from, const std::string& to) {
  const std::size_t file = file_at(from);
  files_[file].paths.push_back(to);
  by_path_[to] = file;
  log(fmt::format("remote rename {} -> {}", from, to));
}

void Ledger::overwritten_remotely(const std::string& path) {
  files_[file_at(path)].deletes.emplace_back(Side::kRemote, Clock::now());
  log(fmt::format("  (remote edit of {} replaced a version it had not read)", path));
}

void Ledger::note(std::string_view text) { log(std::string(text)); }

bool Ledger::excused(const Mark& mark) const {
  for (const auto& [side, at] : files_.at(mark.file).deletes) {
    if (side == Side::kRemote || at >= mark.at) return true;
  }
  return false;
}

void Ledger::log(std::string line) {
  // The wall-clock time too, to read the list beside the runner's log.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  const auto wall = std::chrono::system_clock::now();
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
  return static_cast<bool>(out.flush());
}

}  // namespace crash_run
