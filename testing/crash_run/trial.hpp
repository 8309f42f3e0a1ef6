#pragma once
// One crash trial: a fresh sandbox and service, the runner started, killed two to four times
// (at random moments or while a chosen request is held open) and restarted at once, changes on
// both sides all along, then quiet, SIGTERM and the checks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace crash_run {

struct TrialSettings {
  std::string runner_program;
  std::filesystem::path out_dir;  // the trial keeps its records in out_dir / "trial-<seed>"
  std::string log_level = "info";
  bool keep_passed = false;
};

struct TrialOutcome {
  std::uint64_t seed = 0;
  bool passed = false;
  std::vector<std::string> kills;   // the kind of each kill: "random" or the held request's route
  std::vector<std::string> faults;  // what the checks found
  std::filesystem::path records;    // where a failed trial's folders, log and action list stay
  double seconds = 0;
};

TrialOutcome run_trial(const TrialSettings& settings, std::uint64_t seed);

}  // namespace crash_run
