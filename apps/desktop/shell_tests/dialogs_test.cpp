// What the page may ask of the folder picker and the opener, decided before any dialog or handler
// is involved.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/dialog_requests.hpp"

namespace {

using halvex_desktop::shell::address_to_open;
using halvex_desktop::shell::folder_picker_request;
namespace fs = std::filesystem;

class OpenerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("opener-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "Pasta com espaço");
    std::ofstream(root_ / "file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(OpenerTest, OnlyWebAddressesAndExistingDirectoriesAreOpened) {
  struct Case {
    const char* command;
    platform::json::Json args;
    std::string opened;  // empty: refused
  };
  const std::string dir = (root_ / "Pasta com espaço").string();
  const Case cases[] = {
      {"plugin:opener|open_url", {{"url", "https://halvex.example/settings/tokens"}},
       "https://halvex.example/settings/tokens"},
      {"plugin:opener|open_url", {{"url", "http://127.0.0.1:8080/x?y=1"}}, "http://127.0.0.1:8080/x?y=1"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, ""},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, ""},
      {"plugin:opener|open_url", {{"url", "https:///no-host"}}, ""},
      {"plugin:opener|open_url", {{"url", "not an address"}}, ""},
      {"plugin:opener|open_url", {{"url", 42}}, ""},
      {"plugin:opener|open_url", platform::json::Json::array(), ""},
      {"plugin:opener|open_path", {{"path", dir}}, "file://" + root_.string() + "/Pasta%20com%20espa%C3%A7o"},
      {"plugin:opener|open_path", {{"path", (root_ / "file.txt").string()}}, ""},
      {"plugin:opener|open_path", {{"path", (root_ / "missing").string()}}, ""},
      {"plugin:opener|open_path", {{"path", "relative/dir"}}, ""},
      {"plugin:opener|open_path", {{"path", nullptr}}, ""},
      {"plugin:opener|reveal_item_in_dir", {{"path", dir}}, ""},
  };
  for (const auto& c : cases) {
    const auto address = address_to_open(c.command, c.args);
    if (c.opened.empty()) {
      EXPECT_FALSE(address) << c.command << " " << c.args.dump() << " opened " << address.value_or("");
    } else {
      ASSERT_TRUE(address) << c.args.dump() << ": " << address.error().full();
      EXPECT_EQ(*address, c.opened);
    }
  }
}

TEST_F(OpenerTest, TheFolderPickerChoosesOneDirectory) {
  const auto plain = folder_picker_request(
      {{"options", {{"directory", true}, {"multiple", false}, {"title", "Pasta para sincronizar com \"Docs\""}}}});
  ASSERT_TRUE(plain) << plain.error().full();
  EXPECT_EQ(plain->title, "Pasta para sincronizar com \"Docs\"");

  // It opens on the field's folder when that exists, else on the home folder (never "Recent").
  const std::string home = std::getenv("HOME");
  fs::create_directories(fs::path(home) / "Halvex docs");
  const std::pair<platform::json::Json, std::string> starts[] = {
      {nullptr, home},
      {root_.string(), root_.string()},
      {"~/Halvex docs", home + "/Halvex docs"},
      {"~", home},
      {"rel", home},
      {(root_ / "missing").string(), home},
      {(root_ / "file.txt").string(), home},
      {"", home},
      {42, home},
  };
  for (const auto& [asked, opened] : starts) {
    platform::json::Json options{{"directory", true}};
    if (!asked.is_null()) options["defaultPath"] = asked;
    const auto request = folder_picker_request({{"options", options}});
    ASSERT_TRUE(request) << asked.dump();
    EXPECT_EQ(request->start_in, opened) << asked.dump();
  }

  for (const platform::json::Json& refused :
       {platform::json::Json{{"options", {{"directory", false}}}}, platform::json::Json{{"options", platform::json::Json::object()}},
        platform::json::Json{{"options", {{"directory", true}, {"multiple", true}}}},
        platform::json::Json{{"options", {{"directory", "yes"}}}}, platform::json::Json("text"), platform::json::Json()}) {
    EXPECT_FALSE(folder_picker_request(refused)) << refused.dump();
  }
}

}  // namespace
