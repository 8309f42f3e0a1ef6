// Conflict-copy and marker names, made and read back.
#include "sync_core/conflict_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "sync_core/hash.hpp"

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

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The last "/"-separated component.
std::string_view file_name(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

TEST(ConflictPathTest, ALongNameGivesUpTheEndOfItsStemSoTheCopysNameFits) {
  const auto at = platform::time::from_unix_seconds(1773483330);
  constexpr std::string_view kTag = ".conflict-ab-12-20260314T101530Z";  // 32 bytes
  struct Case {
    const char* name;
    std::string rel;
    unsigned attempt;
    std::string copy;
  };
  const Case cases[] = {
      // 220 + 32 + 3 = 255: fits as it is.
      {"fits exactly", repeat("b", 220) + ".md", 1, repeat("b", 220) + std::string(kTag) + ".md"},
      {"one byte over", repeat("b", 221) + ".md", 1, repeat("b", 220) + std::string(kTag) + ".md"},
      {"ASCII near the limit", "docs/" + repeat("a", 250) + ".md", 1,
       "docs/" + repeat("a", 220) + std::string(kTag) + ".md"},
      {"the alternative's number counts", repeat("a", 250) + ".md", 12,
       repeat("a", 217) + std::string(kTag) + "-12.md"},
      // "x" and 109.5 two-byte characters would fill 220 bytes: the half character goes.
      {"two-byte character at the cut", "x" + repeat("é", 124) + ".md", 1,
       "x" + repeat("é", 109) + std::string(kTag) + ".md"},
      {"three-byte character at the cut", repeat("日", 83) + ".md", 1, repeat("日", 73) + std::string(kTag) + ".md"},
      {"four-byte character at the cut", "ab" + repeat("😀", 62) + ".md", 1,
       "ab" + repeat("😀", 54) + std::string(kTag) + ".md"},
      {"no extension", repeat("m", 240), 1, repeat("m", 223) + std::string(kTag)},
      {"long extension", "report." + repeat("e", 220), 1, "re" + std::string(kTag) + "." + repeat("e", 220)},
      // Even an empty stem leaves no room: the extension keeps its start.
      {"extension alone too long", "a." + repeat("é", 120), 1, std::string(kTag) + "." + repeat("é", 111)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = conflict_path(c.rel, "ab-12", at, c.attempt);
    EXPECT_EQ(copy, c.copy);
    EXPECT_LE(file_name(copy).size(), 255u);
    EXPECT_TRUE(platform::unicode::is_valid_utf8(copy));
    EXPECT_TRUE(conflict_original_path(copy).has_value()) << "no longer read as a copy";
  }
}

TEST(ConflictMarkerNameTest, ALongFlattenedPathKeepsItsStartAndAHashOfAll) {
  const std::string deep = repeat("pasta/", 50) + "nota.md";  // 300 + 7 bytes, 357 flattened
  const std::string flat = repeat("pasta__", 50) + "nota.md";
  const std::string digest = sync_core::hash::hash_content(flat).substr(0, 12);
  const std::string name = conflict_marker_name(deep);
  EXPECT_EQ(name, flat.substr(0, 239) + "-" + digest + ".md");
  EXPECT_EQ(name.size(), 255u);
  // A path that flattens alike shares it; one that differs only past the cut does not.
  EXPECT_EQ(conflict_marker_name(repeat("pasta__", 50) + "nota.md"), name);
  EXPECT_NE(conflict_marker_name(repeat("pasta/", 50) + "outra.md"), name);

  // 252 + 3 = 255 fits as it is; one more byte does not.
  EXPECT_EQ(conflict_marker_name(repeat("a", 252)), repeat("a", 252) + ".md");
  const std::string over = conflict_marker_name(repeat("a", 253));
  EXPECT_EQ(over, repeat("a", 239) + "-" + sync_core::hash::hash_content(repeat("a", 253)).substr(0, 12) + ".md");

  // The cut never splits a character: 238 bytes of "xy" and two-byte characters, not 239.
  const std::string accented = "xy" + repeat("ç", 150);
  const std::string cut = conflict_marker_name(accented);
  EXPECT_EQ(cut, "xy" + repeat("ç", 118) + "-" + sync_core::hash::hash_content(accented).substr(0, 12) + ".md");
  EXPECT_TRUE(platform::unicode::is_valid_utf8(cut));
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
