// Strict reading of the service's answers and the exact request bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_core/api.hpp"

namespace sync_core::api {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// The two literals join into one body that also carries unknown keys (`x`, `more`) and blanks
// after the closing brace. The reader must pass over both. For `c.md`, a null `size` and an absent
// `hash` end up the same, as nullopt.
TEST(ApiRecordsTest, ManifestReadsEntriesWithOptionalSizeAndHash) {
  auto manifest = read_manifest_response(
      R"({"commitHash":"c9","entries":[{"path":"a/b.md","version":"3","size":12,"hash":"ab","x":1},)"
      R"({"path":"c.md","version":"4","size":null}],"more":{}} )"
      "\n");
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(*manifest, (ManifestResponse{"c9",
                                         {ManifestEntry{"a/b.md", "3", 12, "ab"},
                                          ManifestEntry{"c.md", "4", std::nullopt, std::nullopt}}}));
  // An empty list is a valid manifest. It differs from an absent `entries` key, which the refusal
  // cases below expect to fail.
  auto empty = read_manifest_response(R"({"commitHash":"0","entries":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

// `deleted` has three states: true, false and absent. The third row leaves it out, so the field
// stays nullopt and is_delete() must still answer false. Its null `content` reads as no inline
// text, which is not the same as an empty file.
TEST(ApiRecordsTest, ChangeRowsReadDeletesRenamesAndInlineContent) {
  auto changes = read_changes_response(
      R"({"changes":[{"path":"a.md","content":"hi","version":"5","deleted":false},)"
      R"({"path":"b.md","version":"6","deleted":true,"unknown":"x"},)"
      R"({"path":"n.md","version":"7","rename_from":"o.md","content":null}],"next_cursor":"7"})");
  ASSERT_TRUE(changes) << changes.error().full();
  ASSERT_EQ(changes->changes.size(), 3u);
  EXPECT_EQ(changes->changes[0], (ChangeRow{"a.md", "hi", "5", false, std::nullopt}));
  EXPECT_FALSE(changes->changes[0].is_delete());
  EXPECT_TRUE(changes->changes[1].is_delete());
  EXPECT_EQ(changes->changes[2], (ChangeRow{"n.md", std::nullopt, "7", std::nullopt, "o.md"}));
  EXPECT_FALSE(changes->changes[2].is_delete());
  EXPECT_EQ(changes->next_cursor, "7");
}

TEST(ApiRecordsTest, SmallRecordsRead) {
  EXPECT_EQ(read_file_content(R"({"content":"é\n","version":"2"})"), (FileContent{"é\n", "2"}));
  EXPECT_EQ(read_delete_result(R"({"version":"9","ok":true})"), DeleteResult{"9"});
  EXPECT_EQ(read_upsert_result(R"({"path":"a.md","version":"10"})"), (UpsertResult{"a.md", "10"}));
  // Absent chunk numbers become 0 instead of failing the read. An explicit null for them is
  // refused further down, although `upload_token` may be null, as the next case shows.
  EXPECT_EQ(read_prepare_put_response(R"({"status":"upload_required","upload_token":"t"})"),
            (PreparePutResponse{"upload_required", std::nullopt, "t", 0, 0}));
  EXPECT_EQ(read_prepare_put_response(
                R"({"status":"already_exists","new_version":"4","upload_token":null,"chunk_count":3,"chunk_size":5})"),
            (PreparePutResponse{"already_exists", "4", std::nullopt, 3, 5}));
}

struct Unreadable {
  const char* text;
  // Each piece must occur somewhere in the whole error chain, in no set order. An empty list asks
  // only that the read fail, for texts whose wording is not pinned here.
  std::vector<std::string> says;  // pieces of the reader's description
};

// T is deduced from the reader's address alone, so one helper serves each record type. The ASSERT
// leaves only this helper when a text is read after all, and the caller's loop goes on to its next
// case.
template <class T>
void expect_unreadable(Result<T> (*read)(std::string_view), const Unreadable& c) {
  auto result = read(c.text);
  ASSERT_FALSE(result) << c.text;
  for (const auto& piece : c.says) EXPECT_THAT(result.error().full(), HasSubstr(piece)) << c.text;
}

TEST(ApiRecordsTest, ManifestRefusesWhatIsNotTheRecord) {
  // Nested failures must name the whole way down: the outer record, the list index, the inner
  // record and the field. A repeated key is refused instead of letting one value win, and so is
  // text after the closing brace. A present `size` has to be a non-negative whole number, so -1
  // and 1.5 both fail.
  const Unreadable cases[] = {
      {R"({"entries":[]})", {"struct ManifestResponse", "missing field `commitHash`"}},
      {R"({"commitHash":null,"entries":[]})", {"struct ManifestResponse", "commitHash"}},
      {R"({"commitHash":7,"entries":[]})", {"struct ManifestResponse", "commitHash", "expected a string"}},
      {R"({"commitHash":"1"})", {"missing field `entries`"}},
      {R"({"commitHash":"1","entries":{}})", {"entries", "expected a list"}},
      {R"({"commitHash":"1","entries":[{"path":"a","version":3}]})",
       {"struct ManifestResponse", "entries[0]", "struct ManifestEntry", "version"}},
      {R"({"commitHash":"1","entries":[{"path":"a","version":"3","size":-1}]})", {"entries[0]", "size"}},
      {R"({"commitHash":"1","entries":[{"path":"a","version":"3","size":1.5}]})", {"entries[0]", "size"}},
      {R"({"commitHash":"1","entries":[{"path":"a","version":"3","hash":5}]})", {"entries[0]", "hash"}},
      {R"({"commitHash":"1","entries":["a"]})", {"entries[0]", "struct ManifestEntry"}},
      {R"({"commitHash":"1","commitHash":"2","entries":[]})", {"duplicate field `commitHash`"}},
      {R"({"commitHash":"1","entries":[{"path":"a","path":"b","version":"1"}]})", {"duplicate field `path`"}},
      {R"({"commitHash":"1","entries":[]} x)", {}},
      {R"({"commitHash":"1","entries":[]}{})", {}},
      {R"([])", {"expected struct ManifestResponse"}},
      {"", {}},
  };
  for (const auto& c : cases) expect_unreadable(&read_manifest_response, c);
}

TEST(ApiRecordsTest, OtherRecordsRefuseWrongTypesAndMissingKeys) {
  const Unreadable changes[] = {
      {R"({"changes":[]})", {"struct ChangesResponse", "next_cursor"}},
      {R"({"changes":[],"next_cursor":7})", {"next_cursor", "expected a string"}},
      {R"({"changes":[{"path":"a","version":"1","deleted":"yes"}],"next_cursor":"1"})",
       {"changes[0]", "struct ChangeRow", "deleted"}},
      {R"({"changes":[{"path":"a"}],"next_cursor":"1"})", {"struct ChangeRow", "version"}},
  };
  for (const auto& c : changes) expect_unreadable(&read_changes_response, c);

  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, so `chunk_size` must be refused
  // and not wrapped to 0. A null `chunk_count` fails too: the default of 0 stands only for an
  // absent key.
  const Unreadable prepare[] = {
      {R"({"new_version":"1"})", {"struct PreparePutResponse", "status"}},
      {R"({"status":"upload_required","chunk_count":null})", {"chunk_count"}},
      {R"({"status":"upload_required","chunk_count":-1})", {"chunk_count"}},
      {R"({"status":"upload_required","chunk_size":4294967296})", {"chunk_size"}},
      {R"({"status":"upload_required","upload_token":5})", {"upload_token"}},
  };
  for (const auto& c : prepare) expect_unreadable(&read_prepare_put_response, c);

  // The braces build the Unreadable in place: first the answer's text, then the pieces its error
  // must contain.
  expect_unreadable(&read_file_content, {R"({"content":"x"})", {"struct FileContent", "version"}});
  expect_unreadable(&read_file_content, {R"({"content":null,"version":"1"})", {"struct FileContent", "content"}});
  expect_unreadable(&read_delete_result, {R"({"version":9})", {"struct DeleteResult", "version"}});
  expect_unreadable(&read_upsert_result, {R"({"version":"1"})", {"struct UpsertResult", "path"}});
}

TEST(ApiRecordsTest, ErrorTextsNeverQuoteStringValues) {
  // Values may be secrets or user content; only their type is named.
  auto result = read_manifest_response(R"({"commitHash":"1","entries":[{"path":"secret-path","version":["x"]}]})");
  ASSERT_FALSE(result);
  // `path` is well formed and comes before the list that breaks `version`. The error therefore has
  // to name the failing field without repeating the value beside it.
  EXPECT_THAT(result.error().full(), AllOf(HasSubstr("version"), ::testing::Not(HasSubstr("secret-path"))));
}

TEST(ApiRecordsTest, RequestBodiesAreCompactInFieldOrder) {
  // Slashes and non-ASCII letters go out as they are, not as escapes. Keys follow the order of the
  // struct's fields, and no blanks are written.
  EXPECT_EQ(to_json_text(DeleteBody{"a b/ç.md", "12"}), R"({"path":"a b/ç.md","base_version":"12"})");
  // A missing base version is sent as an explicit null and the key is never dropped. The next case
  // shows that an empty string stays an empty string, so the two remain distinct to the service.
  EXPECT_EQ(to_json_text(PreparePutBody{"a.md", "ff", 3, std::nullopt}),
            R"({"path":"a.md","hash":"ff","size":3,"base_version":null})");
  EXPECT_EQ(to_json_text(PreparePutBody{"a.md", "ff", 3, ""}),
            R"({"path":"a.md","hash":"ff","size":3,"base_version":""})");
  EXPECT_EQ(to_json_text(CommitPutBody{"tok/1"}), R"({"upload_token":"tok/1"})");
}

}  // namespace
}  // namespace sync_core::api
