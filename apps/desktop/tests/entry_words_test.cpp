// The entry's words run through the real executable: exact standard output and error, exit status,
// and nothing written to the home directory on the help and version roads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop_fixture.hpp"
#include "halvex_desktop/build_info.hpp"
#include "home_fixture.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_test;

const std::string kHelp =
    "halvex-desktop — interface de sincronização do Halvex\n"
    "\n"
    "USO:\n"
    "  halvex-desktop                 inicia a UI\n"
    "  halvex-desktop upgrade         instala a última versão (.deb)\n"
    "  halvex-desktop version         mostra a versão actual\n"
    "\n";
const std::string kVersion = fmt::format("halvex-desktop v{}\n", halvex_desktop::build::kVersion);

struct WordsCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  int exit;
};

void PrintTo(const WordsCase& c, std::ostream* out) { *out << c.name; }

class EntryWords : public FreshHome, public testing::WithParamInterface<WordsCase> {};

TEST_P(EntryWords, AnswerExactlyAndTouchNothing) {
  const WordsCase& c = GetParam();
  platform::process::Command command;
  command.argv = {HALVEX_DESKTOP_UNDER_TEST};
  command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
  command.env_overrides = {{"HOME", home().string()}, {"HALVEX_LOG", "trace"}};
  command.timeout = 30s;
  auto ran = platform::process::run(command);
  ASSERT_TRUE(ran) << ran.error().full();

  EXPECT_EQ(ran->status.code, c.exit);
  EXPECT_EQ(ran->out, c.out);
  if (c.exit == 101) {
    // The application is not part of this build: one line says so, nothing else happens.
    EXPECT_EQ(std::count(ran->err.begin(), ran->err.end(), '\n'), 1) << ran->err;
    EXPECT_TRUE(ran->err.ends_with("\n"));
  } else {
    EXPECT_EQ(ran->err, "");
  }
  EXPECT_TRUE(entries(home()).empty()) << "a file appeared in the home directory";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryWords,
    testing::Values(WordsCase{"Version", {"version"}, kVersion, 0},
                    WordsCase{"DashDashVersion", {"--version"}, kVersion, 0},
                    WordsCase{"DashV", {"-V"}, kVersion, 0},
                    WordsCase{"VersionIgnoresLaterWords", {"version", "help", "upgrade"}, kVersion, 0},
                    WordsCase{"Help", {"help"}, kHelp, 0},
                    WordsCase{"DashDashHelp", {"--help"}, kHelp, 0},
                    WordsCase{"DashH", {"-h", "--version"}, kHelp, 0},
                    // only the exact words count; everything else would start the application
                    WordsCase{"NoWord", {}, "", 101},
                    WordsCase{"EmptyWord", {""}, "", 101},
                    WordsCase{"UpperCaseHelp", {"HELP"}, "", 101},
                    WordsCase{"MixedCaseHelp", {"--Help"}, "", 101},
                    WordsCase{"LowerCaseV", {"-v"}, "", 101},
                    WordsCase{"VersionWithValue", {"--version=1"}, "", 101},
                    WordsCase{"VersionWithBlank", {"version "}, "", 101},
                    WordsCase{"LaterWordDoesNotCount", {"start", "version"}, "", 101},
                    WordsCase{"NotText", {"\xff"}, "", 101}),
    [](const auto& info) { return info.param.name; });

// Text that never reached its reader is not a success.
TEST_F(FreshHome, AVersionThatCannotBeWrittenFails) {
  platform::process::Command command;
  command.argv = {"/bin/sh", "-c", R"("$0" version > /dev/full)", HALVEX_DESKTOP_UNDER_TEST};
  command.timeout = 30s;
  auto ran = platform::process::run(command);
  ASSERT_TRUE(ran) << ran.error().full();
  EXPECT_NE(ran->status.code, 0);
}

}  // namespace
