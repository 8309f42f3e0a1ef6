#pragma once
// What the engine suites share: a fake service on loopback with one space ("notes", sync token
// "tok-notes"), a real sync folder under the test's HOME, the settings that point at both, and
// the engine's core built from them (the internal class the engine's passes are members of), and
// the front door over it for what a host or a command does. Also a capture of the engine's log
// lines, a progress channel the engine reports to when made with build(), and a few file helpers.
//
//   class MyTest : public engine_test::EngineTest {};
//   TEST_F(MyTest, Something) {
//     options_.timings.status_period = 20ms;   // before make_engine()
//     auto& engine = make_engine();
//     EXPECT_TRUE(run(engine.write_remote_text("a.md", "x\n")));
//   }

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../src/engine/engine_core.hpp"  // the internal core, for the engine's own tests
#include "fake_service/fake_service.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "sync_core/config.hpp"
#include "sync_core/db.hpp"
#include "sync_core/engine.hpp"
#include "sync_core/status.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/ignore.hpp"
#include "sync_core/progress.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"

namespace engine_test {

// Names in `dir` and below as they are (links not resolved), sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The events of one kind, in order.
template <class Kind>
std::vector<Kind> only(const std::vector<sync_core::progress::ProgressEvent>& list) {
  std::vector<Kind> out;
  for (const auto& event : list) {
    if (const auto* found = std::get_if<Kind>(&event)) out.push_back(*found);
  }
  return out;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync_core::engine::EngineCore;
using sync_core::engine::SyncEngine;
using EventChannel = platform::runtime::Channel<sync_core::progress::ProgressEvent>;

inline constexpr const char* kSpace = "notes";
inline constexpr const char* kToken = "tok-notes";

// The log lines of all levels of sync_core while it lives (or what `filter_text` names).
class LogCapture : public test_support::LogCapture {
 public:
  explicit LogCapture(const char* filter_text = "sync_core=trace") : test_support::LogCapture(filter_text) {}
};

// Runs `work` on `executor` and waits for it; a hang aborts the process (the coroutine still
// refers to the test's objects, so there is nothing safe to return to).
template <class T>
T run_on(const platform::runtime::Executor& executor, platform::runtime::Async<T> work) {
  auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
  if (future.wait_for(60s) != std::future_status::ready) {
    fmt::print(stderr, "engine test: work did not finish within 60 s\n");
    std::abort();
  }
  return future.get();
}

using test_support::eventually;

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in `dir` and below, relative and sorted ("a", "a/b.md").
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: a temporary file of the engine may be gone by the time it is named.
    names.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));

    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    root_ = fs::path(home) / "engine-test";
    // Tests of one process share HOME: start from nothing.
    fs::remove_all(root_);
    const fs::path db = sync_core::config::sqlite_path(kSpace);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    fs::remove(sync_core::status::status_path(kSpace));
    sync_dir_ = root_ / "sync";
    outside_ = root_ / "outside";
    fs::create_directories(sync_dir_);
    fs::create_directories(outside_);

    config_.api_url = service_->base_url();
    config_.space_id = kSpace;
    config_.sync_dir = sync_dir_.string();
    config_.poll_interval_seconds = 5;
    config_.ignore = sync_core::config::default_ignore();
    config_.max_file_size_bytes = 52428800;
    events_ = std::make_shared<EventChannel>(platform::runtime::Runtime::shared().executor());
  }

  void TearDown() override {
    // A blocking job that outlived an aborted await still holds the engine, and the engine may
    // read this fixture's clock: let it finish before the fixture goes.
    if (engine_) {
      EXPECT_TRUE(eventually([&] { return engine_.use_count() == 1; }, 10s));
    }
    engine_.reset();
    service_.reset();
  }

  // Makes the conflict-copy names, the marker times and the marks' ages predictable.
  void use_manual_clock() { options_.clock = &clock_; }

  // Replaces the service with a fresh one started with `options`, holding the test space, and
  // points the config at it. Call before the engine is built.
  void restart_service(fake_service::ServiceOptions options) {
    service_.reset();
    auto started = fake_service::FakeService::start(std::move(options));
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
    config_.api_url = service_->base_url();
  }

  // Builds (or rebuilds) the engine from config_ and options_.
  EngineCore& make_engine() {
    engine_.reset();
    auto created = EngineCore::create(config_, kToken, options_);
    if (!created) {
      ADD_FAILURE() << fmt::format("{:#}", created.error());
      std::abort();
    }
    engine_ = std::move(*created);
    return *engine_;
  }

  // make_engine(), reporting progress to events_.
  EngineCore& build() {
    auto& engine = make_engine();
    engine.with_progress(events_);
    return engine;
  }

  // The front door over the engine built last, as a host or a command holds it.
  SyncEngine front_door() const { return SyncEngine(engine_); }

  const sync_core::db::StateDb& store() const { return engine_->db(); }

  // Runs `work` on the engine's strand (a fresh strand when there is no engine yet).
  template <class T>
  T run(platform::runtime::Async<T> work) {
    const auto executor = engine_ ? engine_->strand() : platform::runtime::Runtime::shared().make_strand();
    return run_on(executor, std::move(work));
  }

  fs::path local(std::string_view rel) const { return sync_dir_ / std::string(rel); }
  void write_local(std::string_view rel, std::string_view text) const { write_bytes(local(rel), text); }
  std::string read_local(std::string_view rel) const { return read_bytes(local(rel)); }

  // Requests the service received for a route name ("prepare-put", "content", ...).
  std::vector<fake_service::RequestRecord> requests_to(std::string_view route) const {
    std::vector<fake_service::RequestRecord> out;
    for (auto& record : service_->requests()) {
      if (record.route == route) out.push_back(record);
    }
    return out;
  }

  std::string server_text(std::string_view path) const {
    auto file = service_->file(kSpace, path);
    return file && *file ? (*file)->content : std::string("<none>");
  }

  std::string seed(std::string path, std::string content) {
    auto version = service_->put_file(kSpace, std::move(path), std::move(content));
    EXPECT_TRUE(version) << fmt::format("{:#}", version.error());
    return version.value_or("");
  }

  // A file synced on both sides: on the service, on disk and in the store; answers its version.
  std::string synced(const std::string& rel, const std::string& text) {
    const std::string version = seed(rel, text);
    write_local(rel, text);
    sync_core::db::upsert_file_state(store(), rel, version, sync_core::hash::hash_content(text));
    return version;
  }

  // The base_version of each prepare-put the service received, "<none>" for null.
  std::vector<std::string> sent_bases() const {
    std::vector<std::string> out;
    for (const auto& record : requests_to("prepare-put")) {
      auto body = platform::json::parse(record.body);
      out.push_back(body && (*body)["base_version"].is_string() ? (*body)["base_version"].get<std::string>()
                                                                : std::string("<none>"));
    }
    return out;
  }

  // How the folder and the service differ, one line each; empty when they hold the same texts
  // under the same paths and nothing waits to be done: no unprocessed outbox row, no pending
  // pull, no held delete. Paths the ignore rules skip, conflict copies and the conflict markers'
  // folder are left out: they never reach the service.
  std::vector<std::string> differences() const {
    const auto counted = [&](const std::string& rel) {
      return !sync_core::ignore::should_ignore(config_.ignore, rel) && rel.find(".conflict-") == std::string::npos &&
             !rel.starts_with(".halvex-conflicts/");
    };
    std::map<std::string, std::string> in_folder;
    for (const auto& rel : tree(sync_dir_)) {
      if (fs::is_regular_file(fs::symlink_status(local(rel))) && counted(rel)) in_folder[rel] = read_local(rel);
    }
    std::map<std::string, std::string> remote;
    if (auto files = service_->files(kSpace)) {
      for (const auto& file : *files) {
        if (!file.deleted && counted(file.path)) remote[file.path] = file.content;
      }
    }
    std::vector<std::string> out;
    for (const auto& [rel, text] : in_folder) {
      const auto it = remote.find(rel);
      if (it == remote.end()) {
        out.push_back(fmt::format("{}: only in the folder", rel));
      } else if (it->second != text) {
        out.push_back(fmt::format("{}: the folder holds \"{}\", the service \"{}\"", rel, text, it->second));
      }
    }
    for (const auto& [rel, text] : remote) {
      if (!in_folder.contains(rel)) out.push_back(fmt::format("{}: only on the service", rel));
    }
    for (const auto& row : sync_core::db::list_unprocessed_journal(store(), -1)) {
      out.push_back(fmt::format("outbox row {} for {} not processed", row.seq, row.path));
    }
    for (const auto& pull : sync_core::db::list_pending_pulls(store(), -1)) {
      out.push_back(fmt::format("pending pull of {}", pull.path));
    }
    for (const auto& held : sync_core::db::list_pending_deletes(store())) {
      out.push_back(fmt::format("held delete of {}", held.path));
    }
    return out;
  }

  // The folder and the service converge within `limit` (a live run may still be settling) and
  // nothing is left pending; the differences are reported otherwise.
  void expect_converged(std::chrono::milliseconds limit = 10s) const {
    const bool settled = eventually([&] { return differences().empty(); }, limit);
    EXPECT_TRUE(settled) << fmt::format("not converged:\n{}", fmt::join(differences(), "\n"));
  }

  // The events reported since the last drain.
  std::vector<sync_core::progress::ProgressEvent> drain_events() {
    std::vector<sync_core::progress::ProgressEvent> out;
    while (auto event = events_->try_receive()) out.push_back(std::move(*event));
    return out;
  }
  // The same, as their JSON texts.
  std::vector<std::string> drain_event_json() { return drain_event_json(*events_); }
  static std::vector<std::string> drain_event_json(EventChannel& channel) {
    std::vector<std::string> out;
    while (auto event = channel.try_receive()) out.push_back(sync_core::progress::to_json(*event));
    return out;
  }

  std::unique_ptr<fake_service::FakeService> service_;
  fs::path root_;
  fs::path sync_dir_;
  fs::path outside_;  // beside the sync folder: nothing may ever appear in it
  sync_core::config::SyncConfig config_;
  sync_core::engine::EngineOptions options_;
  // 2026-03-14 10:15:30 UTC
  platform::time::ManualClock clock_{platform::time::from_unix_seconds(1773483330)};
  std::shared_ptr<EngineCore> engine_;
  std::shared_ptr<EventChannel> events_;
};

}  // namespace engine_test
