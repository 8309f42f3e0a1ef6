// halvex-crash-run: crash-consistency trials of halvex-sync-run against the fake service on
// loopback. In each trial one space is synced by two devices (or as many as `--devices` says),
// each with its own folder, database and runner; the runners are killed at random while the
// folders and the service change, and restarted, some starts meeting a short outage of the whole
// service. Then the trial lets them settle and checks that no local edit was lost, that every
// folder and the service agree, that a file edited only on the service holds exactly its last
// remote text, that deletes and restores stay (checks.hpp). In half the starts the first
// changes-feed read fails once. A trial's seed decides its choices; `--seed S --trials 1` replays
// one. `--jobs N` runs N trials at once, each with its own service and sandboxes.
//
// `--soak SECONDS` runs one long trial without kills instead, with about one request in five
// failing.
//
//   halvex-crash-run [--trials N | --soak SECONDS] [--seed S] [--jobs N] [--devices N] [--out DIR] [--runner PATH]
//                    [--log FILTER] [--keep-passed]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "trial.hpp"

namespace {

struct Options {
  std::size_t trials = 20;
  std::size_t jobs = 1;
  std::optional<std::uint64_t> soak_seconds;
  std::optional<std::uint64_t> seed;
  std::filesystem::path out_dir;
  crash_run::TrialSettings settings;
};

constexpr const char* kUsage =
    "usage: halvex-crash-run [--trials N | --soak SECONDS] [--seed S] [--jobs N] [--devices N] [--out DIR]\n"
    "                        [--runner PATH] [--log FILTER] [--keep-passed]\n"
    "  --trials N     trials to run (default 20); trial i has seed S+i\n"
    "  --soak SECONDS one run that long without kills, one request in five failing\n"
    "  --seed S       the first trial's seed (default: random, printed)\n"
    "  --jobs N       trials run at once (default 1)\n"
    "  --devices N    devices syncing the space, each with its own folder and database (default 2)\n"
    "  --out DIR      where failed trials keep their folders, logs and action lists\n"
    "                 (default: a new directory under $TMPDIR or /tmp)\n"
    "  --runner PATH  the halvex-sync-run program\n"
    "  --log FILTER   the runner's HALVEX_LOG (default info)\n"
    "  --keep-passed  keep the records of passed trials too\n";

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  options.settings.runner_program = HALVEX_SYNC_RUN_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--keep-passed") {
      options.settings.keep_passed = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--trials") {
      auto n = number(value);
      if (!n || *n == 0) return std::nullopt;
      options.trials = *n;
    } else if (flag == "--soak") {
      options.soak_seconds = number(value);
      if (!options.soak_seconds || *options.soak_seconds == 0) return std::nullopt;
    } else if (flag == "--jobs" || flag == "--devices") {
      auto n = number(value);
      // Devices are named by a letter.
      if (!n || *n == 0 || (flag == "--devices" && *n > 26)) return std::nullopt;
      (flag == "--jobs" ? options.jobs : options.settings.devices) = *n;
    } else if (flag == "--seed") {
      options.seed = number(value);
      if (!options.seed) return std::nullopt;
    } else if (flag == "--out") {
      options.out_dir = std::string(value);
    } else if (flag == "--runner") {
      options.settings.runner_program = std::string(value);
    } else if (flag == "--log") {
      options.settings.log_level = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::filesystem::path fresh_out_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halvex-crash-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

int soak(const Options& options, std::uint64_t seed) {
  fmt::print("soak of {} s with {} device(s), seed {}; records in {}\n", *options.soak_seconds,
             options.settings.devices, seed, options.out_dir.string());
  std::fflush(stdout);
  const crash_run::TrialOutcome outcome =
      crash_run::run_soak(options.settings, seed, std::chrono::seconds(*options.soak_seconds));
  std::size_t failed_requests = 0;
  std::vector<std::string> kinds;
  for (const auto& [kind, count] : outcome.failures) {
    if (kind != "event-stream cut") failed_requests += count;
    kinds.push_back(fmt::format("{} {}", kind, count));
  }
  const double share = outcome.requests > 0 ? 100.0 * static_cast<double>(failed_requests) / static_cast<double>(outcome.requests) : 0.0;
  fmt::print("{} in {:.1f} s: {} changes in the folders and on the service; {} of {} requests failed ({:.0f} %); by kind: {}\n",
             outcome.passed ? "passed" : "FAILED", outcome.seconds, outcome.actions, failed_requests,
             outcome.requests, share, fmt::join(kinds, ", "));
  for (const std::string& fault : outcome.faults) fmt::print("    {}\n", fault);
  if (!outcome.passed) fmt::print("    folders, runner logs and actions.txt kept in {}\n", outcome.records.string());
  return outcome.passed ? 0 : 1;
}

// The figures of a run of trials, gathered from the jobs as their trials end.
class Tally {
 public:
  explicit Tally(std::size_t trials) : trials_(trials) {}

  void add(const crash_run::TrialOutcome& outcome) {
    std::lock_guard lock(mutex_);
    ++done_;
    std::vector<std::string> kills;
    for (std::size_t n = 0; n < outcome.kills.size(); ++n) {
      ++kills_by_kind_[outcome.kills[n]];
      ++kills_by_device_[outcome.killed[n]];
      kills.push_back(fmt::format("{} {}", outcome.killed[n], outcome.kills[n]));
    }
    outages_ += outcome.outages;
    const std::string outages = outcome.outages > 0 ? fmt::format("; outages: {}", outcome.outages) : "";
    if (outcome.passed) ++passed_;
    else failed_seeds_.push_back(outcome.seed);
    fmt::print("trial {}/{} seed {}: {} in {:.1f} s (kills: {}{})\n", done_, trials_, outcome.seed,
               outcome.passed ? "passed" : "FAILED", outcome.seconds, fmt::join(kills, ", "), outages);
    for (const std::string& fault : outcome.faults) fmt::print("    {}\n", fault);
    if (!outcome.passed) fmt::print("    folders, runner logs and actions.txt kept in {}\n", outcome.records.string());
    std::fflush(stdout);
  }

  // Answers whether every trial passed.
  bool print_summary(std::uint64_t first_seed, double minutes) {
    std::lock_guard lock(mutex_);
    std::sort(failed_seeds_.begin(), failed_seeds_.end());
    const auto listed = [](const std::map<std::string, std::size_t>& counts) {
      std::vector<std::string> items;
      for (const auto& [what, count] : counts) items.push_back(fmt::format("{} {}", what, count));
      return items;
    };
    fmt::print("passed {}, failed {} of {}; first seed {}\n", passed_, failed_seeds_.size(), trials_, first_seed);
    if (!failed_seeds_.empty()) fmt::print("failed seeds: {}\n", fmt::join(failed_seeds_, " "));
    fmt::print("trials per minute: {:.1f}\n", minutes > 0 ? static_cast<double>(trials_) / minutes : 0.0);
    fmt::print("kills by kind: {}\n", fmt::join(listed(kills_by_kind_), ", "));
    fmt::print("kills by device: {}; starts in an outage: {}\n", fmt::join(listed(kills_by_device_), ", "), outages_);
    return failed_seeds_.empty();
  }

 private:
  std::mutex mutex_;
  const std::size_t trials_;
  std::size_t done_ = 0;
  std::size_t passed_ = 0;
  std::size_t outages_ = 0;
  std::vector<std::uint64_t> failed_seeds_;
  std::map<std::string, std::size_t> kills_by_kind_;
  std::map<std::string, std::size_t> kills_by_device_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  if (options->out_dir.empty()) options->out_dir = fresh_out_dir();
  std::error_code ec;
  std::filesystem::create_directories(options->out_dir, ec);
  if (options->out_dir.empty() || ec) {
    fmt::print(stderr, "halvex-crash-run: cannot create the records directory {}\n", options->out_dir.string());
    return 1;
  }
  options->out_dir = std::filesystem::absolute(options->out_dir);
  options->settings.out_dir = options->out_dir;
  const std::uint64_t first_seed = options->seed ? *options->seed : std::random_device{}() % 1000000000u;
  if (options->soak_seconds) {
    const int status = soak(*options, first_seed);
    std::filesystem::remove(options->out_dir, ec);
    return status;
  }
  fmt::print("seed {} ({} trials, {} at once, {} device(s) each; replay one with --seed <its seed> --trials 1); "
             "records in {}\n",
             first_seed, options->trials, options->jobs, options->settings.devices, options->out_dir.string());
  std::fflush(stdout);

  const auto began = std::chrono::steady_clock::now();
  Tally tally(options->trials);
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> jobs;
    for (std::size_t job = 0; job < std::min(options->jobs, options->trials); ++job) {
      jobs.emplace_back([&] {
        for (std::size_t i = next++; i < options->trials; i = next++) {
          tally.add(crash_run::run_trial(options->settings, first_seed + i));
        }
      });
    }
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;
  const bool all_passed = tally.print_summary(first_seed, minutes);
  // A records directory with nothing kept in it is no use to anyone.
  std::filesystem::remove(options->out_dir, ec);  // only removes it when empty
  return all_passed ? 0 : 1;
}
