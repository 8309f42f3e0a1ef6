// Take-over, hand-over and the start-up bootstrap of the unit file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "host/daemon/daemon.hpp"
#include "platform/files.hpp"
#include "test_support/fake_tools.hpp"
#include "test_support/scoped_env.hpp"
#include "tool_scripts.hpp"

namespace {

namespace fs = std::filesystem;
namespace daemon = halvex_desktop::daemon;
using namespace std::chrono_literals;
using namespace desktop_test;
using Lines = std::vector<std::string>;

}  // namespace

namespace halvex_desktop::daemon {
// Readable failures.
void PrintTo(const BootstrapOutcome& o, std::ostream* out) {
  *out << "{binary=" << o.binary.value_or("none") << ", unit_written=" << o.unit_written << ", enabled=" << o.enabled
       << ", started=" << o.started << ", skipped=" << o.skipped.value_or("none") << "}";
}
}  // namespace halvex_desktop::daemon

namespace {

// Fixture that runs the daemon code against fake command-line tools. Tests set the unit's state or
// script one subcommand's answer, call the function, then compare the calls the tools saw and the
// messages the log captured. Comparing the whole transcript also catches extra calls and a wrong
// order.
class Handover : public testing::Test {
 protected:
  Handover() : tools_({"which", "systemctl", "loginctl", "halvex"}), user_("USER", "ana") {
    options_.timeouts = {.query = 2s, .journal = 2s, .action = 2s};
    // With no packaged or development program to pick, the fake `halvex` tool is the one these
    // tests control by adding or removing it.
    options_.candidates.packaged.clear();
    options_.candidates.development.reset();
  }

  FakeTools tools_;
  // The user name appears again in the expected `loginctl enable-linger ana`.
  test_support::ScopedEnv user_;
  daemon::Options options_;
  LogCapture log_;
};

TEST_F(Handover, TakeOverOfAnInactiveUnitIsSilent) {
  daemon::stop_for_desktop_takeover(options_);
  // One question is enough: an inactive unit gets no stop command and leaves no message.
  EXPECT_EQ(transcript(tools_), (Lines{"which systemctl", "systemctl --user is-active halvex.service"}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Handover, TakeOverStopsAnActiveUnitAndSaysSo) {
  tools_.set_unit(unit("active", "enabled", "12"));
  daemon::stop_for_desktop_takeover(options_);
  const Lines calls = transcript(tools_);
  // Must be fatal, because the range built next reads four elements. Calls after the stop are
  // allowed and are not compared.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(Lines(calls.begin(), calls.begin() + 4),
            (Lines{"which systemctl", "systemctl --user is-active halvex.service", "which systemctl",
                   "systemctl --user stop halvex.service"}));
  // The message says active=false although the unit began as active, so it reports the state after
  // the stop.
  EXPECT_EQ(log_.messages(),
            (Lines{"INFO 🎯 [halvex] systemd halvex parado para o desktop assumir o sync (active=false, enabled=true)"}));
}

TEST_F(Handover, TakeOverFailureIsOneWarningWithSystemctlsOwnOutput) {
  tools_.set_unit(unit("active", "enabled", "12"));
  // Replaces the answer to `stop` alone; the other subcommands still follow the unit's state, so
  // the code does get as far as stopping.
  tools_.script("systemctl", "stop", fails("Failed to stop halvex.service: Access denied\n"));
  daemon::stop_for_desktop_takeover(options_);
  // the log escapes the trailing line feed so that the event stays one line
  EXPECT_EQ(log_.messages(), (Lines{"WARN 🎯 [halvex] parar systemd halvex: systemctl stop falhou: Failed to stop "
                                    "halvex.service: Access denied\\n"}));
}

TEST_F(Handover, HandOverSkipsAnActiveUnit) {
  tools_.set_unit(unit("active", "enabled", "12"));
  daemon::start_for_handoff(options_);
  // An active unit ends the hand-over after the query: no lingering, no reload, no start.
  EXPECT_EQ(transcript(tools_), (Lines{"which systemctl", "systemctl --user is-active halvex.service"}));
  EXPECT_EQ(log_.messages(), (Lines{"INFO [halvex] handoff skip: daemon já activo"}));
}

TEST_F(Handover, HandOverLingersReloadsStartsAndSeesTheUnitActive) {
  // The order compared below matters: the reload comes before the start, so that systemd uses the
  // unit file as it is on disk, and the last `is-active` is what confirms the start.
  EXPECT_TRUE(daemon::start_for_handoff(options_));
  EXPECT_EQ(transcript(tools_), (Lines{"which systemctl", "systemctl --user is-active halvex.service",
                                       "loginctl enable-linger ana", "systemctl --user daemon-reload",
                                       "systemctl --user start halvex.service",
                                       "systemctl --user is-active halvex.service"}));
  EXPECT_EQ(log_.messages(), (Lines{"INFO 🎯 [halvex] daemon arrancado para assumir o sync após sair do desktop"}));

  log_.clear();
  // The first start left the unit active, and an active unit would take the skip path and never
  // reach the scripted failure.
  tools_.set_unit(unit("inactive", "disabled"));
  tools_.script("systemctl", "start", fails("Unit halvex.service not found.\n", 5));
  EXPECT_FALSE(daemon::start_for_handoff(options_));
  EXPECT_EQ(log_.messages(),
            (Lines{"WARN 🎯 [halvex] start daemon falhou (unit instalada?): Unit halvex.service not found.\\n"}));

  // A start that systemctl calls a success but after which the unit is not active is no start.
  log_.clear();
  tools_.script("systemctl", "start", says(""));
  // The scripted answer succeeds without making the unit active, so the result has to come from
  // the query that follows the start and not from the exit status.
  EXPECT_FALSE(daemon::start_for_handoff(options_));
  EXPECT_EQ(log_.messages(),
            (Lines{"WARN 🎯 [halvex] start daemon falhou (unit instalada?): a unit não ficou activa após o start"}));
}

TEST_F(Handover, OnlyADaemonWithAProgramAndALoadedUnitCanTakeOver) {
  // `systemctl` and `program` say whether the tool is present, and `load` is the unit's load
  // state.
  struct Case {
    std::string name;
    bool systemctl;
    bool program;
    std::string load;
    std::string refusal;  // empty: ready
  };
  // Each refusal case breaks exactly one condition, so the expected text points to that check
  // whatever the order of the checks. The load state is repeated in the message, which tells a
  // missing unit from a masked one.
  const std::vector<Case> cases = {
      {"ready", true, true, "loaded", ""},
      {"no systemd", false, true, "loaded", "systemd indisponível nesta plataforma"},
      {"no daemon program", true, false, "loaded", "o programa do daemon `halvex` não está instalado"},
      {"no unit", true, true, "not-found", "a unit halvex.service não está instalada (estado not-found)"},
      {"a masked unit", true, true, "masked", "a unit halvex.service não está instalada (estado masked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.systemctl) tools_.remove_tool("systemctl");
    if (!c.program) tools_.remove_tool("halvex");
    auto u = unit("inactive", "enabled");
    u.load = c.load;
    tools_.set_unit(u);
    const auto ready = daemon::ready_for_handoff(options_);
    if (c.refusal.empty()) {
      EXPECT_TRUE(ready) << ready.error().full();
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().full(), c.refusal);
    }
    // Puts both tools back, so that the next case starts complete and lacks only what it removes
    // itself.
    tools_.add_tool("systemctl");
    tools_.add_tool("halvex");
  }
}

// Adds a program file on disk as the packaged candidate and starts with no unit file, so that each
// test sees the first write. The variable that can name another program is unset until a test sets
// it.
class Bootstrap : public Handover {
 protected:
  Bootstrap() : bundled_(daemon::kBundledDaemonVariable, nullptr) {
    binary_ = tools_.scratch_dir() / "lib" / "halvex";
    fs::create_directories(binary_.parent_path());
    std::ofstream(binary_) << "#!/bin/sh\n";
    options_.candidates.packaged = binary_.string();
    unit_ = daemon::unit_path(platform::files::home_dir().value());
    // Removes the directory as well as the file, so the first write also has to create its parent.
    fs::remove_all(unit_.parent_path());
  }

  // Built with the daemon's own functions, so a comparison with it shows that the right program
  // was rendered, not that the unit's text is correct.
  std::string expected_unit(const fs::path& binary) const {
    return daemon::render_unit(daemon::exec_start_path(binary.string()).value());
  }

  test_support::ScopedEnv bundled_;
  fs::path binary_;
  fs::path unit_;
};

TEST_F(Bootstrap, WritesReloadsAndEnablesOnce) {
  const auto first = daemon::bootstrap_bundled(options_);
  // The fields are binary, unit written, enabled, started and skipped; `started` stays false even
  // in a full run.
  EXPECT_EQ(first, (daemon::BootstrapOutcome{binary_.string(), true, true, false, std::nullopt}));
  EXPECT_EQ(platform::files::read_file(unit_).value_or(""), expected_unit(binary_));
  // The reload follows the write, since systemd would otherwise go on using the old unit, and
  // `enable` runs only after `is-enabled` has said no.
  EXPECT_EQ(transcript(tools_), (Lines{"which systemctl", "systemctl --user daemon-reload", "loginctl enable-linger ana",
                                       "systemctl --user is-enabled halvex.service",
                                       "systemctl --user enable halvex.service"}));
  EXPECT_EQ(log_.messages(), (Lines{fmt::format("INFO [halvex] bootstrap: unit atualizada em {} → {}", unit_.string(),
                                                binary_.string())}));
  EXPECT_EQ(tools_.unit().active, "inactive") << "the bootstrap never starts the unit";

  // The same text again: no write, no reload, and an enabled unit is not enabled again.
  tools_.clear_calls();
  log_.clear();
  const auto second = daemon::bootstrap_bundled(options_);
  // `enabled` is still true although no `enable` was run: it tells the unit's state, not whether
  // this call changed it.
  EXPECT_EQ(second, (daemon::BootstrapOutcome{binary_.string(), false, true, false, std::nullopt}));
  EXPECT_EQ(transcript(tools_), (Lines{"which systemctl", "loginctl enable-linger ana",
                                       "systemctl --user is-enabled halvex.service"}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Bootstrap, RewritesWhenTheBinaryMoved) {
  ASSERT_TRUE(daemon::bootstrap_bundled(options_).unit_written);
  // The space in the directory name is deliberate: without quotes, systemd would split the path in
  // `ExecStart` at it.
  const fs::path moved = tools_.scratch_dir() / "moved dir" / "halvex";
  fs::create_directories(moved.parent_path());
  std::ofstream(moved) << "#!/bin/sh\n";
  ::setenv(daemon::kBundledDaemonVariable, moved.c_str(), 1);
  tools_.clear_calls();
  log_.clear();
  const auto outcome = daemon::bootstrap_bundled(options_);
  EXPECT_TRUE(outcome.unit_written);
  // The packaged program still exists, so this also shows that the variable takes precedence over
  // it.
  EXPECT_EQ(outcome.binary, moved.string());
  EXPECT_EQ(platform::files::read_file(unit_).value_or(""), expected_unit(moved));
  // Checks the literal line, because `expected_unit` alone would follow any mistake in the
  // rendering.
  EXPECT_NE(expected_unit(moved).find(fmt::format("ExecStart=\"{}\" run\n", moved.string())), std::string::npos);
  EXPECT_EQ(args_of(tools_, "systemctl").at(0), (Args{"--user", "daemon-reload"}));
  EXPECT_EQ(log_.messages().at(0),
            fmt::format("INFO [halvex] bootstrap: unit atualizada em {} → {}", unit_.string(), moved.string()));
}

// The blocks share one fixture, so each undoes its change before the next, and the last block need
// not.
TEST_F(Bootstrap, StopsEarlyWithTheReason) {
  const auto skipped = [&](const daemon::BootstrapOutcome& outcome) { return outcome.skipped.value_or("-"); };
  {
    tools_.remove_tool("systemctl");
    // No binary is reported although one exists: the check for systemd comes before the search for
    // the program.
    EXPECT_EQ(daemon::bootstrap_bundled(options_), (daemon::BootstrapOutcome{{}, false, false, false, "systemd indisponível"}));
    tools_.add_tool("systemctl");
  }
  {
    test_support::ScopedEnv home("HOME", nullptr);
    const auto outcome = daemon::bootstrap_bundled(options_);
    EXPECT_EQ(skipped(outcome), "HOME indisponível");
    // Here the program is already known, so the home directory is needed only after the search.
    EXPECT_EQ(outcome.binary, binary_.string());
  }
  {
    // a quote in the path: systemd would parse it; nothing is written
    const fs::path odd = tools_.scratch_dir() / "it's" / "halvex";
    fs::create_directories(odd.parent_path());
    std::ofstream(odd) << "#!/bin/sh\n";
    // Points the variable at the odd path for this block only; the packaged candidate would
    // otherwise be chosen.
    test_support::ScopedEnv bundled(daemon::kBundledDaemonVariable, odd.c_str());
    log_.clear();
    const auto outcome = daemon::bootstrap_bundled(options_);
    // The rejected path is still reported as the binary, so the caller can tell which program was
    // refused.
    EXPECT_EQ(outcome, (daemon::BootstrapOutcome{odd.string(), false, false, false,
                                                 "caminho do binário inválido para a unit"}));
    EXPECT_FALSE(fs::exists(unit_));
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_TRUE(log_.messages()[0].starts_with("WARN [halvex] bootstrap: caminho do binário inválido para a unit"));
  }
  {
    // Both sources have to go: with either the candidate or the tool left, a program could still
    // be found.
    options_.candidates.packaged.clear();
    tools_.remove_tool("halvex");
    log_.clear();
    EXPECT_EQ(daemon::bootstrap_bundled(options_),
              (daemon::BootstrapOutcome{{}, false, false, false, "binário halvex não encontrado"}));
    EXPECT_EQ(log_.messages(),
              (Lines{"WARN [halvex] bootstrap: binário não localizado — daemon background não será ativado"}));
  }
  // Covers all four blocks. The search for `systemctl` is recorded under `which`, so it does not
  // count as a run.
  EXPECT_TRUE(args_of(tools_, "systemctl").empty()) << "nothing ran after an early stop";
}

TEST_F(Bootstrap, ADirectoryInTheFilesPlaceIsReportedAndNothingRuns) {
  // Creates a directory at the exact path of the unit file, so the write fails although its parent
  // exists.
  fs::create_directories(unit_);
  test_support::ScopedEnv user("USER", nullptr);
  const auto outcome = daemon::bootstrap_bundled(options_);
  EXPECT_EQ(outcome, (daemon::BootstrapOutcome{binary_.string(), false, false, false, "escrever unit: é uma pasta"}));
  EXPECT_EQ(log_.messages(), (Lines{fmt::format("WARN [halvex] bootstrap: escrever {}: é uma pasta", unit_.string())}));
  // After the failed write only the search for the tool remains: there is no reload and no
  // enabling for a unit that was not written.
  EXPECT_EQ(transcript(tools_), (Lines{"which systemctl"}));
}

TEST_F(Bootstrap, EnableFailureIsAWarningAndTheRestStands) {
  // Without a user name there is nobody to enable lingering for, so `loginctl` is not called, and
  // the rest goes on.
  test_support::ScopedEnv user("USER", nullptr);
  tools_.script("systemctl", "enable", fails("Failed to enable: Access denied\n"));
  const auto outcome = daemon::bootstrap_bundled(options_);
  // A failed `enable` is not an early stop: `skipped` stays empty and the written unit is still
  // reported as written.
  EXPECT_EQ(outcome, (daemon::BootstrapOutcome{binary_.string(), true, false, false, std::nullopt}));
  EXPECT_TRUE(tools_.calls_of("loginctl").empty());
  // The last message is compared because the one about the written unit comes before it.
  EXPECT_EQ(log_.messages().back(), "WARN [halvex] bootstrap: enable falhou: Failed to enable: Access denied\\n");
}

}  // namespace
