// The read and delete routes of a space: exact JSON shapes (key order included), the changes feed
// and its pages, tombstones and renames, and the bearer-token check on every space route.
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

using platform::json::Json;

std::string sha(std::string_view text) { return crypto::sha256_hex(text); }

// Writes are numbered across the whole space, not per file: the three seeds take versions 1, 2 and
// 3 and the delete takes 4. That is why commitHash is "4" while the highest version still listed
// is 2. a.md comes before dir/b.md although it was written later, so the order is by path and not
// by version.
TEST_F(ServiceTest, ManifestListsLiveFilesInPathOrderWithTheHeadAsCommitHash) {
  seed("dir/b.md", "x");
  seed("a.md", "hello\n");
  seed("gone.md", "bye");
  ASSERT_TRUE(service_->delete_file(kSpace, "gone.md"));

  const auto response = get(files_url("/manifest"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  // Doubled braces are the fmt escape for literal ones; the two single pairs take the hashes.
  // Sizes count the newline, so "hello\n" has size 6.
  EXPECT_EQ(response.body, fmt::format(R"({{"commitHash":"4","entries":[)"
                                       R"({{"path":"a.md","version":"2","size":6,"hash":"{}"}},)"
                                       R"({{"path":"dir/b.md","version":"1","size":1,"hash":"{}"}}]}})",
                                       sha("hello\n"), sha("x")));
}

TEST_F(ServiceTest, ManifestOfAnEmptySpaceHasCommitHashZero) {
  EXPECT_EQ(get(files_url("/manifest")).body, R"({"commitHash":"0","entries":[]})");
}

TEST_F(ServiceTest, ContentAnswersTextAndVersionAndRefusesWhatIsNotThere) {
  seed("dir/x y.md", "é\n");
  seed("old.md", "o");
  // A deleted file keeps a tombstone inside the service, yet the content route must answer 404 for
  // it, just as for a path that never existed. Leaving out the path parameter is a malformed
  // request instead, hence 400.
  ASSERT_TRUE(service_->delete_file(kSpace, "old.md"));

  // The path travels as one query value, so its slash and space are percent-encoded here and must
  // be decoded before the lookup.
  const auto found = get(files_url("/content?path=dir%2Fx%20y.md"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"content":"é\n","version":"1"})");

  EXPECT_EQ(get(files_url("/content?path=missing.md")).status, 404);
  EXPECT_EQ(get(files_url("/content?path=old.md")).status, 404);
  EXPECT_EQ(get(files_url("/content")).status, 400);
}

class ChangesFeedTest : public ServiceTest {
 protected:
  // one.md (1), two.md (2), one.md deleted (3), two.md renamed to sub/two.md (4)
  void seed_history() {
    // The tests below spell out the versions 1 to 4 that these calls produce, so adding, removing
    // or reordering a step shifts their expected rows and cursors.
    seed("one.md", "one");
    seed("two.md", "two");
    // ASSERT_TRUE can only be used in a function returning void, and on failure it leaves this
    // helper but not the test that called it.
    ASSERT_TRUE(service_->delete_file(kSpace, "one.md"));
    ASSERT_TRUE(service_->rename_file(kSpace, "two.md", "sub/two.md"));
  }
};

// The feed is a history, not a snapshot: row 1 still carries the text of one.md although row 3
// deletes it. A rename is a single row under the new path, with a version of its own and the old
// path in rename_from.
TEST_F(ChangesFeedTest, RowsCarryInlineTextTombstonesAndFormerPaths) {
  seed_history();
  const auto response = get(space_url("/changes?cursor=0"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"changes":[)"
                           R"({"path":"one.md","content":"one","version":"1","deleted":false},)"
                           R"({"path":"two.md","content":"two","version":"2","deleted":false},)"
                           R"({"path":"one.md","version":"3","deleted":true},)"
                           R"({"path":"sub/two.md","content":"two","version":"4","deleted":false,"rename_from":"two.md"}],)"
                           R"("next_cursor":"4"})");
  // The renamed file left the manifest under its old name, and left no tombstone there.
  EXPECT_EQ(get(files_url("/manifest")).json()["entries"].size(), 1);
  // The outer value() shows that the lookup itself succeeded and the inner optional is empty,
  // meaning no record at all. A deleted file would give a record with its deleted flag set.
  EXPECT_FALSE(service_->file(kSpace, "two.md").value().has_value());
}

TEST_F(ChangesFeedTest, PagesFollowTheCursorAndAnEmptyPageEchoesIt) {
  // The option is set before restart() and the history is seeded after it, because the expected
  // versions count from 1 in the restarted service.
  options_.page_size = 2;
  restart();
  seed_history();

  struct Step {
    const char* cursor;
    std::vector<std::string> versions;
    const char* next;
  };
  // A cursor names the last version already seen, so a page starts just after it: with two rows a
  // page, cursor 1 gives versions 2 and 3 and next_cursor 3. At the head (4), or beyond it (17),
  // the page is empty and the cursor comes back unchanged, so a client that polls is never moved
  // backwards.
  const Step steps[] = {
      {"0", {"1", "2"}, "2"},
      {"2", {"3", "4"}, "4"},
      {"4", {}, "4"},
      {"1", {"2", "3"}, "3"},
      {"17", {}, "17"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cursor);
    const Json page = get(space_url(fmt::format("/changes?cursor={}", step.cursor))).json();
    std::vector<std::string> versions;
    for (const auto& row : page["changes"]) versions.push_back(row["version"]);
    EXPECT_EQ(versions, step.versions);
    EXPECT_EQ(page["next_cursor"], step.next);
  }
}

// The limit is inclusive: with a limit of 3, "abc" is sent inline and the four bytes of "abcd" are
// not. The row for the large file is still there, only without its content key, so a client can
// tell left-out text from an empty file.
TEST_F(ChangesFeedTest, TextsAboveTheInlineLimitAreLeftOut) {
  options_.inline_content_limit = 3;
  restart();
  seed("small.md", "abc");
  seed("large.md", "abcd");
  const Json rows = get(space_url("/changes?cursor=0")).json()["changes"];
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]["content"], "abc");
  EXPECT_FALSE(rows[1].contains("content"));
}

TEST_F(ChangesFeedTest, ACursorThatIsNotADecimalNumberIsRefused) {
  // The last entry sends no query at all. A missing cursor is refused like a broken one and is not
  // read as 0.
  for (const char* query : {"?cursor=abc", "?cursor=-1", "?cursor=", ""}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get(space_url(fmt::format("/changes{}", query))).status, 400);
  }
}

TEST_F(ServiceTest, DeleteWithTheCurrentBaseLeavesATombstone) {
  seed("a.md", "one");
  const auto response = post(files_url("/delete"), R"({"path":"a.md","base_version":"1"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"version":"2"})");

  const auto tombstone = service_->file(kSpace, "a.md").value();
  // This checks that a record exists before the lines below dereference it.
  ASSERT_TRUE(tombstone);
  EXPECT_TRUE(tombstone->deleted);
  EXPECT_EQ(tombstone->version, "2");
  EXPECT_EQ(get(files_url("/manifest")).body, R"({"commitHash":"2","entries":[]})");
  EXPECT_TRUE(service_->feed(kSpace).value().back().deleted);

  // Deleting it again answers the tombstone's version instead of failing.
  const auto again = post(files_url("/delete"), R"({"path":"a.md","base_version":"1"})");
  // The base "1" is out of date by now, since the tombstone is version 2, yet the answer is 200
  // and not 409. For a file already deleted the stale base does not matter, so a client may repeat
  // a delete whose answer it lost.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"version":"2"})");
  // The repeated delete used up no version, so the head stays at 2.
  EXPECT_EQ(service_->commit_hash(kSpace).value(), "2");
}

// The second seed moves a.md to version 2, which makes base "1" stale. The 409 body carries the
// hash, size and text of the server's copy, so the client learns what it collided with from this
// one answer.
TEST_F(ServiceTest, DeleteWithAStaleBaseIsAConflictDescribingTheServersCopy) {
  seed("a.md", "one");
  seed("a.md", "uno");
  const auto response = post(files_url("/delete"), R"({"path":"a.md","base_version":"1"})");
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.body, fmt::format(R"({{"message":"base version is stale","path":"a.md","currentVersion":"2",)"
                                       R"("server_hash":"{}","server_size":3,"server_deleted":false,)"
                                       R"("server_content":"uno","renamed_to":null}})",
                                       sha("uno")));
  // A refused delete must leave the file live.
  EXPECT_FALSE(service_->file(kSpace, "a.md").value()->deleted);
}

TEST_F(ServiceTest, DeleteRefusesMissingFilesAndMalformedBodies) {
  // The body here is well formed, so the 404 comes from the missing file alone.
  EXPECT_EQ(post(files_url("/delete"), R"({"path":"none.md","base_version":"1"})").status, 404);
  seed("a.md", "one");
  // a.md exists at version 1, so none of these can be refused for a missing file. The last two
  // bodies are valid JSON to many parsers: one gives the base as a number instead of a string, the
  // other repeats the path key, which would leave it unclear which file is meant.
  for (const char* body : {"", "not json", R"({"path":"a.md"})", R"({"path":"a.md","base_version":1})",
                           R"({"path":"a.md","base_version":"1","path":"b.md"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post(files_url("/delete"), body).status, 400);
  }
}

TEST_F(ServiceTest, EverySpaceRouteWantsASyncTokenOfThatSpace) {
  ASSERT_TRUE(service_->add_space(SpaceSeed::named("other", {"tok-other"})));
  struct Route {
    const char* method;
    std::string target;
    const char* name;
  };
  // Several targets name things that do not exist, such as upload up_1 or the file a.md, and the
  // body sent is a bare "{}". Getting 401 for them shows that the token is checked before the
  // route looks at its target or body.
  const Route routes[] = {
      {"GET", files_url("/manifest"), "manifest"},
      {"GET", files_url("/content?path=a.md"), "content"},
      {"GET", space_url("/changes?cursor=0"), "changes"},
      {"POST", files_url("/delete"), "delete"},
      {"POST", files_url("/prepare-put"), "prepare-put"},
      {"PUT", files_url("/uploads/up_1"), "upload"},
      {"PUT", files_url("/uploads/up_1/chunks/0"), "upload-chunk"},
      {"POST", files_url("/commit-put"), "commit-put"},
      {"GET", space_url("/events"), "events"},
  };
  struct Credential {
    std::optional<std::string> token;
    http::AuthResult verdict;
  };
  // The status is 401 in each case, and only the request log tells an absent token from a wrong
  // one. The user token counts as wrong here: it opens the user routes, not those of a space.
  const Credential refused[] = {
      {std::nullopt, http::AuthResult::kMissing},
      {"tok-wrong", http::AuthResult::kWrong},
      {"tok-other", http::AuthResult::kWrong},  // valid, but for another space
      {kUserToken, http::AuthResult::kWrong},
  };
  for (const auto& route : routes) {
    for (const auto& credential : refused) {
      SCOPED_TRACE(fmt::format("{} {} with {}", route.method, route.target, credential.token.value_or("no token")));
      // The log is emptied before each request so that log[0] is surely the one just sent.
      service_->clear_requests();
      RawRequest request;
      request.method = route.method;
      request.target = route.target;
      request.token = credential.token;
      request.body = "{}";
      EXPECT_EQ(send(request).status, 401);
      const auto log = service_->requests();
      ASSERT_EQ(log.size(), 1);
      // The route is recognised and logged even when the request is then refused.
      EXPECT_EQ(log[0].route, route.name);
      EXPECT_EQ(log[0].auth, credential.verdict);
    }
  }
  // The right token gets past the check (whatever the route then says about the request).
  EXPECT_EQ(get(files_url("/manifest")).status, 200);
  EXPECT_TRUE(service_->requests().back().authorized());
}

TEST_F(ServiceTest, AnUnknownSpaceOrRouteIsNotFoundAndAWrongMethodIsNotAllowed) {
  EXPECT_EQ(get("/api/device/spaces/nope/files/manifest").status, 404);
  // An unknown space has no tokens to compare with, so the log records a verdict of its own
  // instead of kWrong. This must directly follow the request, as back() is the latest record.
  EXPECT_EQ(service_->requests().back().auth, http::AuthResult::kNoSuchTarget);
  EXPECT_EQ(get(files_url("/nothing")).status, 404);
  // The path exists but only for GET, so the answer is 405 and not 404.
  EXPECT_EQ(post(files_url("/manifest"), "{}").status, 405);
  // "%zz" is no valid escape, so the target cannot be decoded and is refused as malformed before
  // any space is looked up.
  EXPECT_EQ(get("/api/device/spaces/bad%zz/files/manifest").status, 400);
}

TEST_F(ServiceTest, TheRequestLogKeepsRawAndDecodedFormsButNeverTheToken) {
  ASSERT_TRUE(service_->add_space(SpaceSeed::named("team/a b", {"tok-team"})));
  ASSERT_TRUE(service_->put_file("team/a b", "dir/x y.md", "hi"));
  const auto response = get("/api/device/spaces/team%2Fa%20b/files/content?path=dir%2Fx%20y.md", "tok-team");
  EXPECT_EQ(response.body, R"({"content":"hi","version":"1"})");

  const auto log = service_->requests();
  // The space and the file were set up by direct calls on the service, which leave no record, so
  // the single GET is number 1.
  ASSERT_EQ(log.size(), 1);
  const RequestRecord& record = log[0];
  EXPECT_EQ(record.seq, 1);
  EXPECT_EQ(record.method, "GET");
  EXPECT_EQ(record.raw_path, "/api/device/spaces/team%2Fa%20b/files/content");
  // Decoding turns the %2F inside the space id into a plain slash, so this form can no longer be
  // split into its segments; raw_path keeps the difference.
  EXPECT_EQ(record.path, "/api/device/spaces/team/a b/files/content");
  EXPECT_EQ(record.query, "path=dir%2Fx%20y.md");
  EXPECT_EQ(url::query_value(record.query_params, "path"), "dir/x y.md");
  EXPECT_EQ(record.route, "content");
  EXPECT_TRUE(record.authorized());
  EXPECT_EQ(record.status, 200);
  EXPECT_FALSE(record.fault.has_value());
  // The token goes in a header, so it must not turn up in any of the logged text fields.
  for (const std::string& field : {record.method, record.target, record.raw_path, record.path, record.query, record.body}) {
    EXPECT_EQ(field.find("tok-team"), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace fake_service::tests
