// The one join of relative paths onto the sync folder: what it refuses, what it lets through; and
// the small path helpers beside it.
#include "sync_core/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "escape_paths.hpp"

namespace sync_core::paths {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    root_ = fs::path(home) / "paths-test";
    fs::remove_all(root_);  // tests of one process share HOME
    sync_dir_ = root_ / "sync";
    fs::create_directories(sync_dir_);
    escape_paths::make_links(root_, sync_dir_, root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path sync_dir_;
};

TEST_F(PathsTest, RefusesAnythingThatCouldLeaveTheFolder) {
  for (const auto& rel : escape_paths::refused()) {
    auto joined = resolve_in_sync_dir(sync_dir_, rel);
    ASSERT_FALSE(joined) << ::testing::PrintToString(rel);
    EXPECT_TRUE(joined.error().root_is<PathRefused>()) << fmt::format("{:#}", joined.error());
    EXPECT_THAT(fmt::format("{}", joined.error()), HasSubstr("caminho recusado"));
  }
}

TEST_F(PathsTest, LetsPlainPathsAndLinksThatStayInsideThrough) {
  const std::pair<std::string, fs::path> cases[] = {
      {"a.md", sync_dir_ / "a.md"},
      {"docs/notes/plan.md", sync_dir_ / "docs/notes/plan.md"},
      {".hidden/..x/...", sync_dir_ / ".hidden/..x/..."},
      {"in/x.md", sync_dir_ / "in/x.md"},     // a link to a folder inside is followed and accepted
      {"out", sync_dir_ / "out"},             // the last component is never followed
      {"new/dirs/below/f.md", sync_dir_ / "new/dirs/below/f.md"},
  };
  for (const auto& [rel, expected] : cases) {
    auto joined = resolve_in_sync_dir(sync_dir_, rel);
    ASSERT_TRUE(joined) << rel << ": " << fmt::format("{:#}", joined.error());
    EXPECT_EQ(*joined, expected);
  }
  // The folder itself may be a link (a folder moved to another disk); it is the root of the check.
  fs::create_symlink(sync_dir_, root_ / "sync-link");
  auto via_link = resolve_in_sync_dir(root_ / "sync-link", "in/x.md");
  ASSERT_TRUE(via_link) << fmt::format("{:#}", via_link.error());
  EXPECT_EQ(*via_link, root_ / "sync-link" / "in/x.md");
  // A folder that is not there yet holds nothing that could lead out of it.
  EXPECT_TRUE(resolve_in_sync_dir(root_ / "not-yet", "a/b.md"));
  EXPECT_FALSE(resolve_in_sync_dir("relative/sync", "a.md"));
}

TEST(PathsWithinTest, ComparesWholeComponents) {
  const std::tuple<fs::path, fs::path, bool> cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c/d", true},
      {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},
      {"/a/b", "/x/b", false},
  };
  for (const auto& [root, inner, within] : cases) EXPECT_EQ(is_within(root, inner), within) << root << " " << inner;
}

TEST(QuoteTest, EscapesWhatWouldMisleadInAnErrorText) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes/plan.md", R"("notes/plan.md")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("a\nb\tc\r\0", 7), R"("a\nb\tc\r\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},          // UTF-8 stays as it is
      {"\xC2\x85", R"("\u{85}")"},                 // a C1 control character
      {"a\xFF" "b", R"("a\xFFb")"},                // a byte that is no UTF-8
      {"\xC3", R"("\xC3")"},                       // a sequence cut short
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << expected;
}

TEST(PruneCandidatesTest, StrictAncestorsDeepestFirst) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a/b/c.txt", {"a/b", "a"}},
      {"x.txt", {}},
      {"/a//b/c/", {"a/b", "a"}},
      {"a\\b\\c.txt", {"a/b", "a"}},
      {"", {}},
      {"///", {}},
      {"a/b", {"a"}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(prune_candidate_dirs(path), expected) << path;
}

}  // namespace
}  // namespace sync_core::paths
