// Child processes: how they end, what they read and write, what they inherit, and that neither a
// time-out nor a lingering grandchild leaves the caller waiting or a zombie behind.
#include "platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

process::Command command_of(std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  return command;
}

process::Command shell(std::string script) { return command_of({"sh", "-c", std::move(script)}); }

process::Completed run_ok(const process::Command& command) {
  auto done = process::run(command);
  EXPECT_TRUE(done) << fmt::format("{:#}", done.error());
  return done ? std::move(*done) : process::Completed{};
}

// Children of this process that are zombies, from /proc.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    const char state = text[close + 2];
    const pid_t parent = std::atoi(text.c_str() + close + 4);
    if (parent == ::getpid() && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// True while `pid` exists, zombie or not; false once its parent has reaped it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// True while `pid` runs: a killed grandchild is a zombie until whoever adopted it reaps it.
bool running(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProcessRun, ReportsTheExitCodeOrTheSignalAndBothStreams) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf 'hello\\n'; printf 'oops' >&2", 0, std::nullopt, "hello\n", "oops"},
      {"echo partial; exit 3", 3, std::nullopt, "partial\n", ""},
      {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
      {"kill -KILL $$", std::nullopt, SIGKILL, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const process::Completed done = run_ok(shell(c.script));
    EXPECT_EQ(done.status.code, c.code);
    EXPECT_EQ(done.status.signal, c.signal);
    EXPECT_EQ(done.status.success(), c.code == 0);
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, c.err);
  }
}

TEST(ProcessRun, DrainsAMebibyteOnBothPipesAtOnce) {
  // Each stream alone overflows a pipe: reading one to its end before the other would deadlock.
  const process::Completed done =
      run_ok(shell("head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"));
  EXPECT_TRUE(done.status.success());
  EXPECT_EQ(done.out, std::string(1 << 20, 'o'));
  EXPECT_EQ(done.err, std::string(1 << 20, 'e'));
}

TEST(ProcessRun, StdinIsAtItsEndAndOnlyTheStandardDescriptorsAreOpen) {
  // A descriptor of ours without close-on-exec, which the child must still not get.
  const int leaked = ::dup(STDERR_FILENO);
  ASSERT_GE(leaked, 3);
  const process::Completed done = run_ok(shell("cat; ls /proc/self/fd"));
  ::close(leaked);
  // `cat` ends at once on /dev/null; ls lists 0-2 and the one it opened for the listing.
  std::vector<std::string> fds;
  std::istringstream lines(done.out);
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << done.out;
}

TEST(ProcessRun, StartsWithDefaultSignalsAndAnEmptyMask) {
  // Block and ignore signals here; the child must see neither.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  const process::Completed done = run_ok(shell("grep -E '^(SigBlk|SigIgn)' /proc/self/status"));
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  unsigned long long blocked_bits = ~0ULL;
  unsigned long long ignored_bits = ~0ULL;
  ASSERT_EQ(std::sscanf(done.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_bits, &ignored_bits), 2) << done.out;
  EXPECT_EQ(blocked_bits, 0u);
  // Signals 32 and 33 are glibc's own thread signals, which its posix_spawn leaves ignored and no
  // program sees; every signal a program can name must be at its default.
  EXPECT_EQ(ignored_bits & 0x7fffffffULL, 0u) << done.out;
}

TEST(ProcessRun, StreamsCanBeInheritedOrDiscardedAndTheEnvironmentChanged) {
  ::setenv("HALVEX_PROCESS_TEST_GONE", "still here", 1);
  ::setenv("HALVEX_PROCESS_TEST_KEPT", "kept", 1);
  process::Command command = shell(
      "echo \"$HALVEX_PROCESS_TEST_SET|${HALVEX_PROCESS_TEST_GONE-unset}|$HALVEX_PROCESS_TEST_KEPT|$HOME\"; "
      "echo to-err >&2");
  command.stderr_mode = process::Stream::kDiscard;
  command.env_overrides = {{"HALVEX_PROCESS_TEST_SET", "a b=c"}, {"HOME", "/nowhere"}};
  command.env_removed = {"HALVEX_PROCESS_TEST_GONE"};
  const process::Completed done = run_ok(command);
  ::unsetenv("HALVEX_PROCESS_TEST_GONE");
  ::unsetenv("HALVEX_PROCESS_TEST_KEPT");
  EXPECT_EQ(done.out, "a b=c|unset|kept|/nowhere\n");
  EXPECT_EQ(done.err, "");
}

TEST(ProcessRun, AChildLeadsItsOwnGroupUnlessItReadsOurTerminal) {
  // Prints the shell's pid and the process group of `cut` (the shell's own).
  const std::string script = "echo $$ $(cut -d' ' -f5 /proc/self/stat)";
  const process::Completed own = run_ok(shell(script));
  pid_t pid = 0;
  pid_t group = 0;
  ASSERT_EQ(std::sscanf(own.out.c_str(), "%d %d", &pid, &group), 2) << own.out;
  EXPECT_EQ(group, pid);

  process::Command reads_terminal = shell(script);
  reads_terminal.stdin_mode = process::Stdin::kInherit;
  const process::Completed shared = run_ok(reads_terminal);
  ASSERT_EQ(std::sscanf(shared.out.c_str(), "%d %d", &pid, &group), 2) << shared.out;
  EXPECT_EQ(group, ::getpgrp());
}

TEST(ProcessRun, AMissingProgramIsENOENTAndBadCommandsAreRefused) {
  auto missing = process::run(command_of({"halvex-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT) << fmt::format("{:#}", missing.error());
  auto detached = process::spawn_detached(command_of({"halvex-no-such-program"}));
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().os_errno(), ENOENT);

  EXPECT_FALSE(process::run(command_of({})));
  process::Command bad_name = command_of({"true"});
  bad_name.env_overrides = {{"A=B", "c"}};
  EXPECT_FALSE(process::run(bad_name));
  EXPECT_TRUE(zombie_children().empty());
}

TEST(ProcessRun, ATimeOutKillsTheChildAndItsGroupAndReapsThem) {
  const fs::path pid_file = fs::path(std::getenv("HOME")) / "grandchild.pid";
  const auto before = std::chrono::steady_clock::now();
  process::Command command = shell(fmt::format("sleep 30 & echo $! > {}; echo started; wait", pid_file.string()));
  command.timeout = 300ms;
  auto done = process::run(command);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(done);
  const auto* cause = done.error().root_as<process::TimedOut>();
  ASSERT_NE(cause, nullptr) << fmt::format("{:#}", done.error());
  EXPECT_EQ(cause->after, 300ms);
  EXPECT_EQ(done.error().root_message(), "timed out after 0.3 s");
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(zombie_children().empty());
  // The grandchild was in the child's group: killed too (it may take a moment to go).
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(grandchild));
}

TEST(ProcessRun, AGrandchildInItsOwnSessionHoldingThePipeDoesNotHoldTheCall) {
  const fs::path pid_file = fs::path(std::getenv("HOME")) / "escaped.pid";
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> timeout;
    const char* ending;
  };
  const Case cases[] = {
      // The child ends at once; the grandchild keeps stdout open for 30 s.
      {"child ended, no time-out", std::nullopt, "exit 0"},
      // The child itself outlives the time-out.
      {"child still running at the time-out", 300ms, "sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Command command = shell(fmt::format(
        "setsid sh -c 'echo $$ > {}; exec sleep 30' & while [ ! -s {} ]; do sleep 0.01; done; echo out; {}",
        pid_file.string(), pid_file.string(), c.ending));
    command.timeout = c.timeout;
    const auto before = std::chrono::steady_clock::now();
    auto done = process::run(command);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    if (c.timeout) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().root_is<process::TimedOut>());
    } else {
      ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
      EXPECT_EQ(done->status.code, 0);
      EXPECT_EQ(done->out, "out\n");
    }
    EXPECT_TRUE(zombie_children().empty());
    std::ifstream in(pid_file);
    pid_t escaped = 0;
    in >> escaped;
    if (escaped > 0) ::kill(escaped, SIGKILL);
    fs::remove(pid_file);
  }
}

TEST(ProcessSpawnDetached, ReturnsAtOnceAndTheChildIsReapedInTheBackground) {
  const fs::path marker = fs::path(std::getenv("HOME")) / "detached.txt";
  const auto before = std::chrono::steady_clock::now();
  process::Command command = shell(fmt::format("sleep 1; echo $HALVEX_DETACHED > {}", marker.string()));
  command.env_overrides = {{"HALVEX_DETACHED", "ran"}};
  auto pid = process::spawn_detached(command);
  ASSERT_TRUE(pid) << fmt::format("{:#}", pid.error());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 800ms);  // not the child's second
  EXPECT_TRUE(alive(*pid));
  // Gone entirely, not left a zombie: kill(pid, 0) fails only once it has been reaped.
  for (int i = 0; i < 500 && alive(*pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(*pid));
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "ran\n");
  EXPECT_TRUE(zombie_children().empty());
}

TEST(ProcessChild, ReadsLinesWhileRunningAndStopsOnASignal) {
  std::vector<std::string> handled;
  std::mutex handled_mutex;
  process::Child::Handlers handlers;
  handlers.on_err_line = [&](std::string_view line, process::Child::Clock::time_point) {
    std::lock_guard lock(handled_mutex);
    handled.emplace_back(line);
  };
  auto child = process::Child::start(
      shell("trap 'echo bye; exit 7' TERM; echo log1 >&2; echo ready; while :; do sleep 0.05; done"),
      std::move(handlers));
  ASSERT_TRUE(child) << fmt::format("{:#}", child.error());
  using Output = process::Child::Output;
  ASSERT_TRUE(child->wait_for_line(Output::kOut, [](std::string_view l) { return l == "ready"; }, 10s));
  EXPECT_FALSE(child->wait_exit(0ms));
  const auto status = child->stop(SIGTERM, 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(child->lines(Output::kOut), (std::vector<std::string>{"ready", "bye"}));
  EXPECT_EQ(child->lines(Output::kErr), (std::vector<std::string>{"log1"}));
  std::lock_guard lock(handled_mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"log1"}));
}

TEST(ProcessChild, DestroyingItKillsAndReapsItsGroup) {
  const fs::path pid_file = fs::path(std::getenv("HOME")) / "child-grandchild.pid";
  pid_t pid = 0;
  {
    auto child = process::Child::start(shell(fmt::format("sleep 30 & echo $! > {}; echo up; wait", pid_file.string())));
    ASSERT_TRUE(child);
    pid = child->pid();
    ASSERT_TRUE(child->wait_for_line(process::Child::Output::kOut, [](std::string_view l) { return l == "up"; }, 10s));
    process::Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(zombie_children().empty());
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(grandchild));
}

TEST(ProcessChild, AnUnfinishedLastLineIsKeptAsPartial) {
  auto child = process::Child::start(shell("printf 'one\\ntwo'"));
  ASSERT_TRUE(child);
  const auto status = child->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  using Output = process::Child::Output;
  EXPECT_EQ(child->lines(Output::kOut), (std::vector<std::string>{"one"}));
  EXPECT_EQ(child->partial(Output::kOut), "two");
  EXPECT_TRUE(child->closed(Output::kOut));
  EXPECT_FALSE(child->wait_for_line(Output::kOut, [](std::string_view l) { return l == "two"; }, 1s));
}

}  // namespace
