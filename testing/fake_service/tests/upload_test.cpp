// The upload protocol: prepare-put, the inline and the chunked upload, commit-put, and every way
// the server refuses one (known content, stale base, a rename, a broken upload).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

using platform::json::Json;

class UploadTest : public ServiceTest {
 protected:
  // Sends a prepare-put for the content and checks the status, 200 unless told otherwise. On a
  // mismatch the test is marked as failed but goes on, with a null Json in place of a body that
  // may have another shape. An empty base is for a file the client believes to be new.
  Json prepare(std::string_view path, std::string_view content, std::optional<std::string> base, unsigned status = 200) {
    const auto response = post(files_url("/prepare-put"), prepare_body(path, content, std::move(base)));
    EXPECT_EQ(response.status, status) << response.body;
    return response.status == status ? response.json() : Json();
  }
  // Returns the raw response without checking it, because callers expect statuses from 200 to 422.
  RawResponse commit(const std::string& token) {
    return post(files_url("/commit-put"), platform::json::compact(Json{{"upload_token", token}}));
  }
};

TEST_F(UploadTest, InlineUploadCommitsANewVersionSeenInManifestFeedAndContent) {
  const Json prepared = prepare("notes/today.md", "hello\n", std::nullopt);
  // The rest of the test needs an upload token, which only this status brings, so it stops here
  // otherwise.
  ASSERT_EQ(prepared["status"], "upload_required");
  EXPECT_EQ(prepared["chunk_count"], 0);
  // The token differs from run to run, so it is read from the answer and put into the expected
  // text below.
  const std::string token = prepared["upload_token"];
  // The keys and their order, with the token's own text aside.
  EXPECT_EQ(platform::json::compact(prepared),
            fmt::format(R"({{"status":"upload_required","upload_token":"{}","chunk_count":0,"chunk_size":0}})", token));

  EXPECT_EQ(put(files_url("/uploads/" + token), "hello\n").status, 200);
  const auto committed = commit(token);
  EXPECT_EQ(committed.status, 200);
  EXPECT_EQ(committed.body, R"({"path":"notes/today.md","version":"1"})");

  EXPECT_EQ(get(files_url("/manifest")).json()["entries"][0]["path"], "notes/today.md");
  EXPECT_EQ(get(files_url("/content?path=notes%2Ftoday.md")).body, R"({"content":"hello\n","version":"1"})");
  const auto feed = service_->feed(kSpace).value();
  ASSERT_EQ(feed.size(), 1);
  EXPECT_EQ(feed[0].content, "hello\n");
  // A successful commit closes its session.
  EXPECT_EQ(service_->upload_sessions(), 0);
}

TEST_F(UploadTest, LargeContentIsAskedForInChunksThatMustEachHaveTheirExactSize) {
  // Ten bytes are above the threshold of 8, so the server asks for chunks. At 4 bytes each that
  // makes three, the last one holding the remaining 10 - 2 * 4 = 2 bytes.
  options_.chunk_threshold = 8;
  options_.chunk_size = 4;
  restart();
  const std::string content = "0123456789";  // chunks "0123", "4567", "89"
  const Json prepared = prepare("big.md", content, std::nullopt);
  EXPECT_EQ(prepared["chunk_count"], 3);
  EXPECT_EQ(prepared["chunk_size"], 4);
  const std::string token = prepared["upload_token"];
  const std::string chunks = files_url("/uploads/" + token + "/chunks/");

  // Chunks are sent as 0, 2, 1 on purpose: they may arrive in any order, and the refused attempts
  // in between must not spoil those already stored.
  EXPECT_EQ(put(chunks + "0", "0123").status, 200);
  EXPECT_EQ(put(chunks + "2", "8").status, 400) << "the last chunk is two bytes";
  EXPECT_EQ(put(chunks + "3", "").status, 400) << "there is no fourth chunk";
  EXPECT_EQ(put(files_url("/uploads/" + token), content).status, 400) << "not an inline upload";
  EXPECT_EQ(put(chunks + "2", "89").status, 200);
  EXPECT_EQ(commit(token).status, 400) << "chunk 1 is missing";

  // A refused commit of an incomplete upload leaves the session open for the missing chunk.
  EXPECT_EQ(put(chunks + "1", "4567").status, 200);
  const auto committed = commit(token);
  EXPECT_EQ(committed.status, 200);
  EXPECT_EQ(committed.body, R"({"path":"big.md","version":"1"})");
  // The pieces are joined by their index and not by arrival, or the text would read "0123894567".
  EXPECT_EQ(service_->file(kSpace, "big.md").value()->content, content);
  EXPECT_EQ(service_->feed(kSpace).value().back().path, "big.md");
}

TEST_F(UploadTest, ContentTheServerHoldsAlreadyNeedsNoUpload) {
  seed("a.md", "same");
  seed("b.md", "other");
  // Base "0" is not the current version 1, which would be a conflict for other content. Equal
  // content is recognised first, so the client just learns the version it should hold.
  const Json prepared = prepare("a.md", "same", "0");  // even from a stale base
  EXPECT_EQ(platform::json::compact(prepared), R"({"status":"already_exists","new_version":"1"})");
  // No token was handed out, so no session was opened, and the head stays at the 2 the seeds left.
  EXPECT_EQ(service_->upload_sessions(), 0);
  EXPECT_EQ(service_->commit_hash(kSpace).value(), "2");
}

TEST_F(UploadTest, AStaleOrMissingBaseOnAnExistingFileIsAConflict) {
  seed("a.md", "one");
  seed("a.md", "two");
  // Both conflicts share all that follows the path. This part goes through fmt, so its closing
  // brace is doubled, while the openings below are plain strings with a single brace.
  const std::string expected = fmt::format(R"("currentVersion":"2","server_hash":"{}","server_size":3,)"
                                           R"("server_deleted":false,"server_content":"two","renamed_to":null}})",
                                           crypto::sha256_hex("two"));
  const auto stale = post(files_url("/prepare-put"), prepare_body("a.md", "mine", "1"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"message":"base version is stale","path":"a.md",)" + expected);

  // No base means the client takes the file for new, so the message differs from the stale case
  // although the server's copy is described in the same way.
  const auto unbased = post(files_url("/prepare-put"), prepare_body("a.md", "mine", std::nullopt));
  EXPECT_EQ(unbased.status, 409);
  EXPECT_EQ(unbased.body, R"({"message":"the file exists on the server","path":"a.md",)" + expected);

  // The current base gets through, which shows that the two refusals came from the base and not
  // from the content.
  EXPECT_EQ(prepare("a.md", "mine", "2")["status"], "upload_required");
}

TEST_F(UploadTest, ACommitAfterSomeoneElsesCommitIsAConflict) {
  seed("a.md", "one");
  // At this point base "1" is current, so the prepare succeeds. The seed on the next line makes
  // version 2 and overtakes it.
  const std::string token = prepare("a.md", "mine", "1")["upload_token"];
  seed("a.md", "theirs");
  // Bytes are still accepted for an overtaken session; the conflict only shows at the commit,
  // which has to check again.
  EXPECT_EQ(put(files_url("/uploads/" + token), "mine").status, 200);
  const auto committed = commit(token);
  EXPECT_EQ(committed.status, 409);
  EXPECT_EQ(committed.json()["server_content"], "theirs");
  EXPECT_EQ(service_->file(kSpace, "a.md").value()->content, "theirs");
  // A conflict ends the session, unlike the commit of an incomplete upload, which leaves it open.
  // The client has to start over with a new prepare-put.
  EXPECT_EQ(commit(token).status, 404) << "the session is spent";
}

TEST_F(UploadTest, ACommitIsAConflictWhenItsPathChangedSincePrepareEvenIfItsBaseStillMatches) {
  // A file made and then moved or removed between a prepare-put and its commit: a late commit
  // (from a client killed after sending it, say) must not bring it back under the old name.
  struct Case {
    const char* name;
    std::function<void(FakeService&)> meanwhile;
    unsigned status;
    std::optional<std::string> renamed_to;
  };
  // In the first two cases new.md is again without a live file when the commit comes, so a check
  // for "no base and no file" would pass. The commit has to notice that the path was touched since
  // the prepare. The third case guards the other side: a write to other.md moves the head of the
  // space but must not block new.md.
  const std::vector<Case> cases = {
      {"created and renamed away",
       [](FakeService& s) {
         // A failed ASSERT in here only leaves the lambda, so the loop below would still go on to
         // the commit.
         ASSERT_TRUE(s.put_file(kSpace, "new.md", "mine"));
         ASSERT_TRUE(s.rename_file(kSpace, "new.md", "moved.md"));
       },
       409, "moved.md"},
      {"created and deleted",
       [](FakeService& s) {
         ASSERT_TRUE(s.put_file(kSpace, "new.md", "mine"));
         ASSERT_TRUE(s.delete_file(kSpace, "new.md"));
       },
       409, std::nullopt},
      {"another path written", [](FakeService& s) { ASSERT_TRUE(s.put_file(kSpace, "other.md", "x")); }, 200,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a service in which new.md has no past.
    restart();
    const std::string token = prepare("new.md", "mine", std::nullopt)["upload_token"];
    ASSERT_EQ(put(files_url("/uploads/" + token), "mine").status, 200);
    c.meanwhile(*service_);
    const auto committed = commit(token);
    EXPECT_EQ(committed.status, c.status) << committed.body;
    if (c.status == 409) {
      const Json body = committed.json();
      // A missing renamed_to and a JSON null both become nullopt, so the deleted case compares
      // cleanly with the expected value.
      EXPECT_EQ(body.value("renamed_to", Json()).is_string() ? std::optional<std::string>(body["renamed_to"]) : std::nullopt,
                c.renamed_to);
      const auto file = service_->file(kSpace, "new.md").value();
      // After the rename there is no record under the old name, and after the delete there is a
      // tombstone. Either is fine, as long as no live file came back.
      EXPECT_TRUE(!file || file->deleted) << "the old name stays free of the late commit";
    }
  }
}

TEST_F(UploadTest, AnUploadToARenamedFileNamesTheNewPath) {
  seed("a/old.md", "text");
  ASSERT_TRUE(service_->rename_file(kSpace, "a/old.md", "b/mid.md"));
  // The second rename makes a chain. The answer must follow it to the end and name c/new.md, not
  // the b/mid.md in between, with version 3 for the seed and two renames.
  ASSERT_TRUE(service_->rename_file(kSpace, "b/mid.md", "c/new.md"));

  const auto response = post(files_url("/prepare-put"), prepare_body("a/old.md", "edited", "1"));
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.body, fmt::format(R"({{"message":"the file was renamed on the server","path":"a/old.md",)"
                                       R"("currentVersion":"3","server_hash":"{}","server_size":4,)"
                                       R"("server_deleted":false,"server_content":"text","renamed_to":"c/new.md"}})",
                                       crypto::sha256_hex("text")));
  // Without a base it is a new file under the old name.
  EXPECT_EQ(prepare("a/old.md", "edited", std::nullopt)["status"], "upload_required");
}

TEST_F(UploadTest, ADeletedFileMayBeRecreatedFromNothingOrFromItsTombstone) {
  seed("a.md", "one");
  ASSERT_TRUE(service_->delete_file(kSpace, "a.md"));  // tombstone version 2
  // A prepare-put alone changes no file, so the three attempts here all meet the same tombstone.
  EXPECT_EQ(prepare("a.md", "again", std::nullopt)["status"], "upload_required");
  EXPECT_EQ(prepare("a.md", "again", "2")["status"], "upload_required");
  // Base "1" is the text from before the delete. The client has not seen the deletion, so it gets
  // a conflict with server_deleted set instead of quietly reviving the file.
  const auto stale = post(files_url("/prepare-put"), prepare_body("a.md", "again", "1"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["server_deleted"], true);
  EXPECT_EQ(stale.json()["currentVersion"], "2");
}

TEST_F(UploadTest, ACommitWhoseBytesDontMatchThePreparedHashOrSizeOrArentTextIsRefused) {
  struct Case {
    const char* name;
    std::string prepared;
    std::string uploaded;
  };
  // Each case gets past the checks before it: the first has the right size but another hash, and
  // the last has both right, so only the text check can refuse it. The byte 0xff cannot occur in
  // UTF-8.
  const Case cases[] = {
      {"other bytes of the same size", "hello", "HELLO"},
      {"fewer bytes", "hello", "hell"},
      {"not UTF-8, though hash and size match", std::string("hell\xff"), std::string("hell\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = prepare("a.md", c.prepared, std::nullopt)["upload_token"];
    // An inline upload is stored without a look at its length or hash; "hell" for "hello" gets 200
    // here and fails at the commit. Chunks differ, as their size is checked on arrival.
    EXPECT_EQ(put(files_url("/uploads/" + token), c.uploaded).status, 200);
    EXPECT_EQ(commit(token).status, 422);
  }
  EXPECT_FALSE(service_->file(kSpace, "a.md").value().has_value());
  // A commit refused with 422 also ends its session, so none of the three is left.
  EXPECT_EQ(service_->upload_sessions(), 0);
}

TEST_F(UploadTest, MalformedOrUnknownUploadsAreRefused) {
  // The size is a string here, and the next body has no path. Both are refused for their shape.
  EXPECT_EQ(post(files_url("/prepare-put"), R"({"path":"a.md","hash":"x","size":"5","base_version":null})").status, 400);
  EXPECT_EQ(post(files_url("/prepare-put"), R"({"hash":"x","size":5,"base_version":null})").status, 400);
  EXPECT_EQ(post(files_url("/prepare-put"), prepare_body("", "x", std::nullopt)).status, 400);
  EXPECT_EQ(put(files_url("/uploads/up_unknown"), "x").status, 404);
  EXPECT_EQ(commit("up_unknown").status, 404);
  EXPECT_EQ(post(files_url("/commit-put"), "{}").status, 400);

  // A token is only good in the space that handed it out.
  ASSERT_TRUE(service_->add_space(SpaceSeed::named("other", {"tok-other"})));
  const std::string token = prepare("a.md", "x", std::nullopt)["upload_token"];
  // The request carries a valid token of the other space, so it passes the token check, and the
  // 404 comes from looking up the upload in the wrong space.
  EXPECT_EQ(put("/api/device/spaces/other/files/uploads/" + token, "x", "tok-other").status, 404);
}

TEST_F(UploadTest, UploadsAboveTheLimitAreRefusedAtPrepare) {
  options_.max_upload_bytes = 4;
  restart();
  // The size announced is 5 against a limit of 4, so the refusal comes before any content is
  // uploaded.
  EXPECT_EQ(post(files_url("/prepare-put"), prepare_body("a.md", "12345", std::nullopt)).status, 413);
}

}  // namespace
}  // namespace fake_service::tests
