#include "sync_core/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace sync_core::config {
namespace {

std::string home() { return std::getenv("HOME"); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_raw(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

SyncConfig sample() {
  return SyncConfig{.api_url = "https://api.example.test",
                    .space_id = "team/alpha.v2",
                    .sync_dir = "/home/u/Halvex",
                    .poll_interval_seconds = 30,
                    .ignore = default_ignore(),
                    .max_file_size_bytes = 52428800,
                    .mass_delete_threshold = 0};
}

TEST(ConfigTest, SanitizeSpaceId) {
  const std::pair<std::string, std::string> cases[] = {
      {"team/alpha.v2", "team_alpha_v2"}, {"Olá-1", "Olá-1"}, {"../x", "___x"},
      {"", ""},                           {"a b\tc", "a_b_c"}, {"日本٣", "日本٣"},
  };
  for (const auto& [id, stem] : cases) EXPECT_EQ(sanitize_space_id(id), stem) << id;
  EXPECT_EQ(space_config_path("").filename(), ".json");
  EXPECT_EQ(space_token_path("").filename(), ".token");
}

TEST(ConfigTest, SettingsFileIsByteExactAndReadsBack) {
  SyncConfig config = sample();
  config.ignore = {".git", "x\"y"};
  config.mass_delete_threshold = 25;
  auto path = save_space_config(config);
  ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
  EXPECT_EQ(*path, fs::path(home()) / ".config/halvex/spaces/team_alpha_v2.json");
  EXPECT_EQ(*platform::files::read_file(*path),
            "{\n"
            "  \"api_url\": \"https://api.example.test\",\n"
            "  \"space_id\": \"team/alpha.v2\",\n"
            "  \"sync_dir\": \"/home/u/Halvex\",\n"
            "  \"poll_interval_seconds\": 30,\n"
            "  \"ignore\": [\n"
            "    \".git\",\n"
            "    \"x\\\"y\"\n"
            "  ],\n"
            "  \"max_file_size_bytes\": 52428800,\n"
            "  \"mass_delete_threshold\": 25\n"
            "}");
  auto loaded = load_space_config(config.space_id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, config);

  config.ignore.clear();
  EXPECT_NE(serialize_config(config).find("\"ignore\": [],\n"), std::string::npos);
}

TEST(ConfigTest, ModesHoldWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    ASSERT_TRUE(save_space_config(sample()));
    ASSERT_TRUE(save_space_token("team/alpha.v2", "tok"));
    ::umask(old);
    EXPECT_EQ(mode_of(space_config_path("team/alpha.v2")), 0600) << mask;
    EXPECT_EQ(mode_of(space_token_path("team/alpha.v2")), 0600) << mask;
    EXPECT_EQ(mode_of(spaces_dir()), 0700) << mask;
  }
}

TEST(ConfigTest, ReadingRules) {
  const std::string head = R"("api_url": "u", "space_id": "s", "sync_dir": "d", "poll_interval_seconds": 5, )";
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t threshold = 0;
  } cases[] = {
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1})", true, 0},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1, "mass_delete_threshold": 7, "foo": 1}  )" "\n", true, 7},
      {"{" + head + R"("max_file_size_bytes": 1})", false},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": -1})", false},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1.5})", false},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1, "mass_delete_threshold": 4294967296})", false},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1, "mass_delete_threshold": null})", false},
      {"{" + head + R"("ignore": null, "max_file_size_bytes": 1})", false},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1, "space_id": "t"})", false},
      {"{" + head + R"("ignore": [], "max_file_size_bytes": 1} {})", false},
      {"[]", false},
  };
  const fs::path path = space_config_path("s");
  for (const auto& c : cases) {
    write_raw(path, c.text);
    auto loaded = load_space_config("s");
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text << (loaded ? "" : fmt::format("{:#}", loaded.error()));
    if (c.ok) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->mass_delete_threshold, c.threshold);
    } else {
      EXPECT_EQ(fmt::format("{}", loaded.error()), "parse " + path.string()) << c.text;
    }
  }
}

TEST(ConfigTest, MissingAndUnreadableFiles) {
  auto none = load_space_config("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_token = load_space_token("nobody");
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(*no_token);

  write_raw(space_config_path("bad"), "{\"api_url\": \"\xff\"}");
  auto bad = load_space_config("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt::format("{}", bad.error()), "ler " + space_config_path("bad").string());

  delete_space_config("nobody");  // nothing there: succeeds quietly
}

TEST(ConfigTest, TokensAreTrimmed) {
  ASSERT_TRUE(save_space_token("s", "  abc \n"));
  EXPECT_EQ(*platform::files::read_file(space_token_path("s")), "abc");
  EXPECT_EQ(**load_space_token("s"), "abc");
  write_raw(space_token_path("s"), " \n\n  ");
  EXPECT_FALSE(*load_space_token("s"));

  ASSERT_TRUE(save_space_config(sample()));
  ASSERT_TRUE(save_space_token(sample().space_id, "t"));
  delete_space_config(sample().space_id);
  EXPECT_FALSE(fs::exists(space_config_path(sample().space_id)));
  EXPECT_FALSE(fs::exists(space_token_path(sample().space_id)));
}

TEST(ConfigTest, ResolveUserPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ~/Docs/x \t", home() + "/Docs/x"}, {"~", home()},         {"~/", home() + "/"},
      {"~user/x", "~user/x"},                {" /abs/~/x ", "/abs/~/x"}, {"", ""},
      {"~//etc", "/etc"},
  };
  for (const auto& [typed, resolved] : cases) EXPECT_EQ(resolve_user_path(typed), resolved) << typed;
}

TEST(ConfigTest, EffectiveMassDeleteThreshold) {
  const struct {
    std::uint32_t configured, active, expected;
  } cases[] = {{3, 0, 10},   {25, 0, 25},   {0, 0, 10},   {0, 199, 10}, {0, 200, 10},
               {0, 201, 11}, {0, 220, 11}, {0, 221, 12}, {0, 1000, 50}, {0, 4294967295U, 214748368}};
  for (const auto& c : cases) {
    SyncConfig config = sample();
    config.mass_delete_threshold = c.configured;
    EXPECT_EQ(effective_mass_delete_threshold(config, c.active), c.expected) << c.configured << "/" << c.active;
  }
}

TEST(ConfigTest, SqlitePathCreatesItsDirectory) {
  const fs::path path = sqlite_path("a/b");
  EXPECT_EQ(path, fs::path(home()) / ".local/share/halvex/a_b.sqlite");
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
}

}  // namespace
}  // namespace sync_core::config
