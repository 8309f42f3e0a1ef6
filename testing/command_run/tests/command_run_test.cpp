// halvex-command-run as a child process against the loopback fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "test_support/fake_tools.hpp"

namespace {

namespace fs = std::filesystem;
using platform::json::Json;

// Runs the program once over `calls` (calls run concurrently, as the dispatcher runs them).
struct Run {
  platform::process::Completed done;
  // Keyed by the number of the input line an answer belongs to, counted from 1, since concurrent
  // calls may answer in any order. Printed objects without a "line" are not here; they stay in
  // `done.out`, where events_of looks for them.
  std::map<std::int64_t, Json> by_line;
};

// `linger`: how long standard input stays open after the calls, for what they start in the
// background.
Run run_calls(const fs::path& work, const std::string& api_url, const std::string& calls, int linger_seconds = 0) {
  { std::ofstream(work / "calls.jsonl", std::ios::trunc) << calls; }
  platform::process::Command command;
  // The shell takes the program as $0, the URL as $1, the calls file as $2 and the seconds as $3,
  // so no path needs quoting inside the script. cat and sleep share one end of the pipe, so the
  // program sees end of input only once the sleep is over. As the last command of the pipeline,
  // the program also gives the exit status checked below.
  command.argv = {"/bin/sh", "-c", "{ /bin/cat \"$2\"; /bin/sleep \"$3\"; } | exec \"$0\" --api-url \"$1\"",
                  HALVEX_COMMAND_RUN_PROGRAM, api_url, (work / "calls.jsonl").string(), std::to_string(linger_seconds)};
  // Runs given the same `work` share this home, which is how a later run finds the session an
  // earlier one saved. The trace level matters to the token searches in standard error: they cover
  // the detailed log too.
  command.env_overrides = {{"HOME", (work / "home").string()}, {"HALVEX_LOG", "trace"}};
  command.timeout = std::chrono::seconds(60);
  auto ran = platform::process::run(command);
  EXPECT_TRUE(ran) << ran.error().full();
  // EXPECT lets the function go on after a failed start, so an empty result stands in; `by_line`
  // is then empty and a caller's ASSERT on its size ends the test.
  Run out{ran ? *ran : platform::process::Completed{}, {}};
  EXPECT_TRUE(out.done.status.success()) << out.done.err;
  std::istringstream lines(out.done.out);
  std::string text;
  while (std::getline(lines, text)) {
    auto parsed = platform::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    if (parsed && parsed->contains("line")) out.by_line[parsed->at("line").get<std::int64_t>()] = *parsed;
  }
  return out;
}

TEST(CommandRun, AnswersEachCallAndRefusesWhatTheCallersPageMayNotSend) {
  const test_support::FakeTools tools({"which", "systemctl"});  // never the real systemd
  auto service = fake_service::FakeService::start().value();
  service->set_user(fake_service::UserAccount::with_token("hvx_usk_run"));
  // The process id keeps test processes running side by side apart; remove_all clears what an
  // earlier process with the same id left behind.
  const fs::path work = fs::temp_directory_path() / ("command-run-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "home");

  auto login = run_calls(work, service->base_url(),
                         R"({"window":"main","origin":null,"cmd":"auth_login","args":{"uskToken":" hvx_usk_run "}})"
                         "\n");
  // An ASSERT, because the second run needs the session this one saves.
  ASSERT_EQ(login.by_line.size(), 1u) << login.done.out;
  EXPECT_EQ(login.by_line[1].at("kind"), "reply");
  // The token was sent with a space on each side and comes back without them.
  EXPECT_EQ(login.by_line[1].at("value").at("usk_token"), "hvx_usk_run");

  // The next start restores the session from its file.
  auto run = run_calls(
      work, service->base_url(),
      R"({"window":"oauth-desktop","origin":"https://halvex.example/cb","cmd":"auth_current","args":{}})"
      "\n"
      R"({"window":"oauth-desktop","origin":"https://halvex.example/cb","cmd":"quit_app"})"
      "\n"
      R"({"window":"main","origin":null,"cmd":"Auth_current"})"
      "\n"
      "not json\n"
      R"({"window":"main","origin":null,"cmd":"space_sync_start","args":{"spaceId":7}})"
      "\n"
      R"({"window":"main","origin":null,"cmd":"auth_current"})"
      "\n");
  auto& by_line = run.by_line;
  // Six lines in, six answers out: the line that is not JSON is answered too and keeps its number,
  // 4.
  ASSERT_EQ(by_line.size(), 6u) << run.done.out;
  EXPECT_EQ(by_line[1].at("value").at("usk_token"), "");
  // This run sends no auth_login, so the account can only come from the restored session.
  EXPECT_EQ(by_line[1].at("value").at("email"), "tester@halvex.test");
  EXPECT_EQ(by_line[2].at("error"), "Command quit_app not allowed by ACL");
  // Command names are case-sensitive: the capital letter alone makes this one unknown.
  EXPECT_EQ(by_line[3].at("error"), "Command Auth_current not found");
  EXPECT_EQ(by_line[4].at("kind"), "rejection");
  // `spaceId` was sent as the number 7, not as a string. Only the start of the message is
  // compared, which leaves the parser's own wording free.
  EXPECT_TRUE(by_line[5].at("error").get<std::string>().starts_with(
      "invalid args `spaceId` for command `space_sync_start`: "));
  EXPECT_EQ(by_line[6].at("value").at("usk_token"), "hvx_usk_run");
  // The refused quit_app must not have taken effect either.
  EXPECT_EQ(run.done.out.find("\"kind\":\"exit\""), std::string::npos);
  // Only standard error is searched, since the replies on standard output rightly carry the token.
  EXPECT_EQ(login.done.err.find("hvx_usk_run"), std::string::npos) << login.done.err;
  EXPECT_EQ(run.done.err.find("hvx_usk_run"), std::string::npos) << run.done.err;
  fs::remove_all(work);
}

// The events a run printed, as "name space_id".
std::vector<std::string> events_of(const Run& run) {
  std::vector<std::string> out;
  std::istringstream lines(run.done.out);
  std::string text;
  while (std::getline(lines, text)) {
    auto parsed = platform::json::parse(text);
    if (!parsed || parsed->value("kind", "") != "event") continue;
    // The payload is JSON text held in a string, so it takes a second parse. A payload of
    // {"space_id":"notes"} under the name "sync:started" gives "sync:started notes"; one that is
    // no object gives the name and a trailing space.
    auto payload = platform::json::parse(parsed->at("payload").get<std::string>());
    const std::string space = payload && payload->is_object() ? payload->value("space_id", "") : "";
    out.push_back(parsed->at("name").get<std::string>() + " " + space);
  }
  return out;
}

TEST(CommandRun, TakesSyncOverAndAutoStartsAsTheDesktopDoes) {
  test_support::FakeTools tools({"which", "systemctl", "loginctl"});
  auto service = fake_service::FakeService::start().value();
  service->set_user(fake_service::UserAccount::with_token("hvx_usk_run"));
  ASSERT_TRUE(service->add_space(fake_service::SpaceSeed::named("notes")));
  const fs::path work = fs::temp_directory_path() / ("command-run-takeover-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "home");
  fs::create_directories(work / "notes");

  // Signed in (calls of one run go concurrently: the sign-in first, on its own).
  auto login = run_calls(work, service->base_url(),
                         R"({"window":"main","origin":null,"cmd":"auth_login","args":{"uskToken":"hvx_usk_run"}})"
                         "\n");
  ASSERT_EQ(login.by_line.size(), 1u) << login.done.out;

  // One space configured; its start stops a running daemon first.
  tools.set_unit({.active = "active", .enabled = "enabled", .main_pid = "808"});
  auto setup = run_calls(
      work, service->base_url(),
      R"({"window":"main","origin":null,"cmd":"space_config_save","args":{"spaceId":"notes","spaceName":"Notas",)"
      R"("workspaceName":"Equipa","syncDir":")" + (work / "notes").string() + R"(","pollIntervalSeconds":30}})"
      "\n",
      3);
  ASSERT_EQ(setup.by_line.size(), 1u) << setup.done.out << setup.done.err;
  EXPECT_EQ(setup.by_line[1].at("kind"), "reply") << setup.done.out;
  EXPECT_EQ(tools.unit().active, "inactive") << "the daemon was left running beside the desktop's engine";

  // A later sign-in starts the configured space by itself, after stopping the daemon again.
  tools.set_unit({.active = "active", .enabled = "enabled", .main_pid = "909"});
  auto later = run_calls(work, service->base_url(),
                         R"({"window":"main","origin":null,"cmd":"auth_login","args":{"uskToken":"hvx_usk_run"}})"
                         "\n",
                         4);
  EXPECT_EQ(tools.unit().active, "inactive");
  const auto events = events_of(later);
  // Other events may come before or after, so only the presence of this one is checked.
  EXPECT_NE(std::find(events.begin(), events.end(), "sync:started notes"), events.end()) << later.done.out;
  fs::remove_all(work);
}

}  // namespace
