// halvex-crash-run: crash-consistency trials of halvex-sync-run against the fake service on
// loopback. Each trial kills the runner two to four times while both sides change, restarts it at
// once, then lets it settle and checks that no local edit was lost, that folder and service
// agree, that a file edited only on the service holds exactly its last remote text, that deletes
// on either side stay and that restored files stay (checks.hpp). In half the starts the first
// changes-feed read fails once. A trial's seed decides its choices; `--seed S --trials 1` replays
// one.
//
// `--soak SECONDS` runs one long trial without kills instead, with about one request in five
// failing.
//
//   halvex-crash-run [--trials N | --soak SECONDS] [--seed S] [--out DIR] [--runner PATH] [--log FILTER] [--keep-passed]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "trial.hpp"

namespace {

struct Options {
  std::size_t trials = 20;
  std::optional<std::uint64_t> soak_seconds;
  std::optional<std::uint64_t> seed;
  std::filesystem::path out_dir;
  crash_run::TrialSettings settings;
};

constexpr const char* kUsage =
    "usage: halvex-crash-run [--trials N | --soak SECONDS] [--seed S] [--out DIR] [--runner PATH] [--log FILTER]\n"
    "                        [--keep-passed]\n"
    "  --trials N     trials to run (default 20); trial i has seed S+i\n"
    "  --soak SECONDS one run that long without kills, one request in five failing\n"
    "  --seed S       the first trial's seed (default: random, printed)\n"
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
  fmt::print("soak of {} s, seed {}; records in {}\n", *options.soak_seconds, seed, options.out_dir.string());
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
  fmt::print("{} in {:.1f} s: {} changes on the two sides; {} of {} requests failed ({:.0f} %); by kind: {}\n",
             outcome.passed ? "passed" : "FAILED", outcome.seconds, outcome.actions, failed_requests,
             outcome.requests, share, fmt::join(kinds, ", "));
  for (const std::string& fault : outcome.faults) fmt::print("    {}\n", fault);
  if (!outcome.passed) fmt::print("    folders, runner.log and actions.txt kept in {}\n", outcome.records.string());
  return outcome.passed ? 0 : 1;
}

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
  fmt::print("seed {} ({} trials; replay one with --seed <its seed> --trials 1); records in {}\n", first_seed,
             options->trials, options->out_dir.string());
  std::fflush(stdout);

  const auto began = std::chrono::steady_clock::now();
  std::size_t passed = 0;
  std::vector<std::uint64_t> failed_seeds;
  std::map<std::string, std::size_t> kills_by_kind;
  for (std::size_t i = 0; i < options->trials; ++i) {
    const std::uint64_t seed = first_seed + i;
    const crash_run::TrialOutcome outcome = crash_run::run_trial(options->settings, seed);
    for (const std::string& kind : outcome.kills) ++kills_by_kind[kind];
    if (outcome.passed) {
      ++passed;
      fmt::print("trial {}/{} seed {}: passed in {:.1f} s (kills: {})\n", i + 1, options->trials, seed,
                 outcome.seconds, fmt::join(outcome.kills, ", "));
    } else {
      failed_seeds.push_back(seed);
      fmt::print("trial {}/{} seed {}: FAILED in {:.1f} s (kills: {})\n", i + 1, options->trials, seed,
                 outcome.seconds, fmt::join(outcome.kills, ", "));
      for (const std::string& fault : outcome.faults) fmt::print("    {}\n", fault);
      fmt::print("    folders, runner.log and actions.txt kept in {}\n", outcome.records.string());
    }
    std::fflush(stdout);
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0;
  std::vector<std::string> kinds;
  for (const auto& [kind, count] : kills_by_kind) kinds.push_back(fmt::format("{} {}", kind, count));
  fmt::print("passed {}, failed {} of {}; first seed {}\n", passed, failed_seeds.size(), options->trials, first_seed);
  if (!failed_seeds.empty()) fmt::print("failed seeds: {}\n", fmt::join(failed_seeds, " "));
  fmt::print("trials per minute: {:.1f}\n", minutes > 0 ? static_cast<double>(options->trials) / minutes : 0.0);
  fmt::print("kills by kind: {}\n", fmt::join(kinds, ", "));
  // A records directory with nothing kept in it is no use to anyone.
  std::filesystem::remove(options->out_dir, ec);  // only removes it when empty
  return failed_seeds.empty() ? 0 : 1;
}
