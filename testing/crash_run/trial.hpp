#pragma once
// One crash trial: a fresh sandbox and service, the runner started, killed two to four times
// (at random moments or while a chosen request is held open) and restarted at once, changes on
// both sides all along, then quiet, SIGTERM and the checks. Or a soak without kills.

#include <chrono>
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
  std::map<std::string, std::size_t> failures;  // a soak's failed requests and stream cuts, by kind
  std::size_t actions = 0;                      // the driver's changes on both sides
  std::size_t requests = 0;                     // a soak's requests while they could fail
};

TrialOutcome run_trial(const TrialSettings& settings, std::uint64_t seed);

// A soak: one run of the runner for `duration` while both sides change and about one request in
// five fails (failure_mix.hpp), then quiet and the same checks; the runner must stay up throughout.
TrialOutcome run_soak(const TrialSettings& settings, std::uint64_t seed, std::chrono::seconds duration);

}  // namespace crash_run
