// The daemon and update command bodies as the dispatcher will call them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/daemon_commands.hpp"
#include "commands/update_commands.hpp"
#include "desktop_fixture.hpp"
#include "fake_service/fake_service.hpp"
#include "halvex_desktop/build_info.hpp"
#include "test_support/fake_tools.hpp"
#include "test_support/scoped_env.hpp"
#include "tool_scripts.hpp"

namespace {

namespace commands = halvex_desktop::commands;
namespace daemon = halvex_desktop::daemon;
using namespace std::chrono_literals;
using namespace desktop_test;
using platform::json::Json;

class Commands : public testing::Test {
 protected:
  Commands() {
    // Wide limits: no case in this file is about a timeout, so a slow machine should not cause
    // one.
    context_.daemon.timeouts = {.query = 5s, .journal = 5s, .action = 5s};
    // Without the packaged and development candidates, a halvex installed or built on this machine
    // cannot be picked up in place of the fake one.
    context_.daemon.candidates.packaged.clear();
    context_.daemon.candidates.development.reset();
    context_.blocking_pool = &runtime_.blocking_pool();
  }

  template <class T>
  T run(platform::runtime::Async<T> work) {
    return run_to_end(runtime_, std::move(work));
  }

  platform::runtime::Runtime runtime_{2, 2};
  commands::DaemonContext context_;
};

TEST_F(Commands, DaemonStatusRepliesTheRecordAsJson) {
  FakeTools tools({"which", "systemctl", "halvex"});
  // The sign is deliberate: "+808" has to come out as the JSON number 808. The version's trailing
  // newline has to go as well, and comparing the compact text also pins the order of the keys.
  tools.set_unit(unit("active", "enabled", "+808"));
  tools.script("halvex", "version", says("2.0.1\n"));
  const auto reply = run(commands::daemon_status(context_));
  ASSERT_TRUE(reply);
  EXPECT_EQ(platform::json::compact(*reply),
            fmt::format(R"({{"installed":true,"binary_path":"{}/halvex","version":"2.0.1","active":true,)"
                        R"("enabled":true,"pid":808,"systemd_supported":true}})",
                        tools.bin_dir().string()));
}

// The hand-over stand-in records what it was given: the engines "let go" when it begins, then it
// runs the enable it wraps and says whether the daemon took sync.
TEST_F(Commands, DaemonEnableRunsInsideAHandOverOnlyOnceItsChecksPass) {
  FakeTools tools({"which", "systemctl", "halvex", "loginctl"});
  // Shared by pointer between the test and the hand-over closure, so the counts stay readable
  // however the command stores the closure.
  struct Seen {
    int handovers = 0;
    std::size_t enables_before = 0;  // systemctl enable calls made before the engines let go
    std::vector<bool> daemon_took_sync;
  };
  auto seen = std::make_shared<Seen>();
  // Compares whole arguments, so "is-enabled" is not counted as an "enable".
  const auto enable_calls = [&tools] {
    std::size_t n = 0;
    for (const auto& args : args_of(tools, "systemctl")) n += std::count(args.begin(), args.end(), "enable");
    return n;
  };
  // This lambda is a coroutine: its captures live in the closure object and not in the coroutine
  // frame, so the closure has to stay alive until the coroutine ends. Keeping it in a local of the
  // test does that.
  const commands::Handover handover = [seen, enable_calls](std::function<bool()> start) -> platform::runtime::Async<bool> {
    ++seen->handovers;
    // Adds up over hand-overs, so it is only meaningful after the first one: the second adds the
    // enable call that the first one made.
    seen->enables_before += enable_calls();
    const bool took = start();
    seen->daemon_took_sync.push_back(took);
    co_return took;
  };

  auto reply = run(commands::daemon_enable(context_, handover));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("active"), true);
  EXPECT_EQ(seen->handovers, 1);
  // Zero means that the command left `systemctl enable` to the start function and did not call it
  // on its own beforehand.
  EXPECT_EQ(seen->enables_before, 0u) << "enable --now ran before the engines let go";
  EXPECT_EQ(seen->daemon_took_sync, std::vector<bool>{true});

  // enabled, but the daemon failed to start: the hand-over learns it, so the desktop takes back
  tools.set_unit(unit("inactive", "disabled"));
  // Enable itself succeeds and only the unit's state is bad. The command therefore still replies,
  // with active false and enabled true, while the start function answers false to the hand-over.
  tools.script("systemctl", "enable", says(""));
  tools.script("systemctl", "is-active", says("failed\n", 3));
  tools.script("systemctl", "is-enabled", says("enabled\n"));
  reply = run(commands::daemon_enable(context_, handover));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("active"), false);
  EXPECT_EQ(reply->at("enabled"), true);
  EXPECT_EQ(seen->daemon_took_sync, (std::vector<bool>{true, false}));

  // refused before anything is touched: no hand-over
  tools.remove_tool("halvex");
  reply = run(commands::daemon_enable(context_, handover));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "binário `halvex` não está instalado — instala primeiro o pacote .deb");
  // Both tools are gone now and the systemd text is the one answered, so that check comes before
  // the search for the binary.
  tools.remove_tool("systemctl");
  reply = run(commands::daemon_enable(context_, handover));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "systemd indisponível nesta plataforma");
  // Still the two from the successful calls above: neither refusal reached the hand-over.
  EXPECT_EQ(seen->handovers, 2);

  // a take-over overtook the hand-over before the enable could run
  tools.add_tool("systemctl");
  tools.add_tool("halvex");
  // Answers false without ever calling the start function. The command has to tell this from a
  // start that ran and gave false: the latter is a reply with active false, this one is an error.
  const commands::Handover overtaken = [](std::function<bool()>) -> platform::runtime::Async<bool> { co_return false; };
  reply = run(commands::daemon_enable(context_, overtaken));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "o desktop retomou a sincronização entretanto — o daemon não foi ativado");
}

TEST_F(Commands, JournalTailLinesDefaultTo200AndPassZero) {
  FakeTools tools({"which", "systemctl", "journalctl"});
  tools.script("journalctl", "", says("a\nb\n"));
  // An absent field and an explicit null both become 200, while 0 is a real value and is kept.
  // 4294967295 is 2^32 - 1, the largest 32-bit count, and must arrive without wrapping or turning
  // negative.
  for (const char* args : {"{}", R"({"lines":null})", R"({"lines":0})", R"({"lines":4294967295})"}) {
    auto decoded = commands::decode_arguments<commands::JournalTailArgs>(
        "daemon_journal_tail", commands::Arguments(platform::json::parse(args).value()));
    ASSERT_TRUE(decoded) << args << decoded.error();
    const auto reply = run(commands::daemon_journal_tail(context_, *decoded));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json("a\nb\n"));
  }
  std::vector<std::string> counts;
  // The count is the last argument of journalctl, and the calls are listed in the order of the
  // inputs above.
  for (const auto& call : tools.calls_of("journalctl")) counts.push_back(call.args.back());
  EXPECT_EQ(counts, (std::vector<std::string>{"200", "200", "0", "4294967295"}));
}

TEST_F(Commands, DesktopInfoIsTheBuildsConstants) {
  const auto reply = run(commands::desktop_info());
  ASSERT_TRUE(reply);
  EXPECT_EQ(platform::json::compact(*reply),
            fmt::format(R"({{"version":"{}","platform":"linux","default_api_url":"{}"}})",
                        halvex_desktop::build::kVersion, halvex_desktop::build::kDefaultApiUrl));
}

// One manifest and the exact reply it must give. The reply also decides how many log lines are
// expected, so a failing case has to end in a null `latest`.
struct CheckCase {
  std::string name;
  std::optional<std::string> manifest;  // nullopt: not served (404)
  std::string reply;
};

// Found by googletest through argument-dependent lookup, so a failure prints the case's name and
// not the bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckUpdate : public Commands, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckUpdate, AnswersLatestOrNullAndNeverFails) {
  auto service = fake_service::FakeService::start().value();
  if (GetParam().manifest) service->set_installer_file("desktop-latest.json", *GetParam().manifest);
  platform::http::ClientOptions options;
  options.user_agent = std::string(halvex_desktop::build::kUserAgent);
  auto http = std::make_shared<platform::http::Client>(options);
  LogCapture log;
  const auto reply = run(commands::desktop_check_update(http, service->installer_url()));
  // Holds for the failing cases too: a manifest that is missing or unreadable is a reply with a
  // null `latest`, not an error.
  ASSERT_TRUE(reply);
  EXPECT_EQ(platform::json::compact(*reply), GetParam().reply);
  const auto requests = service->requests();
  // Exactly one request, also when the file is not found or cannot be parsed: the check does not
  // retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/installer/desktop-latest.json");
  EXPECT_EQ(requests[0].user_agent, fmt::format("halvex-desktop/{}", halvex_desktop::build::kVersion));
  EXPECT_FALSE(requests[0].authorization_sent);
  // Failure is read off the expected text. A blank version ends in `"latest":""`, so it counts as
  // a success and must log nothing, while `"latest":null` must log one line.
  const bool failed = GetParam().reply.ends_with(R"("latest":null})");
  EXPECT_EQ(log.messages().size(), failed ? 1u : 0u);
}

// The reply beside this build's own version; `latest` is JSON text.
std::string check_reply(bool available, std::string_view latest) {
  return fmt::format(R"({{"available":{},"current":"{}","latest":{}}})", available, halvex_desktop::build::kVersion,
                     latest);
}
const std::string kNone = check_reply(false, "null");

// SameTrimmed wraps this build's version in a space and a JSON-escaped newline: trimmed, it equals
// the current version, so nothing is available. Blank trims to an empty string, which is answered
// as it is with available false. A number, a missing field and a repeated key are all failures;
// the repeated key does not fall back to either of its values.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckUpdate,
    testing::Values(
        CheckCase{"Newer", R"({"version":"0.2.0","deb_filename":"x.deb"})", check_reply(true, R"("0.2.0")")},
        CheckCase{"SameTrimmed", fmt::format(R"({{"version":" {}\n"}})", halvex_desktop::build::kVersion),
                  check_reply(false, fmt::format(R"("{}")", halvex_desktop::build::kVersion))},
        CheckCase{"Blank", R"({"version":"  "})", check_reply(false, R"("")")},
        CheckCase{"Numeric", R"({"version":2})", kNone}, CheckCase{"Missing", R"({"deb_filename":"x.deb"})", kNone},
        CheckCase{"Duplicate", R"({"version":"0.2.0","version":"0.3.0"})", kNone},
        CheckCase{"NotJson", "<html>", kNone}, CheckCase{"NotFound", std::nullopt, kNone}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST_F(Commands, CheckUpdateFailureIsOneDebugLineWithTheChain) {
  auto service = fake_service::FakeService::start().value();
  auto http = std::make_shared<platform::http::Client>();
  LogCapture log;
  const auto reply = run(commands::desktop_check_update(http, service->installer_url()));
  ASSERT_TRUE(reply);
  // The whole log is compared, so this also pins the level and that the cause appears in the same
  // line and not in a second one.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"DEBUG [halvex] check_update falhou: manifest desktop-latest.json inacessível "
                                      "(404 Not Found)"}));
}

class RunUpdate : public Commands {
 protected:
  // Clears the variable for the test and puts the old value back at the end. The tests can
  // therefore call setenv on it directly without leaking into later ones.
  RunUpdate() : bundled_(daemon::kBundledDaemonVariable, nullptr) {}

  // The fake daemon's "update" call, once the detached child got to it.
  std::optional<FakeTools::Call> update_call(const FakeTools& tools) {
    // The command replies without waiting for the detached child, so the call has to be polled
    // for: 500 rounds of 10 ms, about 5 seconds, before giving up with nullopt.
    for (int i = 0; i < 500; ++i) {
      for (const auto& call : tools.calls_of("halvex")) {
        if (!call.args.empty() && call.args[0] == "update") return call;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  test_support::ScopedEnv bundled_;
};

TEST_F(RunUpdate, StartsTheDaemonsUpdateInANewSessionThroughSetsid) {
  FakeTools tools({"which", "setsid", "halvex"});
  const std::string daemon_path = (tools.bin_dir() / "halvex").string();
  ::setenv(daemon::kBundledDaemonVariable, daemon_path.c_str(), 1);
  const auto reply = run(commands::desktop_run_update(context_));
  ASSERT_TRUE(reply) << reply.error();
  // Null is the whole answer: the update's own outcome is not part of it.
  EXPECT_EQ(*reply, Json(nullptr));
  const auto call = update_call(tools);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (Args{"update"}));
  // A session leader's session id equals its own process id, so equality shows that the update
  // left the session of the process that started it.
  EXPECT_EQ(call->sid, call->pid) << "the update leads a session of its own";
  // setsid is handed the full path from the environment variable, not a bare name to be looked up
  // again.
  EXPECT_EQ(args_of(tools, "setsid"), (std::vector<Args>{{daemon_path, "update"}}));
}

TEST_F(RunUpdate, WithoutSetsidTheDaemonRunsDirectly) {
  FakeTools tools({"which", "halvex"});
  const std::string daemon_path = (tools.bin_dir() / "halvex").string();
  ::setenv(daemon::kBundledDaemonVariable, daemon_path.c_str(), 1);
  // The update fails with exit code 3, yet the reply below is still a success, because the command
  // only starts it.
  tools.script("halvex", "update", fails("update failed later\n", 3));
  const auto reply = run(commands::desktop_run_update(context_));
  ASSERT_TRUE(reply) << reply.error();
  const auto call = update_call(tools);
  ASSERT_TRUE(call);
  // With no setsid to go through, the child stays in the session of the test process.
  EXPECT_EQ(call->sid, ::getsid(0));
}

TEST_F(RunUpdate, NoDaemonAnywhere) {
  // No halvex on the path, and the fixture has cleared the bundled variable, so neither way of
  // finding the daemon gives one. setsid is present, so its absence cannot be the cause of the
  // error.
  FakeTools tools({"which", "setsid"});
  const auto reply = run(commands::desktop_run_update(context_));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "binário halvex empacotado não localizado para self-update");
}

}  // namespace
