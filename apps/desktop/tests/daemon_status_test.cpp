// What status() reports for each state of the tools, and where the daemon program is looked for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "host/daemon/daemon.hpp"
#include "platform/json.hpp"
#include "test_support/fake_tools.hpp"
#include "test_support/scoped_env.hpp"
#include "tool_scripts.hpp"

namespace {

namespace fs = std::filesystem;
namespace daemon = halvex_desktop::daemon;
using namespace std::chrono_literals;
using namespace desktop_test;

struct ScriptLine {
  std::string tool;
  std::string verb;
  FakeTools::Script script;
};

struct StatusCase {
  std::string name;
  std::vector<std::string> tools;
  FakeTools::Unit unit;
  std::vector<ScriptLine> scripts;
  std::string expected;  // "{bin}" stands for the tools' directory
  // Compared as a whole and in order, so a row also fixes which queries must not be made. It is
  // empty when systemctl is absent.
  std::vector<Args> systemctl_calls;
};

// The rows expect these queries in this order. The PID query appears just in rows where the unit
// is active; an inactive or failed unit gets the first two and a null pid, even when the unit has
// a PID such as 4242.
const Args kIsActive{"--user", "is-active", "halvex.service"};
const Args kIsEnabled{"--user", "is-enabled", "halvex.service"};
const Args kShowPid{"--user", "show", "halvex.service", "--property=MainPID", "--value"};
// "which" is a tool here too, because programs are looked up by running it. For that reason the
// row without systemctl still lists it.
const std::vector<std::string> kAll{"which", "systemctl", "halvex"};

// Fills in the tools' directory, which is known only once FakeTools exists, long after the table
// was built. Text without the marker, as in the NoDaemon row, comes back unchanged. The 5 is the
// length of "{bin}".
std::string expand(std::string text, const fs::path& bin) {
  for (auto at = text.find("{bin}"); at != std::string::npos; at = text.find("{bin}")) {
    text.replace(at, 5, bin.string());
  }
  return text;
}

// Short enough that a hanging child does not slow the suite, long enough for a stand-in tool built
// with the sanitizers to start on a loaded machine.
daemon::Options quick_options() {
  daemon::Options options;
  options.timeouts.query = 1500ms;
  // With both fixed candidates gone, a daemon that happens to be installed on the machine running
  // the tests cannot be picked up through them. LocateDaemon fills them in again with its own
  // paths.
  options.candidates.packaged.clear();
  options.candidates.development.reset();
  return options;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class DaemonStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(DaemonStatus, ReportsWhatTheToolsSay) {
  const StatusCase& c = GetParam();
  FakeTools tools(c.tools);
  tools.set_unit(c.unit);
  for (const auto& line : c.scripts) tools.script(line.tool, line.verb, line.script);

  const auto started = std::chrono::steady_clock::now();
  const auto status = daemon::status(quick_options());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a hanging child held the call";

  // Comparing the serialised text also fixes the key order and that missing values are written as
  // null rather than left out.
  EXPECT_EQ(platform::json::compact(daemon::to_json(status)), expand(c.expected, tools.bin_dir()));
  std::vector<Args> systemctl;
  for (const auto& call : tools.calls_of("systemctl")) systemctl.push_back(call.args);
  EXPECT_EQ(systemctl, c.systemctl_calls);
  std::vector<Args> which;
  for (const auto& call : tools.calls_of("which")) which.push_back(call.args);
  // Both lookups happen once and in this order in each row, including those where systemctl or
  // halvex is not there to be found.
  EXPECT_EQ(which, (std::vector<Args>{{"systemctl"}, {"halvex"}}));
}

// Builds the expected text. version and pid go in as raw JSON, so a caller passes "null" or a
// string with its own quotes. binary_path follows installed. Doubled braces are fmt's escape for
// literal ones, while "{bin}" arrives as an argument and so survives for expand() to replace.
std::string json(bool installed, const char* version, bool active, bool enabled, const char* pid, bool systemd) {
  return fmt::format(R"({{"installed":{},"binary_path":{},"version":{},"active":{},"enabled":{},"pid":{},"systemd_supported":{}}})",
                     installed, installed ? "\"{bin}/halvex\"" : "null", version, active, enabled, pid, systemd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonStatus,
    testing::Values(
        StatusCase{"NoSystemctl", {"which", "halvex"}, unit("active", "enabled", "7"), {},
                   json(true, "\"0.0.0\"", false, false, "null", false), {}},
        StatusCase{"ActiveEnabled", kAll, unit("active", "enabled", "4242"), {},
                   json(true, "\"0.0.0\"", true, true, "4242", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"Inactive", kAll, unit("inactive", "enabled", "4242"), {},
                   json(true, "\"0.0.0\"", false, true, "null", true), {kIsActive, kIsEnabled}},
        StatusCase{"Failed", kAll, unit("failed", "disabled"), {}, json(true, "\"0.0.0\"", false, false, "null", true),
                   {kIsActive, kIsEnabled}},
        StatusCase{"Static", kAll, unit("inactive", "static"), {}, json(true, "\"0.0.0\"", false, true, "null", true),
                   {kIsActive, kIsEnabled}},
        StatusCase{"Alias", kAll, unit("inactive", "alias"), {}, json(true, "\"0.0.0\"", false, true, "null", true),
                   {kIsActive, kIsEnabled}},
        StatusCase{"Indirect", kAll, unit("inactive", "indirect"), {},
                   json(true, "\"0.0.0\"", false, false, "null", true), {kIsActive, kIsEnabled}},
        StatusCase{"Masked", kAll, unit("inactive", "masked"), {}, json(true, "\"0.0.0\"", false, false, "null", true),
                   {kIsActive, kIsEnabled}},
        StatusCase{"PidZero", kAll, unit("active", "enabled", "0"), {}, json(true, "\"0.0.0\"", true, true, "null", true),
                   {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidPlus", kAll, unit("active", "enabled", "+17"), {}, json(true, "\"0.0.0\"", true, true, "17", true),
                   {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidPadded", kAll, unit("active", "enabled", " 12 \n"), {},
                   json(true, "\"0.0.0\"", true, true, "12", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidNegative", kAll, unit("active", "enabled", "-1"), {},
                   json(true, "\"0.0.0\"", true, true, "null", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidTooLarge", kAll, unit("active", "enabled", "4294967296"), {},
                   json(true, "\"0.0.0\"", true, true, "null", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidLargest", kAll, unit("active", "enabled", "4294967295"), {},
                   json(true, "\"0.0.0\"", true, true, "4294967295", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidSignAlone", kAll, unit("active", "enabled", "+"), {},
                   json(true, "\"0.0.0\"", true, true, "null", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"PidQueryFails", kAll, unit("active", "enabled", "55"),
                   {{"systemctl", "show", says("55\n", 1)}},
                   json(true, "\"0.0.0\"", true, true, "null", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"ActiveWordPadded", kAll, unit("active", "enabled"),
                   {{"systemctl", "is-active", says("  active\n", 3)}},
                   json(true, "\"0.0.0\"", true, true, "null", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"NoDaemon", {"which", "systemctl"}, unit("active", "enabled", "99"), {},
                   json(false, "null", true, true, "99", true), {kIsActive, kIsEnabled, kShowPid}},
        StatusCase{"VersionFails", kAll, unit("inactive", "disabled"),
                   {{"halvex", "version", says("1.2.3\n", 2)}}, json(true, "null", false, false, "null", true),
                   {kIsActive, kIsEnabled}},
        StatusCase{"VersionBlank", kAll, unit("inactive", "disabled"), {{"halvex", "version", says(" \t\n")}},
                   json(true, "null", false, false, "null", true), {kIsActive, kIsEnabled}},
        StatusCase{"VersionTrimmed", kAll, unit("inactive", "disabled"),
                   {{"halvex", "version", says("\u00a0 1.4.2 \n", 0, "noise\n")}},
                   json(true, "\"1.4.2\"", false, false, "null", true), {kIsActive, kIsEnabled}},
        StatusCase{"VersionKilled", kAll, unit("inactive", "disabled"),
                   {{"halvex", "version", killed("1.0\n", 9)}}, json(true, "null", false, false, "null", true),
                   {kIsActive, kIsEnabled}},
        StatusCase{"VersionHangs", kAll, unit("inactive", "disabled"),
                   {{"halvex", "version", hangs("1.0\n", 20s)}},
                   json(true, "null", false, false, "null", true), {kIsActive, kIsEnabled}}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// The desktop's own program installed under the daemon's name must never be run as the daemon.
class SelfAsDaemon : public testing::Test {
 protected:
  SelfAsDaemon() : tools_({"which", "systemctl"}) { tools_.link("halvex", HALVEX_DAEMON_PROBE); }

  // Runs the linked program as a process of its own, so that the process looking up "halvex" is
  // the same program the name leads to. The test binary could not play that part by calling
  // status() itself.
  std::string probe(const char* operation) {
    platform::process::Command command;
    command.argv = {HALVEX_DAEMON_PROBE, operation};
    command.timeout = 30s;
    auto ran = platform::process::run(command);
    // ASSERT_TRUE would not compile in a function that returns a value. A failed run is recorded
    // here and yields an empty string, in which the callers' searches then find nothing.
    EXPECT_TRUE(ran) << ran.error().full();
    return ran ? ran->out : std::string();
  }

  FakeTools tools_;
};

TEST_F(SelfAsDaemon, StatusWarnsAndReportsNotInstalled) {
  tools_.set_unit(unit("inactive", "disabled"));
  const std::string out = probe("status");
  // The warning names the link as found through the PATH, not the program it points to.
  const fs::path found = tools_.bin_dir() / "halvex";
  // Warning and JSON come back in one output, so each is searched for instead of comparing the
  // whole text.
  EXPECT_NE(out.find(fmt::format("[halvex] `{}` resolve para o próprio desktop — daemon CLI não está instalado "
                                 "(ignorando para evitar fork bomb)",
                                 found.string())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"installed":false,"binary_path":null,"version":null,"active":false,"enabled":false,)"
                     R"("pid":null,"systemd_supported":true})"),
            std::string::npos)
      << out;
}

TEST_F(SelfAsDaemon, EnableRefusesAndLocateSkipsIt) {
  EXPECT_NE(probe("enable").find("error: o `halvex` em PATH é o próprio desktop, não o daemon CLI — instala o pacote "
                                 "do daemon"),
            std::string::npos);
  EXPECT_EQ(probe("locate"), "none\n");
  // Arguments start with "--user", which puts the verb at index 1. Queries such as is-active are
  // allowed; only a real enable would mean that the refusal came too late.
  for (const auto& call : tools_.calls_of("systemctl")) {
    EXPECT_NE(call.args.at(1), "enable") << "enable ran although the daemon is the desktop";
  }
}

// Candidates in order: the variable, the packaged path, the development path, then the PATH.
class LocateDaemon : public testing::Test {
 protected:
  // The variable begins unset and no candidate file is created here, so each test adds just the
  // candidates it needs and the others are passed over.
  LocateDaemon() : tools_({"which", "halvex"}), variable_(daemon::kBundledDaemonVariable, nullptr) {
    packaged_ = tools_.scratch_dir() / "packaged" / "halvex";
    development_ = tools_.scratch_dir() / "dev" / "halvex";
    options_ = quick_options();
    options_.candidates.packaged = packaged_.string();
    options_.candidates.development = development_.string();
  }

  // The file gets no execute permission, which is enough because the lookup asks for a regular
  // file and does not run it. The stream is a temporary, so the file is closed before the caller
  // goes on.
  static void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
  }

  FakeTools tools_;
  test_support::ScopedEnv variable_;
  fs::path packaged_;
  fs::path development_;
  daemon::Options options_;
};

TEST_F(LocateDaemon, TakesTheFirstCandidateThatIsARegularFile) {
  // The test climbs from the lowest priority to the highest without removing anything, so each new
  // file has to win over those already there.
  const fs::path path_daemon = tools_.bin_dir() / "halvex";
  EXPECT_EQ(daemon::locate_bundled_daemon(options_), path_daemon.string());

  make_file(development_);
  EXPECT_EQ(daemon::locate_bundled_daemon(options_), development_.string());

  make_file(packaged_);
  EXPECT_EQ(daemon::locate_bundled_daemon(options_), packaged_.string());

  // The blank in the name shows that the variable's value is taken as one path and not split.
  const fs::path bundled = tools_.scratch_dir() / "bundled halvex";
  make_file(bundled);
  ::setenv(daemon::kBundledDaemonVariable, bundled.c_str(), 1);
  EXPECT_EQ(daemon::locate_bundled_daemon(options_), bundled.string());
}

TEST_F(LocateDaemon, SkipsAVariableThatNamesNoFile) {
  make_file(packaged_);
  const fs::path file = tools_.scratch_dir() / "halvex-file";
  make_file(file);
  // Blanks only, a directory, a missing path, and an existing file's name with a blank added: none
  // names a regular file, so the lookup goes on to the packaged path instead of failing.
  for (const std::string& value : {std::string("   "), tools_.scratch_dir().string(), (tools_.scratch_dir() / "nope").string(),
                                  file.string() + " "}) {
    ::setenv(daemon::kBundledDaemonVariable, value.c_str(), 1);
    EXPECT_EQ(daemon::locate_bundled_daemon(options_), packaged_.string()) << "'" << value << "'";
  }
  // the untrimmed value wins when a file has exactly that name
  make_file(file.string() + " ");
  // The variable still holds the loop's last value, which now names a real file and therefore
  // beats the packaged path.
  EXPECT_EQ(daemon::locate_bundled_daemon(options_), file.string() + " ");
}

TEST_F(LocateDaemon, FixedCandidatesAreResolvedThroughLinks) {
  make_file(development_);
  // create_symlink does not create missing parent directories.
  fs::create_directories(packaged_.parent_path());
  fs::create_symlink(development_, packaged_);
  // The result is the link's target, not the packaged path under which it was found.
  EXPECT_EQ(daemon::locate_bundled_daemon(options_), fs::canonical(development_).string());
  EXPECT_TRUE(tools_.calls_of("which").empty()) << "the PATH was searched although a candidate qualified";
}

}  // namespace
