// daemon_install end to end: the loopback installer host, the real dpkg-deb, a fake pkexec/sudo
// that records what it was handed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/daemon_commands.hpp"
#include "desktop_fixture.hpp"
#include "fake_service/fake_service.hpp"
#include "halvex_desktop/build_info.hpp"
#include "test_support/fake_tools.hpp"
#include "test_support/scoped_env.hpp"
#include "tool_scripts.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = halvex_desktop::commands;
using namespace std::chrono_literals;
using namespace desktop_test;

// The package a blank version names: the one of this very build.
const std::string kBuildVersion(halvex_desktop::build::kVersion);
// Built from kBuildVersion during static initialisation, which runs in order of definition within
// a file, so it has to stay below it.
const std::string kDefaultPackage = fmt::format("halvex_{}_amd64.deb", kBuildVersion);

// Lower-case hex with two digits for each byte, so a byte of 10 gives "0a" and a SHA-256 digest
// gives 64 characters. This has to match the form in which the fake tool records the hash of the
// file it was given.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Each test gets its own service, tools and temporary directory. TMPDIR points into the fake
// tools' scratch space, so whatever an install leaves behind shows up in tmp_ and nowhere else.
class DaemonInstall : public testing::Test {
 protected:
  DaemonInstall()
      : tools_({"which", "pkexec", "sudo", "dpkg-deb", "systemctl", "halvex"}),
        tmp_(tools_.scratch_dir() / "tmp"),
        tmpdir_("TMPDIR", tmp_.c_str()) {
    // The directory has to exist before an install runs: the command does not create a missing
    // TMPDIR but fails, as the NoTempDirectory case shows.
    fs::create_directories(tmp_);
    service_ = fake_service::FakeService::start().value();
    platform::http::ClientOptions client;
    client.user_agent = std::string(halvex_desktop::build::kUserAgent);
    http_ = std::make_shared<platform::http::Client>(client);
    context_.daemon.timeouts = {.query = 5s, .journal = 30s, .action = 5s};
    context_.daemon.candidates.packaged.clear();
    context_.daemon.candidates.development.reset();
    context_.blocking_pool = &runtime_.blocking_pool();
  }

  // Builds a package the first time it is asked for and keeps it for the rest of the process.
  // References into a std::map stay valid when more entries are added, so a test can hold one
  // while another package is built.
  static std::string& package_bytes(std::string_view package) {
    static std::map<std::string, std::string, std::less<>> built;
    auto found = built.find(package);
    if (found == built.end()) {
      // The process id keeps test processes that run side by side out of each other's build
      // directory.
      const fs::path work = fs::path(testing::TempDir()) / fmt::format("deb-{}-{}", package, ::getpid());
      fs::create_directories(work);
      found = built.emplace(std::string(package), build_deb(work, package, kBuildVersion)).first;
      fs::remove_all(work);
    }
    return found->second;
  }

  // The default cap is 512 shifted left by 20 bits, which is 536870912 bytes, or 512 MiB. Without
  // a base address the fake service's own installer address is used.
  commands::Reply install(std::optional<std::string> version, std::uint64_t cap = 512ull << 20,
                          std::optional<std::string> base = std::nullopt, std::chrono::seconds stall = 30s) {
    commands::Installer installer{http_, base.value_or(service_->installer_url()), cap, stall};
    return run_to_end(runtime_, commands::daemon_install(context_, installer, commands::InstallArgs{std::move(version)}));
  }

  std::vector<std::string> package_requests() const {
    std::vector<std::string> out;
    for (const auto& record : service_->requests()) out.push_back(record.method + " " + record.path);
    return out;
  }

  // The order of these members matters. tmp_ is derived from tools_, and tmpdir_ reads the
  // characters of tmp_, so each must be built after the one above it. Destruction runs the other
  // way, so TMPDIR is restored before the tools go. In the same way runtime_ outlives context_,
  // which points to its blocking pool.
  FakeTools tools_;
  fs::path tmp_;
  test_support::ScopedEnv tmpdir_;
  std::unique_ptr<fake_service::FakeService> service_;
  platform::runtime::Runtime runtime_{2, 2};
  std::shared_ptr<platform::http::Client> http_;
  commands::DaemonContext context_;
  LogCapture log_;
};

TEST_F(DaemonInstall, RootGetsExactlyTheDownloadedBytesInAPrivateFile) {
  const std::string& deb = package_bytes("halvex");
  service_->set_installer_file(kDefaultPackage, deb);

  const auto reply = install(std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("installed"), true);
  EXPECT_EQ(reply->at("version"), "0.0.0");

  const auto elevations = tools_.calls_of("pkexec");
  // One elevation for the whole install, so the user is asked to authenticate once.
  ASSERT_EQ(elevations.size(), 1u);
  const auto& call = elevations[0];
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0], "dpkg");
  EXPECT_EQ(call.args[1], "-i");
  const fs::path file = call.args[2];
  // Two levels up from the file is TMPDIR: the package sits in a directory of its own, as in
  // tmp/halvex-update-XXXXXX/halvex-update-<digits>.deb.
  EXPECT_EQ(file.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(std::regex_match(file.parent_path().filename().string(), std::regex("halvex-update-.{6}")))
      << file;
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("halvex-update-[0-9]{13}\\.deb"))) << file;
  // What the fake tool saw while it ran. The file is gone by the time the reply arrives, so the
  // test cannot look at it directly.
  ASSERT_TRUE(call.file);
  EXPECT_TRUE(call.file->regular);
  EXPECT_EQ(call.file->sha256, sha256_hex(deb));
  EXPECT_EQ(call.file->size, deb.size());
  // Only the owner can read or write the file, and only the owner can enter its directory, so no
  // other ordinary user can change the package between its download and root reading it.
  EXPECT_EQ(call.file->mode, 0600u);
  EXPECT_EQ(call.file->dir_mode, 0700u);
  EXPECT_EQ(call.file->dir_uid, ::getuid());
  EXPECT_TRUE(entries(tmp_).empty()) << "file and directory are removed after the run";

  ASSERT_EQ(service_->requests().size(), 1u);
  const auto request = service_->requests()[0];
  EXPECT_EQ(request.path, "/installer/" + kDefaultPackage);
  EXPECT_EQ(request.user_agent, "halvex-desktop/" + kBuildVersion);
  EXPECT_FALSE(request.authorization_sent);

  // The first systemctl call after the install reloads the unit files, so the status that follows
  // is taken with the units the package brought.
  EXPECT_EQ(args_of(tools_, "systemctl").at(0), (Args{"--user", "daemon-reload"})) << "status after install";
  // The whole log, in order. The path in the second line has to be the very file that was handed
  // to pkexec.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                fmt::format("INFO [halvex] ⬇️  download daemon {}/{}", service_->installer_url(), kDefaultPackage),
                fmt::format("INFO [halvex] 📦 .deb gravado em {}", file.string()),
                "INFO [halvex] 🛠️  a instalar com pkexec"}));
}

TEST_F(DaemonInstall, VersionChoosesTheFileAndBlanksMeanTheDefault) {
  service_->set_installer_file("halvex_0.2.0~rc1+b2_amd64.deb", package_bytes("halvex"));
  service_->set_installer_file(kDefaultPackage, package_bytes("halvex"));
  // The tilde and the plus go into the address as they are, without percent-encoding.
  EXPECT_TRUE(install("0.2.0~rc1+b2"));
  EXPECT_TRUE(install(" \t "));
  EXPECT_TRUE(install(""));
  EXPECT_EQ(package_requests(),
            (std::vector<std::string>{"GET /installer/halvex_0.2.0~rc1+b2_amd64.deb",
                                      "GET /installer/" + kDefaultPackage, "GET /installer/" + kDefaultPackage}));
}

TEST_F(DaemonInstall, AVersionThatWouldChangeTheAddressIsRefusedBeforeAnyRequest) {
  // A version made up only of blanks means the default, but blanks around a real version are
  // refused and not trimmed away. The rest would change the path, start a query or a fragment,
  // smuggle in an escape, break the line or leave ASCII.
  for (const char* version : {" 0.2.0", "0.2.0 ", "../../etc/x", "1/2", "1?x=", "1#y", "1%2f..", "1\n2", "vé"}) {
    const auto reply = install(version);
    ASSERT_FALSE(reply) << version;
    EXPECT_EQ(reply.error(), "versão de pacote inválida") << version;
  }
  EXPECT_TRUE(service_->requests().empty());
}

// `arrange` runs inside the test body, after the fixture is built, and may change all three of its
// arguments. `elevated` says whether the failure comes after pkexec or sudo was started.
struct FailureCase {
  std::string name;
  std::function<void(DaemonInstall&, fake_service::FakeService&, FakeTools&)> arrange;
  std::string error;  // exact, or a prefix when it ends with "…"
  bool elevated = false;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Moves the process into a directory that is then removed, so that the working directory cannot
// be read; goes back on scope exit.
class ScopedLostWorkingDirectory {
 public:
  // The way back is read first, since the current path cannot be asked for once the directory is
  // gone.
  explicit ScopedLostWorkingDirectory(const fs::path& scratch) : back_(fs::current_path()) {
    const fs::path gone = scratch / "gone";
    fs::create_directories(gone);
    fs::current_path(gone);
    // Linux allows the working directory of a running process to be removed; from then on asking
    // for the current path fails.
    fs::remove(gone);
  }
  // A copy would move the process back a second time, at a moment of its own.
  ScopedLostWorkingDirectory(const ScopedLostWorkingDirectory&) = delete;
  ScopedLostWorkingDirectory& operator=(const ScopedLostWorkingDirectory&) = delete;
  ~ScopedLostWorkingDirectory() { fs::current_path(back_); }

 private:
  fs::path back_;
};

// Public members, so that the table's plain lambdas can set them. FailureCase is defined before
// this class and can only name the base, hence the static_cast in the lambdas; it is valid because
// the object running the test is always of this class.
class DaemonInstallFailure : public DaemonInstall, public testing::WithParamInterface<FailureCase> {
 public:
  using DaemonInstall::package_bytes;
  std::uint64_t cap = 512ull << 20;
  std::optional<std::string> base;
  std::chrono::seconds stall = 30s;
  // Both are undone before the base fixture is destroyed, so the process is back in its old
  // directory, and TMPDIR back at the fixture's value, before the scratch directory goes away.
  std::optional<ScopedLostWorkingDirectory> lost_cwd;
  std::optional<test_support::ScopedEnv> tmpdir;
};

TEST_P(DaemonInstallFailure, OneClearErrorAndNoFileLeft) {
  const FailureCase& c = GetParam();
  // Has to come before install(), which reads the cap, the base address and the stall time that
  // this call may have changed.
  c.arrange(*this, *service_, tools_);
  const auto reply = install(std::nullopt, cap, base, stall);
  ASSERT_FALSE(reply);
  if (c.error.ends_with("…")) {
    // The ellipsis takes three bytes in UTF-8, so its length is measured and not assumed to be
    // one. "download .deb: …" leaves "download .deb: " to compare with.
    const std::string prefix = c.error.substr(0, c.error.size() - std::string_view("…").size());
    EXPECT_TRUE(reply.error().starts_with(prefix)) << reply.error();
  } else {
    EXPECT_EQ(reply.error(), c.error);
  }
  // Counts both tools together, so a failed pkexec that was then retried through sudo would give 2
  // and fail the case.
  EXPECT_EQ(tools_.calls_of("pkexec").size() + tools_.calls_of("sudo").size(), c.elevated ? 1u : 0u);
  // Holds for every failure, including those in the middle of a download and those after the
  // installer itself failed.
  EXPECT_TRUE(entries(tmp_).empty()) << "left behind: " << fmt::format("{}", fmt::join(entries(tmp_), ", "));
}

// Always serves under the default package's name, so bad content arrives under a good file name.
void serve(DaemonInstall&, fake_service::FakeService& service, std::string bytes) {
  service.set_installer_file(kDefaultPackage, std::move(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonInstallFailure,
    testing::Values(
        FailureCase{"NotFound", [](auto&, auto&, auto&) {}, "falha a baixar .deb (404 Not Found)"},
        FailureCase{"ClosedPort",
                    [](DaemonInstall& t, auto&, auto&) {
                      // A loopback port where no server is expected, so the connection itself
                      // fails before any HTTP status exists.
                      static_cast<DaemonInstallFailure&>(t).base = "http://127.0.0.1:1/installer";
                    },
                    "download .deb: …"},
        FailureCase{"Truncated",
                    [](DaemonInstall& t, fake_service::FakeService& s, auto&) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      s.add_fault(fake_service::fault::drop_mid_response().on_route(fake_service::route::kInstallerFile));
                    },
                    "ler corpo .deb: …"},
        // Half the package, then silence with the connection open.
        FailureCase{"Stalled",
                    [](DaemonInstall& t, fake_service::FakeService& s, auto&) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      s.add_fault(fake_service::fault::stall_mid_response().on_route(fake_service::route::kInstallerFile));
                      // Shortened from 30 s so the case ends quickly; the same second shows up in
                      // the expected text.
                      static_cast<DaemonInstallFailure&>(t).stall = 1s;
                    },
                    "ler corpo .deb: download parado: menos de 1024 bytes/s durante 1 s"},
        FailureCase{"Oversize",
                    [](DaemonInstall& t, fake_service::FakeService& s, auto&) {
                      // 4096 bytes against a cap of 1024, so the limit is passed well before the
                      // body ends.
                      serve(t, s, std::string(4096, 'x'));
                      static_cast<DaemonInstallFailure&>(t).cap = 1024;
                    },
                    "ler corpo .deb: o corpo excede o limite de 1024 bytes"},
        FailureCase{"WrongPackage",
                    [](DaemonInstall& t, fake_service::FakeService& s, auto&) {
                      // A real, well-formed package whose name differs by one hyphen. The file
                      // name in the address is still the right one, so the refusal has to come
                      // from the package's own contents.
                      serve(t, s, DaemonInstallFailure::package_bytes("hal-vex"));
                    },
                    "o .deb descarregado não é o pacote halvex"},
        FailureCase{"NotAPackage",
                    [](DaemonInstall& t, fake_service::FakeService& s, auto&) { serve(t, s, "<html>hello</html>"); },
                    "o .deb descarregado não é o pacote halvex"},
        FailureCase{"NoElevationTool",
                    [](DaemonInstall& t, fake_service::FakeService& s, FakeTools& tools) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      // With both tools gone there is nothing to fall back to, and the downloaded
                      // file still has to be removed.
                      tools.remove_tool("pkexec");
                      tools.remove_tool("sudo");
                    },
                    "nem `pkexec` nem `sudo` disponíveis para instalar o .deb"},
        FailureCase{"DpkgFails",
                    [](DaemonInstall& t, fake_service::FakeService& s, FakeTools& tools) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      // An installer that exits with a code has that code in the message: 1 gives
                      // "Some(1)".
                      tools.script("pkexec", "dpkg", fails("dpkg: error processing archive\n", 1));
                    },
                    "dpkg -i falhou (exit=Some(1))", true},
        FailureCase{"SudoKilled",
                    [](DaemonInstall& t, fake_service::FakeService& s, FakeTools& tools) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      tools.remove_tool("pkexec");
                      // A process ended by a signal has no exit code, so the message says "None".
                      // pkexec is removed first so that the run goes through sudo.
                      tools.script("sudo", "dpkg", killed("", 9));
                    },
                    "dpkg -i falhou (exit=None)", true},
        FailureCase{"NoTempDirectory",
                    [](DaemonInstall& t, fake_service::FakeService& s, auto&) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      ::setenv("TMPDIR", "/nonexistent-halvex-tmp", 1);
                    },
                    "escrever .deb temporário: o ficheiro ou a pasta não existe"},
        FailureCase{"RelativeTmpdirWithoutAWorkingDirectory",
                    [](DaemonInstall& t, fake_service::FakeService& s, FakeTools& tools) {
                      serve(t, s, DaemonInstallFailure::package_bytes("halvex"));
                      auto& failing = static_cast<DaemonInstallFailure&>(t);
                      // Replaces the fixture's absolute TMPDIR. A relative one has to be joined to
                      // the working directory, and the next line makes that directory unreadable.
                      failing.tmpdir.emplace("TMPDIR", "tmp");
                      failing.lost_cwd.emplace(tools.scratch_dir());
                    },
                    "escrever .deb temporário: TMPDIR relativo (tmp): a pasta atual não pôde ser lida para o "
                    "tornar absoluto: …"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// pkexec starts the installer in another directory: a relative TMPDIR would name another file.
TEST_F(DaemonInstall, ARelativeTmpdirIsHandedToTheToolAsAnAbsolutePath) {
  service_->set_installer_file(kDefaultPackage, package_bytes("halvex"));
  // Taken from the current directory, so it names the same place as tmp_ for as long as the
  // process stays here.
  const fs::path relative = fs::relative(tmp_, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  // Nested inside the fixture's own override: it is undone when the test body ends, before the
  // fixture restores the original value.
  const test_support::ScopedEnv tmpdir("TMPDIR", relative.c_str());
  const auto reply = install(std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  const auto elevations = tools_.calls_of("pkexec");
  ASSERT_EQ(elevations.size(), 1u);
  const fs::path file = elevations[0].args.at(2);
  EXPECT_TRUE(file.is_absolute()) << file;
  // The absolute path may still contain ".." steps from the relative part, so both sides are
  // resolved before they are compared. The file has been deleted by now, which weakly_canonical
  // accepts and canonical would not.
  EXPECT_EQ(fs::weakly_canonical(file).parent_path().parent_path(), fs::canonical(tmp_)) << file;
  // The fake tool found a regular file at that path, so the path worked for another process and
  // not just for the one that made it.
  ASSERT_TRUE(elevations[0].file);
  EXPECT_TRUE(elevations[0].file->regular);
}

TEST_F(DaemonInstall, SudoIsTheFallback) {
  service_->set_installer_file(kDefaultPackage, package_bytes("halvex"));
  // The fallback depends on pkexec being absent. When it is present but fails, sudo is not tried,
  // as the DpkgFails case shows.
  tools_.remove_tool("pkexec");
  ASSERT_TRUE(install(std::nullopt));
  ASSERT_EQ(tools_.calls_of("sudo").size(), 1u);
  EXPECT_EQ(tools_.calls_of("sudo")[0].args.at(0), "dpkg");
  // The last line of the log names the tool that was really used.
  EXPECT_EQ(log_.messages().back(), "INFO [halvex] 🛠️  a instalar com sudo");
}

}  // namespace
