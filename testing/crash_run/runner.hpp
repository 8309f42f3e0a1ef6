#pragma once
// The halvex-sync-run child of one trial, started again after every kill. Every line it writes
// on standard error, across all its lives, goes to one log file, each life headed by a line of
// its own, so a failed trial keeps the runner's whole story.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "sandbox.hpp"

namespace crash_run {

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
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::ofstream log;
    std::string end_line;
    std::atomic<bool> live{false};
  };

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
