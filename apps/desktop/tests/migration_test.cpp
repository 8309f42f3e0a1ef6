// The legacy layout brought into the current one on real files: what is copied where, what is
// never overwritten, what a bad legacy file does, the log lines, and a second run that changes
// nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "home_fixture.hpp"
#include "host/settings/desktop_config.hpp"
#include "host/settings/migration.hpp"
#include "sync_core/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop_test;
namespace migration = halvex_desktop::migration;
namespace config = sync_core::config;

const std::string kSession = R"({"api_url":"https://api.example","usk_token":"t","user_id":"u","email":"e"})";
// The trailing slash of api_url and the unknown old_key are deliberate: the stored settings must
// lose the slash, and old_key must neither refuse the file nor be carried over.
const std::string kSpace =
    R"({"space_id":"sp-1","space_name":"Fotos","workspace_name":"Casa","api_url":"https://api.example/","sync_dir":"/s","poll_interval_seconds":60,"old_key":true})";

class Migration : public FreshHome {
 protected:
  fs::path session_path() const { return config() / "desktop-session.json"; }

  // The capture lives for one call, so the lines returned belong to this run alone and a second
  // run can be checked for silence.
  std::vector<std::string> migrate() {
    LogCapture log;
    migration::migrate_legacy_once();
    return log.messages();
  }
  // The line logged once per run that brought something over, however many files that was. It
  // names the two directories, not the files.
  std::string migrated_line() const {
    return "INFO [halvex] 📦 migrei layout desktop " + legacy().string() + " → " + spaces().string();
  }
  // Every file of the current layout with its bytes.
  std::map<std::string, std::string> current_files() const {
    std::map<std::string, std::string> out;
    std::error_code ignored;
    // With the error_code overload a missing config() gives an empty map instead of an exception.
    // Keys are relative to config(), so a caller can join them back to reach the file, and
    // directories are left out.
    for (const auto& entry : fs::recursive_directory_iterator(config(), ignored)) {
      if (entry.is_regular_file()) out[fs::relative(entry.path(), config()).string()] = *file_bytes(entry.path());
    }
    return out;
  }
};

TEST_F(Migration, BringsSessionSpaceAndTokenOverOwnerOnly) {
  put_file(legacy() / "session.json", kSession);
  put_file(legacy() / "sp-1.json", kSpace);
  put_file(legacy() / "sp-1.token", "  tok-1\n");
  put_file(legacy() / "notes.txt", "ignored");

  EXPECT_EQ(migrate(), std::vector<std::string>{migrated_line()});
  EXPECT_EQ(file_bytes(session_path()), kSession) << "an exact copy of the text";
  auto settings = config::load_space_config("sp-1");
  ASSERT_TRUE(settings && *settings);
  // The interval of 60 is taken from the legacy file. The ignore list, 52428800 and 0 have no
  // legacy key and are filled in by the migration.
  EXPECT_EQ(**settings, (config::SyncConfig{"https://api.example", "sp-1", "/s", 60, config::default_ignore(), 52428800, 0}));
  // The two names are not part of SyncConfig, so they go to a file of their own. The comparison is
  // on bytes, so a change of indentation or key order fails here.
  EXPECT_EQ(file_bytes(spaces() / "sp-1.meta.json"), "{\n  \"space_name\": \"Fotos\",\n  \"workspace_name\": \"Casa\"\n}");
  EXPECT_EQ(file_bytes(spaces() / "sp-1.token"), "tok-1");
  for (const auto& [name, bytes] : current_files()) EXPECT_EQ(mode_of(config() / name), 0600) << name;
  EXPECT_EQ(mode_of(config()), 0700);
  EXPECT_EQ(mode_of(spaces()), 0700);
  EXPECT_EQ(entries(legacy()).size(), 4u) << "the legacy directory is only read";
  // The surrounding blanks are trimmed only in the copy; the source keeps its spaces and newline.
  EXPECT_EQ(file_bytes(legacy() / "sp-1.token"), "  tok-1\n");
}

TEST_F(Migration, NothingOfTheCurrentLayoutIsOverwrittenAndASecondRunChangesNothing) {
  put_file(session_path(), "current session");
  // sp-1 is configured beforehand but has neither a token nor a name file, which lets the checks
  // below tell the three apart.
  ASSERT_TRUE(config::save_space_config(config::SyncConfig{"kept", "sp-1", "/kept", 9, {}, 1, 0}));
  put_file(legacy() / "session.json", kSession);
  put_file(legacy() / "sp-1.json", kSpace);
  put_file(legacy() / "sp-1.token", "tok-1");
  put_file(legacy() / "sp-2.json", R"({"space_id":"sp-2","api_url":"u","sync_dir":"/d"})");

  EXPECT_EQ(migrate(), std::vector<std::string>{migrated_line()}) << "sp-2's settings were brought over";
  EXPECT_EQ(file_bytes(session_path()), "current session");
  EXPECT_EQ((*config::load_space_config("sp-1"))->api_url, "kept");
  // The names travel with the settings: as sp-1's settings were already there, its legacy names
  // are left out too.
  EXPECT_FALSE(fs::exists(spaces() / "sp-1.meta.json"));
  EXPECT_EQ(file_bytes(spaces() / "sp-1.token"), "tok-1") << "a configured space still gets its missing token";

  // The snapshot holds names and bytes, so the second run may neither add, drop nor rewrite
  // content. By then sp-2 has settings of its own, which is why nothing is logged.
  const auto after_first = current_files();
  EXPECT_TRUE(migrate().empty());
  EXPECT_EQ(current_files(), after_first);
}

TEST_F(Migration, OnlyATokenMissingIsNotCountedAsAMigration) {
  ASSERT_TRUE(config::save_space_config(config::SyncConfig{"kept", "sp-1", "/kept", 9, {}, 1, 0}));
  put_file(legacy() / "sp-1.json", kSpace);
  put_file(legacy() / "sp-1.token", "tok-1\n");
  // The token is copied all the same, but the run stays silent because the settings already
  // existed. Compare the test above, where sp-2's new settings bring the line.
  EXPECT_TRUE(migrate().empty());
  EXPECT_EQ(file_bytes(spaces() / "sp-1.token"), "tok-1");
}

// One legacy space file (named after `stem`), with a token beside it.
struct LegacySpaceCase {
  // Used as the suffix of the generated test name, so it must be unique in the table and hold only
  // characters googletest accepts there.
  std::string name;
  // Names both the .json and the .token file. It may differ from the space_id inside the text.
  std::string stem;
  std::string text;
  // nothing: the file is skipped, silently, and no token is written
  std::optional<config::SyncConfig> settings;
  // Empty when the legacy file has no name or a null one.
  std::string space_name;
  std::string workspace_name;
};

void PrintTo(const LegacySpaceCase& c, std::ostream* out) { *out << c.name; }

// Migration already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LegacySpace : public Migration, public testing::WithParamInterface<LegacySpaceCase> {};

TEST_P(LegacySpace, IsReadStrictlyAndCompletedByTheSaveRules) {
  const LegacySpaceCase& c = GetParam();
  put_file(legacy() / (c.stem + ".json"), c.text);
  put_file(legacy() / (c.stem + ".token"), "tok\n");
  const auto log = migrate();

  if (!c.settings) {
    EXPECT_TRUE(log.empty());
    // Only regular files are looked at, so a directory created by the run does not count against a
    // skipped file.
    EXPECT_TRUE(current_files().empty());
    return;
  }
  EXPECT_EQ(log, std::vector<std::string>{migrated_line()});
  auto stored = config::load_space_config(c.settings->space_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *c.settings);
  const auto names = file_bytes(halvex_desktop::desktop_config::meta_path(c.settings->space_id));
  ASSERT_TRUE(names) << "every migrated space gets its name file";
  EXPECT_EQ(halvex_desktop::desktop_config::parse_meta(*names),
            (halvex_desktop::desktop_config::SpaceMeta{c.space_name, c.workspace_name}));
  EXPECT_EQ(file_bytes(config::space_token_path(c.settings->space_id)), "tok")
      << "the token named after the legacy file goes to the space's own token file";
}

// The fixed values match the texts in the table, which all use api_url "u" and sync_dir "/d". Only
// the id and the interval differ between the accepted cases.
config::SyncConfig settings(std::string id, std::uint64_t poll) {
  return config::SyncConfig{"u", std::move(id), "/d", poll, config::default_ignore(), 52428800, 0};
}

// Absent and null are treated alike: no interval gives 30 and a null name gives an empty one. A
// number below the minimum is raised, so 2 becomes 5. A value of the wrong kind, such as "30" as
// text, -1 or a numeric name, skips the whole file instead of falling back to a default. With
// old-name.json holding space_id "sp-9", everything lands under sp-9.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacySpace,
    testing::Values(
        LegacySpaceCase{"NoPollingGives30", "sp", R"({"space_id":"sp","api_url":"u","sync_dir":"/d"})",
                        settings("sp", 30), "", ""},
        LegacySpaceCase{"PollingBelowTheMinimum", "sp",
                        R"({"space_id":"sp","api_url":"u","sync_dir":"/d","poll_interval_seconds":2})",
                        settings("sp", 5), "", ""},
        LegacySpaceCase{"NullNamesAndPolling", "sp",
                        R"({"space_id":"sp","space_name":null,"workspace_name":"W","api_url":"u","sync_dir":"/d","poll_interval_seconds":null})",
                        settings("sp", 30), "", "W"},
        LegacySpaceCase{"FileNamedOtherThanTheSpace", "old-name",
                        R"({"space_id":"sp-9","space_name":"N","workspace_name":"W","api_url":"u","sync_dir":"/d"})",
                        settings("sp-9", 30), "N", "W"},
        LegacySpaceCase{"NoSyncDir", "sp", R"({"space_id":"sp","api_url":"u"})", std::nullopt, "", ""},
        LegacySpaceCase{"NoSpaceId", "sp", R"({"api_url":"u","sync_dir":"/d"})", std::nullopt, "", ""},
        LegacySpaceCase{"NumberId", "sp", R"({"space_id":7,"api_url":"u","sync_dir":"/d"})", std::nullopt, "", ""},
        LegacySpaceCase{"NameNotText", "sp", R"({"space_id":"sp","space_name":1,"api_url":"u","sync_dir":"/d"})",
                        std::nullopt, "", ""},
        LegacySpaceCase{"PollingAsText", "sp",
                        R"({"space_id":"sp","api_url":"u","sync_dir":"/d","poll_interval_seconds":"30"})",
                        std::nullopt, "", ""},
        LegacySpaceCase{"NegativePolling", "sp",
                        R"({"space_id":"sp","api_url":"u","sync_dir":"/d","poll_interval_seconds":-1})",
                        std::nullopt, "", ""},
        LegacySpaceCase{"RepeatedKey", "sp", R"({"space_id":"sp","api_url":"u","sync_dir":"/d","sync_dir":"/e"})",
                        std::nullopt, "", ""},
        LegacySpaceCase{"NotJson", "sp", "space_id=sp", std::nullopt, "", ""},
        LegacySpaceCase{"NotUtf8", "sp", "{\"space_id\":\"sp\",\"api_url\":\"\xff\",\"sync_dir\":\"/d\"}",
                        std::nullopt, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Migration, AFailedSaveIsLoggedAndKeepsTheTokenBack) {
  put_file(legacy() / "sp-1.json", kSpace);
  put_file(legacy() / "sp-1.token", "tok-1");
  // A directory at the target path can be neither opened for writing nor replaced by renaming a
  // file onto it, so this fails even when the tests run as root.
  fs::create_directories(spaces() / "sp-1.meta.json" / "occupied");  // the name file cannot be written

  // The warning gives the legacy file first and then the path that could not be written. With
  // nothing else to bring over, there is no migrated line after it.
  EXPECT_EQ(migrate(), std::vector<std::string>{"WARN [halvex] migrar " + (legacy() / "sp-1.json").string() +
                                                ": escrever " + (spaces() / "sp-1.meta.json").string()});
  EXPECT_FALSE(fs::exists(spaces() / "sp-1.token"));
}

// Only what is really written counts: a session copy that cannot be written is not announced as
// migrated, leaves nothing behind, and the next run brings it over.
TEST_F(Migration, ASessionCopyThatFailsToWriteIsNotCountedAndIsRetried) {
  // More than 8192 bytes, so it cannot fit under the 4096-byte limit set below.
  const std::string big_session = R"({"api_url":"u","usk_token":")" + std::string(8192, 'k') +
                                  R"(","user_id":"u","email":"e"})";
  put_file(legacy() / "session.json", big_session);
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process, so it has to be ignored before the limit is
    // lowered and restored only after the limit is back.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // an oversized write fails with EFBIG instead
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The lines are kept and checked only once the limit is restored, because the limit holds for
    // the whole process, including test output sent to a file.
    const auto log = migrate();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(log.empty()) << log.front();
  }
  EXPECT_FALSE(fs::exists(session_path()));
  // The run did get as far as creating the spaces directory; the session is the only thing
  // missing.
  EXPECT_EQ(entries(config()), std::vector<std::string>{"spaces"}) << "no temporary file left";

  // With the limit gone the same legacy file is copied. A session alone is enough to count as a
  // migration.
  EXPECT_EQ(migrate(), std::vector<std::string>{migrated_line()});
  EXPECT_EQ(file_bytes(session_path()), big_session);
  EXPECT_EQ(mode_of(session_path()), 0600);
}

TEST_F(Migration, FailuresOfTheWholeRunAreOneWarning) {
  EXPECT_TRUE(migrate().empty()) << "no legacy directory: not even a line";

  // A regular file at the legacy path exists but cannot be listed, which is an error, unlike the
  // missing directory above.
  put_file(legacy(), "a file where the directory belongs");
  EXPECT_EQ(migrate(), std::vector<std::string>{"WARN [halvex] ⚠️  migração de layout legado falhou: ler " +
                                                legacy().string()});
  fs::remove(legacy());

  put_file(legacy() / "session.json", kSession);
  // The directory must go before a plain file can take its place. The legacy side is readable
  // again by now, so the run fails at creating config() instead.
  fs::remove_all(config());
  put_file(config(), "a file where the configuration directory belongs");
  EXPECT_EQ(migrate(), std::vector<std::string>{"WARN [halvex] ⚠️  migração de layout legado falhou: criar " +
                                                config().string()});
}

}  // namespace
