/*
 * Starts the loopback service, builds a fresh application state over an isolated home, and runs a
 * named command through the dispatcher to its reply. SetUp starts the service before rebuild(),
 * because rebuild() takes the base URL from it, creates the state, fills services_ and makes the
 * dispatcher from them. A test that needs a session calls sign_in() before call(), and calls
 * rebuild() again to get new state over the same home and service. The recording app and
 * takeovers_ keep what the commands asked for, so a test can read it once the reply is in.
 */
#pragma once
// What the command suites share: a home of their own, the loopback fake service signed in as one
// user, an application handle that records what the commands ask of the shell, and the
// dispatcher over the product's grant table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "desktop_fixture.hpp"
#include "fake_service/fake_service.hpp"
#include "home_fixture.hpp"
#include "host/app/app_state.hpp"
#include "host/daemon/daemon_unit.hpp"
#include "host/sync/sync_manager.hpp"
#include "platform/json.hpp"
#include "access/access_control.hpp"

namespace desktop_test {

inline constexpr const char* kLocalOrigin = "halvex://localhost";
inline constexpr const char* kLocalPage = "halvex://localhost/index.html";
inline constexpr const char* kUserToken = "hvx_usk_test";

// The mutex guards the three lists and the counters are atomic, so commands may call in from the
// runtime's threads while the test thread reads.
class RecordingApp : public halvex_desktop::AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notices_.emplace_back(std::move(title), std::move(body));
  }
  // Reports success at once, on the calling thread, after recording the notice; an empty callback
  // is skipped.
  void notify_reporting(std::string title, std::string body, std::function<void(platform::Status)> done) override {
    notify(std::move(title), std::move(body));
    if (done) done({});
  }
  bool has_main_window() const override { return true; }
  // True until the first hide_main(). show_main() does nothing here, so a hidden window stays
  // hidden for the life of this object.
  std::optional<bool> is_main_visible() const override { return hides == 0; }
  void show_main(bool) override {}
  void hide_main() override { ++hides; }
  void minimize_main_reporting(std::function<void(platform::Status)> done) override {
    ++minimises;
    done({});
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }

  // Answers a copy taken under the lock, so a test can walk it while more events arrive.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  std::atomic<int> hides = 0;
  std::atomic<int> minimises = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::vector<int> exits_;
};

class CommandTest : public FreshHome {
 protected:
  void SetUp() override {
    FreshHome::SetUp();
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().full();
    service_ = std::move(*started);
    // The same token that sign_in() puts in the session, so the service knows the user behind the
    // commands' requests.
    service_->set_user(fake_service::UserAccount::with_token(kUserToken));
    app_ = std::make_shared<RecordingApp>();
    rebuild();
  }
  void TearDown() override {
    // Holders go before what they hold: the dispatcher, then the services with their share of the
    // state, then the state itself. The home is torn down last, when this fixture no longer holds
    // a state that could use it.
    dispatcher_.reset();
    services_ = {};
    state_.reset();
    FreshHome::TearDown();
  }

  // The state's parts for these suites: real engines, no wait after a take-over, and a daemon unit
  // that runs nothing and counts the take-overs.
  halvex_desktop::AppParts quiet_parts() {
    halvex_desktop::AppParts parts;
    halvex_desktop::daemon::DaemonUnit::Operations unit;
    // Captures the fixture, so the parts must not outlive it.
    unit.stop_for_takeover = [this] { ++takeovers_; };
    unit.start_for_handoff = [] { return false; };
    unit.is_active = [] { return false; };
    unit.ready_for_handoff = [] { return platform::Status(platform::fail("sem daemon nestes testes")); };
    parts.daemon_unit = halvex_desktop::daemon::DaemonUnit({}, std::move(unit));
    parts.timings.takeover_wait = std::chrono::milliseconds(0);
    return parts;
  }

  // A fresh application state (the session read back from this home) and dispatcher.
  void rebuild() { rebuild(quiet_parts()); }
  void rebuild(halvex_desktop::AppParts parts) {
    // The state has to exist before the services are filled, and the services before emplace(),
    // which destroys the previous dispatcher and then builds the new one.
    state_ = halvex_desktop::AppState::create(std::move(parts));
    services_.state = state_;
    services_.app = app_;
    services_.constants.api_base_url = service_->base_url();
    services_.constants.service_web_origin = "https://halvex.example";
    services_.executor = runtime_.executor();
    services_.daemon.blocking_pool = &runtime_.blocking_pool();
    dispatcher_.emplace(access(), services_, runtime_.executor());
  }

  static halvex_desktop::access::AccessControl access() {
    return halvex_desktop::access::AccessControl::product(kLocalOrigin, {.service_domain = "halvex.example"});
  }

  void sign_in() {
    state_->session.replace(halvex_desktop::session::AuthSession{
        .api_url = service_->base_url(), .usk_token = kUserToken, .user_id = "user-1", .email = "tester@halvex.test"});
  }

  // Defaults to the main window on the local page; pass another caller to see how the grant table
  // treats it.
  halvex_desktop::commands::Reply call(std::string name, platform::json::Json args = platform::json::Json::object(),
                                       halvex_desktop::commands::Caller caller = {"main", kLocalPage}) {
    return run_to_end(runtime_, dispatcher_->invoke(std::move(caller), std::move(name), std::move(args)));
  }

  // Declared before the services and the dispatcher, so it is destroyed after them: they hold its
  // executor and a pointer to its blocking pool.
  platform::runtime::Runtime runtime_{2, 2};
  std::unique_ptr<fake_service::FakeService> service_;
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<halvex_desktop::AppState> state_;
  halvex_desktop::commands::Services services_;
  std::optional<halvex_desktop::commands::Dispatcher> dispatcher_;
  std::atomic<int> takeovers_ = 0;  // the daemon unit stopped for a take-over
};

}  // namespace desktop_test
