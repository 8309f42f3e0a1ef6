// The desktop's space configuration store on real files: what a save writes (settings and name
// files, bytes and modes), what a load joins back, listing, deletion and the errors callers show.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "home_fixture.hpp"
#include "host/settings/desktop_config.hpp"
#include "sync_core/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop_test;
using halvex_desktop::desktop_config::DesktopSpaceConfig;
namespace desktop_config = halvex_desktop::desktop_config;
namespace config = sync_core::config;

// The address has no trailing slash and the interval is above the minimum of five, so a save
// changes nothing here and a load can be compared with space() directly.
DesktopSpaceConfig space(std::string id = "sp-1") {
  return DesktopSpaceConfig{std::move(id), "Fotos", "Casa", "https://api.example", "/home/u/Fotos", 30};
}

// What a save turns the given values into.
struct SaveCase {
  std::string name;
  // Applied to a fresh space(), so a row states only what differs from it. The two fields below
  // are what must be stored afterwards.
  std::function<void(DesktopSpaceConfig&)> edit;
  std::string api_url;
  std::uint64_t poll;
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter without a second testing::Test base; FreshHome already
// brings one, which TestWithParam would duplicate.
class SaveRules : public FreshHome, public testing::WithParamInterface<SaveCase> {};

TEST_P(SaveRules, StoreTheDesktopsFixedSettings) {
  const SaveCase& c = GetParam();
  DesktopSpaceConfig given = space();
  c.edit(given);
  // A threshold the user once chose is replaced by the automatic one.
  config::SyncConfig earlier{"x", "sp-1", "/old", 60, {"a"}, 1, 25};
  // The earlier settings use the same id but differ in the other fields, so anything the save
  // carried over from the old file would show up in the comparison.
  ASSERT_TRUE(config::save_space_config(earlier));

  ASSERT_TRUE(desktop_config::save_config(given));
  auto stored = config::load_space_config("sp-1");
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a file at all.
  ASSERT_TRUE(stored && *stored) << (stored ? "no file" : stored.error().full());
  // 52428800 is 50 × 1024 × 1024 bytes, and the final 0 is the automatic threshold that replaces
  // the earlier 25.
  EXPECT_EQ(**stored, (config::SyncConfig{c.api_url, "sp-1", "/home/u/Fotos", c.poll,
                                          {".git", "node_modules", ".cache", ".DS_Store"}, 52428800, 0}));
}

// Every trailing slash is removed, so "///" becomes empty, but a blank after the slash ends the
// run and the address stays as it is. Intervals below five are raised to five: 0 and 4 both give
// 5, while 6 is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, SaveRules,
    testing::Values(SaveCase{"AsGiven", [](auto&) {}, "https://api.example", 30},
                    SaveCase{"TrailingSlashesGo", [](auto& s) { s.api_url = "https://api.example///"; },
                             "https://api.example", 30},
                    SaveCase{"OnlySlashes", [](auto& s) { s.api_url = "///"; }, "", 30},
                    SaveCase{"SlashThenBlankStays", [](auto& s) { s.api_url = "https://api.example/ "; },
                             "https://api.example/ ", 30},
                    SaveCase{"PollZero", [](auto& s) { s.poll_interval_seconds = 0; }, "https://api.example", 5},
                    SaveCase{"PollFour", [](auto& s) { s.poll_interval_seconds = 4; }, "https://api.example", 5},
                    SaveCase{"PollFive", [](auto& s) { s.poll_interval_seconds = 5; }, "https://api.example", 5},
                    SaveCase{"PollSix", [](auto& s) { s.poll_interval_seconds = 6; }, "https://api.example", 6}),
    [](const auto& info) { return info.param.name; });

using DesktopConfig = FreshHome;

// Checks the conversion by itself, without saving. The interval minimum is applied here already,
// whereas the slash at the end of the address survives.
TEST(SyncConfigFor, ShortPollIntervalsBecomeFiveAndTheRestIsFixed) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{0, 5}, {5, 5}, {6, 6}, {120, 120}};
  for (const auto& [given, used] : cases) {
    DesktopSpaceConfig s = space();
    s.api_url = "https://api.example/";  // as given: only a save normalises it
    s.poll_interval_seconds = given;
    const auto config = desktop_config::sync_config_for(s);
    EXPECT_EQ(config.poll_interval_seconds, used) << given;
    EXPECT_EQ(config.max_file_size_bytes, 52428800u);
    EXPECT_EQ(config.mass_delete_threshold, 0u);
    EXPECT_EQ(config.ignore, sync_core::config::default_ignore());
    EXPECT_EQ(config.api_url, s.api_url);
    EXPECT_EQ(config.space_id, s.space_id);
    EXPECT_EQ(config.sync_dir, s.sync_dir);
  }
}

TEST_F(DesktopConfig, SaveWritesBothFilesOwnerOnlyAndLoadJoinsThem) {
  ::umask(0);
  // With the umask cleared, the modes checked below come from the code alone; a umask of 077, for
  // instance, would turn 0666 into 0600 and hide a missing mode. The result is asserted only after
  // the umask is set again, because a failing ASSERT returns at once and would leave it at zero
  // for later tests.
  auto saved = desktop_config::save_config(space());
  ::umask(022);
  ASSERT_TRUE(saved) << saved.error().full();
  // The exact bytes count: two-space indentation and no newline at the end.
  EXPECT_EQ(file_bytes(spaces() / "sp-1.meta.json"), "{\n  \"space_name\": \"Fotos\",\n  \"workspace_name\": \"Casa\"\n}");
  for (const char* name : {"sp-1.json", "sp-1.meta.json"}) EXPECT_EQ(mode_of(spaces() / name), 0600) << name;
  EXPECT_EQ(mode_of(config()), 0700);
  EXPECT_EQ(mode_of(spaces()), 0700);

  auto loaded = desktop_config::load_config("sp-1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, space());
  EXPECT_EQ(desktop_config::to_json(**loaded),
            R"({"space_id":"sp-1","space_name":"Fotos","workspace_name":"Casa","api_url":"https://api.example","sync_dir":"/home/u/Fotos","poll_interval_seconds":30})");
}

// The settings use the trimmed id, while the name file's stem is built from the id as given, with
// the space and the tab each turned into an underscore.
TEST_F(DesktopConfig, BlanksAroundTheIdLeaveTheSettingsAndKeepTheNameFileUntrimmed) {
  ASSERT_TRUE(desktop_config::save_config(space(" sp-1\t")));
  auto stored = config::load_space_config("sp-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->space_id, "sp-1");
  EXPECT_TRUE(fs::exists(spaces() / "_sp-1_.meta.json"));
  EXPECT_FALSE(fs::exists(spaces() / "sp-1.meta.json"));
}

TEST_F(DesktopConfig, LoadGivesTheStoredIdAndNothingWithoutSettings) {
  // The id "a b" is stored in a_b.json, so asking for "a_b" reaches the same file. The id returned
  // is the one inside the file, and both names are empty because there is no name file.
  ASSERT_TRUE(config::save_space_config(config::SyncConfig{"u", "a b", "/d", 9, {}, 1, 0}));
  auto loaded = desktop_config::load_config("a_b");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (DesktopSpaceConfig{"a b", "", "", "u", "/d", 9}));

  // A name file alone does not make a space: the load succeeds but holds no value, which callers
  // must tell apart from an error.
  put_file(spaces() / "ghost.meta.json", R"({"space_name":"G","workspace_name":"W"})");
  auto ghost = desktop_config::load_config("ghost");
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(*ghost);
}

TEST_F(DesktopConfig, BadSettingsComeBackUnchanged) {
  put_file(spaces() / "sp-1.json", R"({"api_url":"u"})");
  auto loaded = desktop_config::load_config("sp-1");
  ASSERT_FALSE(loaded);
  // The outermost message is still the parser's own, so load_config adds no context around it.
  EXPECT_EQ(loaded.error().outermost(), "parse " + (spaces() / "sp-1.json").string());
}

// A name file is forgiving: anything but two string names gives two empty ones.
struct MetaCase {
  std::string name;
  // No value means that the file is not created at all.
  std::optional<std::string> file;
  std::string space_name;
  std::string workspace_name;
};

void PrintTo(const MetaCase& c, std::ostream* out) { *out << c.name; }

class NameFile : public FreshHome, public testing::WithParamInterface<MetaCase> {};

TEST_P(NameFile, NeverFailsTheLoad) {
  const MetaCase& c = GetParam();
  // The settings are valid in each row, so a failing load could come only from the name file.
  ASSERT_TRUE(config::save_space_config(config::SyncConfig{"u", "sp-1", "/d", 9, {}, 1, 0}));
  if (c.file) put_file(spaces() / "sp-1.meta.json", *c.file);
  auto loaded = desktop_config::load_config("sp-1");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing" : loaded.error().full());
  EXPECT_EQ((*loaded)->space_name, c.space_name);
  EXPECT_EQ((*loaded)->workspace_name, c.workspace_name);
}

// It is both names or neither: a missing workspace also drops the valid "F". Unknown keys are
// ignored, but a repeated key, a value that is not a string, or bytes that are not UTF-8 (\xff
// never occurs in it) make the whole file count for nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, NameFile,
    testing::Values(MetaCase{"Missing", std::nullopt, "", ""},
                    MetaCase{"Whole", R"({"space_name":"F","workspace_name":"W"})", "F", "W"},
                    MetaCase{"ExtraKey", R"({"space_name":"F","workspace_name":"W","icon":1})", "F", "W"},
                    MetaCase{"NoWorkspace", R"({"space_name":"F"})", "", ""},
                    MetaCase{"NumberName", R"({"space_name":3,"workspace_name":"W"})", "", ""},
                    MetaCase{"NullName", R"({"space_name":null,"workspace_name":"W"})", "", ""},
                    MetaCase{"RepeatedKey", R"({"space_name":"F","workspace_name":"W","space_name":"G"})", "", ""},
                    MetaCase{"NotJson", "Fotos", "", ""},
                    MetaCase{"NotUtf8", "{\"space_name\":\"\xff\",\"workspace_name\":\"W\"}", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopConfig, ListsSettingsFilesOnly) {
  EXPECT_TRUE(desktop_config::list_configured_space_ids().empty()) << "no spaces directory";
  ASSERT_TRUE(desktop_config::save_config(space("sp-1")));
  ASSERT_TRUE(config::save_space_token("sp-1", "tok"));
  // Listed ids come from file names, not from the id stored inside, so this one appears as "sp_2".
  ASSERT_TRUE(config::save_space_config(config::SyncConfig{"u", "sp 2", "/d", 9, {}, 1, 0}));
  // Nothing comes before the suffix here, so this entry is listed as an empty id.
  put_file(spaces() / ".json", "{}");
  put_file(spaces() / "notes.txt", "x");
  fs::create_directories(spaces() / "dir.json");  // the entry's type plays no part

  auto ids = desktop_config::list_configured_space_ids();
  // Directory iteration has no defined order, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"", "dir", "sp-1", "sp_2"}));
}

TEST_F(DesktopConfig, DeleteRemovesEverythingAndNeverFails) {
  // Nothing has been saved yet, so this also covers deleting when there is nothing to delete.
  desktop_config::delete_config("nobody");
  ASSERT_TRUE(desktop_config::save_config(space()));
  ASSERT_TRUE(config::save_space_token("sp-1", "tok"));
  ASSERT_TRUE(desktop_config::save_config(space("sp-2")));
  desktop_config::delete_config("sp-1");
  // The settings, names and token of sp-1 are gone; the two entries left are the files of sp-2.
  EXPECT_EQ(entries(spaces()).size(), 2u);
  EXPECT_TRUE(fs::exists(spaces() / "sp-2.json"));
  EXPECT_TRUE(fs::exists(spaces() / "sp-2.meta.json"));
  auto gone = desktop_config::load_config("sp-1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(DesktopConfig, SaveErrorsSayWhichStepFailed) {
  // A regular file where a directory is needed makes creating the path below it fail.
  put_file(home() / ".config", "a file");
  auto no_dir = desktop_config::save_config(space());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().outermost(), "criar " + config().string());
  fs::remove(home() / ".config");

  // A directory that is not empty cannot be replaced by a file. Unlike permission bits, this stops
  // the write even when the tests run as root.
  fs::create_directories(spaces() / "sp-1.json" / "occupied");
  auto no_settings = desktop_config::save_config(space());
  ASSERT_FALSE(no_settings);
  // Index 0 is the context added by the save, and index 1 is the cause beneath it.
  EXPECT_EQ(no_settings.error().chain().at(0), "salvar SyncConfig canónica");
  EXPECT_EQ(no_settings.error().chain().at(1), "escrever " + (spaces() / "sp-1.json").string());
  EXPECT_FALSE(fs::exists(spaces() / "sp-1.meta.json")) << "the name file comes after the settings";
  // The obstacle has to go, or the next save would stop at the settings again and not reach the
  // name file.
  fs::remove_all(spaces() / "sp-1.json");

  fs::create_directories(spaces() / "sp-1.meta.json" / "occupied");
  auto no_names = desktop_config::save_config(space());
  ASSERT_FALSE(no_names);
  EXPECT_EQ(no_names.error().outermost(), "escrever " + (spaces() / "sp-1.meta.json").string());
  EXPECT_TRUE(fs::is_regular_file(spaces() / "sp-1.json")) << "the new settings stay";
}

TEST(MetaPath, SharesTheSettingsStem) {
  // The slash and the blank both become underscores, so an id always gives a single file name and
  // no subdirectory.
  EXPECT_EQ(desktop_config::meta_path("a/b c").filename(), "a_b_c.meta.json");
  // A leading dot does not start an extension in std::filesystem, so the stem of ".json" is the
  // whole name and ".meta.json" is added after it.
  EXPECT_EQ(desktop_config::meta_path("").filename(), ".json.meta.json");
}

}  // namespace
