// The desktop's own decisions around sync ownership and the window: the exit rule, the close of
// "main" with and without a tray, the tray's menu and icon, the hand-over and its race with a
// later take-over, the daemon watch, the auto-start and the start-up hook. Real SyncManager and
// runners; engines that hold their space until aborted; a recording application; the unit's
// operations as recorded stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <set>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"
#include "home_fixture.hpp"
#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"
#include "host/app/handover.hpp"
#include "host/settings/desktop_config.hpp"
#include "host/app/startup.hpp"
#include "host/app/tray_handlers.hpp"
#include "host/app/window_handlers.hpp"
#include "sync_core/config.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_tools.hpp"
#include "test_support/scoped_env.hpp"
#include "tool_scripts.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "access/access_control.hpp"
#include "platform/json.hpp"

namespace {

using namespace std::chrono_literals;
using halvex_desktop::AppHandle;
using halvex_desktop::AppState;
using halvex_desktop::sync_manager::SpaceEngine;
using halvex_desktop::desktop_config::DesktopSpaceConfig;
using halvex_desktop::sync_manager::SyncManager;
using halvex_desktop::sync_manager::SyncStatus;
using platform::runtime::Async;
using test_support::eventually;
namespace handover = halvex_desktop::handover;
namespace tray = halvex_desktop::tray;
namespace startup = halvex_desktop::startup;
namespace window_handlers = halvex_desktop::window_handlers;

// What happened, in the order it happened, from every thread.
class Timeline {
 public:
  void mark(std::string what) {
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard lock(mutex_);
      marks_.push_back(what);
      observer = on_mark_;
    }
    if (observer) observer(what);
  }
  // Called after each mark, on the marking thread.
  void observe(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    on_mark_ = std::move(observer);
  }
  std::vector<std::string> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }
  bool has(const std::string& what) const { return position(what).has_value(); }
  std::size_t count(const std::string& what) const {
    const auto all = marks();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
  }
  std::optional<std::size_t> position(const std::string& what) const {
    const auto all = marks();
    const auto it = std::find(all.begin(), all.end(), what);
    if (it == all.end()) return std::nullopt;
    return static_cast<std::size_t>(it - all.begin());
  }
  std::string text() const { return fmt::format("{}", fmt::join(marks(), " | ")); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> marks_;
  std::function<void(const std::string&)> on_mark_;
};

// Lives in a run's frame: the space counts as held until it is gone. An optional latch keeps the
// release waiting, as a slow engine's unwinding would.
struct SpaceHold {
  SpaceHold(std::shared_ptr<Timeline> timeline, std::string space, std::shared_ptr<std::latch> release_gate)
      : timeline(std::move(timeline)), space(std::move(space)), release_gate(std::move(release_gate)) {
    this->timeline->mark("holding " + this->space);
  }
  ~SpaceHold() {
    if (release_gate) release_gate->wait();
    timeline->mark("released " + space);
  }
  SpaceHold(const SpaceHold&) = delete;
  SpaceHold& operator=(const SpaceHold&) = delete;
  std::shared_ptr<Timeline> timeline;
  std::string space;
  std::shared_ptr<std::latch> release_gate;
};

Async<platform::Status> holding_run(std::shared_ptr<Timeline> timeline, std::string space, bool fails,
                                    std::shared_ptr<std::latch> release_gate) {
  const SpaceHold hold(timeline, space, release_gate);
  if (fails) co_return platform::fail("disco cheio");
  for (;;) {
    auto forever = platform::runtime::sleep_for(1h);
    co_await std::move(forever);
  }
}

class HoldingEngine final : public SpaceEngine {
 public:
  HoldingEngine(std::shared_ptr<Timeline> timeline, std::string space, bool fails, std::shared_ptr<std::latch> gate)
      : timeline_(std::move(timeline)),
        space_(std::move(space)),
        fails_(fails),
        gate_(std::move(gate)),
        strand_(platform::runtime::Runtime::shared().make_strand()) {}
  platform::runtime::Executor strand() const override { return strand_; }
  Async<platform::Status> run() override { return holding_run(timeline_, space_, fails_, gate_); }

 private:
  std::shared_ptr<Timeline> timeline_;
  std::string space_;
  bool fails_;
  std::shared_ptr<std::latch> gate_;
  platform::runtime::Executor strand_;
};

// The application as the handlers see it, recorded.
class RecordingApp final : public AppHandle {
 public:
  explicit RecordingApp(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  bool main_exists = true;
  std::atomic<bool> visible{true};
  bool notices_fail = false;

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  void notify(std::string title, std::string) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(title));
  }
  void notify_reporting(std::string title, std::string body, std::function<void(platform::Status)> done) override {
    notify(std::move(title), std::move(body));
    done(notices_fail ? platform::Status(platform::fail("sem serviço de notificações")) : platform::Status());
  }
  bool has_main_window() const override { return main_exists; }
  std::optional<bool> is_main_visible() const override {
    if (!main_exists) return std::nullopt;
    return visible.load();
  }
  void show_main(bool unminimise) override {
    visible = true;
    timeline_->mark(unminimise ? "show unminimised" : "show");
  }
  void hide_main() override {
    visible = false;
    timeline_->mark("hide");
  }
  void request_exit(int code) override { timeline_->mark(fmt::format("exit {}", code)); }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> notices_;
};

class FakeTray final : public tray::TrayBackend {
 public:
  std::optional<std::string> refuse;
  std::optional<tray::TrayDescription> shown;
  std::function<void(std::string)> on_menu;
  std::function<void(tray::IconEvent)> on_icon;

  platform::Status show(const tray::TrayDescription& description, std::function<void(std::string)> menu,
                        std::function<void(tray::IconEvent)> icon) override {
    if (refuse) return platform::fail(platform::Error("dlopen falhou").add_context(*refuse));
    shown = description;
    on_menu = std::move(menu);
    on_icon = std::move(icon);
    return {};
  }
};

template <class Work>
void run_on_runtime(Work work) {
  boost::asio::co_spawn(platform::runtime::Runtime::shared().make_strand(), std::move(work), boost::asio::use_future)
      .get();
}

class HostTest : public desktop_test::FreshHome {
 protected:
  void SetUp() override {
    FreshHome::SetUp();
    halvex_desktop::daemon::DaemonUnit::Operations unit;
    unit.stop_for_takeover = [this] { timeline_->mark("unit stop"); };
    unit.start_for_handoff = [this] {
      timeline_->mark("unit start");
      if (on_unit_start_) on_unit_start_();
      return true;
    };
    unit.ready_for_handoff = [] { return platform::Status(); };
    unit.is_active = [this] { return sample_unit(); };
    state_ = AppState::create(parts(halvex_desktop::daemon::DaemonUnit({}, std::move(unit))));
  }

  // The state's parts: engines that hold their space until aborted, short waits, and `unit`.
  halvex_desktop::AppParts parts(halvex_desktop::daemon::DaemonUnit unit) {
    halvex_desktop::AppParts parts;
    parts.engine_factory = [this](sync_core::config::SyncConfig config, std::string,
                                  sync_core::engine::ProgressSender) -> platform::Result<std::unique_ptr<SpaceEngine>> {
      if (build_gate_ && config.space_id == gated_space_) {
        timeline_->mark("building " + config.space_id);
        build_gate_->wait();
      }
      timeline_->mark("built " + config.space_id);
      const bool fails = failing_spaces_.contains(config.space_id);
      return std::make_unique<HoldingEngine>(timeline_, config.space_id, fails, release_gate_);
    };
    parts.daemon_unit = std::move(unit);
    parts.timings.lock_recovery_wait = 1ms;
    parts.timings.handover_settle = 1ms;
    parts.timings.handover_abort_limit = 5s;
    parts.timings.takeover_wait = 1ms;
    parts.timings.watch_interval = 5ms;
    return parts;
  }

  void TearDown() override {
    timeline_->observe(nullptr);
    if (build_gate_ && !build_gate_->try_wait()) build_gate_->count_down();
    if (release_gate_ && !release_gate_->try_wait()) release_gate_->count_down();
    state_->tasks.abort_all();
    state_->sync->stop_all();
    EXPECT_TRUE(eventually([&] { return state_->sync->snapshot_all().empty(); }));
    if (HasFailure()) {
      fmt::print(stderr, "timeline: {}\n", timeline_->text());
      for (const auto& line : log_.lines()) fmt::print(stderr, "{}\n", line);
    }
    FreshHome::TearDown();
  }

  // The unit's answers, one per sample; the last one repeats.
  bool sample_unit() {
    std::lock_guard lock(samples_mutex_);
    ++samples_taken_;
    if (on_sample_) on_sample_(samples_taken_);
    if (unit_samples_.size() > 1) {
      const bool now = unit_samples_.front();
      unit_samples_.pop_front();
      return now;
    }
    return !unit_samples_.empty() && unit_samples_.front();
  }
  int background_notices() const {
    const auto notices = app_->notices();
    return static_cast<int>(std::count(notices.begin(), notices.end(), "Halvex continua a sincronizar"));
  }
  int samples_taken() {
    std::lock_guard lock(samples_mutex_);
    return samples_taken_;
  }

  void start(const std::string& id) {
    auto started = state_->sync->start(
        app_, DesktopSpaceConfig{id, "Pasta " + id, "Equipa", "http://127.0.0.1:1", "/nonexistent", 30}, "tok");
    ASSERT_TRUE(started) << started.error().full();
  }
  // A configured space with a token, as the auto-start finds it.
  void configure(const std::string& id) {
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config(
        {id, "Pasta " + id, "Equipa", "http://127.0.0.1:1", (home() / id).string(), 30}));
    ASSERT_TRUE(sync_core::config::save_space_token(id, "tok-" + id));
  }
  void sign_in() {
    state_->session.replace(halvex_desktop::session::AuthSession{"http://127.0.0.1:1", "usk", "u1", "a@b.c"});
  }
  bool running(const std::string& id) const {
    const auto state = state_->sync->snapshot(id);
    return state.status == SyncStatus::kRunning && timeline_->count("holding " + id) > timeline_->count("released " + id);
  }

  desktop_test::LogCapture log_;
  std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>(timeline_);
  std::set<std::string> failing_spaces_;
  std::shared_ptr<std::latch> release_gate_;
  std::string gated_space_;                // its engine's construction waits for build_gate_
  std::shared_ptr<std::latch> build_gate_;
  std::shared_ptr<AppState> state_;
  std::mutex samples_mutex_;
  std::deque<bool> unit_samples_;
  std::function<void(int)> on_sample_;
  std::function<void()> on_unit_start_;  // while the stand-in unit is being started
  int samples_taken_ = 0;
};

// ---- the exit rule

TEST_F(HostTest, TheExitRuleRefusesOnlyWhileATrayExistsAndNobodyQuits) {
  struct Case {
    bool tray;
    bool quitting;
    bool allowed;
  };
  for (const Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, false},
                       Case{true, true, true}}) {
    auto state = AppState::create();
    state->tray_available = c.tray;
    state->quitting = c.quitting;
    EXPECT_EQ(startup::exit_allowed(state.get()), c.allowed) << "tray=" << c.tray << " quitting=" << c.quitting;
  }
  EXPECT_TRUE(startup::exit_allowed(nullptr));
}

// ---- closing "main"

TEST_F(HostTest, CloseWithTrayHidesHandsOverAfterTheEnginesLetGoAndGivesTheNoticeOnce) {
  state_->tray_available = true;
  start("s1");
  ASSERT_TRUE(eventually([&] { return running("s1"); }));

  EXPECT_TRUE(window_handlers::on_main_window_close(app_, state_));
  ASSERT_TRUE(eventually([&] { return timeline_->has("unit start"); })) << timeline_->text();
  EXPECT_LT(*timeline_->position("hide"), *timeline_->position("released s1")) << timeline_->text();
  EXPECT_LT(*timeline_->position("released s1"), *timeline_->position("unit start")) << timeline_->text();
  EXPECT_FALSE(state_->quitting.load());

  start("s2");
  ASSERT_TRUE(eventually([&] { return running("s2"); }));
  EXPECT_TRUE(window_handlers::on_main_window_close(app_, state_));
  ASSERT_TRUE(eventually([&] { return timeline_->count("unit start") == 2; })) << timeline_->text();
  EXPECT_TRUE(timeline_->has("released s2"));

  std::vector<std::string> background;
  for (const auto& [name, payload] : app_->events()) {
    if (name == "app:background") background.push_back(payload);
  }
  ASSERT_EQ(background.size(), 1u);
  const auto payload = nlohmann::json::parse(background[0]);
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_GT(payload["at"].get<std::uint64_t>(), 1'700'000'000'000u);
  EXPECT_EQ(background_notices(), 1);
  EXPECT_EQ(log_.matching("notificação background enviada").size(), 1u);
  EXPECT_FALSE(timeline_->has("exit 0"));
}

TEST_F(HostTest, CloseWithoutTrayStopsTheEnginesBeforeStartingTheDaemonThenEnds) {
  start("s1");
  ASSERT_TRUE(eventually([&] { return running("s1"); }));

  EXPECT_TRUE(window_handlers::on_main_window_close(app_, state_));
  EXPECT_TRUE(state_->quitting.load());
  EXPECT_TRUE(timeline_->has("hide")) << "the window must go before anything slow";
  ASSERT_TRUE(eventually([&] { return timeline_->has("exit 0"); })) << timeline_->text();
  EXPECT_LT(*timeline_->position("hide"), *timeline_->position("released s1"));
  const auto released = timeline_->position("released s1");
  const auto unit_start = timeline_->position("unit start");
  ASSERT_TRUE(released && unit_start) << timeline_->text();
  EXPECT_LT(*released, *unit_start);
  EXPECT_LT(*unit_start, *timeline_->position("exit 0"));
  EXPECT_EQ(log_.matching("tray indisponível — handoff ao core daemon antes de fechar").size(), 1u);
  EXPECT_EQ(background_notices(), 0);
  // The daemon syncs on: nothing stops.
  const auto notices = app_->notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Halvex — a sincronização parou"), 0);

  // The application is ending: the next close goes through untouched.
  EXPECT_FALSE(window_handlers::on_main_window_close(app_, state_));
  EXPECT_EQ(timeline_->count("unit start"), 1u);
}

TEST_F(HostTest, CloseWhileQuittingOrWithoutStateIsLetThrough) {
  state_->tray_available = true;
  EXPECT_FALSE(window_handlers::on_main_window_close(app_, nullptr));
  state_->quitting = true;
  EXPECT_FALSE(window_handlers::on_main_window_close(app_, state_));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(timeline_->marks().empty()) << timeline_->text();
}

// ---- the hand-over and its race with a later take-over

TEST_F(HostTest, AHandOverOvertakenByATakeOverLeavesTheDaemonStopped) {
  release_gate_ = std::make_shared<std::latch>(1);
  start("s1");
  ASSERT_TRUE(eventually([&] { return running("s1"); }));
  auto handoff = std::async(std::launch::async, [&] { run_on_runtime(handover::handoff_to_daemon(app_, state_)); });
  // The hand-over is waiting for s1 to let go; the user brings the window back meanwhile.
  ASSERT_TRUE(eventually([&] { return state_->sync->snapshot_all().empty(); }));
  run_on_runtime(handover::prepare_desktop_sync_takeover(state_));
  release_gate_->count_down();
  handoff.get();
  EXPECT_TRUE(timeline_->has("released s1"));
  EXPECT_FALSE(timeline_->has("unit start")) << timeline_->text();
  EXPECT_EQ(log_.matching("handover ao daemon cancelado").size(), 1u);
}

TEST_F(HostTest, ATakeOverWhileTheUnitStartsHasTheHandOverStopTheUnitItStarted) {
  start("s1");
  ASSERT_TRUE(eventually([&] { return running("s1"); }));
  // The window is shown again while systemctl starts the unit; that take-over found the unit not
  // yet active, so only the hand-over can know it must go again.
  on_unit_start_ = [this] { state_->takeovers.fetch_add(1); };
  run_on_runtime(handover::handoff_to_daemon(app_, state_));
  const auto unit_start = timeline_->position("unit start");
  const auto unit_stop = timeline_->position("unit stop");
  ASSERT_TRUE(unit_start && unit_stop) << timeline_->text();
  EXPECT_LT(*unit_start, *unit_stop);
  EXPECT_EQ(log_.matching("handover ao daemon cancelado").size(), 1u);
}

// An auto-start is building the engine of its first space when `interrupt` happens.
void expect_auto_start_stops_after(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                   std::shared_ptr<Timeline> timeline, std::shared_ptr<std::latch> gate,
                                   const std::function<void()>& interrupt) {
  auto autostart = std::async(std::launch::async, [&] {
    run_on_runtime(handover::auto_start_configured_spaces(app, state));
  });
  ASSERT_TRUE(eventually([&] { return timeline->has("building a"); })) << timeline->text();
  interrupt();
  gate->count_down();
  autostart.get();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(timeline->has("built b")) << timeline->text();
  EXPECT_TRUE(state->sync->snapshot_all().empty());
  EXPECT_TRUE(eventually([&] { return timeline->count("holding a") == timeline->count("released a"); }));
}

TEST_F(HostTest, AnAutoStartUnderWayStartsNoEngineAfterAHandOver) {
  sign_in();
  configure("a");
  configure("b");
  gated_space_ = "a";
  build_gate_ = std::make_shared<std::latch>(1);
  expect_auto_start_stops_after(app_, state_, timeline_, build_gate_, [&] {
    run_on_runtime(handover::handoff_to_daemon(app_, state_));
    EXPECT_TRUE(timeline_->has("unit start"));
  });
  EXPECT_EQ(log_.matching("auto-start interrompido em space=a: o sync foi entregue ao daemon").size(), 1u);
}

TEST_F(HostTest, AnAutoStartUnderWayStartsNoEngineOnceTheApplicationQuits) {
  sign_in();
  configure("a");
  configure("b");
  gated_space_ = "a";
  build_gate_ = std::make_shared<std::latch>(1);
  expect_auto_start_stops_after(app_, state_, timeline_, build_gate_, [&] { state_->quitting = true; });
  EXPECT_EQ(log_.matching("auto-start interrompido em space=a: a aplicação está a sair").size(), 1u);
}

// ---- the daemon watch

TEST_F(HostTest, TheWatcherHandsOverOnEachRiseAndOnlyOnARise) {
  struct Case {
    const char* name;
    std::deque<bool> samples;
    bool takeover_on_rise;
    std::size_t handovers;
  };
  const std::vector<Case> cases = {
      {"one rise, then active for long", {false, false, true, true, true, true}, false, 1},
      {"active from the first look", {true, true, true, true}, false, 0},
      {"up, down, up again", {false, true, false, true, true, true}, false, 2},
      // The take-over stopped the unit it saw rising: the next samples find it inactive.
      {"a take-over began during the rising sample", {false, true, false, false}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    {
      std::lock_guard lock(samples_mutex_);
      unit_samples_ = c.samples;
      samples_taken_ = 0;
      const std::size_t rise = static_cast<std::size_t>(
          std::find(c.samples.begin() + 1, c.samples.end(), true) - c.samples.begin() + 1);
      on_sample_ = [this, c, rise](int taken) {
        if (c.takeover_on_rise && static_cast<std::size_t>(taken) == rise) state_->takeovers.fetch_add(1);
      };
    }
    start("w");
    ASSERT_TRUE(eventually([&] { return running("w"); }));
    auto watcher = platform::runtime::spawn(platform::runtime::Runtime::shared().executor(),
                                            handover::daemon_activation_watcher(state_));
    ASSERT_TRUE(eventually([&] { return samples_taken() >= static_cast<int>(c.samples.size()) + 3; }));
    watcher.abort();
    ASSERT_TRUE(eventually([&] { return watcher.is_finished(); }));
    EXPECT_EQ(log_.matching("daemon ativou enquanto desktop aberto").size(), c.handovers);
    EXPECT_EQ(state_->sync->snapshot_all().empty(), c.handovers > 0);
    state_->sync->stop("w");
    ASSERT_TRUE(eventually([&] { return state_->sync->snapshot_all().empty(); }));
    std::lock_guard lock(samples_mutex_);
    on_sample_ = nullptr;
  }
}

// ---- the auto-start

TEST_F(HostTest, AutoStartWaitsForASessionAndSkipsASpaceWithoutToken) {
  run_on_runtime(handover::auto_start_configured_spaces(app_, state_));
  EXPECT_EQ(log_.matching("auto-start adiado — sem sessão activa").size(), 1u);
  EXPECT_FALSE(timeline_->has("unit stop")) << "without a session the unit is not touched";

  state_->session.replace(halvex_desktop::session::AuthSession{"http://127.0.0.1:1", "usk", "u1", "a@b.c"});
  run_on_runtime(handover::auto_start_configured_spaces(app_, state_));
  EXPECT_TRUE(timeline_->has("unit stop"));
  EXPECT_EQ(log_.matching("nenhum space configurado — nada para auto-iniciar").size(), 1u);

  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({id, "Pasta", "Equipa", "http://127.0.0.1:1",
                                                             (home() / id).string(), 30}));
  }
  ASSERT_TRUE(sync_core::config::save_space_token("b", "tok-b"));
  run_on_runtime(handover::auto_start_configured_spaces(app_, state_));
  EXPECT_EQ(log_.matching("auto-start sem token para a — abre o painel para reautenticar").size(), 1u);
  EXPECT_FALSE(timeline_->has("built a"));
  EXPECT_EQ(log_.matching("✅ auto-start space=b status=Running").size(), 1u);

  // Shown again from the tray: the running space answers its state and is not built twice.
  run_on_runtime(handover::auto_start_configured_spaces(app_, state_));
  EXPECT_EQ(log_.matching("✅ auto-start space=b status=Running").size(), 2u);
  EXPECT_EQ(timeline_->count("built b"), 1u);
  EXPECT_EQ(timeline_->count("unit stop"), 3u);
}

// ---- the tray

TEST_F(HostTest, BuildTrayShowsTheProductIconOrReturnsTheBackendsError) {
  FakeTray refusing;
  refusing.refuse = "sem biblioteca";
  const auto refused = tray::build_tray(refusing, app_, state_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "sem biblioteca");
  EXPECT_TRUE(log_.matching("Tray icon registado").empty());

  FakeTray backend;
  ASSERT_TRUE(tray::build_tray(backend, app_, state_));
  ASSERT_TRUE(backend.shown);
  EXPECT_EQ(backend.shown->id, "halvex-tray");
  EXPECT_EQ(backend.shown->tooltip, "Halvex — a sincronizar em segundo plano");
  std::vector<std::string> menu;
  for (const auto& entry : backend.shown->menu) menu.push_back(entry.separator() ? "---" : entry.id + "=" + entry.text);
  EXPECT_EQ(menu, (std::vector<std::string>{"tray:show=Mostrar janela", "tray:hide=Esconder janela", "---",
                                            "tray:stop_all=Parar todas as sincronizações", "---",
                                            "tray:quit=Sair (pára sincronização)"}));
  EXPECT_EQ(log_.matching("📌 Tray icon registado").size(), 1u);
  backend.on_menu("tray:hide");
  EXPECT_EQ(timeline_->marks(), std::vector<std::string>{"hide"});
}

TEST_F(HostTest, OnlyALeftButtonReleaseOnTheIconTogglesTheWindow) {
  using tray::IconEvent;
  struct Case {
    const char* name;
    IconEvent event;
    bool visible;
    bool main_exists;
    std::vector<std::string> marks;
  };
  const IconEvent left_up{IconEvent::Kind::kClick, IconEvent::Button::kLeft, IconEvent::ButtonState::kUp};
  const std::vector<Case> cases = {
      {"left release, visible", left_up, true, true, {"hide"}},
      {"left release, hidden", left_up, false, true, {"show"}},
      {"left release, no window", left_up, false, false, {}},
      {"left press", {IconEvent::Kind::kClick, IconEvent::Button::kLeft, IconEvent::ButtonState::kDown}, true, true, {}},
      {"right release", {IconEvent::Kind::kClick, IconEvent::Button::kRight, IconEvent::ButtonState::kUp}, true, true, {}},
      {"double click", {IconEvent::Kind::kDoubleClick, IconEvent::Button::kLeft, IconEvent::ButtonState::kUp}, true, true, {}},
      {"pointer enters", {IconEvent::Kind::kEnter, IconEvent::Button::kLeft, IconEvent::ButtonState::kUp}, true, true, {}},
  };
  for (const auto& c : cases) {
    auto timeline = std::make_shared<Timeline>();
    auto app = std::make_shared<RecordingApp>(timeline);
    app->visible = c.visible;
    app->main_exists = c.main_exists;
    log_.clear();
    tray::handle_tray_event(app, state_, c.event);
    EXPECT_EQ(timeline->marks(), c.marks) << c.name;
    // Showing starts the auto-start again (signed out here, so it only says it waits).
    if (c.marks == std::vector<std::string>{"show"}) {
      EXPECT_TRUE(eventually([&] { return !log_.matching("auto-start adiado").empty(); })) << c.name;
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(log_.matching("auto-start adiado").empty()) << c.name;
    }
  }
}

TEST_F(HostTest, TrayMenuEntries) {
  // Show: restored, focused, auto-start again. An unknown id does nothing.
  app_->visible = false;
  tray::handle_menu_event(app_, state_, "tray:show");
  tray::handle_menu_event(app_, state_, "tray:showw");
  tray::handle_menu_event(app_, state_, "tray:hide");
  EXPECT_EQ(timeline_->marks(), (std::vector<std::string>{"show unminimised", "hide"}));
  EXPECT_TRUE(eventually([&] { return log_.matching("auto-start adiado").size() == 1; }));

  // Stop all: running spaces go, a failed one keeps its state; nothing else moves.
  failing_spaces_ = {"bad"};
  start("bad");
  start("good");
  ASSERT_TRUE(eventually([&] { return state_->sync->snapshot("bad").status == SyncStatus::kFailed; }));
  ASSERT_TRUE(eventually([&] { return running("good"); }));
  tray::handle_menu_event(app_, state_, "tray:stop_all");
  ASSERT_TRUE(eventually([&] { return !log_.matching("todas as syncs paradas via tray").empty(); }));
  EXPECT_TRUE(eventually([&] { return timeline_->has("released good"); }));
  const auto left = state_->sync->snapshot_all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].space_id, "bad");
  EXPECT_EQ(left[0].status, SyncStatus::kFailed);
  EXPECT_FALSE(state_->quitting.load());

  // Quit: quitting first, every space stopped, exit 0, the daemon left alone.
  start("good");
  ASSERT_TRUE(eventually([&] { return running("good"); }));
  tray::handle_menu_event(app_, state_, "tray:quit");
  EXPECT_TRUE(state_->quitting.load());
  ASSERT_TRUE(eventually([&] { return timeline_->has("exit 0"); }));
  EXPECT_TRUE(state_->sync->snapshot_all().empty());
  EXPECT_FALSE(timeline_->has("unit start"));
  EXPECT_EQ(log_.matching("👋 a sair via tray").size(), 1u);
}

TEST_F(HostTest, ASecondStartOnlyBringsTheWindowForward) {
  window_handlers::on_second_instance(*app_);
  app_->main_exists = false;
  window_handlers::on_second_instance(*app_);
  EXPECT_EQ(timeline_->marks(), std::vector<std::string>{"show unminimised"});
  EXPECT_EQ(log_.matching("2ª instância tentou abrir — focando a janela existente").size(), 2u);
}

// ---- the start-up hook

TEST_F(HostTest, SetupHookLogsInOrderAndTheTrayDecidesCloseToTray) {
  test_support::FakeTools tools({"which"});  // no systemctl: the bootstrap skips, touching nothing
  struct Case {
    bool tray_works;
    bool tray_available;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    log_.clear();
    halvex_desktop::daemon::DaemonUnit::Operations quiet;
    quiet.stop_for_takeover = [] {};
    quiet.start_for_handoff = [] { return true; };
    quiet.is_active = [] { return false; };
    auto quiet_parts = parts(halvex_desktop::daemon::DaemonUnit({}, std::move(quiet)));
    quiet_parts.timings.watch_interval = 1h;
    auto state = AppState::create(std::move(quiet_parts));
    FakeTray backend;
    if (!c.tray_works) backend.refuse = "biblioteca appindicator indisponível";
    startup::setup_hook(app_, state, &backend);
    EXPECT_EQ(state->tray_available.load(), c.tray_available);
    ASSERT_TRUE(eventually([&] { return !log_.matching("daemon bootstrap (após stop)").empty(); }));
    ASSERT_TRUE(eventually([&] { return !log_.matching("auto-start adiado").empty(); }));
    state->tasks.abort_all();
    const auto messages = log_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "INFO 🚀 Halvex Desktop inicializado (v0.1.36)");
    EXPECT_EQ(messages[1], "INFO 🖼️  Janela principal pronta");
    const auto warning = log_.matching("tray indisponível (");
    if (c.tray_works) {
      EXPECT_TRUE(warning.empty());
    } else {
      ASSERT_EQ(warning.size(), 1u);
      EXPECT_NE(warning[0].find("⚠️  tray indisponível (biblioteca appindicator indisponível) — close-to-tray "
                                "desativado; fechar a janela termina o processo"),
                std::string::npos);
    }
    // Every task the hook started (the watch sleeps for an hour) ended with abort_all and let go
    // of the state.
    backend.on_menu = nullptr;
    backend.on_icon = nullptr;
    const std::weak_ptr<AppState> held = state;
    state.reset();
    EXPECT_TRUE(eventually([&] { return held.expired(); }));
  }
}

TEST(BootstrapOutcomeLine, WritesAbsentAsNoneAndQuotesTheRest) {
  halvex_desktop::daemon::BootstrapOutcome skipped;
  skipped.skipped = "systemd indisponível";
  EXPECT_EQ(startup::bootstrap_outcome_line(skipped),
            "[halvex] daemon bootstrap (após stop): binary=None unit_written=false enabled=false started=false "
            "skipped=Some(\"systemd indisponível\")");
  halvex_desktop::daemon::BootstrapOutcome written;
  written.binary = "/opt/a \"b\"\\c/halvex";
  written.unit_written = true;
  written.enabled = true;
  EXPECT_EQ(startup::bootstrap_outcome_line(written),
            "[halvex] daemon bootstrap (após stop): binary=Some(\"/opt/a \\\"b\\\"\\\\c/halvex\") unit_written=true "
            "enabled=true started=false skipped=None");
}

// ---- the hand-over against the unit operations themselves, the system tools faked

class RealDaemonHostTest : public HostTest {
 protected:
  RealDaemonHostTest() : bundled_(halvex_desktop::daemon::kBundledDaemonVariable, nullptr), user_("USER", "ana") {}

  void SetUp() override {
    HostTest::SetUp();
    halvex_desktop::daemon::Options options;
    options.timeouts = {.query = 5s, .journal = 5s, .action = 5s};
    options.candidates.packaged.clear();
    options.candidates.development.reset();
    auto real_parts = parts(halvex_desktop::daemon::DaemonUnit(std::move(options)));
    real_parts.timings.watch_interval = 1h;
    state_ = AppState::create(std::move(real_parts));
  }

  // Log lines that read exactly "LEVEL message".
  std::size_t said(const std::string& level_and_message) const {
    const auto all = log_.messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), level_and_message));
  }
  // systemctl start calls so far.
  std::size_t unit_starts() const {
    std::size_t n = 0;
    for (const auto& args : desktop_test::args_of(tools_, "systemctl")) {
      n += std::count(args.begin(), args.end(), "start") + std::count(args.begin(), args.end(), "--now");
    }
    return n;
  }
  // A configured space, running; returns how many unit starts had happened when it let go (none
  // yet when it never let go).
  std::shared_ptr<std::optional<std::size_t>> run_space(const std::string& id) {
    configure(id);
    start(id);
    EXPECT_TRUE(eventually([&] { return running(id); }));
    auto starts_at_release = std::make_shared<std::optional<std::size_t>>();
    timeline_->observe([this, id, starts_at_release](const std::string& what) {
      if (what == "released " + id && !*starts_at_release) *starts_at_release = unit_starts();
    });
    return starts_at_release;
  }

  test_support::FakeTools tools_{"which", "systemctl", "loginctl"};
  test_support::ScopedEnv bundled_;
  test_support::ScopedEnv user_;
};

TEST_F(RealDaemonHostTest, TheWindowGoesToTheTrayHandingSyncOnlyToADaemonThatRuns) {
  struct Case {
    std::string name;
    bool daemon_program;
    std::string load;
    std::optional<test_support::FakeTools::Script> start;  // systemctl start scripted
    bool attempted;                                        // the unit was asked to start
    bool daemon_syncs;                                     // else the desktop syncs on
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no daemon program", false, "loaded", std::nullopt, false, false,
       "INFO [halvex] sem daemon para assumir o sync (o programa do daemon `halvex` não está instalado) — o desktop "
       "continua a sincronizar com a janela escondida"},
      {"its unit is not installed", true, "not-found", std::nullopt, false, false,
       "INFO [halvex] sem daemon para assumir o sync (a unit halvex.service não está instalada (estado not-found)) — "
       "o desktop continua a sincronizar com a janela escondida"},
      {"a daemon that starts", true, "loaded", std::nullopt, true, true,
       "INFO 🎯 [halvex] daemon arrancado para assumir o sync após sair do desktop"},
      {"its start fails", true, "loaded", desktop_test::fails("Job for halvex.service failed.\n"), true, false,
       "WARN [halvex] ⚠️  o daemon não assumiu o sync — o desktop retoma 1 space(s)"},
      {"systemctl says it started, the unit never came up", true, "loaded", desktop_test::says(""), true, false,
       "WARN 🎯 [halvex] start daemon falhou (unit instalada?): a unit não ficou activa após o start"},
  };
  state_->tray_available = true;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++n);
    tools_.clear_scripts();
    auto unit = desktop_test::unit("inactive", "enabled");
    unit.load = c.load;
    tools_.set_unit(unit);
    if (c.daemon_program) tools_.add_tool("halvex");
    if (c.start) tools_.script("systemctl", "start", *c.start);
    const auto starts_at_release = run_space(id);
    const std::size_t starts_before = unit_starts();
    log_.clear();

    ASSERT_TRUE(window_handlers::on_main_window_close(app_, state_));
    ASSERT_TRUE(eventually([&] { return said(c.log) > 0; })) << c.log;
    EXPECT_EQ(said(c.log), 1u);
    EXPECT_EQ(unit_starts() > starts_before, c.attempted);
    if (c.attempted) {
      ASSERT_TRUE(starts_at_release->has_value()) << timeline_->text();
      EXPECT_EQ(**starts_at_release, starts_before) << "the unit was started before the engine let go";
    } else {
      EXPECT_FALSE(starts_at_release->has_value()) << "the engine was stopped for nobody";
    }
    if (c.daemon_syncs) {
      EXPECT_EQ(tools_.unit().active, "active");
      EXPECT_TRUE(eventually([&] { return state_->sync->snapshot_all().empty(); }));
    } else {
      // The notice says sync goes on: an engine runs the space.
      EXPECT_TRUE(eventually([&] { return running(id); })) << timeline_->text();
      EXPECT_EQ(log_.matching("daemon arrancado para assumir o sync").size(), 0u);
    }
    EXPECT_EQ(background_notices(), 1);
    EXPECT_FALSE(timeline_->has("exit 0"));

    timeline_->observe(nullptr);
    state_->sync->stop_all();
    ASSERT_TRUE(eventually([&] { return state_->sync->snapshot_all().empty(); }));
    if (c.daemon_program) tools_.remove_tool("halvex");
  }
}

TEST_F(RealDaemonHostTest, ClosingWithoutTrayOrDaemonStillEndsAndSaysSyncStops) {
  run_space("s1");
  ASSERT_TRUE(window_handlers::on_main_window_close(app_, state_));
  ASSERT_TRUE(eventually([&] { return timeline_->has("exit 0"); })) << timeline_->text();
  EXPECT_TRUE(timeline_->has("released s1"));
  EXPECT_EQ(unit_starts(), 0u);
  EXPECT_EQ(said("WARN [halvex] sem daemon para assumir o sync (o programa do daemon `halvex` não está instalado) — "
                 "a sincronização pára até o desktop voltar a arrancar"),
            1u);
  // The window is gone: the person is told by the desktop, not only by a log line.
  const auto notices = app_->notices();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Halvex — a sincronização parou"), 1) << timeline_->text();
}

TEST_F(RealDaemonHostTest, DaemonEnableStartsTheDaemonOnlyAfterTheEnginesLetGoAndTakesThemBackWhenItDoesNotRun) {
  tools_.add_tool("halvex");
  namespace commands = halvex_desktop::commands;
  const commands::Dispatcher dispatcher(
      halvex_desktop::access::AccessControl::product("halvex://localhost", {.service_domain = "halvex.example"}),
      commands::desktop_services(state_, app_));
  // On the shared runtime, as the desktop runs its commands: the hand-over's blocking jobs complete
  // onto it.
  const auto enable = [&] {
    return boost::asio::co_spawn(platform::runtime::Runtime::shared().make_strand(),
                                 dispatcher.invoke({"main", "halvex://localhost/index.html"}, "daemon_enable",
                                                   platform::json::Json::object()),
                                 boost::asio::use_future)
        .get();
  };

  auto starts_at_release = run_space("s1");
  auto reply = enable();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("active"), true);
  ASSERT_TRUE(starts_at_release->has_value()) << timeline_->text();
  EXPECT_EQ(**starts_at_release, 0u) << "enable --now ran before the engine let go";
  EXPECT_TRUE(state_->sync->snapshot_all().empty());

  // Enabled, but the daemon does not come up: the desktop syncs on.
  timeline_->observe(nullptr);
  tools_.set_unit(desktop_test::unit("inactive", "disabled"));
  tools_.script("systemctl", "enable", desktop_test::says(""));
  starts_at_release = run_space("s2");
  log_.clear();
  reply = enable();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("active"), false);
  EXPECT_TRUE(starts_at_release->has_value());
  EXPECT_TRUE(eventually([&] { return running("s2"); })) << timeline_->text();
  EXPECT_EQ(said("WARN [halvex] ⚠️  o daemon não assumiu o sync — o desktop retoma 1 space(s)"), 1u);
}

}  // namespace
