#include "sync_core/ignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sync_core::ignore {
namespace {

const std::vector<std::string> kDefaultList = {".git", "node_modules", ".cache", ".DS_Store"};

struct Case {
  std::string_view path;
  bool ignored;
};

void expect_cases(const std::vector<std::string>& list, std::initializer_list<Case> cases) {
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::Message() << "path \"" << test.path << "\"");
    EXPECT_EQ(should_ignore(list, test.path), test.ignored);
  }
}

TEST(ShouldIgnoreTest, ListEntriesMatchWholeComponentsAnywhereInThePath) {
  expect_cases(kDefaultList, {
                                 {"node_modules/pkg/index.js", true},
                                 {"a/.git/config", true},
                                 {".cache/x", true},
                                 {"sub/.DS_Store", true},
                                 {"node_modules", true},
                                 {"node_modules2/x", false},
                                 {"a/b.git", false},
                                 {"x/.gitignore", false},
                                 {".Git/config", false},
                                 {"deep/er/.cache", true},
                                 {"a\\.git\\config", false},  // backslash is not a separator here
                                 {"notes/readme.md", false},
                             });
}

TEST(ShouldIgnoreTest, ScratchFileNamesAreIgnoredWithAnyList) {
  const std::vector<std::string> empty_list;
  for (const auto* list : {&empty_list, &kDefaultList}) {
    expect_cases(*list, {
                            {"notes.md.tmp", true},
                            {"draft.md~", true},
                            {"~", true},
                            {"file.md.swp", true},
                            {"file.md.swo", true},
                            {".file.md.swx", true},
                            {"old.bak", true},
                            {"video.crdownload", true},
                            {"doc.part", true},
                            {"doc.partial", true},
                            {"deps.lock", true},
                            {".lock", true},
                            {"notes.TMP", false},
                            {"a.lockfile", false},
                            {"tmp", false},
                            {"lock", false},
                            {"part.md", false},
                            {"~draft.md", false},
                            {"4913", true},
                            {"dir/4913", true},
                            {"49130", false},
                            {"x4913", false},
                            {".4913", true},
                            {".49131", true},
                            {"index.html___jb_tmp___", true},
                            {"a/___jb_old___/b", true},
                            {"index.html__jb_tmp__", false},
                            {".vscode-tmp-123", true},
                            {".vscode-tmp", true},
                            {".vscode", false},
                            {"x.vscode-tmp", false},
                            {"dir.bak/file.md", true},
                            {"a/b.tmp/c/d.md", true},
                        });
  }
}

TEST(ShouldIgnoreTest, EmptyComponentsMatchOnlyAnEmptyEntry) {
  const Case cases[] = {{"", true}, {"a//b", true}, {"/a", true}, {"a/", true}, {"a/b", false}};
  expect_cases(kDefaultList, {{"", false}, {"a//b", false}, {"/a", false}, {"a/", false}, {"a/b", false}});
  std::vector<std::string> with_empty = kDefaultList;
  with_empty.emplace_back("");
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::Message() << "path \"" << test.path << "\"");
    EXPECT_EQ(should_ignore(with_empty, test.path), test.ignored);
  }
}

TEST(ShouldIgnoreTest, UserEntriesAreExactAndCaseSensitive) {
  const std::vector<std::string> list = {"build", "Secret Notes", "ünï"};
  expect_cases(list, {
                         {"build/out.o", true},
                         {"src/build", true},
                         {"Build/out.o", false},
                         {"builds/out.o", false},
                         {"Secret Notes/a.md", true},
                         {"Secret/Notes/a.md", false},
                         {"docs/ünï/x", true},
                         {"docs/ÜNÏ/x", false},
                     });
}

}  // namespace
}  // namespace sync_core::ignore
