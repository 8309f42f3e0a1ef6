// The fake system tools that the desktop's daemon and upgrade suites stand on: what is on the
// PATH, how systemctl's verbs move the unit, scripts, the call log, and the tools that pass
// control on (setsid, dpkg-deb) or only look (pkexec, sudo, which).
#include "test_support/fake_tools.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;
using test_support::FakeTools;
using Args = std::vector<std::string>;

process::Completed run_tool(Args argv) {
  process::Command command;
  command.argv = std::move(argv);
  command.timeout = 20s;
  auto done = process::run(command);
  EXPECT_TRUE(done) << fmt::format("{:#}", done.error());
  return done ? std::move(*done) : process::Completed{};
}

TEST(FakeTools, OnlyTheToolsAskedForAreOnThePathAndTheyArePutBack) {
  const std::string old_path = std::getenv("PATH");
  {
    FakeTools tools({"which", "halvex"});
    EXPECT_EQ(std::string(std::getenv("PATH")), tools.bin_dir().string());
    EXPECT_EQ(run_tool({"which", "halvex"}).out, (tools.bin_dir() / "halvex").string() + "\n");
    const process::Completed missing = run_tool({"which", "systemctl"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.out, "");
    process::Command systemctl;
    systemctl.argv = {"systemctl", "--user", "is-active", "halvex.service"};
    auto absent = process::run(systemctl);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().os_errno(), ENOENT);

    tools.add_tool("systemctl");
    EXPECT_TRUE(run_tool({"which", "systemctl"}).status.success());
    tools.remove_tool("halvex");
    EXPECT_EQ(run_tool({"which", "halvex"}).status.code, 1);
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), old_path);
}

TEST(FakeTools, SystemctlVerbsMoveTheUnitAsAUserManagerWould) {
  FakeTools tools({"systemctl"});
  struct Step {
    Args args;
    int code;
    const char* out;
    FakeTools::Unit after;
  };
  const Step steps[] = {
      {{"--user", "is-active", "halvex.service"}, 3, "inactive\n", {"inactive", "disabled", "0"}},
      {{"--user", "is-enabled", "halvex.service"}, 1, "disabled\n", {"inactive", "disabled", "0"}},
      {{"--user", "enable", "--now", "halvex.service"}, 0, "", {"active", "enabled", "4242"}},
      {{"--user", "is-active", "halvex.service"}, 0, "active\n", {"active", "enabled", "4242"}},
      {{"--user", "show", "halvex.service", "--property=MainPID", "--value"}, 0, "4242\n", {"active", "enabled", "4242"}},
      {{"--user", "show", "halvex.service", "--property=MainPID"}, 0, "MainPID=4242\n", {"active", "enabled", "4242"}},
      {{"--user", "restart", "halvex.service"}, 0, "", {"active", "enabled", "4243"}},
      {{"--user", "daemon-reload"}, 0, "", {"active", "enabled", "4243"}},
      {{"--user", "stop", "halvex.service"}, 0, "", {"inactive", "enabled", "0"}},
      {{"--user", "start", "halvex.service"}, 0, "", {"active", "enabled", "4242"}},
      {{"--user", "disable", "--now", "halvex.service"}, 0, "", {"inactive", "disabled", "0"}},
      {{"--user", "frobnicate"}, 1, "", {"inactive", "disabled", "0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(step.args, " ")));
    Args argv{"systemctl"};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    const process::Completed done = run_tool(argv);
    EXPECT_EQ(done.status.code, step.code) << done.err;
    EXPECT_EQ(done.out, step.out);
    const FakeTools::Unit unit = tools.unit();
    EXPECT_EQ(unit.active, step.after.active);
    EXPECT_EQ(unit.enabled, step.after.enabled);
    EXPECT_EQ(unit.main_pid, step.after.main_pid);
  }
  // Every call, with its exact arguments, in order.
  const auto calls = tools.calls_of("systemctl");
  ASSERT_EQ(calls.size(), std::size(steps));
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, steps[i].args);
}

TEST(FakeTools, ScriptsReplaceTheDefaultByVerbThenByTool) {
  FakeTools tools({"systemctl", "halvex", "journalctl"});
  tools.set_unit({.active = "active", .enabled = "enabled", .main_pid = " 12 "});
  tools.script("systemctl", "restart", {.out = "", .err = "Job failed.\n", .exit = 1, .signal = {}, .delay = 0ms});
  tools.script("halvex", "", {.out = "any verb\n", .err = "", .exit = 0, .signal = {}, .delay = 0ms});
  tools.script("halvex", "version", {.out = "  1.4.2 \n", .err = "warn\n", .exit = 0, .signal = {}, .delay = 0ms});
  tools.script("journalctl", "", {.out = "", .err = "", .exit = 0, .signal = SIGKILL, .delay = 0ms});

  const process::Completed restart = run_tool({"systemctl", "--user", "restart", "halvex.service"});
  EXPECT_EQ(restart.status.code, 1);
  EXPECT_EQ(restart.err, "Job failed.\n");
  EXPECT_EQ(tools.unit().main_pid, " 12 ");  // a scripted verb changes nothing
  EXPECT_EQ(run_tool({"systemctl", "--user", "show", "halvex.service", "--property=MainPID", "--value"}).out, " 12 \n");

  const process::Completed version = run_tool({"halvex", "version"});
  EXPECT_EQ(version.out, "  1.4.2 \n");
  EXPECT_EQ(version.err, "warn\n");
  EXPECT_EQ(run_tool({"halvex", "update"}).out, "any verb\n");
  EXPECT_EQ(run_tool({"journalctl", "--user", "-u", "halvex.service"}).status.signal, SIGKILL);

  // A delay outlasting the caller's time-out is a hanging tool.
  tools.script("halvex", "version", {.out = "late\n", .err = "", .exit = 0, .signal = {}, .delay = 30s});
  process::Command hanging;
  hanging.argv = {"halvex", "version"};
  hanging.timeout = 300ms;
  auto timed_out = process::run(hanging);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().root_is<process::TimedOut>());
}

TEST(FakeTools, ElevationToolsRecordTheFileTheyWereGivenAndRunNothing) {
  FakeTools tools({"pkexec", "sudo"});
  const fs::path dir = tools.scratch_dir() / "private";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  const fs::path deb = dir / "halvex_1.0_amd64.deb";
  std::ofstream(deb, std::ios::binary) << "abc";
  ::chmod(deb.c_str(), 0600);
  const fs::path sentinel = tools.scratch_dir() / "ran";

  for (const char* tool : {"pkexec", "sudo"}) {
    SCOPED_TRACE(tool);
    // Were anything run, dpkg's stand-in here would leave the sentinel.
    EXPECT_TRUE(run_tool({tool, "touch", sentinel.string(), deb.string()}).status.success());
    EXPECT_FALSE(fs::exists(sentinel));
    const auto calls = tools.calls_of(tool);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].file);
    const FakeTools::FileSeen& seen = *calls[0].file;
    EXPECT_EQ(seen.path, deb.string());
    EXPECT_TRUE(seen.regular);
    EXPECT_EQ(seen.size, 3u);
    EXPECT_EQ(seen.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(seen.mode, 0600u);
    EXPECT_EQ(seen.dir_mode, 0700u);
    EXPECT_EQ(seen.dir_uid, ::getuid());
  }
}

TEST(FakeTools, SetsidRunsTheRestInANewSession) {
  FakeTools tools({"setsid", "halvex"});
  // Started in a group of its own, as the desktop starts it, setsid must fork to lead a session.
  auto started = process::spawn_detached([] {
    process::Command command;
    command.argv = {"setsid", "halvex", "update"};
    return command;
  }());
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  std::vector<FakeTools::Call> updates;
  for (int i = 0; i < 500 && updates.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    updates = tools.calls_of("halvex");
  }
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].args, Args{"update"});
  EXPECT_EQ(updates[0].sid, updates[0].pid);
  EXPECT_NE(updates[0].sid, ::getsid(0));
  EXPECT_EQ(tools.calls_of("setsid").at(0).args, (Args{"halvex", "update"}));
}

TEST(FakeTools, DpkgDebIsTheRealOneAndDpkgQueryAnswersSetPackages) {
  if (!fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no /usr/bin/dpkg-deb";
  FakeTools tools({"dpkg-deb", "dpkg-query"});
  const fs::path tree = tools.scratch_dir() / "pkg";
  fs::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN" / "control") << "Package: halvex\nVersion: 1.2.3\nArchitecture: amd64\n"
                                                "Maintainer: Tests <tests@example.invalid>\nDescription: test\n";
  const fs::path deb = tools.scratch_dir() / "halvex.deb";
  const process::Completed built = run_tool({"dpkg-deb", "--build", tree.string(), deb.string()});
  ASSERT_TRUE(built.status.success()) << built.err;
  const process::Completed field = run_tool({"dpkg-deb", "-f", deb.string(), "Package"});
  EXPECT_TRUE(field.status.success()) << field.err;
  EXPECT_EQ(field.out, "halvex\n");

  tools.set_package("hal-vex", "0.1.30");
  EXPECT_EQ(run_tool({"dpkg-query", "-W", "-f=${Version}", "hal-vex"}).out, "0.1.30");
  const process::Completed unknown = run_tool({"dpkg-query", "-W", "-f=${Version}", "other"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_EQ(unknown.err, "dpkg-query: no packages found matching other\n");
}

TEST(FakeTools, WithoutAStateFileNoToolActs) {
  FakeTools tools({"systemctl"});
  process::Command command;
  command.argv = {"systemctl", "--user", "enable", "--now", "halvex.service"};
  command.env_removed = {"HALVEX_FAKE_TOOLS_STATE"};
  auto done = process::run(command);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code, 97);
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(tools.unit().active, "inactive");
}

}  // namespace
