#include "trial.hpp"

#include <signal.h>

#include <array>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "checks.hpp"
#include "driver.hpp"
#include "engine_state.hpp"
#include "failure_mix.hpp"
#include "fake_service/fake_service.hpp"
#include "ledger.hpp"
#include "runner.hpp"
#include "sandbox.hpp"
#include "sync_core/config.hpp"

namespace crash_run {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSpaceId = "crash";
constexpr const char* kToken = "tok-crash";
constexpr const char* kBigFile = "big/archive.md";
constexpr std::size_t kSmallFiles = 29;
constexpr std::size_t kBigFileBytes = 100 * 1024;  // above the inline limit, uploaded in chunks
constexpr auto kStartTimeout = 20s;
constexpr auto kLongestHold = 2500ms;
constexpr auto kQuietTimeout = 15s;
// After a soak the runner may be waiting out a back-off or a Retry-After.
constexpr auto kQuietAfterSoak = 90s;
constexpr auto kSettled = 1500ms;

// The requests a kill can be held on; a held request is served once its delay has passed, after
// the runner that sent it is gone (a commit that lands unanswered, a delete done unseen).
constexpr std::array<const char*, 7> kHeldRoutes = {
    fake_service::route::kPreparePut, fake_service::route::kUpload, fake_service::route::kUploadChunk,
    fake_service::route::kCommitPut,  fake_service::route::kDelete, fake_service::route::kChanges,
    fake_service::route::kContent};

std::chrono::milliseconds random_ms(std::mt19937_64& random, int low, int high) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
}

platform::Result<Tree> remote_tree(const fake_service::FakeService& service) {
  HX_TRY(auto files, service.files(kSpaceId));
  Tree tree;
  for (auto& file : files) tree.emplace(std::move(file.path), std::move(file.content));
  return tree;
}

class Trial {
 public:
  Trial(const TrialSettings& settings, std::uint64_t seed, Sandbox sandbox,
        std::unique_ptr<fake_service::FakeService> service)
      : random_(seed),
        sandbox_(std::move(sandbox)),
        service_(std::move(service)),
        ledger_(fmt::format("s{}", seed)),
        driver_(random_, ledger_, *service_, kSpaceId, sandbox_.sync_dir, kBigFile),
        runner_(settings.runner_program, kSpaceId, sandbox_, settings.log_level) {}

  void run(TrialOutcome& outcome) {
    if (!prepare()) return;
    const int kills = std::uniform_int_distribution<int>(2, 4)(random_);
    for (int n = 1; n <= kills && findings_.ok(); ++n) {
      driver_.act_for(random_ms(random_, 100, 1200));
      if (!runner_.running()) {
        findings_.add(fmt::format("the runner ended by itself: {}", runner_.end_line()));
        break;
      }
      outcome.kills.push_back(kill_once());
      check_database(fmt::format("after kill {}", n));
      note_unsynced_files();
      driver_.act_for(random_ms(random_, 0, 400));  // while the runner is down
      maybe_fail_first_feed_read();
      ledger_.note("runner started");
      if (auto started = runner_.start(); !started) {
        findings_.add(fmt::format("{:#}", started.error()));
        return;
      }
      driver_.act_for(random_ms(random_, 0, 600));  // while it starts
    }
    if (!findings_.ok()) return;
    finish();
  }

  void soak(std::chrono::seconds duration, TrialOutcome& outcome) {
    if (!prepare()) return;
    driver_.set_pace(100ms, 600ms);
    service_->clear_requests();
    {
      FailureMix failures(*service_, kSpaceId, random_());
      ledger_.note("one request in five fails from now on");
      const auto end = Clock::now() + duration;
      while (Clock::now() < end && findings_.ok()) {
        driver_.act_for(1s);
        if (!runner_.running()) findings_.add(fmt::format("the runner ended during the soak: {}", runner_.end_line()));
      }
      failures.stop();
      outcome.failures = failures.done();
      outcome.requests = service_->requests().size();
    }
    outcome.actions = driver_.actions();
    if (!findings_.ok()) return;
    ledger_.note("requests are served normally again");
    finish(kQuietAfterSoak);
  }

  Findings& findings() { return findings_; }
  const Ledger& ledger() const { return ledger_; }
  const Runner& runner() const { return runner_; }

 private:
  bool prepare() {
    if (auto seeded = driver_.seed(kSmallFiles, kBigFileBytes); !seeded) {
      findings_.add(fmt::format("seeding the service: {:#}", seeded.error()));
      return false;
    }
    sync_core::config::SyncConfig config;
    config.api_url = service_->base_url();
    config.space_id = kSpaceId;
    config.sync_dir = sandbox_.sync_dir.string();
    config.poll_interval_seconds = 2;
    config.ignore = sync_core::config::default_ignore();
    config.max_file_size_bytes = 4u << 20;
    ignore_ = config.ignore;
    if (auto written = sandbox_.write_space_files(config, kToken); !written) {
      findings_.add(fmt::format("{:#}", written.error()));
      return false;
    }
    maybe_fail_first_feed_read();
    ledger_.note("runner started");
    if (auto started = runner_.start(); !started) {
      findings_.add(fmt::format("{:#}", started.error()));
      return false;
    }
    if (!runner_.wait_live(kStartTimeout)) {
      findings_.add(fmt::format("the first run did not go live: {}", runner_.end_line()));
      return false;
    }
    return true;
  }

  // In some starts the first changes-feed read fails once, as after a network blip: the start-up
  // then goes on without the feed and must still treat every file as the feed would.
  void maybe_fail_first_feed_read() {
    drop_feed_fault();
    if (std::uniform_int_distribution<int>(0, 99)(random_) >= 50) return;
    const bool drop = std::uniform_int_distribution<int>(0, 1)(random_) == 0;
    auto fault = drop ? fake_service::fault::drop_before_response() : fake_service::fault::status(503);
    feed_fault_ = service_->add_fault(std::move(fault.on_route(fake_service::route::kChanges).fire(1)));
    ledger_.note(drop ? "the next changes request is dropped unanswered" : "the next changes request is answered 503");
  }

  // A fault that has not fired by the next kill would hold back that kill's own rule.
  void drop_feed_fault() {
    if (!feed_fault_) return;
    if (service_->fault_fired(*feed_fault_) == 0) ledger_.note("  (no changes request came for the fault)");
    service_->remove_fault(*feed_fault_);
    feed_fault_.reset();
  }

  // After a kill: the folder's files whose text the database does not hold as synced, which the
  // next life rightly takes for local edits.
  void note_unsynced_files() {
    const auto copy_dir = sandbox_.trial / "state-copy";
    auto copied = copy_database(sandbox_.database_files(kSpaceId), copy_dir);
    auto synced = copied ? read_synced_hashes(*copied) : platform::Result<SyncedHashes>(std::unexpected(copied.error()));
    auto folder = read_tree(sandbox_.sync_dir);
    std::error_code ec;
    std::filesystem::remove_all(copy_dir, ec);
    if (!synced || !folder) {
      // Without the record every file may be one: none is checked as edited only on the service.
      ledger_.note(fmt::format("  (the database's record could not be read: {:#})", !synced ? synced.error() : folder.error()));
      for (std::size_t file = 0; file < ledger_.files(); ++file) ledger_.tainted(ledger_.view(file).paths.back());
      return;
    }
    for (const std::string& path : unsynced_files(*folder, *synced)) ledger_.tainted(path);
  }

  // Answers the kill's kind.
  std::string kill_once() {
    drop_feed_fault();
    if (std::uniform_int_distribution<int>(0, 99)(random_) < 40) {
      ledger_.note("SIGKILL at a random moment");
      runner_.kill();
      last_kill_ = Clock::now();
      return "random";
    }
    const std::string route = kHeldRoutes[std::uniform_int_distribution<std::size_t>(0, kHeldRoutes.size() - 1)(random_)];
    const auto hold = random_ms(random_, 300, static_cast<int>(kLongestHold.count()));
    const auto id = service_->add_fault(fake_service::fault::delay(hold).on_route(route).fire(1));
    ledger_.note(fmt::format("holding the next {} request for {} ms", route, hold.count()));
    driver_.provoke(route);
    const auto give_up = Clock::now() + 2s;
    while (service_->fault_fired(id) == 0 && Clock::now() < give_up && runner_.running()) {
      std::this_thread::sleep_for(random_ms(random_, 10, 60));
      if (service_->fault_fired(id) == 0) driver_.act();
    }
    const bool held = service_->fault_fired(id) > 0;
    service_->remove_fault(id);
    if (held) std::this_thread::sleep_for(random_ms(random_, 0, 100));
    ledger_.note(held ? fmt::format("SIGKILL while {} is held", route)
                      : fmt::format("SIGKILL: no {} request came in 2 s", route));
    runner_.kill();
    last_kill_ = Clock::now();
    return held ? route : "random";
  }

  void check_database(const std::string& when) {
    const auto copy_dir = sandbox_.trial / fmt::format("db-{}", runner_.lives());
    const std::string verdict = database_integrity(sandbox_.database_files(kSpaceId), copy_dir);
    if (verdict != "ok") findings_.add(fmt::format("(d) integrity_check {} (copy in {}): {}", when, copy_dir.string(), verdict));
  }

  // Quiet until the two sides agree and stay so, then SIGTERM and the checks.
  void finish(std::chrono::seconds quiet_timeout = kQuietTimeout) {
    ledger_.note("quiet");
    if (!runner_.wait_live(kStartTimeout)) {
      findings_.add(fmt::format("the last run did not go live: {}", runner_.end_line()));
      return;
    }
    drop_feed_fault();  // the start-up's feed read is behind it once the runner is live
    wait_settled(quiet_timeout);
    ledger_.note("SIGTERM");
    const auto status = runner_.terminate(15s);
    if (!status || !status->success() || runner_.end_line() != "run ended: ok") {
      findings_.add(fmt::format("the last run did not end well on SIGTERM: {} / {}",
                                status ? platform::process::describe(*status) : "still running", runner_.end_line()));
    }
    check_database("after SIGTERM");
    auto local = read_tree(sandbox_.sync_dir);
    auto remote = remote_tree(*service_);
    if (!local || !remote) {
      findings_.add(fmt::format("reading the two sides: {:#}", !local ? local.error() : remote.error()));
      return;
    }
    check_marks(ledger_, *local, *remote, findings_);
    check_same_files(*local, *remote, ignore_, findings_);
    check_nothing_outside(sandbox_, findings_);
    check_no_stray_files(ledger_, *local, *remote, findings_);
    const std::size_t remote_only = check_remote_edits(ledger_, *local, *remote, findings_);
    const DeleteSightings sightings = runner_.delete_sightings();
    const std::size_t deletes = check_deletes_stay(ledger_, sightings, *local, *remote, findings_);
    auto feed = service_->feed(kSpaceId);
    if (!feed) {
      findings_.add(fmt::format("reading the service's feed: {:#}", feed.error()));
      return;
    }
    std::map<std::string, std::size_t> deleted_rows;
    for (const auto& row : *feed) {
      if (row.deleted) ++deleted_rows[row.path];
    }
    const std::size_t restores = check_restores_stay(ledger_, sightings, deleted_rows, *local, *remote, findings_);
    ledger_.note(fmt::format("checked: {} file(s) edited only on the service, {} delete(s) of {}, {} restore(s) of {}",
                             remote_only, deletes, ledger_.local_deletes().size() + ledger_.remote_deletes().size(),
                             restores, ledger_.restores().size()));
  }

  void wait_settled(std::chrono::seconds quiet_timeout) {
    const auto deadline = Clock::now() + quiet_timeout;
    std::optional<Tree> last;
    auto same_since = Clock::now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      auto local = read_tree(sandbox_.sync_dir);
      auto remote = remote_tree(*service_);
      if (!local || !remote) continue;
      Tree here = synced_part(*local, ignore_);
      if (here != synced_part(*remote, ignore_) || !last || *last != here) {
        last = std::move(here);
        same_since = Clock::now();
        continue;
      }
      if (Clock::now() - same_since >= kSettled && Clock::now() - last_kill_ >= kLongestHold + kSettled) return;
    }
    ledger_.note("the sides did not agree before the quiet time ran out");
  }

  std::mt19937_64 random_;
  Sandbox sandbox_;
  std::unique_ptr<fake_service::FakeService> service_;
  Ledger ledger_;
  Driver driver_;
  Runner runner_;
  Findings findings_;
  std::vector<std::string> ignore_;
  Clock::time_point last_kill_ = Clock::now();
  std::optional<fake_service::FaultId> feed_fault_;
};

}  // namespace

namespace {

template <typename Play>
TrialOutcome run_in_sandbox(const TrialSettings& settings, std::uint64_t seed, Play play) {
  const auto began = Clock::now();
  TrialOutcome outcome;
  outcome.seed = seed;
  outcome.records = settings.out_dir / fmt::format("trial-{}", seed);
  auto sandbox = Sandbox::create(outcome.records);
  fake_service::ServiceOptions options;
  options.chunk_threshold = 64 * 1024;
  options.chunk_size = 32 * 1024;
  auto service = fake_service::FakeService::start(options);
  if (!sandbox || !service) {
    outcome.faults.push_back(fmt::format("setting up: {:#}", !sandbox ? sandbox.error() : service.error()));
    return outcome;
  }
  bool added = static_cast<bool>((*service)->add_space(fake_service::SpaceSeed::named(kSpaceId, {kToken})));
  if (!added) {
    outcome.faults.push_back("setting up: the space was refused");
    return outcome;
  }
  {
    Trial trial(settings, seed, *sandbox, std::move(*service));
    play(trial, outcome);
    outcome.faults = trial.findings().faults;
    if (!outcome.faults.empty() || settings.keep_passed) {
      if (!trial.ledger().write_to(outcome.records / "actions.txt")) outcome.faults.push_back("the action list could not be written");
    }
    if (!outcome.faults.empty()) {
      std::ofstream(outcome.records / "faults.txt") << fmt::format("{}\n", fmt::join(outcome.faults, "\n"));
    }
  }
  outcome.passed = outcome.faults.empty();
  if (outcome.passed && !settings.keep_passed) {
    std::error_code ec;
    std::filesystem::remove_all(outcome.records, ec);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return outcome;
}

}  // namespace

TrialOutcome run_trial(const TrialSettings& settings, std::uint64_t seed) {
  return run_in_sandbox(settings, seed, [](Trial& trial, TrialOutcome& outcome) { trial.run(outcome); });
}

TrialOutcome run_soak(const TrialSettings& settings, std::uint64_t seed, std::chrono::seconds duration) {
  return run_in_sandbox(settings, seed,
                        [duration](Trial& trial, TrialOutcome& outcome) { trial.soak(duration, outcome); });
}

}  // namespace crash_run
