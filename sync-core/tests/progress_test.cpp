#include "sync_core/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sync_core::progress {
namespace {

using ManifestEntry = manifest::Entry;

struct JsonCase {
  ProgressEvent event;
  std::string_view kind;
  std::string_view json;
};

TEST(ProgressEventTest, EachKindSerialisesToItsExactCompactForm) {
  const std::vector<JsonCase> cases = {
      {SkeletonReady{"s1",
                     {ManifestEntry{"docs/a.md", "3", 12, "ab12"}, ManifestEntry{"top.md", "7", std::nullopt, std::nullopt}},
                     2},
       "skeleton_ready",
       R"({"kind":"skeleton_ready","space_id":"s1","entries":[{"path":"docs/a.md","version":"3","size":12,"hash":"ab12"},)"
       R"({"path":"top.md","version":"7","size":null,"hash":null}],"dirs_created":2})"},
      {SkeletonReady{"s1", {}, 0}, "skeleton_ready",
       R"({"kind":"skeleton_ready","space_id":"s1","entries":[],"dirs_created":0})"},
      {FileStarted{"s1", "a/b.md"}, "file_started", R"({"kind":"file_started","space_id":"s1","path":"a/b.md"})"},
      {FileDone{"s1", "x.md", "7", 12, false}, "file_done",
       R"({"kind":"file_done","space_id":"s1","path":"x.md","version":"7","bytes":12,"skipped":false})"},
      {FileDone{"s1", "x.md", "", 0, true}, "file_done",
       R"({"kind":"file_done","space_id":"s1","path":"x.md","version":"","bytes":0,"skipped":true})"},
      {FileFailed{"s1", "x.md", "HTTP 500: boom"}, "file_failed",
       R"({"kind":"file_failed","space_id":"s1","path":"x.md","error":"HTTP 500: boom"})"},
      {PhaseDone{"s1", "pull_manifest", 10, 8, 2}, "phase_done",
       R"({"kind":"phase_done","space_id":"s1","phase":"pull_manifest","total":10,"ok":8,"failed":2})"},
      {Warning{"pausa de exclusão em massa"}, "warning", R"({"kind":"warning","message":"pausa de exclusão em massa"})"},
      {FileChunkProgress{"s1", "big.txt", 65'536, 18'446'744'073'709'551'615ULL}, "file_chunk_progress",
       R"({"kind":"file_chunk_progress","space_id":"s1","path":"big.txt","uploaded":65536,"total":18446744073709551615})"},
      {FileCancelled{"s1", "x.md", 0}, "file_cancelled",
       R"({"kind":"file_cancelled","space_id":"s1","path":"x.md","seq":0})"},
      {FileCancelled{"s1", "x.md", -9'223'372'036'854'775'807LL - 1}, "file_cancelled",
       R"({"kind":"file_cancelled","space_id":"s1","path":"x.md","seq":-9223372036854775808})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    EXPECT_EQ(kind_name(test.event), test.kind);
    EXPECT_EQ(to_json(test.event), test.json);
  }
}

TEST(ProgressEventTest, TextsAreEscapedAndInvalidUtf8IsReplaced) {
  const FileFailed escaped{"s\"1", "dir\\a\tb.md", "line1\nline2 \x01 ç"};
  EXPECT_EQ(to_json(escaped),
            R"({"kind":"file_failed","space_id":"s\"1","path":"dir\\a\tb.md","error":"line1\nline2 \u0001 ç"})");

  // A file name read from disk may be any bytes; the event must still be sent.
  const FileStarted invalid{"s1", std::string("bad\xff\xfe.md")};
  std::string json;
  ASSERT_NO_THROW(json = to_json(invalid));
  EXPECT_EQ(json, "{\"kind\":\"file_started\",\"space_id\":\"s1\",\"path\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD.md\"}");

  const SkeletonReady in_entry{"s1", {ManifestEntry{"a\xc3", "1", std::nullopt, std::string("\xff")}}, 0};
  ASSERT_NO_THROW(json = to_json(in_entry));
  EXPECT_EQ(json,
            "{\"kind\":\"skeleton_ready\",\"space_id\":\"s1\",\"entries\":[{\"path\":\"a\xEF\xBF\xBD\","
            "\"version\":\"1\",\"size\":null,\"hash\":\"\xEF\xBF\xBD\"}],\"dirs_created\":0}");
}

std::vector<ManifestEntry> entries_of(std::initializer_list<std::string_view> paths) {
  std::vector<ManifestEntry> entries;
  for (const auto path : paths) entries.push_back(ManifestEntry{std::string(path), "1", std::nullopt, std::nullopt});
  return entries;
}

struct DirsCase {
  const char* name;
  std::vector<ManifestEntry> entries;
  std::vector<std::string> dirs;
};

TEST(DeriveDirsTest, ProperPrefixesSortedByBytes) {
  const std::vector<DirsCase> cases = {
      {"nested and backslashes", entries_of({"docs/a/b.md", "docs/c.md", "top.md", "docs\\x\\y.txt"}),
       {"docs", "docs/a", "docs/x"}},
      {"empty pieces dropped", entries_of({"/a//b/"}), {"a"}},
      {"dot pieces refuse the entry", entries_of({"a/../b/c.txt", "./d/e.txt", "f/./g.txt", "h\\..\\i.txt", "j/k/.."}),
       {}},
      {"dot-like names are ordinary", entries_of({"...x/y", ".hidden/z", "a../b"}), {"...x", ".hidden", "a.."}},
      {"empty manifest", {}, {}},
      {"single pieces add nothing", entries_of({"top.md", "/top2.md", "", "/"}), {}},
      {"byte order, each once", entries_of({"a/x", "A/x", "a/b/c", "a-b/c", "z/x", "\xc3\xa9/x", "a/x"}),
       {"A", "a", "a-b", "a/b", "z", "\xc3\xa9"}},
      {"deep path gives every level", entries_of({"p/q/r/s/t.md"}), {"p", "p/q", "p/q/r", "p/q/r/s"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(derive_dirs(test.entries), test.dirs);
  }
}

}  // namespace
}  // namespace sync_core::progress
