// The unit file the bootstrap writes, and the ExecStart= form of the daemon's path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/daemon/daemon.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace daemon = halvex_desktop::daemon;

constexpr std::string_view kExpectedUnit =
    "[Unit]\n"
    "Description=Halvex \xE2\x80\x94 daemon de sincroniza\xC3\xA7\xC3\xA3o (gerido pelo desktop)\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "StartLimitIntervalSec=120\n"
    "StartLimitBurst=5\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=/usr/lib/halvex-desktop/halvex run\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "Environment=HALVEX_LOG=halvex=info,sync_core=info\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST(UnitFile, OrdinaryPathGivesTheSixteenLinesByteForByte) {
  const auto exec_start = daemon::exec_start_path("/usr/lib/halvex-desktop/halvex");
  ASSERT_TRUE(exec_start);
  EXPECT_EQ(daemon::render_unit(*exec_start), kExpectedUnit);
  EXPECT_EQ(daemon::unit_path("/home/ana"), fs::path("/home/ana/.config/systemd/user/halvex.service"));
}

struct ExecStartCase {
  std::string path;
  std::optional<std::string> expected;
};

void PrintTo(const ExecStartCase& c, std::ostream* out) { *out << testing::PrintToString(c.path); }

class ExecStartPath : public testing::TestWithParam<ExecStartCase> {};

TEST_P(ExecStartPath, QuotesEscapesOrRefuses) {
  EXPECT_EQ(daemon::exec_start_path(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExecStartPath,
    testing::Values(
        ExecStartCase{"/opt/halvex-1.2_x+y~z/halvex", "/opt/halvex-1.2_x+y~z/halvex"},
        ExecStartCase{"/opt/My Apps/halvex", "\"/opt/My Apps/halvex\""},
        ExecStartCase{"/opt/tab\there/halvex", std::nullopt},  // a control character
        ExecStartCase{"/opt/100%h/halvex", "/opt/100%%h/halvex"},
        ExecStartCase{"/opt/50% off/halvex", "\"/opt/50%% off/halvex\""},
        ExecStartCase{"/opt/n\xC3\xA3o/halvex", "/opt/n\xC3\xA3o/halvex"},
        ExecStartCase{"/opt/nb\xC2\xA0sp/halvex", "\"/opt/nb\xC2\xA0sp/halvex\""},  // U+00A0 is white space
        ExecStartCase{"/opt/line\nbreak/halvex", std::nullopt}, ExecStartCase{"/opt/q\"uote/halvex", std::nullopt},
        ExecStartCase{"/opt/q'uote/halvex", std::nullopt}, ExecStartCase{"/opt/back\\slash/halvex", std::nullopt},
        ExecStartCase{"/opt/del\x7F/halvex", std::nullopt}, ExecStartCase{"/opt/bad\xFF/halvex", std::nullopt},
        ExecStartCase{"", std::nullopt}));

TEST(UnitFile, RelativePathIsMadeAbsolute) {
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(daemon::exec_start_path("bin/halvex"), (cwd / "bin/halvex").string());
  EXPECT_EQ(daemon::exec_start_path("./halvex"), (cwd / "halvex").string());
  // without it, systemd would read "-" as its "ignore failure" prefix
  EXPECT_EQ(daemon::exec_start_path("-halvex"), (cwd / "-halvex").string());
}

// systemd itself reads the unit: a blank and "%" in the daemon's path must reach the program.
TEST(UnitFile, SystemdAcceptsAPathWithBlankAndPercent) {
  const fs::path root = fs::path(testing::TempDir()) / "unit-verify";
  fs::remove_all(root);
  const fs::path program = root / "with blank" / "50%h" / "halvex";
  fs::create_directories(program.parent_path());
  { std::ofstream(program) << "#!/bin/sh\n"; }
  fs::permissions(program, fs::perms::owner_all);
  const fs::path runtime_dir = root / "run";
  fs::create_directories(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all);
  const fs::path unit = root / "units" / "halvex.service";
  fs::create_directories(unit.parent_path());

  platform::process::Command probe;
  probe.argv = {"systemd-analyze", "--version"};
  if (auto found = platform::process::run(probe); !found || !found->status.success()) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }

  const auto verify = [&](const std::string& exec_start) {
    { std::ofstream(unit, std::ios::trunc) << daemon::render_unit(exec_start); }
    platform::process::Command command;
    command.argv = {"systemd-analyze", "verify", "--user", unit.string()};
    command.env_overrides = {{"XDG_RUNTIME_DIR", runtime_dir.string()}, {"HOME", root.string()}};
    command.timeout = std::chrono::seconds(60);
    return platform::process::run(command);
  };

  const auto exec_start = daemon::exec_start_path(program.string());
  ASSERT_TRUE(exec_start);
  auto accepted = verify(*exec_start);
  ASSERT_TRUE(accepted) << accepted.error().full();
  EXPECT_TRUE(accepted->status.success()) << accepted->err;

  // The same path written verbatim runs another program (or none): systemd says so.
  auto verbatim = verify(program.string());
  ASSERT_TRUE(verbatim) << verbatim.error().full();
  EXPECT_FALSE(verbatim->status.success());
  EXPECT_NE(verbatim->err.find("is not executable"), std::string::npos) << verbatim->err;
  fs::remove_all(root);
}

}  // namespace
