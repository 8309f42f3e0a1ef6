// The halvex-fake-service program: its command line, and the process itself listening, serving
// scripted faults, saving its state and stopping on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_service/cli.hpp"
#include "fake_service/url.hpp"
#include "platform/files.hpp"
#include "raw_http.hpp"

extern char** environ;

namespace fake_service::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CommandLine, ReadsEveryOption) {
  const fs::path fault_file = fs::path(std::getenv("HOME")) / "faults.json";
  ASSERT_TRUE(platform::files::write_durable(fault_file, R"([{"route":"changes","kind":"drop_mid"},{"status":500}])", 0600));
  const std::string fault_path = fault_file.string();
  const std::vector<std::string_view> args = {
      "--port", "8123", "--data-dir", "/tmp/x", "--space", "notes=tok", "--space", "empty", "--user-token", "usk",
      "--user-email", "a@b.c", "--fault", R"({"route":"manifest","status":503,"retry_after":"2"})", "--faults", fault_path,
      "--page-size", "3", "--inline-limit", "10", "--chunk-threshold", "100", "--chunk-size", "7", "--heartbeat-ms", "0",
      "--threads", "1", "--installer-dir", "/tmp/installer", "--request-log", "/tmp/requests.log"};
  const auto parsed = cli::parse(args);
  ASSERT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
  const cli::ProgramOptions& o = *parsed;
  EXPECT_EQ(o.service.port, 8123);
  EXPECT_EQ(o.service.data_dir, fs::path("/tmp/x"));
  ASSERT_EQ(o.spaces.size(), 2);
  EXPECT_EQ(o.spaces[0], (std::pair<std::string, std::optional<std::string>>{"notes", "tok"}));
  EXPECT_EQ(o.spaces[1], (std::pair<std::string, std::optional<std::string>>{"empty", std::nullopt}));
  EXPECT_EQ(o.user_token, "usk");
  EXPECT_EQ(o.user_email, "a@b.c");
  ASSERT_EQ(o.faults.size(), 3);
  EXPECT_EQ(o.faults[0].retry_after, "2");
  EXPECT_EQ(o.faults[1].kind, FaultKind::kDropMidResponse);
  EXPECT_EQ(o.faults[2].status, 500);
  EXPECT_EQ(o.service.page_size, 3);
  EXPECT_EQ(o.service.inline_content_limit, 10);
  EXPECT_EQ(o.service.chunk_threshold, 100);
  EXPECT_EQ(o.service.chunk_size, 7);
  EXPECT_EQ(o.service.heartbeat_interval, 0ms);
  EXPECT_EQ(o.service.threads, 1);
  EXPECT_EQ(o.service.installer_dir, fs::path("/tmp/installer"));
  EXPECT_EQ(o.request_log, fs::path("/tmp/requests.log"));
  EXPECT_FALSE(o.help);
}

TEST(CommandLine, RefusesMistakes) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "--port needs a non-negative integer"},
      {{"--port", "-1"}, "--port needs a non-negative integer"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--space", "=tok"}, "--space needs an id"},
      {{"--space", "notes="}, "--space: the token after `=` is empty"},
      {{"--fault", "not json"}, "--fault"},
      {{"--fault", R"({"kind":"nope"})"}, "--fault"},
      {{"--faults", "/nonexistent/faults.json"}, "--faults /nonexistent/faults.json"},
      {{"--page-size", "0"}, "--page-size must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parsed = cli::parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(fmt::format("{}", parsed.error()).starts_with(c.message)) << fmt::format("{:#}", parsed.error());
  }
}

// The program as a child process whose stdout is a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    std::string program = HALVEX_FAKE_SERVICE_PROGRAM;
    argv.push_back(program.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line of stdout, waiting at most 20 s.
  std::string first_line() {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 20000) <= 0 || ::read(out_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

  // Sends the signal and waits for the exit; answers the wait status.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(ProgramProcess, ServesPrintsItsUrlKeepsStateAndStopsOnTerm) {
  const fs::path data = fs::path(std::getenv("HOME")) / "program-data";
  const fs::path requests = fs::path(std::getenv("HOME")) / "requests.log";
  ASSERT_TRUE(platform::files::write_durable(requests, "earlier line\n", 0600));
  Program program({"--space", "notes=tok", "--user-token", "usk", "--data-dir", data.string(), "--fault",
                   R"({"route":"manifest","status":503,"retry_after":"2"})", "--request-log", requests.string()});
  ASSERT_TRUE(program.started());
  const std::string line = program.first_line();
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:") && line.ends_with("\n")) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(17)));

  RawClient client(port);
  const auto faulted = client.get("/api/device/spaces/notes/files/manifest", "tok");
  ASSERT_TRUE(faulted) << fmt::format("{:#}", faulted.error());
  EXPECT_EQ(faulted->status, 503);
  EXPECT_EQ(faulted->header("Retry-After"), "2");
  EXPECT_EQ(client.get("/api/device/spaces/notes/files/manifest", "tok")->body, R"({"commitHash":"0","entries":[]})");
  EXPECT_EQ(client.get("/api/user/me", "usk")->status, 200);
  EXPECT_EQ(client.get("/api/user/me", "wrong")->status, 401);

  const int status = program.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(data / "spaces" / (url::hex("notes") + ".json")));
  EXPECT_TRUE(fs::exists(data / "user.json"));
  // Appended after what the file held, one line per request, and never a token.
  EXPECT_EQ(platform::files::read_file(requests).value_or("unreadable"),
            "earlier line\n"
            "GET /api/device/spaces/notes/files/manifest 503\n"
            "GET /api/device/spaces/notes/files/manifest 200\n"
            "GET /api/user/me 200\n"
            "GET /api/user/me 401\n");
}

TEST(ProgramProcess, HelpAndMistakesEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {{{"--help"}, 0}, {{"--bogus", "1"}, 2}, {{"--port"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program program(c.args);
    ASSERT_TRUE(program.started());
    const int status = program.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
}

}  // namespace
}  // namespace fake_service::tests
