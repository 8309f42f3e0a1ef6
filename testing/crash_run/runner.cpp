/*
 * Starts, stops and watches one child program in a sandbox, and turns its stderr lines into
 * records that can be queried later. Each start clears what belongs to one life and launches the
 * child with a handler that logs every line and passes it to the line reader. The reader pairs
 * removal lines with later debounce lines to time booked deletes, and collects file versions and
 * answered deletes. These sightings build up across lives. The handler and the query methods share
 * one state object, guarded by its mutex.
 */
#include "runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace crash_run {

namespace {

using namespace std::chrono_literals;

// The engine's log lines the delete sightings are read from; a path ends its line.
constexpr std::string_view kRemoveLine = "👁️ change Remove → ";
constexpr std::string_view kDebounceLine = "⏳ debounce ";
constexpr std::string_view kDebouncePath = "ms para ";
// Opens a run of debounce lines that count as deletes although no Remove line came before them.
constexpr std::string_view kVanishedLine = "caminho(s) apagado(s) durante o arranque";
constexpr std::string_view kDeleteAnsweredLine = "🗑️ remoto delete OK: ";
// Lines that end with "<path> v<version>", or carry it before " (" or ": ".
constexpr std::string_view kAppliedLine = "⬇️ remoto aplicado: ";
constexpr std::string_view kUploadedLine = "✅ local enviado: ";
constexpr std::string_view kRenamedLine = "remoto rename ";
constexpr std::string_view kRenameArrow = " → ";

// "<path> v<version>" at the start of `text`, up to `end` (or the end of the line).
std::optional<std::pair<std::string, std::uint64_t>> path_and_version(std::string_view text, std::string_view end) {
  if (!end.empty()) {
    const std::size_t cut = text.find(end);
    if (cut == std::string_view::npos) return std::nullopt;
    text = text.substr(0, cut);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // The last " v" is taken, so a path may contain one itself: "notes v2.md v7" gives "notes v2.md"
  // and 7.
  const std::size_t v = text.rfind(" v");
  if (v == std::string_view::npos) return std::nullopt;
  const std::uint64_t version = version_number(text.substr(v + 2));
  // Zero is what version_number answers for malformed text, so such a line yields nothing.
  if (version == 0) return std::nullopt;
  return std::pair{std::string(text.substr(0, v)), version};
}

}  // namespace

// Answers the path and version that a line shows the folder to hold, or nothing for other lines.
// The first marker found decides: if its remainder does not parse, the later markers are not
// tried.
std::optional<std::pair<std::string, std::uint64_t>> version_held_after(std::string_view line) {
  if (const std::size_t at = line.find(kAppliedLine); at != std::string_view::npos) {
    return path_and_version(line.substr(at + kAppliedLine.size()), "");
  }
  if (const std::size_t at = line.find(kUploadedLine); at != std::string_view::npos) {
    return path_and_version(line.substr(at + kUploadedLine.size()), "");
  }
  if (const std::size_t at = line.find(kRenamedLine); at != std::string_view::npos) {
    // "remoto rename <from> → <to> v<n> (materialized=true)": only a materialized one holds the text.
    if (line.find("(materialized=true)") == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kRenamedLine.size());
    const std::size_t arrow = rest.find(kRenameArrow);
    if (arrow == std::string_view::npos) return std::nullopt;
    // The new name is the one that counts: "a.md → b.md v4 (materialized=true)" gives "b.md" and
    // 4.
    return path_and_version(rest.substr(arrow + kRenameArrow.size()), " (");
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> path_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view path = line.substr(at + marker.size());
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.remove_suffix(1);
  return std::string(path);
}

// The program takes its working directory from its parent; Command has no field for it, so the
// parent stands in the sandbox while it starts the child. The working directory is one for the
// whole process, so trials that run side by side take turns at it.
class WorkingDirectory {
 public:
  // The turn is taken in the initializer list, before the current directory is read; otherwise
  // another trial's sandbox could be saved as the directory to return to.
  explicit WorkingDirectory(const std::filesystem::path& dir) : turn_(turns()) {
    std::error_code ec;
    before_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir, ec);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    // Runs before turn_ is destroyed, so the old directory is back before the next trial gets its
    // turn.
    if (!before_.empty()) std::filesystem::current_path(before_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  static std::mutex& turns() {
    static std::mutex mutex;
    return mutex;
  }

  std::lock_guard<std::mutex> turn_;
  std::filesystem::path before_;
};

}  // namespace

// A booking at exactly `since` counts. Bookings made from a Remove line carry the time of that
// line, not of the later debounce.
bool DeleteSightings::booked_since(const std::string& path, Clock::time_point since) const {
  const auto found = booked.find(path);
  if (found == booked.end()) return false;
  for (const Clock::time_point at : found->second) {
    if (at >= since) return true;
  }
  return false;
}

// A newer version counts as well: v7 seen before `before` satisfies a question about v5. A
// sighting at exactly `before` does not.
bool DeleteSightings::held_version(const std::string& path, std::uint64_t version, Clock::time_point before) const {
  const auto found = versions.find(path);
  if (found == versions.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const auto& seen) { return seen.first < before && seen.second >= version; });
}

// The whole text must be a decimal number that fits: "12" gives 12, while "", "12x" and an
// overflowing number give 0. Callers therefore treat 0 as no version.
std::uint64_t version_number(std::string_view text) {
  std::uint64_t version = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
  return error == std::errc() && end == text.data() + text.size() ? version : 0;
}

std::size_t DeleteSightings::answered_for(const std::string& path) const {
  const auto found = answered.find(path);
  return found == answered.end() ? 0 : found->second;
}

// Called with the state's mutex held.
void Runner::read_line(Shared& state, std::string_view line) {
  // Sightings carry the time the line was read here, which may be slightly later than the event
  // itself.
  const auto now = DeleteSightings::Clock::now();
  if (line.find(kVanishedLine) != std::string_view::npos) {
    state.in_vanished_list = true;
    return;
  }
  if (line.find(kDebounceLine) != std::string_view::npos) {
    if (auto path = path_after(line, kDebouncePath)) {
      // The row is stored before the line is written: a Remove seen earlier in this life is taken in.
      if (auto removed = state.removed.find(*path); removed != state.removed.end()) {
        // Booked at the time of the Remove, since that is when the delete was noticed. Erasing the
        // entry then keeps a second debounce of the same path from being booked as another delete.
        state.deletes.booked[*path].push_back(removed->second);
        state.removed.erase(removed);
      } else if (state.in_vanished_list) {
        state.deletes.booked[*path].push_back(now);
      }
    }
    // Returns with in_vanished_list untouched, so consecutive debounce lines all belong to the
    // list. A debounce with neither a Remove nor an open list is not booked.
    return;
  }
  // Any line other than a debounce closes the list.
  state.in_vanished_list = false;
  if (auto held = version_held_after(line)) {
    state.deletes.versions[held->first].emplace_back(now, held->second);
    return;
  }
  if (auto path = path_after(line, kRemoveLine)) {
    // A repeated Remove that is not yet booked replaces the earlier time.
    state.removed.insert_or_assign(std::move(*path), now);
  } else if (auto answered = path_after(line, kDeleteAnsweredLine)) {
    ++state.deletes.answered[*answered];
  }
}

// Hands out a copy taken under the mutex, so the caller can search it while the handler goes on
// recording.
DeleteSightings Runner::delete_sightings() const {
  std::lock_guard lock(state_->mutex);
  return state_->deletes;
}

// log_path_ reads the member sandbox_, because the parameter has been moved from by then; sandbox_
// must stay declared before it. The log is truncated once here and then holds all lives in
// sequence.
Runner::Runner(std::string program, std::string space_id, Sandbox sandbox, std::string log_level)
    : program_(std::move(program)),
      space_id_(std::move(space_id)),
      sandbox_(std::move(sandbox)),
      log_level_(std::move(log_level)),
      log_path_(sandbox_.trial / "runner.log"),
      state_(std::make_shared<Shared>()) {
  state_->log.open(log_path_, std::ios::binary | std::ios::trunc);
}

Runner::~Runner() {
  if (child_) kill();
}

// A child that is still held is killed first, so there is one life at a time. On failure child_
// stays empty, though the life has been counted.
platform::Status Runner::start() {
  if (child_) kill();
  ++lives_;
  {
    std::lock_guard lock(state_->mutex);
    state_->log << fmt::format("===== life {} =====\n", lives_);
    state_->log.flush();
    state_->end_line.clear();
    // A Remove not booked before the previous life ended must not be matched by a debounce of this
    // one.
    state_->removed.clear();
    state_->in_vanished_list = false;
  }
  // Must precede the launch: a value left from the last life would make wait_live succeed at once,
  // and a later reset could wipe out the new child's signal.
  state_->live = false;

  platform::process::Command command;
  command.argv = {program_, space_id_};
  command.stdout_mode = platform::process::Stream::kDiscard;
  command.stderr_mode = platform::process::Stream::kCapture;
  command.env_overrides = {{"HOME", sandbox_.home.string()},
                           {"HALVEX_LOCK_DIR", sandbox_.lock_dir.string()},
                           {"TMPDIR", sandbox_.tmp.string()},
                           {"HALVEX_LOG", log_level_},
                           {"NO_COLOR", "1"}};
  platform::process::Child::Handlers handlers;
  handlers.keep_lines = false;
  // Captures the shared state rather than `this`, so the state lives as long as the handler does.
  handlers.on_err_line = [state = state_](std::string_view line, platform::process::Child::Clock::time_point) {
    std::lock_guard lock(state->mutex);
    state->log << line << '\n';
    state->log.flush();
    if (line.find("🚀 a correr") != std::string_view::npos) state->live = true;
    if (line.starts_with("run ended:")) state->end_line = std::string(line);
    read_line(*state, line);
  };
  // Holds the turn until start returns, on the failure path too.
  WorkingDirectory in_sandbox(sandbox_.root);
  auto started = platform::process::Child::start(command, std::move(handlers));
  if (!started) return platform::fail(std::move(started.error()).add_context(fmt::format("iniciar {}", program_)));
  child_.emplace(std::move(*started));
  return {};
}

void Runner::kill() {
  if (!child_) return;
  const auto status = child_->stop(SIGKILL, 10s);
  {
    std::lock_guard lock(state_->mutex);
    state_->log << fmt::format("===== life {} killed: {} =====\n", lives_,
                               status ? platform::process::describe(*status) : std::string("not reaped"));
    state_->log.flush();
  }
  child_.reset();
}

// Answers nothing both when there is no child and when it has not exited within the time-out.
std::optional<platform::process::ExitStatus> Runner::terminate(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  auto status = child_->stop(SIGTERM, timeout);
  {
    std::lock_guard lock(state_->mutex);
    state_->log << fmt::format("===== life {} after SIGTERM: {} =====\n", lives_,
                               status ? platform::process::describe(*status) : std::string("still running"));
    state_->log.flush();
  }
  child_.reset();  // a life that outlived the time-out is killed here
  return status;
}

// A zero wait makes this a poll that does not block.
bool Runner::running() { return child_ && !child_->wait_exit(0ms).has_value(); }

bool Runner::wait_live(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!state_->live && std::chrono::steady_clock::now() < deadline) {
    // A child that has exited ends the wait early instead of using up the time-out.
    if (!running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  // Read once more, so a signal that arrives during the last sleep still counts.
  return state_->live;
}

// Empty until the current life writes its "run ended:" line, as start clears the previous one.
std::string Runner::end_line() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_line;
}

}  // namespace crash_run
