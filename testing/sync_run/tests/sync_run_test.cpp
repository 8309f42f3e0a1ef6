// The halvex-sync-run program: a space run headless from its settings and token files, its
// events on standard output, its end on standard error, and SIGTERM as the way to stop it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_service/fake_service.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "sync_core/config.hpp"
#include "sync_core/space_lock.hpp"
#include "test_support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::Child;
using Output = platform::process::Child::Output;

constexpr const char* kProgram = HALVEX_SYNC_RUN_PROGRAM;
// Longer than the suite's own time limit, which is what turns a hang into a failure.
constexpr std::chrono::milliseconds kUntilItEnds = std::chrono::hours(1);

// The program run with `args`, its output read line by line; destroyed, it is killed and reaped.
std::optional<Child> start_program(std::vector<std::string> args) {
  platform::process::Command command;
  command.argv = {kProgram};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto child = Child::start(command);
  EXPECT_TRUE(child) << fmt::format("{:#}", child.error());
  if (!child) return std::nullopt;
  return std::move(*child);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class SyncRunProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("notes", {"tok-notes"})));
    sync_dir_ = fs::path(std::getenv("HOME")) / "Notes";
    // Tests of one process share HOME: settings left by an earlier test would make a program
    // meant to refuse a space run it instead.
    for (const char* space : {"notes", "other"}) {
      fs::remove(sync_core::config::space_config_path(space));
      fs::remove(sync_core::config::space_token_path(space));
    }
  }

  void write_settings() {
    sync_core::config::SyncConfig config;
    config.api_url = service_->base_url();
    config.space_id = "notes";
    config.sync_dir = sync_dir_.string();
    config.poll_interval_seconds = 5;
    config.ignore = sync_core::config::default_ignore();
    config.max_file_size_bytes = 1 << 20;
    ASSERT_TRUE(sync_core::config::save_space_config(config));
    ASSERT_TRUE(sync_core::config::save_space_token("notes", "tok-notes"));
  }

  static std::string end_line(const Child& child) {
    const auto lines = child.lines(Output::kErr);
    return lines.empty() ? std::string() : lines.back();
  }

  std::unique_ptr<fake_service::FakeService> service_;
  fs::path sync_dir_;
};

TEST_F(SyncRunProgram, SyncsTheSpaceReportsEventsAndStopsOnSigterm) {
  write_settings();
  ASSERT_TRUE(service_->put_file("notes", "docs/hello.md", "hello\n"));
  auto child = start_program({"notes"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for_line(Output::kErr, [](std::string_view l) { return contains(l, "🚀 a correr"); }, 20s));
  std::ifstream in(sync_dir_ / "docs/hello.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello\n");

  // A local edit goes up while the program runs.
  std::ofstream(sync_dir_ / "new.md") << "from disk\n";
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto file = service_->file("notes", "new.md");
        return file && *file && (*file)->content == "from disk\n";
      },
      10s));

  const auto status = child->stop(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << platform::process::describe(*status);
  EXPECT_EQ(end_line(*child), "run ended: ok");
  bool saw_live = false;
  ASSERT_FALSE(child->lines(Output::kOut).empty());
  for (const std::string& line : child->lines(Output::kOut)) {
    auto event = platform::json::parse(line);
    ASSERT_TRUE(event) << line;
    ASSERT_TRUE((*event)["kind"].is_string()) << line;
    saw_live |= (*event)["kind"] == "phase_done" && (*event)["phase"] == "live";
  }
  EXPECT_TRUE(saw_live);
}

TEST_F(SyncRunProgram, ABusySpaceEndsAtOnceNamingTheHolder) {
  write_settings();
  auto held = sync_core::space_lock::try_acquire_or_steal_dead("notes");
  ASSERT_TRUE(held) << fmt::format("{:#}", held.error());
  auto child = start_program({"notes"});
  ASSERT_TRUE(child);
  const auto status = child->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(end_line(*child).starts_with(fmt::format("run ended: LockBusy {{ pid: Some({}) }}", ::getpid())))
      << end_line(*child);
  EXPECT_TRUE(child->lines(Output::kOut).empty());
}

TEST_F(SyncRunProgram, MissingFilesAndBadArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    bool with_settings;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{}, false, 2, "usage: halvex-sync-run SPACE_ID"},
      {{"--help"}, false, 2, "usage: halvex-sync-run SPACE_ID"},
      {{"notes"}, false, 1, "no settings for space notes"},
      {{"other"}, true, 1, "no settings for space other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.with_settings) write_settings();
    auto child = start_program(c.args);
    ASSERT_TRUE(child);
    // The program is only waited on until it ends and its output is read: a refusal takes no
    // time, but a loaded machine may take a long time to start the program at all.
    const auto status = child->wait_exit(kUntilItEnds);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.code);
    ASSERT_TRUE(child->wait_for_line(Output::kErr, [](std::string_view) { return true; }, kUntilItEnds));
    const auto err = child->lines(Output::kErr);
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(contains(err.front(), c.message)) << err.front();
  }
}

}  // namespace
