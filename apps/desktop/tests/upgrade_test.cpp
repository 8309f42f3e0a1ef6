// `halvex-desktop upgrade` end to end: the entry run as a child against the loopback installer
// host, with fake dpkg-query and pkexec/sudo and the real dpkg-deb. Every branch's standard
// output, standard error and exit status, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "fake_service/fake_service.hpp"
#include "platform/json.hpp"
#include "test_support/fake_tools.hpp"
#include "tool_scripts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_test;

constexpr const char* kDeb = "pool/hal-vex_0.2.0_amd64.deb";

struct UpgradeCase {
  std::string name;
  std::vector<std::string> args{"upgrade"};
  std::optional<std::string> installed;  // what dpkg-query reports for hal-vex
  std::optional<std::string> manifest = R"({"version":"0.2.0","deb_filename":"pool/hal-vex_0.2.0_amd64.deb"})";
  std::string package = "hal-vex";       // the package served at kDeb; empty: none (404)
  std::function<void(FakeTools&)> arrange = [](FakeTools&) {};
  std::function<void(fake_service::FakeService&)> fault = [](fake_service::FakeService&) {};
  std::optional<std::string> stall_seconds;  // the downloads' stall window, when not the product's
  // {base} the installer address, {file} the downloaded file, {size} its size
  std::vector<std::string> out;
  std::string err;
  int exit = 0;
  bool elevated = false;
};

void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

class Upgrade : public testing::TestWithParam<UpgradeCase> {
 protected:
  static const std::string& package_bytes(const std::string& package) {
    static std::map<std::string, std::string> built;
    auto found = built.find(package);
    if (found == built.end()) {
      const fs::path work = fs::path(testing::TempDir()) / fmt::format("upgrade-deb-{}", ::getpid());
      fs::create_directories(work);
      found = built.emplace(package, build_deb(work, package, "0.2.0")).first;
      fs::remove_all(work);
    }
    return found->second;
  }
};

std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST_P(Upgrade, PrintsExactlyAndExitsWithItsStatus) {
  const UpgradeCase& c = GetParam();
  FakeTools tools({"which", "dpkg-query", "dpkg-deb", "pkexec", "sudo"});
  if (c.installed) tools.set_package("hal-vex", *c.installed);
  c.arrange(tools);
  auto service = fake_service::FakeService::start().value();
  if (c.manifest) service->set_installer_file("desktop-latest.json", *c.manifest);
  if (!c.package.empty()) service->set_installer_file(kDeb, package_bytes(c.package));
  c.fault(*service);
  const fs::path tmp = tools.scratch_dir() / "tmp";
  fs::create_directories(tmp);

  platform::process::Command command;
  command.argv = {HALVEX_DESKTOP_UNDER_TEST};
  command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
  command.env_overrides = {{"HALVEX_TEST_INSTALLER_BASE", service->installer_url()}, {"TMPDIR", tmp.string()}};
  if (c.stall_seconds) command.env_overrides.emplace_back("HALVEX_TEST_STALL_SECONDS", *c.stall_seconds);
  command.env_removed = {"HALVEX_LOG"};
  command.timeout = 60s;
  auto ran = platform::process::run(command);
  ASSERT_TRUE(ran) << ran.error().full();

  std::map<std::string, std::string> values{{"{base}", service->installer_url()}};
  const auto elevations = tools.calls_of(tools.calls_of("pkexec").empty() ? "sudo" : "pkexec");
  ASSERT_EQ(elevations.size(), c.elevated ? 1u : 0u);
  if (c.elevated) {
    values["{file}"] = elevations[0].args.back();
    values["{size}"] = std::to_string(package_bytes(c.package).size());
    EXPECT_EQ(elevations[0].file->size, package_bytes(c.package).size());
    EXPECT_EQ(elevations[0].file->mode, 0600u);
    EXPECT_EQ(elevations[0].file->dir_mode, 0700u);
  } else if (std::smatch written; std::regex_search(ran->out, written, std::regex("  gravado em (.*) \\(([0-9]+) bytes\\)\n"))) {
    // the tool never ran: the file is only named by the line itself
    values["{file}"] = written[1];
    values["{size}"] = std::to_string(package_bytes(c.package).size());
  }
  if (values.contains("{file}")) {
    EXPECT_EQ(fs::path(values["{file}"]).parent_path().parent_path(), tmp);
    EXPECT_TRUE(std::regex_match(fs::path(values["{file}"]).filename().string(),
                                 std::regex("halvex-desktop-upgrade-[0-9]{13}\\.deb")));
  }
  std::string expected_out;
  for (const auto& line : c.out) expected_out += substitute(line, values) + "\n";
  EXPECT_EQ(ran->out, expected_out);
  EXPECT_EQ(ran->err, substitute(c.err, values));
  EXPECT_EQ(ran->status.code, c.exit);
  EXPECT_TRUE(entries(tmp).empty()) << "a downloaded file was left behind";
  for (const auto& record : service->requests()) {
    EXPECT_EQ(record.user_agent, "halvex-desktop/0.1.36");
    EXPECT_FALSE(record.authorization_sent);
  }
}

const std::string kTitle = "Halvex Desktop — upgrade";
const std::string kNotInstalled =
    "  ⚠️  pacote hal-vex não detectado via dpkg — vamos instalar a última versão na mesma";
const std::string kManifestLine = "  manifest: {base}/desktop-latest.json";
const std::vector<std::string> kInstallTail{"  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb",
                                            "  gravado em {file} ({size} bytes)", "  instalando com `pkexec`…", "",
                                            "✅ Upgrade concluído (v0.2.0)."};

std::vector<std::string> lines(std::vector<std::string> head, const std::vector<std::string>& tail = {}) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

UpgradeCase make(std::string name, std::function<void(UpgradeCase&)> edit) {
  UpgradeCase c;
  c.name = std::move(name);
  edit(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Upgrade,
    testing::Values(
        make("NotInstalled",
             [](UpgradeCase& c) {
               c.out = lines({kTitle, kNotInstalled, kManifestLine, "  ↗ instalando v0.2.0"}, kInstallTail);
               c.elevated = true;
             }),
        make("OlderInstalledAndExtraWordsIgnored",
             [](UpgradeCase& c) {
               c.args = {"update", "--now", "x"};
               c.installed = "0.1.36";
               c.out = lines({kTitle, "  versão instalada (dpkg hal-vex): v0.1.36", kManifestLine, "  ↗ v0.1.36 → v0.2.0"},
                             kInstallTail);
               c.elevated = true;
             }),
        make("NewerInstalledIsReplacedAllTheSame",
             [](UpgradeCase& c) {
               c.installed = "0.3.0";
               c.out = lines({kTitle, "  versão instalada (dpkg hal-vex): v0.3.0", kManifestLine, "  ↗ v0.3.0 → v0.2.0"},
                             kInstallTail);
               c.elevated = true;
             }),
        make("UpToDate",
             [](UpgradeCase& c) {
               c.installed = "0.2.0";
               c.out = {kTitle, "  versão instalada (dpkg hal-vex): v0.2.0", kManifestLine,
                        "  ✓ já está na última versão (v0.2.0)"};
             }),
        make("AnnouncedWithTrailingBlankIsNotEqual",
             [](UpgradeCase& c) {
               c.installed = "0.2.0";
               c.manifest = R"({"version":"0.2.0 ","deb_filename":"pool/hal-vex_0.2.0_amd64.deb"})";
               c.out = lines({kTitle, "  versão instalada (dpkg hal-vex): v0.2.0", kManifestLine, "  ↗ v0.2.0 → v0.2.0 "},
                             {"  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb", "  gravado em {file} ({size} bytes)",
                              "  instalando com `pkexec`…", "", "✅ Upgrade concluído (v0.2.0 )."});
               c.elevated = true;
             }),
        make("SudoWhenNoPkexec",
             [](UpgradeCase& c) {
               c.arrange = [](FakeTools& tools) { tools.remove_tool("pkexec"); };
               c.out = lines({kTitle, kNotInstalled, kManifestLine, "  ↗ instalando v0.2.0"},
                             {"  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb", "  gravado em {file} ({size} bytes)",
                              "  instalando com `sudo`…", "", "✅ Upgrade concluído (v0.2.0)."});
               c.elevated = true;
             }),
        make("ManifestNotFound",
             [](UpgradeCase& c) {
               c.manifest.reset();
               c.out = {kTitle, kNotInstalled, kManifestLine};
               c.err = "❌ upgrade falhou: manifest inacessível (404 Not Found)\n";
               c.exit = 1;
             }),
        make("ManifestWithoutDebFilename",
             [](UpgradeCase& c) {
               c.manifest = R"({"version":"0.2.0"})";
               c.out = {kTitle, kNotInstalled, kManifestLine};
               c.err = "❌ upgrade falhou: parse manifest: missing field `deb_filename`\n";
               c.exit = 1;
             }),
        make("BlankDebFilenameEvenWhenUpToDate",
             [](UpgradeCase& c) {
               c.installed = "0.2.0";
               c.manifest = R"({"version":"0.2.0","deb_filename":"  "})";
               c.out = {kTitle, "  versão instalada (dpkg hal-vex): v0.2.0", kManifestLine};
               c.err = "❌ upgrade falhou: manifest sem deb_filename\n";
               c.exit = 1;
             }),
        make("DebFilenameLeavingTheInstaller",
             [](UpgradeCase& c) {
               c.manifest = R"({"version":"0.2.0","deb_filename":"../other/hal-vex.deb"})";
               c.out = {kTitle, kNotInstalled, kManifestLine};
               c.err = "❌ upgrade falhou: manifest com deb_filename inválido\n";
               c.exit = 1;
             }),
        // A host that falls silent halfway, with the connection open, ends the run.
        make("ManifestStalls",
             [](UpgradeCase& c) {
               c.fault = [](fake_service::FakeService& service) {
                 service.add_fault(
                     fake_service::fault::stall_mid_response().on_route(fake_service::route::kInstallerManifest));
               };
               c.stall_seconds = "1";
               c.out = {kTitle, kNotInstalled, kManifestLine};
               c.err = "❌ upgrade falhou: parse manifest: download parado: menos de 1024 bytes/s durante 1 s\n";
               c.exit = 1;
             }),
        make("PackageStalls",
             [](UpgradeCase& c) {
               c.fault = [](fake_service::FakeService& service) {
                 service.add_fault(
                     fake_service::fault::stall_mid_response().on_route(fake_service::route::kInstallerFile));
               };
               c.stall_seconds = "1";
               c.out = {kTitle, kNotInstalled, kManifestLine, "  ↗ instalando v0.2.0",
                        "  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb"};
               c.err = "❌ upgrade falhou: ler corpo do .deb: download parado: menos de 1024 bytes/s durante 1 s\n";
               c.exit = 1;
             }),
        make("PackageNotFound",
             [](UpgradeCase& c) {
               c.package.clear();
               c.out = {kTitle, kNotInstalled, kManifestLine, "  ↗ instalando v0.2.0",
                        "  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb"};
               c.err = "❌ upgrade falhou: falha ao baixar pacote (404 Not Found)\n";
               c.exit = 1;
             }),
        make("WrongPackage",
             [](UpgradeCase& c) {
               c.package = "halvex";
               c.out = {kTitle, kNotInstalled, kManifestLine, "  ↗ instalando v0.2.0",
                        "  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb", "  gravado em {file} ({size} bytes)"};
               c.err = "❌ upgrade falhou: o .deb descarregado não é o pacote hal-vex\n";
               c.exit = 1;
             }),
        make("NoElevationTool",
             [](UpgradeCase& c) {
               c.arrange = [](FakeTools& tools) {
                 tools.remove_tool("pkexec");
                 tools.remove_tool("sudo");
               };
               c.out = {kTitle, kNotInstalled, kManifestLine, "  ↗ instalando v0.2.0",
                        "  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb", "  gravado em {file} ({size} bytes)"};
               c.err = "❌ upgrade falhou: nem `pkexec` nem `sudo` disponíveis para instalar o .deb\n";
               c.exit = 1;
             }),
        make("DpkgFails",
             [](UpgradeCase& c) {
               c.arrange = [](FakeTools& tools) { tools.script("pkexec", "dpkg", fails("", 1)); };
               c.out = {kTitle,
                        kNotInstalled,
                        kManifestLine,
                        "  ↗ instalando v0.2.0",
                        "  baixando: {base}/pool/hal-vex_0.2.0_amd64.deb",
                        "  gravado em {file} ({size} bytes)",
                        "  instalando com `pkexec`…"};
               c.err = "❌ upgrade falhou: dpkg -i falhou (exit=Some(1))\n";
               c.exit = 1;
               c.elevated = true;
             })),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

// The announced version reaches the user's terminal: whatever could act on it (an escape or OSC
// sequence, a bell, a line break that fakes the next line) is refused before anything is printed
// from the announcement or downloaded; blanks around a version stay as they are.
TEST(UpgradeVersion, AnAnnouncedVersionThatIsNotAPackageVersionIsRefusedBeforeItIsPrinted) {
  const std::vector<std::string> refused = {
      "1.2.3\x1b]0;x\x07",
      "\x1b[2J0.2.0",
      "0.2.0\x07",
      "0.2.0\n  ✓ já está na última versão (v0.2.0)",
      "0.2.0\r",
      "0.2.0\t",
      "\u009b2J",  // the one-character CSI
      "0.2.0\x7f",
      "",
      "   ",
      "0.2.0/../x",
      "0.2.0 é a nova",
  };
  FakeTools tools({"which", "dpkg-query", "dpkg-deb", "pkexec", "sudo"});
  tools.set_package("hal-vex", "0.1.36");
  auto service = fake_service::FakeService::start().value();
  for (const std::string& version : refused) {
    SCOPED_TRACE(::testing::PrintToString(version));
    service->clear_requests();
    service->set_installer_file(
        "desktop-latest.json",
        platform::json::compact(platform::json::Json{{"version", version}, {"deb_filename", kDeb}}));
    platform::process::Command command;
    command.argv = {HALVEX_DESKTOP_UNDER_TEST, "upgrade"};
    command.env_overrides = {{"HALVEX_TEST_INSTALLER_BASE", service->installer_url()},
                             {"TMPDIR", tools.scratch_dir().string()}};
    command.env_removed = {"HALVEX_LOG"};
    command.timeout = 60s;
    auto ran = platform::process::run(command);
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(ran->status.code, 1);
    EXPECT_EQ(ran->out, fmt::format("Halvex Desktop — upgrade\n  versão instalada (dpkg hal-vex): v0.1.36\n"
                                    "  manifest: {}/desktop-latest.json\n",
                                    service->installer_url()));
    EXPECT_EQ(ran->err, "❌ upgrade falhou: manifest com versão inválida\n");
    EXPECT_EQ(service->requests().size(), 1u) << "only the announcement was fetched";
  }
  EXPECT_TRUE(tools.calls_of("pkexec").empty());
}

// Anything but the exact words is not the upgrade (the application is not part of this build).
TEST(UpgradeEntry, OnlyTheExactWordsRunTheUpgrade) {
  for (const char* word : {"", "UPGRADE", "Update", "--upgrade", "upgrade=1"}) {
    platform::process::Command command;
    command.argv = {HALVEX_DESKTOP_UNDER_TEST, word};
    command.env_overrides = {{"HALVEX_TEST_INSTALLER_BASE", "http://127.0.0.1:1/installer"}};
    command.timeout = 30s;
    auto ran = platform::process::run(command);
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(ran->status.code, 101) << word;
    EXPECT_EQ(ran->out, "") << word;
    EXPECT_EQ(std::count(ran->err.begin(), ran->err.end(), '\n'), 1) << ran->err;
  }
}

TEST(UpgradeEntry, AnUnreachableHostFailsWithTheChain) {
  FakeTools tools({"which", "dpkg-query"});
  platform::process::Command command;
  command.argv = {HALVEX_DESKTOP_UNDER_TEST, "upgrade"};
  command.env_overrides = {{"HALVEX_TEST_INSTALLER_BASE", "http://127.0.0.1:1/installer"}};
  command.timeout = 30s;
  auto ran = platform::process::run(command);
  ASSERT_TRUE(ran) << ran.error().full();
  EXPECT_EQ(ran->status.code, 1);
  EXPECT_TRUE(ran->err.starts_with("❌ upgrade falhou: GET http://127.0.0.1:1/installer/desktop-latest.json: "))
      << ran->err;
  EXPECT_EQ(std::count(ran->err.begin(), ran->err.end(), '\n'), 1) << ran->err;
}

}  // namespace
