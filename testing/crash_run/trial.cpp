#include "trial.hpp"

#include <signal.h>

#include <algorithm>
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

// One device on the space: its sandbox and its runner.
struct Device {
  Device(const TrialSettings& settings, std::size_t at, Sandbox box)
      : index(at),
        name(device_name(at)),
        sandbox(std::move(box)),
        runner(settings.runner_program, kSpaceId, sandbox, settings.log_level) {}

  std::size_t index;
  std::string name;
  Sandbox sandbox;
  Runner runner;
  bool down = false;  // killed and left down for a while
};

std::vector<fs::path> folders_of(const std::vector<std::unique_ptr<Device>>& devices) {
  std::vector<fs::path> folders;
  for (const auto& device : devices) folders.push_back(device->sandbox.sync_dir);
  return folders;
}

class Trial {
 public:
  Trial(std::uint64_t seed, std::vector<std::unique_ptr<Device>> devices,
        std::unique_ptr<fake_service::FakeService> service)
      : random_(seed),
        devices_(std::move(devices)),
        service_(std::move(service)),
        ledger_(fmt::format("s{}", seed)),
        driver_(random_, ledger_, *service_, kSpaceId, folders_of(devices_), kBigFile) {}

  void run(TrialOutcome& outcome) {
    if (!prepare()) return;
    // Two to four kills for one device; each further device adds one to two.
    const int kills = std::uniform_int_distribution<int>(2, 4)(random_) +
                      static_cast<int>(devices_.size() - 1) * std::uniform_int_distribution<int>(1, 2)(random_);
    for (int n = 1; n <= kills && findings_.ok(); ++n) {
      driver_.act_for(random_ms(random_, 100, 1200));
      if (!restart_the_down(outcome) || !all_running()) break;
      Device& device = *devices_[std::uniform_int_distribution<std::size_t>(0, devices_.size() - 1)(random_)];
      outcome.kills.push_back(kill_once(device));
      outcome.killed.push_back(device.name);
      check_database(device, fmt::format("after kill {}", n));
      note_unsynced_files(device);
      driver_.act_for(random_ms(random_, 0, 400));  // while the runner is down
      // With another device running, a device may stay down while the others change the space:
      // its start then has more to take in.
      if (devices_.size() > 1 && std::uniform_int_distribution<int>(0, 99)(random_) < 25) {
        device.down = true;
        ledger_.note(fmt::format("runner {} stays down for a while", device.name));
        continue;
      }
      if (!start(device, outcome)) return;
    }
    if (!findings_.ok() || !restart_the_down(outcome)) return;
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
        for (const auto& device : devices_) {
          if (!device->runner.running()) {
            findings_.add(fmt::format("runner {} ended during the soak: {}", device->name, device->runner.end_line()));
          }
        }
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

 private:
  bool prepare() {
    if (auto seeded = driver_.seed(kSmallFiles, kBigFileBytes); !seeded) {
      findings_.add(fmt::format("seeding the service: {:#}", seeded.error()));
      return false;
    }
    for (const auto& device : devices_) {
      sync_core::config::SyncConfig config;
      config.api_url = service_->base_url();
      config.space_id = kSpaceId;
      config.sync_dir = device->sandbox.sync_dir.string();
      config.poll_interval_seconds = 2;
      config.ignore = sync_core::config::default_ignore();
      config.max_file_size_bytes = 4u << 20;
      ignore_ = config.ignore;
      if (auto written = device->sandbox.write_space_files(config, kToken); !written) {
        findings_.add(fmt::format("{:#}", written.error()));
        return false;
      }
    }
    for (const auto& device : devices_) {
      maybe_fail_first_feed_read();
      ledger_.note(fmt::format("runner {} started", device->name));
      if (auto started = device->runner.start(); !started) {
        findings_.add(fmt::format("{:#}", started.error()));
        return false;
      }
      if (!device->runner.wait_live(kStartTimeout)) {
        findings_.add(fmt::format("the first run of {} did not go live: {}", device->name, device->runner.end_line()));
        return false;
      }
    }
    return true;
  }

  bool all_running() {
    for (const auto& device : devices_) {
      if (device->down || device->runner.running()) continue;
      findings_.add(fmt::format("runner {} ended by itself: {}", device->name, device->runner.end_line()));
      return false;
    }
    return true;
  }

  bool restart_the_down(TrialOutcome& outcome) {
    for (const auto& device : devices_) {
      if (device->down && !start(*device, outcome)) return false;
    }
    return true;
  }

  // A start after a kill. In some starts the whole service is out for a few seconds (every
  // request answered 503 with Retry-After 1), as while a server restarts: what the start-up could
  // not send it must send once the service answers again.
  bool start(Device& device, TrialOutcome& outcome) {
    device.down = false;
    maybe_fail_first_feed_read();
    std::optional<fake_service::FaultId> outage;
    if (std::uniform_int_distribution<int>(0, 99)(random_) < 25) {
      outage = service_->add_fault(fake_service::fault::status(503).with_retry_after("1").fire(0));
      ledger_.note("the service answers every request 503 from now on");
      ++outcome.outages;
    }
    ledger_.note(fmt::format("runner {} started", device.name));
    if (auto started = device.runner.start(); !started) {
      findings_.add(fmt::format("{:#}", started.error()));
      if (outage) service_->remove_fault(*outage);
      return false;
    }
    driver_.act_for(outage ? random_ms(random_, 2000, 4000) : random_ms(random_, 0, 600));  // while it starts
    if (outage) {
      service_->remove_fault(*outage);
      ledger_.note("the service answers again");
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

  // After a kill: the device's folder files whose text its database does not hold as synced,
  // which its next life rightly takes for local edits.
  void note_unsynced_files(Device& device) {
    const auto copy_dir = device.sandbox.trial / "state-copy";
    auto copied = copy_database(device.sandbox.database_files(kSpaceId), copy_dir);
    auto synced = copied ? read_synced_hashes(*copied) : platform::Result<SyncedHashes>(std::unexpected(copied.error()));
    auto folder = read_tree(device.sandbox.sync_dir);
    std::error_code ec;
    std::filesystem::remove_all(copy_dir, ec);
    if (!synced || !folder) {
      // Without the record every file may be one: none is checked as edited only on the service.
      ledger_.note(fmt::format("  (the database's record of {} could not be read: {:#})", device.name,
                               !synced ? synced.error() : folder.error()));
      for (std::size_t file = 0; file < ledger_.files(); ++file) ledger_.tainted(ledger_.view(file).paths.back(), device.index);
      return;
    }
    for (const std::string& path : unsynced_files(*folder, *synced)) ledger_.tainted(path, device.index);
  }

  // Answers the kill's kind. A held request may come from another device's runner: the kill
  // then lands at a random moment of this one's.
  std::string kill_once(Device& device) {
    drop_feed_fault();
    if (std::uniform_int_distribution<int>(0, 99)(random_) < 40) {
      ledger_.note(fmt::format("SIGKILL of {} at a random moment", device.name));
      device.runner.kill();
      last_kill_ = Clock::now();
      return "random";
    }
    const std::string route = kHeldRoutes[std::uniform_int_distribution<std::size_t>(0, kHeldRoutes.size() - 1)(random_)];
    const auto hold = random_ms(random_, 300, static_cast<int>(kLongestHold.count()));
    const auto id = service_->add_fault(fake_service::fault::delay(hold).on_route(route).fire(1));
    ledger_.note(fmt::format("holding the next {} request for {} ms", route, hold.count()));
    driver_.provoke(route, device.index);
    const auto give_up = Clock::now() + 2s;
    while (service_->fault_fired(id) == 0 && Clock::now() < give_up && device.runner.running()) {
      std::this_thread::sleep_for(random_ms(random_, 10, 60));
      if (service_->fault_fired(id) == 0) driver_.act();
    }
    const bool held = service_->fault_fired(id) > 0;
    service_->remove_fault(id);
    if (held) std::this_thread::sleep_for(random_ms(random_, 0, 100));
    ledger_.note(held ? fmt::format("SIGKILL of {} while {} is held", device.name, route)
                      : fmt::format("SIGKILL of {}: no {} request came in 2 s", device.name, route));
    device.runner.kill();
    last_kill_ = Clock::now();
    return held ? route : "random";
  }

  void check_database(const Device& device, const std::string& when) {
    const auto copy_dir = device.sandbox.trial / fmt::format("db-{}", device.runner.lives());
    const std::string verdict = database_integrity(device.sandbox.database_files(kSpaceId), copy_dir);
    if (verdict != "ok") {
      findings_.add(fmt::format("(d) integrity_check of {} {} (copy in {}): {}", device.name, when, copy_dir.string(), verdict));
    }
  }

  // Quiet until the folders and the service agree and stay so, then SIGTERM and the checks.
  void finish(std::chrono::seconds quiet_timeout = kQuietTimeout) {
    ledger_.note("quiet");
    for (const auto& device : devices_) {
      if (!device->runner.wait_live(kStartTimeout)) {
        findings_.add(fmt::format("the last run of {} did not go live: {}", device->name, device->runner.end_line()));
        return;
      }
    }
    drop_feed_fault();  // the start-up's feed read is behind it once the runner is live
    wait_settled(quiet_timeout);
    ledger_.note("SIGTERM");
    std::vector<FolderEnd> folders;
    for (const auto& device : devices_) {
      Runner& runner = device->runner;
      const auto status = runner.terminate(15s);
      if (!status || !status->success() || runner.end_line() != "run ended: ok") {
        findings_.add(fmt::format("the last run of {} did not end well on SIGTERM: {} / {}", device->name,
                                  status ? platform::process::describe(*status) : "still running", runner.end_line()));
      }
      check_database(*device, "after SIGTERM");
      auto local = read_tree(device->sandbox.sync_dir);
      if (!local) {
        findings_.add(fmt::format("reading folder {}: {:#}", device->name, local.error()));
        return;
      }
      folders.push_back(FolderEnd{device->name, std::move(*local), runner.delete_sightings()});
      check_nothing_outside(device->sandbox, findings_);
    }
    auto remote = remote_tree(*service_);
    if (!remote) {
      findings_.add(fmt::format("reading the service: {:#}", remote.error()));
      return;
    }
    check_marks(ledger_, folders, *remote, findings_);
    for (const FolderEnd& folder : folders) check_same_files(folder, *remote, ignore_, findings_);
    check_no_stray_files(ledger_, folders, *remote, findings_);
    const std::size_t remote_only = check_remote_edits(ledger_, folders, *remote, findings_);
    const std::size_t deletes = check_deletes_stay(ledger_, folders, *remote, findings_);
    auto feed = service_->feed(kSpaceId);
    if (!feed) {
      findings_.add(fmt::format("reading the service's feed: {:#}", feed.error()));
      return;
    }
    std::map<std::string, std::size_t> deleted_rows;
    for (const auto& row : *feed) {
      if (row.deleted) ++deleted_rows[row.path];
    }
    const std::size_t restores = check_restores_stay(ledger_, folders, deleted_rows, *remote, findings_);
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
      auto remote = remote_tree(*service_);
      if (!remote) continue;
      Tree there = synced_part(*remote, ignore_);
      bool agree = true;
      for (const auto& device : devices_) {
        auto local = read_tree(device->sandbox.sync_dir);
        agree = agree && local && synced_part(*local, ignore_) == there;
      }
      if (!agree || !last || *last != there) {
        last = std::move(there);
        same_since = Clock::now();
        continue;
      }
      if (Clock::now() - same_since >= kSettled && Clock::now() - last_kill_ >= kLongestHold + kSettled) return;
    }
    ledger_.note("the folders and the service did not agree before the quiet time ran out");
  }

  std::mt19937_64 random_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<fake_service::FakeService> service_;
  Ledger ledger_;
  Driver driver_;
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
  std::error_code ec;
  std::filesystem::remove_all(outcome.records, ec);
  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t index = 0; index < std::max<std::size_t>(settings.devices, 1); ++index) {
    auto sandbox = Sandbox::create(outcome.records / fmt::format("device-{}", device_name(index)));
    if (!sandbox) {
      outcome.faults.push_back(fmt::format("setting up: {:#}", sandbox.error()));
      return outcome;
    }
    devices.push_back(std::make_unique<Device>(settings, index, std::move(*sandbox)));
  }
  fake_service::ServiceOptions options;
  options.chunk_threshold = 64 * 1024;
  options.chunk_size = 32 * 1024;
  auto service = fake_service::FakeService::start(options);
  if (!service) {
    outcome.faults.push_back(fmt::format("setting up: {:#}", service.error()));
    return outcome;
  }
  bool added = static_cast<bool>((*service)->add_space(fake_service::SpaceSeed::named(kSpaceId, {kToken})));
  if (!added) {
    outcome.faults.push_back("setting up: the space was refused");
    return outcome;
  }
  {
    Trial trial(seed, std::move(devices), std::move(*service));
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
  if (outcome.passed && !settings.keep_passed) std::filesystem::remove_all(outcome.records, ec);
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
