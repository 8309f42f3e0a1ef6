// The unit operations: what they run, in which order, and the errors they give.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/daemon/daemon.hpp"
#include "test_support/fake_tools.hpp"
#include "test_support/scoped_env.hpp"
#include "tool_scripts.hpp"

namespace {

namespace daemon = halvex_desktop::daemon;
using namespace std::chrono_literals;
using namespace desktop_test;
using Lines = std::vector<std::string>;

// Actions get only 500 ms because one case hangs for 30 s on purpose and should end quickly.
daemon::Options quick_options() {
  daemon::Options options;
  // Queries get room for a stand-in tool built with the sanitizers on a loaded machine; no case here
  // makes a query hang.
  options.timeouts = {.query = 5s, .journal = 2s, .action = 500ms};
  // Leaves the `which` lookup as the way to find the daemon, so the transcripts do not depend on
  // what this machine has installed or built.
  options.candidates.packaged.clear();
  options.candidates.development.reset();
  return options;
}

const std::vector<std::string> kAll{"which", "systemctl", "journalctl", "loginctl", "halvex"};
// What one status query runs, in order. The main process id comes last because it is asked for
// only when the unit is active; the disable case relies on that and drops the final entry.
const Lines kStatusCalls{"which systemctl",
                         "which halvex",
                         "halvex version",
                         "systemctl --user is-active halvex.service",
                         "systemctl --user is-enabled halvex.service",
                         "systemctl --user show halvex.service --property=MainPID --value"};

Lines with_status(Lines head) {
  head.insert(head.end(), kStatusCalls.begin(), kStatusCalls.end());
  return head;
}

TEST(DaemonEnable, LingersReloadsEnablesAndAnswersTheNewStatus) {
  FakeTools tools(kAll);
  // Sets the name that `loginctl enable-linger` is called with.
  test_support::ScopedEnv user("USER", "ana");
  auto enabled = daemon::enable(quick_options());
  ASSERT_TRUE(enabled) << enabled.error().full();
  EXPECT_TRUE(enabled->active);
  EXPECT_TRUE(enabled->enabled);
  // No script here sets a process id, so 4242 is the fake systemctl's own answer.
  EXPECT_EQ(enabled->pid, 4242u);
  // Both `which` lookups appear twice in the full transcript: once as the checks before anything
  // is changed, and again at the head of the status query.
  EXPECT_EQ(transcript(tools), with_status({"which systemctl", "which halvex", "loginctl enable-linger ana",
                                            "systemctl --user daemon-reload",
                                            "systemctl --user enable --now halvex.service"}));
}

TEST(DaemonEnable, WithoutUserNoLingerAndSystemdsRefusalUntrimmed) {
  FakeTools tools(kAll);
  // loginctl is installed here, so its absence from the transcript comes from the missing user
  // name alone.
  test_support::ScopedEnv user("USER", nullptr);
  tools.script("systemctl", "enable", fails("Failed to enable unit: Unit file halvex.service does not exist.\n"));
  auto enabled = daemon::enable(quick_options());
  ASSERT_FALSE(enabled);
  // The tool's trailing newline stays in the message: the text is passed on untrimmed.
  EXPECT_EQ(enabled.error().full(),
            "systemctl enable --now falhou: Failed to enable unit: Unit file halvex.service does not exist.\n");
  // Ends at the failed enable: no status query follows.
  EXPECT_EQ(transcript(tools), (Lines{"which systemctl", "which halvex", "systemctl --user daemon-reload",
                                      "systemctl --user enable --now halvex.service"}));
}

TEST(DaemonEnable, RefusesWithoutSystemdOrDaemon) {
  {
    // Each block has its own set of fake tools, so the two transcripts start empty. Here the first
    // lookup already fails, and the daemon is not even searched for.
    FakeTools tools({"which", "halvex", "loginctl"});
    auto enabled = daemon::enable(quick_options());
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().full(), "systemd indisponível nesta plataforma");
    EXPECT_EQ(transcript(tools), (Lines{"which systemctl"}));
  }
  {
    // loginctl is present but never called, so lingering is not switched on for a daemon that
    // cannot be enabled.
    FakeTools tools({"which", "systemctl", "loginctl"});
    auto enabled = daemon::enable(quick_options());
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().full(), "binário `halvex` não está instalado — instala primeiro o pacote .deb");
    EXPECT_EQ(transcript(tools), (Lines{"which systemctl", "which halvex"}));
  }
}

// An empty verb leaves the fake systemctl unscripted, with its normal behaviour. The name is not
// just a label: the test picks the operation from its prefix.
struct ActionCase {
  std::string name;
  std::string verb;  // what the fake is scripted on
  FakeTools::Script script;
  std::string error;  // the whole chain; empty: success
};

void PrintTo(const ActionCase& c, std::ostream* out) { *out << c.name; }

class DaemonActions : public testing::TestWithParam<ActionCase> {};

// disable and restart share their shape: one action, then the status.
TEST_P(DaemonActions, DisableAndRestart) {
  const ActionCase& c = GetParam();
  FakeTools tools(kAll);
  tools.set_unit(unit("active", "enabled", "31"));
  if (!c.verb.empty()) tools.script("systemctl", c.verb, c.script);
  // A name that starts with "Disable" runs disable, and every other name runs restart, so a new
  // case must be named accordingly.
  const bool disabling = c.name.starts_with("Disable");
  auto done = disabling ? daemon::disable(quick_options()) : daemon::restart(quick_options());
  const Lines head = disabling ? Lines{"which systemctl", "systemctl --user disable --now halvex.service"}
                               : Lines{"which systemctl", "systemctl --user daemon-reload",
                                       "systemctl --user restart halvex.service"};
  if (c.error.empty()) {
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(done->active, !disabling);
    Lines expected = head;
    // After a disable the unit is inactive, so the query for the main process id, the last of the
    // status calls, is left out.
    const Lines tail = disabling ? Lines{kStatusCalls.begin(), kStatusCalls.end() - 1} : kStatusCalls;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(transcript(tools), expected);
  } else {
    ASSERT_FALSE(done);
    // A prefix match, because the timeout message goes on with a duration after the expected text.
    EXPECT_TRUE(done.error().full().starts_with(c.error)) << done.error().full();
    EXPECT_EQ(transcript(tools), head) << "no status after a failed action";
  }
}

// The killed case wrote nothing, so its expected text stops right after the colon. The timeout
// case hangs for 30 s against a limit of 500 ms, and its message lacks "falhou", which sets a tool
// that did not finish apart from one that failed.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonActions,
    testing::Values(ActionCase{"DisableOk", "", {}, ""}, ActionCase{"RestartOk", "", {}, ""},
                    ActionCase{"DisableFails", "disable", fails("Access denied\n"),
                               "systemctl disable --now falhou: Access denied\n"},
                    ActionCase{"RestartFails", "restart", fails("Job for halvex.service failed.\n", 1),
                               "systemctl restart falhou: Job for halvex.service failed.\n"},
                    ActionCase{"RestartKilled", "restart", killed("", 9), "systemctl restart falhou: "},
                    ActionCase{"RestartTimesOut", "restart", hangs("", 30s), "systemctl restart: timed out after "}),
    [](const testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

TEST(DaemonActions, WithoutSystemdNothingRuns) {
  FakeTools tools({"which", "halvex"});
  // Both operations run while the list is being built, before the first pass of the loop.
  for (auto result : {daemon::disable(quick_options()), daemon::restart(quick_options())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "systemd indisponível nesta plataforma");
  }
  auto journal = daemon::journal_tail(5, quick_options());
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().full(), "systemd indisponível");
  // One lookup per operation: the answer is not remembered from one call to the next, and nothing
  // else runs after it.
  EXPECT_EQ(transcript(tools), (Lines{"which systemctl", "which systemctl", "which systemctl"}));
}

TEST(JournalTail, PassesTheCountAndAnswersTheTextUntrimmed) {
  FakeTools tools(kAll);
  tools.script("journalctl", "", says("  line one\nline two\n\n"));
  // Zero is passed on as "0" and not taken to mean a default; the default of 200 belongs to the
  // command above this function.
  auto text = daemon::journal_tail(0, quick_options());
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*text, "  line one\nline two\n\n");
  EXPECT_EQ(args_of(tools, "journalctl"), (std::vector<Args>{{"--user", "-u", "halvex.service", "--no-pager", "-n", "0"}}));

  tools.script("journalctl", "", fails("No journal files were found.\n"));
  text = daemon::journal_tail(4294967295u, quick_options());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full(), "journalctl falhou: No journal files were found.\n");
  // The largest 32-bit count arrives as written, even though this call fails.
  EXPECT_EQ(args_of(tools, "journalctl").back().back(), "4294967295");

  // systemctl is still there, so the first check passes and the error comes from starting
  // journalctl itself.
  tools.remove_tool("journalctl");
  text = daemon::journal_tail(10, quick_options());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full(), "journalctl: o ficheiro ou a pasta não existe");
}

}  // namespace
