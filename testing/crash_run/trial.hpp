#pragma once
// One crash trial: a fresh service with one space and one or more devices on it, each with its
// own sandbox (home, settings, folder, state database, lock directory) and runner. The runners
// are killed at random, one at a time (at random moments or while a chosen request is held open),
// and restarted at once or after a while, some starts meeting a short outage of the whole
// service, with changes in the folders and on the service all along; then quiet, SIGTERM and the
// checks. Or a soak without kills.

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
  std::size_t devices = 2;
};

struct TrialOutcome {
  std::uint64_t seed = 0;
  bool passed = false;
  std::vector<std::string> kills;   // the kind of each kill: "random" or the held request's route
  std::vector<std::string> killed;  // the device of each kill, in the same order
  std::size_t outages = 0;          // starts that met a short outage of the whole service
  std::vector<std::string> faults;  // what the checks found
  std::filesystem::path records;    // where a failed trial's folders, logs and action list stay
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
