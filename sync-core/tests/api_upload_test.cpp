// The upload protocol against the fake service over real loopback HTTP: both forms, inline and
// chunked, their progress reports, cancellation and every way a step can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "fake_service/fake_service.hpp"
#include "sync_core/api.hpp"
#include "sync_core/hash.hpp"

namespace sync_core::api {
namespace {

using namespace std::chrono_literals;
using fake_service::Fault;
using fake_service::FaultKind;
using fake_service::RequestRecord;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Report = std::pair<std::uint64_t, std::uint64_t>;

// The same two names seed the fake service in start() and go out with the client's requests. They
// have to agree on both sides, or the uploads would be turned away before reaching the behaviour
// under test.
constexpr const char* kSpace = "notes";
constexpr const char* kToken = "tok-notes";

// What the streaming form reported, from whichever thread it reported on.
class Progress {
 public:
  // The returned callback captures this, so the Progress object must outlive the upload that
  // reports to it. The fixture meets this by holding it as a member and by waiting in run() until
  // the upload has ended.
  ProgressCallback callback() {
    return [this](std::uint64_t uploaded, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(uploaded, total);
    };
  }
  // Returns a copy made under the lock, so a test can compare the list while no reference into
  // reports_ escapes the mutex.
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  // With no report yet this gives 0, the same as a first report of {0, total}. A cancel condition
  // such as last_uploaded() >= 5 therefore stays false until bytes have really been reported.
  std::uint64_t last_uploaded() const {
    std::lock_guard lock(mutex_);
    return reports_.empty() ? 0 : reports_.back().first;
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// Picks the API call in upload(): kPlain goes through upsert_file, kStreaming through
// upsert_file_chunked. The names do not decide whether the content is split: either form sends one
// PUT or several chunks, according to the answer to prepare-put.
enum class Form { kPlain, kStreaming };

// Each test gets its own fake service and a client configured for it. Tests arm faults on the
// service, call upload(), then compare three things: the result or error, the requests the service
// logged, and the text it holds afterwards.
class ApiUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Can be called again in the middle of a test. The old service is destroyed first, and with it
  // its files, request log and faults; the space is then seeded anew and config_ pointed at the
  // new base address, since an address kept from the old service would no longer lead anywhere.
  void start(fake_service::ServiceOptions options) {
    service_.reset();
    auto started = fake_service::FakeService::start(std::move(options));
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
    config_.api_url = service_->base_url();
    config_.space_id = kSpace;
    // The client bounds every content it reads back by the space's maximum file size.
    config_.max_file_size_bytes = 50ull << 20;
  }

  // Chunks of `chunk_size` bytes for every content above `threshold` bytes.
  void start_chunked(std::uint64_t threshold, std::uint32_t chunk_size) {
    fake_service::ServiceOptions options;
    options.chunk_threshold = threshold;
    options.chunk_size = chunk_size;
    start(std::move(options));
  }

  template <class T>
  T run(Async<T> work) {
    // The coroutine runs on the runtime's threads while the test thread blocks on the future. An
    // exception thrown inside the coroutine is rethrown by get(), so it fails the test instead of
    // getting lost on a worker thread.
    auto future = boost::asio::co_spawn(runtime_.make_strand(), std::move(work), boost::asio::use_future);
    // A timed-out upload ends the whole process instead of failing one test: returning from here
    // would let the fixture be destroyed while the coroutine still uses client_ and config_.
    if (future.wait_for(60s) != std::future_status::ready) {
      fmt::print(stderr, "upload did not finish\n");
      std::abort();  // the coroutine still refers to the fixture
    }
    return future.get();
  }

  // Only the streaming form gets the progress callback and is_cancelled. With kPlain both are left
  // out, so progress_ stays as it was and a cancel condition passed in has no effect.
  Result<UpsertResult> upload(Form form, std::string path, std::string content,
                              std::optional<std::string> base = std::nullopt,
                              CancelledCallback is_cancelled = nullptr) {
    if (form == Form::kPlain) {
      return run(upsert_file(client_, config_, kToken, std::move(path), std::move(content), std::move(base)));
    }
    return run(upsert_file_chunked(client_, config_, kToken, std::move(path), std::move(content), std::move(base),
                                   progress_.callback(), std::move(is_cancelled)));
  }

  std::string server_content(std::string_view path) const {
    auto file = service_->file(kSpace, path);
    return file && *file ? (*file)->content : std::string("<none>");
  }

  // The routes the upload's requests reached, in order.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& record : service_->requests()) out.push_back(record.route);
    return out;
  }

  // Gives what follows the last slash: the upload token for an inline PUT, the index for a path
  // ending in "/chunks/1". Without any slash rfind yields npos, npos + 1 wraps to 0, and the whole
  // path comes back.
  static std::string last_segment(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

  std::vector<std::string> chunk_bodies() const {
    std::vector<std::string> out;
    for (const auto& record : service_->requests()) {
      if (record.route == "upload-chunk") out.push_back(record.body);
    }
    return out;
  }

  // Changes one value in the answer the client sees, while the upload session inside the service
  // keeps its own token and chunk count. Client and service then disagree, so a test usually needs
  // a second fault to accept what the session would not.
  void patch_prepare(std::string pointer, platform::json::Json value) {
    Fault fault;
    fault.match.route = "prepare-put";
    fault.kind = FaultKind::kPatchJson;
    fault.json_pointer = std::move(pointer);
    fault.patch_value = std::move(value);
    service_->add_fault(std::move(fault));
  }

  void replace_answer(std::string route, std::string body) {
    Fault fault;
    fault.match.route = std::move(route);
    fault.kind = FaultKind::kReplaceBody;
    fault.body = std::move(body);
    service_->add_fault(std::move(fault));
  }

  // A chunk the fake can't take (its upload session has fewer chunks) is accepted all the same.
  void accept_chunk(std::uint32_t index) {
    Fault fault;
    fault.match.route = "upload-chunk";
    fault.match.path_glob = fmt::format("*/chunks/{}", index);
    fault.status = 200;
    fault.body = R"({"received_bytes":0})";
    service_->add_fault(std::move(fault));
  }

  // Members are destroyed in reverse order, so the runtime goes last, after the client, service
  // and progress list that its coroutines use.
  platform::runtime::Runtime runtime_{2, 1};
  platform::http::Client client_;
  std::unique_ptr<fake_service::FakeService> service_;
  SyncConfig config_;
  Progress progress_;
};

TEST_F(ApiUploadTest, InlineUploadSendsPrepareContentAndCommit) {
  auto created = upload(Form::kPlain, "dir/a b.md", "hello\n");
  ASSERT_TRUE(created) << created.error().full();
  EXPECT_EQ(*created, (UpsertResult{"dir/a b.md", "1"}));
  auto edited = upload(Form::kPlain, "dir/a b.md", "hello again\n", "1");
  ASSERT_TRUE(edited) << edited.error().full();
  EXPECT_EQ(edited->version, "2");
  EXPECT_EQ(server_content("dir/a b.md"), "hello again\n");

  // Each of the two uploads makes three requests, so entries 0 to 2 belong to the creation and 3
  // to 5 to the edit. Bodies are compared as exact text: key order matters, a missing base is sent
  // as null, and a version is a string, "1" and not 1.
  const auto log = service_->requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].body, fmt::format(R"({{"path":"dir/a b.md","hash":"{}","size":6,"base_version":null}})",
                                     hash::hash_content("hello\n")));
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(log[3].body, fmt::format(R"({{"path":"dir/a b.md","hash":"{}","size":12,"base_version":"1"}})",
                                     hash::hash_content("hello again\n")));
  EXPECT_EQ(log[4].method, "PUT");
  EXPECT_EQ(log[4].route, "upload");
  EXPECT_EQ(log[4].content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(log[4].body, "hello again\n");
  EXPECT_EQ(log[5].route, "commit-put");
  EXPECT_EQ(log[5].content_type, "application/json");
  // The token the client commits must be the one it uploaded under, which is the last part of the
  // PUT's path. Comparing the two directly works because this token reads the same in a path as in
  // JSON.
  EXPECT_EQ(log[5].body, fmt::format(R"({{"upload_token":"{}"}})", last_segment(log[4].path)));
  for (const auto& record : log) EXPECT_TRUE(record.authorized()) << record.target;
}

// The service already holds this content at version "1", so the answer to prepare-put settles the
// upload and neither a PUT nor a commit follows.
TEST_F(ApiUploadTest, KnownContentNeedsNoUploadAndKeepsThePathPassedIn) {
  service_->put_file(kSpace, "a.md", "same\n").value();
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    service_->clear_requests();
    auto known = upload(form, "a.md", "same\n", "1");
    ASSERT_TRUE(known) << known.error().full();
    EXPECT_EQ(*known, (UpsertResult{"a.md", "1"}));
    EXPECT_THAT(routes(), ElementsAre("prepare-put"));
  }
  // One report after two uploads: the plain form makes none, and the streaming form goes straight
  // to {5, 5} for the five bytes of "same\n", with no {0, 5} before it because nothing is sent.
  EXPECT_THAT(progress_.reports(), ElementsAre(Report{5, 5}));

  // The path of the result is the caller's, whatever the service's answer says.
  replace_answer("prepare-put", R"({"status":"already_exists","new_version":"9","path":"elsewhere.md"})");
  EXPECT_EQ(upload(Form::kPlain, "mine.md", "x"), (UpsertResult{"mine.md", "9"}));
}

TEST_F(ApiUploadTest, StreamedOneRequestUploadReportsEveryPiece) {
  struct Case {
    std::size_t size;
    std::vector<Report> reports;
  };
  // The expected list is a start report, one report per piece of up to 65536 bytes, and a closing
  // report that repeats the total. For 200000 bytes that is 1 + 4 + 1 = 6, the last piece carrying
  // 200000 - 196608 = 3392 bytes. Empty content has no piece, so only the start and closing
  // reports remain.
  const Case cases[] = {
      {0, {{0, 0}, {0, 0}}},
      {10, {{0, 10}, {10, 10}, {10, 10}}},
      {65536, {{0, 65536}, {65536, 65536}, {65536, 65536}}},
      {65537, {{0, 65537}, {65536, 65537}, {65537, 65537}, {65537, 65537}}},
      {200000, {{0, 200000}, {65536, 200000}, {131072, 200000}, {196608, 200000}, {200000, 200000}, {200000, 200000}}},
  };
  for (const auto& c : cases) {
    progress_.clear();
    service_->clear_requests();
    std::string content;
    // The alphabet repeats every 26 bytes, which does not divide 65536, so consecutive pieces
    // start on different letters. Pieces sent twice or in the wrong order would change the content
    // and fail the comparison below.
    for (std::size_t i = 0; i < c.size; ++i) content.push_back(static_cast<char>('a' + i % 26));
    const std::string path = fmt::format("big-{}.md", c.size);
    auto uploaded = upload(Form::kStreaming, path, content);
    ASSERT_TRUE(uploaded) << c.size << ": " << uploaded.error().full();
    EXPECT_EQ(uploaded->path, path);
    EXPECT_EQ(server_content(path), content) << c.size;
    EXPECT_THAT(progress_.reports(), ElementsAreArray(c.reports)) << c.size;
    const auto log = service_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].route, "upload");
    EXPECT_EQ(log[1].content_type, "text/plain; charset=utf-8");
    // The pieces exist only on the client's side: the service logs a single PUT whose body has the
    // full size.
    EXPECT_EQ(log[1].body.size(), c.size);
  }
}

TEST_F(ApiUploadTest, ChunkedUploadSendsFixedSizeChunksInOrder) {
  start_chunked(4, 5);
  struct Case {
    std::string content;
    std::vector<std::string> chunks;
    std::vector<Report> reports;
  };
  // Ten bytes make exactly two chunks with no empty one after them; twelve leave a last chunk of
  // two. The third text shows that sizes count bytes, not characters: its "é" takes two of the
  // first five. Its literal is broken after \xa9 because the hex escape would otherwise take in
  // the letters c to f that follow.
  const Case cases[] = {
      {"0123456789", {"01234", "56789"}, {{0, 10}, {5, 10}, {10, 10}, {10, 10}}},
      {"0123456789ab", {"01234", "56789", "ab"}, {{0, 12}, {5, 12}, {10, 12}, {12, 12}, {12, 12}}},
      {"ab\xc3\xa9" "cdefgh", {"ab\xc3\xa9" "c", "defgh"}, {{0, 10}, {5, 10}, {10, 10}, {10, 10}}},
  };
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    for (const auto& c : cases) {
      progress_.clear();
      service_->clear_requests();
      // Two of the cases are ten bytes long and share the path c10.md. That works because the file
      // is deleted at the end of each round, as every upload here is sent without a base version.
      const std::string path = fmt::format("c{}.md", c.content.size());
      auto uploaded = upload(form, path, c.content);
      ASSERT_TRUE(uploaded) << c.content << ": " << uploaded.error().full();
      EXPECT_EQ(server_content(path), c.content);
      EXPECT_EQ(chunk_bodies(), c.chunks);
      const auto log = service_->requests();
      // The two extra requests are prepare-put and commit-put, so chunk i is found at log[i + 1].
      ASSERT_EQ(log.size(), c.chunks.size() + 2);
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        EXPECT_EQ(last_segment(log[i + 1].path), std::to_string(i));
        EXPECT_EQ(log[i + 1].content_type, "text/plain; charset=utf-8");
      }
      EXPECT_EQ(log.back().route, "commit-put");
      if (form == Form::kStreaming) {
        EXPECT_THAT(progress_.reports(), ElementsAreArray(c.reports)) << c.content;
      }
      // The next round uploads the same content again: start from an empty space.
      service_->delete_file(kSpace, path).value();
    }
  }
}

TEST_F(ApiUploadTest, ChunkCountBeyondTheContent) {
  start_chunked(4, 5);
  const std::string content = "0123456789";
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    // One chunk more than the content needs: the third starts at the end and is empty.
    progress_.clear();
    service_->clear_requests();
    // The claimed count makes the client send a chunk 2 starting at 2 * 5 = 10, which is exactly
    // the content's length and so still allowed. The session knows only chunks 0 and 1;
    // accept_chunk answers for the third, and the commit succeeds because the session has
    // everything it expects.
    patch_prepare("/chunk_count", 3);
    accept_chunk(2);
    auto with_empty = upload(form, "e.md", content);
    ASSERT_TRUE(with_empty) << with_empty.error().full();
    EXPECT_EQ(chunk_bodies(), (std::vector<std::string>{"01234", "56789", ""}));
    if (form == Form::kStreaming) {
      // The empty chunk is reported like any other, so {10, 10} appears three times: after chunk
      // 1, after the empty chunk 2, and as the closing report.
      EXPECT_THAT(progress_.reports(), ElementsAre(Report{0, 10}, Report{5, 10}, Report{10, 10}, Report{10, 10},
                                                   Report{10, 10}));
    }
    service_->delete_file(kSpace, "e.md").value();

    // Two more: the fourth would start past the end, so the upload stops there, uncommitted.
    service_->clear_requests();
    // Chunk 3 would start at 15, past the 10 bytes. The client notices only on reaching it, so
    // chunks 0 to 2 have already gone out by then. The error comes from the client itself, with no
    // HTTP status, and still counts as transient.
    patch_prepare("/chunk_count", 4);
    accept_chunk(2);
    auto beyond = upload(form, "f.md", content);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(fmt::format("{:#}", beyond.error()), "chunk index 3 ultrapassa size do conteudo (10 bytes)");
    EXPECT_TRUE(is_transient(beyond.error()));
    EXPECT_THAT(routes(), ElementsAre("prepare-put", "upload-chunk", "upload-chunk", "upload-chunk"));
  }
}

TEST_F(ApiUploadTest, ChunkBoundaryInsideACharacterSendsTheBytesAsTheyAre) {
  start_chunked(4, 5);
  const std::string text = "abcdefghi\xc3\xa9x";  // the second boundary falls inside the "é"
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    service_->clear_requests();
    // Each form has its own path, so the second one does not meet the file the first has just
    // stored.
    const std::string path = form == Form::kPlain ? "plain.md" : "streamed.md";
    auto split = upload(form, path, text);
    ASSERT_TRUE(split) << fmt::format("{:#}", split.error());
    // The text is 12 bytes long and cut at 5 and 10. The "é" occupies bytes 9 and 10, so its first
    // byte ends chunk 1 and its second begins chunk 2. Moving the cut to a character boundary
    // would break the fixed chunk size.
    EXPECT_EQ(chunk_bodies(), (std::vector<std::string>{"abcde", "fghi\xc3", "\xa9x"}));
    EXPECT_THAT(routes(), ElementsAre("prepare-put", "upload-chunk", "upload-chunk", "upload-chunk", "commit-put"));
    EXPECT_EQ(server_content(path), text);
  }
}

TEST_F(ApiUploadTest, PreparePutAnswersThatCannotGoOn) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::string unexpected_status = R"({"status":"Already_exists","new_version":"1"})";
  const std::string blank_status = R"({"status":" upload_required","upload_token":"t"})";
  // A null new_version counts as a missing one. The status is matched exactly, so a capital letter
  // or a leading space makes it unexpected, and the message then quotes the whole answer. Several
  // chunks of size 0 are refused before anything is sent.
  const Case cases[] = {
      {R"({"status":"already_exists"})", "already_exists sem new_version"},
      {R"({"status":"already_exists","new_version":null})", "already_exists sem new_version"},
      {R"({"status":"upload_required","chunk_count":0})", "upload_required sem upload_token"},
      {unexpected_status, "prepare-put resposta inesperada: " + unexpected_status},
      {blank_status, "prepare-put resposta inesperada: " + blank_status},
      {R"({"status":"upload_required","upload_token":"t","chunk_count":2,"chunk_size":0})",
       "prepare-put devolveu chunk_count=2 mas chunk_size=0"},
  };
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    for (const auto& c : cases) {
      service_->clear_requests();
      replace_answer("prepare-put", c.answer);
      auto refused = upload(form, "p.md", "text");
      ASSERT_FALSE(refused) << c.answer;
      EXPECT_EQ(fmt::format("{:#}", refused.error()), c.error);
      EXPECT_TRUE(is_transient(refused.error()));
      EXPECT_THAT(routes(), ElementsAre("prepare-put")) << c.answer;
    }
  }
  // The streaming form makes no report for these answers, not even {0, 4}: its start report comes
  // only after the answer to prepare-put has been accepted.
  EXPECT_TRUE(progress_.reports().empty());
}

// Transport failures and unreadable answers are wrapped in a context naming the step, which is
// what "{}" prints. None of them has an HttpError at its root, and all count as transient.
TEST_F(ApiUploadTest, EachStepFailsUnderItsOwnContext) {
  start_chunked(4, 5);
  struct Case {
    const char* route;
    FaultKind kind;
    std::size_t skip;
    const char* body;
    std::string content;
    Form form;
    const char* outermost;
  };
  const std::string small = "abc";
  const std::string chunked = "0123456789";
  // "abc" is below the threshold of 4 and takes the inline route, while the ten-byte text goes out
  // in two chunks. With skip 1 the first chunk passes and the fault hits chunk 1. Wrong types are
  // parse errors: a null chunk_count, a numeric status, a numeric version.
  const Case cases[] = {
      {"prepare-put", FaultKind::kDropBeforeResponse, 0, "", small, Form::kPlain, "prepare-put send"},
      {"prepare-put", FaultKind::kReplaceBody, 0, "{", small, Form::kPlain, "parse prepare-put"},
      {"prepare-put", FaultKind::kReplaceBody, 0, R"({"status":"upload_required","upload_token":"t","chunk_count":null})",
       small, Form::kStreaming, "parse prepare-put"},
      {"prepare-put", FaultKind::kReplaceBody, 0, R"({"status":5})", small, Form::kPlain, "parse prepare-put"},
      {"upload", FaultKind::kDropBeforeResponse, 0, "", small, Form::kPlain, "upload PUT (inline)"},
      {"upload", FaultKind::kDropBeforeResponse, 0, "", small, Form::kStreaming, "upload PUT (inline streaming)"},
      {"upload-chunk", FaultKind::kDropBeforeResponse, 1, "", chunked, Form::kPlain, "upload PUT chunk 1"},
      {"upload-chunk", FaultKind::kDropBeforeResponse, 0, "", chunked, Form::kStreaming, "upload PUT chunk 0"},
      {"commit-put", FaultKind::kDropBeforeResponse, 0, "", small, Form::kStreaming, "commit-put"},
      {"commit-put", FaultKind::kReplaceBody, 0, R"({"path":"x.md"})", small, Form::kPlain, "parse commit-put"},
      {"commit-put", FaultKind::kReplaceBody, 0, R"({"path":"x.md","version":3})", chunked, Form::kStreaming,
       "parse commit-put"},
  };
  int round = 0;
  for (const auto& c : cases) {
    Fault fault;
    fault.match.route = c.route;
    fault.kind = c.kind;
    fault.skip = c.skip;
    fault.body = c.body;
    // The client sends a request again, once, when a reused connection dies before any answer.
    fault.times = c.kind == FaultKind::kDropBeforeResponse ? 2 : 1;
    // A drop fault is armed for two requests but is used only once if the client does not resend.
    // Clearing keeps such a remainder from hitting a later case.
    service_->clear_faults();
    service_->add_fault(fault);
    // A fresh path each time: a replaced commit answer still committed on the server.
    auto failed = upload(c.form, fmt::format("s{}.md", round++), c.content);
    ASSERT_FALSE(failed) << c.route << " " << c.outermost;
    EXPECT_EQ(fmt::format("{}", failed.error()), c.outermost);
    EXPECT_EQ(failed.error().root_as<HttpError>(), nullptr);
    EXPECT_TRUE(is_transient(failed.error()));
  }
}

// Unlike a transport failure, a status from the service gets no step context: the full chain is
// just "HTTP 503: refused". That leaves the status and Retry-After readable by the classifiers,
// and the header's 3 seconds come out as 3000 ms whatever the status.
TEST_F(ApiUploadTest, HttpErrorsOfEveryStepPassThroughUnchanged) {
  start_chunked(4, 5);
  struct Case {
    const char* route;
    unsigned status;
    std::size_t skip;
    std::string content;
    bool (*in_class)(const Error&);
  };
  const Case cases[] = {
      {"prepare-put", 401, 0, "abc", &is_auth_error},
      {"prepare-put", 429, 0, "abc", &is_transient},
      {"upload", 503, 0, "abc", &is_transient},
      {"upload-chunk", 413, 1, "0123456789", &is_terminal_client_error},
      {"commit-put", 422, 0, "abc", &is_terminal_client_error},
  };
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    for (const auto& c : cases) {
      service_->clear_requests();
      Fault fault;
      fault.match.route = c.route;
      fault.status = c.status;
      fault.skip = c.skip;
      fault.retry_after = "3";
      fault.body = "refused";
      service_->add_fault(fault);
      auto failed = upload(form, "h.md", c.content);
      ASSERT_FALSE(failed) << c.route;
      EXPECT_EQ(fmt::format("{:#}", failed.error()), fmt::format("HTTP {}: refused", c.status));
      EXPECT_EQ(retry_after_ms(failed.error()), 3000u);
      EXPECT_TRUE(c.in_class(failed.error())) << c.route;
      EXPECT_EQ(routes().back(), c.route) << "nothing follows a refused step";
    }
  }
}

TEST_F(ApiUploadTest, ConflictsCarryTheServersAccount) {
  service_->put_file(kSpace, "a.md", "server\n").value();
  // The file is at version "1", so a base of "0" is stale. The conflict brings back the current
  // version and text, which lets the caller resolve it without another request.
  auto stale = upload(Form::kStreaming, "a.md", "mine\n", "0");
  ASSERT_FALSE(stale);
  ASSERT_TRUE(is_conflict(stale.error())) << stale.error().full();
  auto info = parse_conflict_info(stale.error());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_version, "1");
  EXPECT_EQ(info->server_content, "server\n");
  EXPECT_EQ(info->renamed_to, std::nullopt);

  service_->rename_file(kSpace, "a.md", "b.md").value();
  // Here the base version is right but the path is not: the file now lives at b.md. The conflict
  // names the new path in renamed_to, which was empty in the plain version conflict above.
  auto moved = upload(Form::kPlain, "a.md", "mine\n", "1");
  ASSERT_FALSE(moved);
  info = parse_conflict_info(moved.error());
  ASSERT_TRUE(info) << moved.error().full();
  EXPECT_EQ(info->renamed_to, "b.md");
}

TEST_F(ApiUploadTest, UploadTokenIsEncodedInAddressesAndSentAsIsToCommit) {
  // The token holds characters that would alter an address: the slash would add a path segment. In
  // the path each becomes percent-encoded UTF-8, so "é" turns into %C3%A9, while the commit
  // carries the token unencoded in JSON. The session is still filed under its real token, hence
  // the fault that accepts the PUT.
  patch_prepare("/upload_token", "up/1 é&x");
  Fault accept;
  accept.match.route = "upload";
  accept.status = 200;
  accept.body = "{}";
  service_->add_fault(accept);
  auto result = upload(Form::kPlain, "t.md", "text");
  ASSERT_FALSE(result);  // the fake knows no such upload when it is committed
  EXPECT_EQ(result.error().root_as<HttpError>()->status, 404);
  const auto log = service_->requests();
  ASSERT_EQ(log.size(), 4u);  // the 404 is checked against the service's text, which is not there
  EXPECT_EQ(log[3].route, "content");
  EXPECT_EQ(log[1].raw_path, "/api/device/spaces/notes/files/uploads/up%2F1%20%C3%A9%26x");
  EXPECT_EQ(log[2].body, R"({"upload_token":"up/1 é&x"})");
}

// A commit-put the HTTP client sent again after the first went out on a dead kept-alive
// connection finds its token spent: the service committed the first and answers the second 404.
TEST_F(ApiUploadTest, ACommitAnswered404CountsOnlyWhenTheServiceHoldsTheUploadedText) {
  start_chunked(8, 4);
  struct Case {
    const char* name;
    Fault fault;
    std::string content;
    bool succeeds;
    std::string server_after;
  };
  // After a 404 on commit the client reads the file back and compares it with what it uploaded.
  // The first two cases commit and then have the answer replaced, so the texts match; the third
  // never commits, "old\n" is found, and the 404 stands. With threshold 8, "new\n" goes inline and
  // the 18-byte text in five chunks of 4, 4, 4, 4 and 2.
  const Case cases[] = {
      {"committed, then answered 404", fake_service::fault::status_after_route(404), "new\n", true, "new\n"},
      {"committed in chunks, then answered 404", fake_service::fault::status_after_route(404), "a longer new text\n",
       true, "a longer new text\n"},
      {"answered 404 without committing", fake_service::fault::status(404), "new\n", false, "old\n"},
  };
  for (const auto form : {Form::kPlain, Form::kStreaming}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, form == Form::kPlain ? "plain" : "streaming"));
      start_chunked(8, 4);
      service_->put_file(kSpace, "a.md", "old\n").value();
      Fault fault = c.fault;
      service_->add_fault(fault.on_route("commit-put"));
      auto result = upload(form, "a.md", c.content, "1");
      if (c.succeeds) {
        ASSERT_TRUE(result) << result.error().full();
        EXPECT_EQ(result->path, "a.md");
        // The 404 carried no version, so the one in the result has to match what the service now
        // holds for the file.
        EXPECT_EQ(result->version, service_->file(kSpace, "a.md").value()->version);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().root_as<HttpError>()->status, 404);
      }
      EXPECT_EQ(server_content("a.md"), c.server_after);
      EXPECT_EQ(routes().back(), "content");
    }
  }
}

TEST_F(ApiUploadTest, CancellingAStreamedUploadStopsItAtThePieceBoundary) {
  const std::string content(300000, 'x');
  // The caller cancels once two pieces have gone out.
  auto cancelled = upload(Form::kStreaming, "big.md", content, std::nullopt,
                          [this] { return progress_.last_uploaded() >= 131072; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(fmt::format("{}", cancelled.error()), "upload PUT (inline streaming)");
  EXPECT_THAT(cancelled.error().full(), HasSubstr("cancelled by user"));
  EXPECT_TRUE(cancelled.error().root_is<UploadCancelled>());
  EXPECT_TRUE(is_transient(cancelled.error()));
  // The condition is checked between pieces: it is false at 0 and 65536, true at 131072, so the
  // third piece is not sent. There is no closing report, which marks an upload that finished.
  EXPECT_THAT(progress_.reports(), ElementsAre(Report{0, 300000}, Report{65536, 300000}, Report{131072, 300000}));
  EXPECT_THAT(routes(), ElementsAre("prepare-put")) << "the PUT never completed, nothing was committed";
  EXPECT_EQ(server_content("big.md"), "<none>");

  // Cancelled before the first piece.
  progress_.clear();
  auto at_once = upload(Form::kStreaming, "big.md", content, std::nullopt, [] { return true; });
  ASSERT_FALSE(at_once);
  EXPECT_EQ(fmt::format("{}", at_once.error()), "upload PUT (inline streaming)");
  // The start report comes before the first check, so even an upload cancelled at once reports {0,
  // 300000}.
  EXPECT_THAT(progress_.reports(), ElementsAre(Report{0, 300000}));
}

TEST_F(ApiUploadTest, CancellingAChunkedUploadStopsBeforeTheNextChunk) {
  start_chunked(4, 5);
  auto cancelled = upload(Form::kStreaming, "c.md", "0123456789ab", std::nullopt,
                          [this] { return progress_.last_uploaded() >= 5; });
  ASSERT_FALSE(cancelled);
  // Cancelling between chunks interrupts no request, so the error has no step context, unlike in
  // the one-request upload. Chunk 0 had already been delivered and stays in the log, but without a
  // commit it does not become a file.
  EXPECT_EQ(fmt::format("{:#}", cancelled.error()), "cancelled by user");
  EXPECT_TRUE(cancelled.error().root_is<UploadCancelled>());
  EXPECT_THAT(progress_.reports(), ElementsAre(Report{0, 12}, Report{5, 12}));
  EXPECT_THAT(routes(), ElementsAre("prepare-put", "upload-chunk"));
}

}  // namespace
}  // namespace sync_core::api
