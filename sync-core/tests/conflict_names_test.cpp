// Conflict-copy and marker names, made and read back.
#include "sync_core/conflict_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/time.hpp"

namespace sync_core::conflict_names {
namespace {

TEST(ConflictPathTest, NameFormFromTheLastDotOfTheName) {
  const auto at = platform::time::from_unix_seconds(1773483330);  // 2026-03-14 10:15:30 UTC
  const std::pair<std::string, std::string> cases[] = {
      {"notes/plan.md", "notes/plan.conflict-ab-12-20260314T101530Z.md"},
      {"Makefile", "Makefile.conflict-ab-12-20260314T101530Z"},
      {"archive.tar.gz", "archive.tar.conflict-ab-12-20260314T101530Z.gz"},
      {".env", ".conflict-ab-12-20260314T101530Z.env"},
      {"dir\\file.txt", "dir/file.conflict-ab-12-20260314T101530Z.txt"},
      {"name.", "name.conflict-ab-12-20260314T101530Z."},
      {"a/b.c/d", "a/b.c/d.conflict-ab-12-20260314T101530Z"},
  };
  for (const auto& [rel, copy] : cases) EXPECT_EQ(conflict_path(rel, "ab-12", at), copy) << rel;
  // Alternatives for a name already taken keep the form: the number goes before the extension.
  EXPECT_EQ(conflict_path("notes/plan.md", "ab-12", at, 2), "notes/plan.conflict-ab-12-20260314T101530Z-2.md");
  EXPECT_EQ(conflict_path("Makefile", "ab-12", at, 3), "Makefile.conflict-ab-12-20260314T101530Z-3");
}

TEST(ConflictPathTest, DevicePartKeepsLettersDigitsHyphensAndUnderscoresUpToThirtyTwo) {
  const auto at = platform::time::from_unix_seconds(1773483330);
  const std::pair<std::string, std::string> cases[] = {
      {"ab:12 cd", "ab12cd"},
      {"é-1", "é-1"},
      {"a_b", "a_b"},
      {std::string(40, 'k'), std::string(32, 'k')},
      {"12345678-1234-4123-8123-123456789abc", "12345678-1234-4123-8123-12345678"},  // a UUID loses 4 digits
      {"", ""},
      {":/ .", ""},
      {"\xff" "ab", "ab"},
  };
  for (const auto& [device, part] : cases) {
    EXPECT_EQ(conflict_path("x.md", device, at), fmt::format("x.conflict-{}-20260314T101530Z.md", part))
        << device;
  }
}

TEST(ConflictMarkerNameTest, SlashesAndBackslashesFlatten) {
  const std::pair<std::string, std::string> cases[] = {
      {"notes/plan.md", "notes__plan.md.md"},
      {"a\\b.txt", "a__b.txt.md"},
      {"x__y.md", "x__y.md.md"},
      {"x/y.md", "x__y.md.md"},
      {"docs/a.md", "docs__a.md.md"},
  };
  for (const auto& [rel, name] : cases) EXPECT_EQ(conflict_marker_name(rel), name) << rel;
}

TEST(ParseConflictNameTest, OriginalNameIsTheStemBeforeTheMarkerAndTheLastExtension) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"notes.conflict-dev1-20250101T120000Z.md", "notes.md"},
      {"archive.tar.conflict-dev1-20250101T120000Z.gz", "archive.tar.gz"},
      {"Makefile.conflict-dev1-20250101T120000Z", "Makefile"},
      {"a.conflict-x.conflict-y.txt", "a.txt"},                  // the first marker counts
      {".conflict-dev1-20250101T120000Z.md", ".md"},             // a dotfile's copy
      {"plan.conflict-ab-12-20260314T101530Z-2.md", "plan.md"},  // an alternative name
      // What stands between the marker and the extension is not checked.
      {"notes.conflict--20250101T120000Z.md", "notes.md"},       // no device part
      {"notes.conflict-dev1-2025-01-01.md", "notes.md"},         // another time form
      {"notes.conflict-.md", "notes.md"},
      {".conflict-", ""},                                        // the result may be empty
      // Near misses: no ".conflict-" exactly as written.
      {"notes.md", std::nullopt},
      {"notes-conflict-dev1-20250101T120000Z.md", std::nullopt},
      {"notes.Conflict-dev1-20250101T120000Z.md", std::nullopt},
      {"notes.conflicts-dev1.md", std::nullopt},
      {"notes.conflict.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, original] : cases) EXPECT_EQ(parse_conflict_name(name), original) << name;
}

TEST(ParseConflictNameTest, OriginalPathLiesInTheCopysOwnDirectory) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"notes/plan.conflict-ab-12-20260314T101530Z.md", "notes/plan.md"},
      {"a/b.c/d.conflict-ab-12-20260314T101530Z", "a/b.c/d"},
      {"plan.conflict-ab-12-20260314T101530Z.md", "plan.md"},
      {"deep/er/.conflict-ab-12-20260314T101530Z.env", "deep/er/.env"},
      // Only the last component is read: a directory named like a copy is no copy's parent.
      {"x.conflict-d-20260314T101530Z/plan.md", std::nullopt},
      {"x.conflict-d-20260314T101530Z/plan.conflict-d-20260314T101530Z.md", "x.conflict-d-20260314T101530Z/plan.md"},
      {"notes/plan.md", std::nullopt},
  };
  for (const auto& [copy, original] : cases) EXPECT_EQ(conflict_original_path(copy), original) << copy;
}

TEST(ParseConflictNameTest, EveryCopyTheEngineNamesLeadsBackToItsFile) {
  const auto at = platform::time::from_unix_seconds(1773483330);
  const std::string files[] = {"notes/plan.md", "Makefile",  "archive.tar.gz", ".env",
                               "name.",         "a/b.c/d",   "dir/sub/x.txt",  "ümlaut/ñ.md"};
  const std::string devices[] = {"ab-12", "", "12345678-1234-4123-8123-123456789abc", "é-1", ":/ ."};
  for (const auto& file : files) {
    for (const auto& device : devices) {
      for (const unsigned attempt : {1u, 2u, 17u}) {
        const std::string copy = conflict_path(file, device, at, attempt);
        EXPECT_EQ(conflict_original_path(copy), file) << copy;
      }
    }
  }
  // Backslashes become "/" in the copy, so the way back names the file with "/".
  EXPECT_EQ(conflict_original_path(conflict_path("dir\\file.txt", "d", at)), "dir/file.txt");
}

}  // namespace
}  // namespace sync_core::conflict_names
