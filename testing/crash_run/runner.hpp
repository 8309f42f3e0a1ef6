#pragma once
// The halvex-sync-run child of one trial, started again after every kill. Every line it writes
// on standard error, across all its lives, goes to one log file, each life headed by a line of
// its own, so a failed trial keeps the runner's whole story.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "sandbox.hpp"

namespace crash_run {

// What the runner's log tells of the deletes it took in, across all its lives: a local delete
// counts as taken in once its outbox row is stored, which the debounce line that follows the
// watcher's Remove line (or the start-up's list of vanished paths) shows; and a remote delete
// counts as known to the runner once it logged the answer.
struct DeleteSightings {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, std::vector<Clock::time_point>> booked;  // by path: when each delete was seen
  std::map<std::string, std::size_t> answered;                   // by path: "remoto delete OK" lines
  // By path: when the runner logged it holds a version there (applied, uploaded or renamed onto).
  std::map<std::string, std::vector<std::pair<Clock::time_point, std::uint64_t>>> versions;

  bool booked_since(const std::string& path, Clock::time_point since) const;
  std::size_t answered_for(const std::string& path) const;
  // Whether, before `before`, the runner held `version` or a later one at `path`.
  bool held_version(const std::string& path, std::uint64_t version, Clock::time_point before) const;
};

// A version as the service spells it ("12"), or 0 when it is none.
std::uint64_t version_number(std::string_view text);
// The path and version an engine log line says the runner now holds there, if it says one.
std::optional<std::pair<std::string, std::uint64_t>> version_held_after(std::string_view line);

class Runner {
 public:
  Runner(std::string program, std::string space_id, Sandbox sandbox, std::string log_level);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  platform::Status start();
  // Ends the current life with SIGKILL and reaps it.
  void kill();
  // Asks the current life to end (SIGTERM) and answers how it ended.
  std::optional<platform::process::ExitStatus> terminate(std::chrono::milliseconds timeout);

  bool running();
  // Whether the current life has logged that its live loop runs.
  bool live() const { return state_->live.load(); }
  bool wait_live(std::chrono::milliseconds timeout);
  // The current life's last "run ended: ..." line, if it wrote one.
  std::string end_line() const;
  int lives() const { return lives_; }
  DeleteSightings delete_sightings() const;
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::ofstream log;
    std::string end_line;
    std::atomic<bool> live{false};
    // The current life's Remove lines still waiting for their debounce line, and whether the
    // start-up's list of vanished paths is being logged.
    std::map<std::string, DeleteSightings::Clock::time_point> removed;
    bool in_vanished_list = false;
    DeleteSightings deletes;
  };
  static void read_line(Shared& state, std::string_view line);

  std::string program_;
  std::string space_id_;
  Sandbox sandbox_;
  std::string log_level_;
  std::filesystem::path log_path_;
  std::shared_ptr<Shared> state_;
  std::optional<platform::process::Child> child_;
  int lives_ = 0;
};

}  // namespace crash_run
