// The space's read and delete routes against the fake service over real loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "fake_service/fake_service.hpp"
#include "platform/log.hpp"
#include "sync_core/api.hpp"

namespace sync_core::api {
namespace {

using namespace std::chrono_literals;
using fake_service::Fault;
using fake_service::FaultKind;
using fake_service::RequestRecord;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSpace = "notes";
// The log test at the end searches for the last part of this token, so that even a cut-off copy of
// it would be found. Change both together.
constexpr const char* kToken = "tok-notes-5ecret";

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon right after the name keeps a field from matching a longer one that begins with the
    // same letters. The size check comes first, so the index stays inside the line.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // strtoull skips the blanks before the number and stops at the unit behind it.
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Starts the process's peak resident size afresh at what it holds now (Linux's clear_refs "5").
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The stream buffers the text, so a kernel that refuses the write shows it only once the buffer
  // is flushed. Checking the stream before that would report success too early.
  out.flush();
  return static_cast<bool>(out);
}

// Each test gets a service, client and runtime of its own. Members are destroyed in reverse order
// of declaration, so the service and the client go first, while the runtime they were used with
// still exists. Keep `runtime_` at the top.
class ApiRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may count on a
    // running service that knows the space.
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
    // The address comes from the started service, so the configuration can be filled in only after
    // the start.
    config_.api_url = service_->base_url();
    config_.space_id = kSpace;
    config_.max_file_size_bytes = 52428800;
  }

  // Runs a route to its end on the runtime.
  template <class T>
  T run(Async<T> work) {
    // The coroutine runs on a strand of the runtime's own threads while the test thread blocks on
    // the future. An exception thrown inside the route comes out of `future.get()`.
    auto future = boost::asio::co_spawn(runtime_.make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
      fmt::print(stderr, "route did not finish\n");
      std::abort();  // the coroutine still refers to the fixture
    }
    return future.get();
  }

  // Writes straight into the service, so seeding leaves nothing in the request log. It returns the
  // version the service gave. On failure it records the error and returns an empty string, since
  // an ASSERT cannot be used in a function that returns a value.
  std::string seed(std::string path, std::string content) {
    auto version = service_->put_file(kSpace, std::move(path), std::move(content));
    EXPECT_TRUE(version) << fmt::format("{:#}", version.error());
    return version.value_or("");
  }

  void add_fault(Fault fault) { service_->add_fault(std::move(fault)); }

  std::vector<RequestRecord> requests() const { return service_->requests(); }

  platform::runtime::Runtime runtime_{2, 1};
  platform::http::Client client_;
  std::unique_ptr<fake_service::FakeService> service_;
  SyncConfig config_;
};

// Each route, called with some token, reduced to its error (none on success).
struct RouteCase {
  const char* route;  // the fake service's name for it
  // The outermost message when no answer arrives at all. `parse_context` takes its place when an
  // answer came but could not be read.
  const char* send_context;
  const char* parse_context;
  const char* record;       // the answer's record name
  const char* string_key;   // a JSON pointer to a string in the answer
  // The token is a parameter so that the same route can be tried with the right one, a wrong one
  // and one that may not be sent.
  std::function<std::optional<Error>(std::string token)> call;
};

// Turns the result round: a value means the route failed. Tests can then write ASSERT_TRUE(error)
// for each route, whatever record it returns.
template <class T>
std::optional<Error> error_of(Result<T> result) {
  if (result) return std::nullopt;
  return std::move(result.error());
}

class ApiRouteFailureTest : public ApiRoutesTest {
 protected:
  void SetUp() override {
    ApiRoutesTest::SetUp();
    // The base SetUp has to run first, because it creates the service. The file gives the content
    // and delete routes a real target, so a failure comes from what the test set up and not from a
    // missing path.
    version_ = seed("a.md", "hello\n");
  }

  // The callbacks hold `this` and read `config_` and `version_` when they are called, not when the
  // list is built. The list must not outlive the test.
  std::vector<RouteCase> routes() {
    return {
        {"manifest", "fetch_manifest", "parse manifest", "struct ManifestResponse", "/commitHash",
         [this](std::string token) {
           return error_of(run(fetch_space_manifest(client_, config_, std::move(token))));
         }},
        {"content", "get_file_content", "parse file content", "struct FileContent", "/version",
         [this](std::string token) {
           return error_of(run(get_file_content(client_, config_, std::move(token), "a.md")));
         }},
        {"changes", "fetch_changes", "parse changes", "struct ChangesResponse", "/next_cursor",
         [this](std::string token) {
           return error_of(run(fetch_changes(client_, config_, std::move(token), "0")));
         }},
        {"delete", "delete_file", "parse delete", "struct DeleteResult", "/version",
         [this](std::string token) {
           return error_of(run(delete_file(client_, config_, std::move(token), "a.md", version_)));
         }},
    };
  }

  // Version of the seeded `a.md`, passed as the base version by the delete route. Seeding the file
  // again does not update it, which the stale delete test relies on.
  std::string version_;
};

TEST_F(ApiRoutesTest, ReadRoutesAndDeleteAnswerTheirRecords) {
  // Versions count writes across the whole space, not per file. `a.md` gets 1 and `dir/b.md` gets
  // 2 on its first write, the manifest's commit hash is then 2, and the delete below answers 3.
  // The size of 6 is the five letters and the newline.
  seed("a.md", "hello\n");
  seed("dir/b.md", "b");

  auto manifest = run(fetch_space_manifest(client_, config_, kToken));
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->commit_hash, "2");
  ASSERT_EQ(manifest->entries.size(), 2u);
  EXPECT_EQ(manifest->entries[0].path, "a.md");
  EXPECT_EQ(manifest->entries[0].version, "1");
  EXPECT_EQ(manifest->entries[0].size, 6u);
  EXPECT_EQ(manifest->entries[0].hash, service_->file(kSpace, "a.md").value()->hash);

  EXPECT_EQ(run(get_file_content(client_, config_, kToken, "dir/b.md")), (FileContent{"b", "2"}));

  auto changes = run(fetch_changes(client_, config_, kToken, "0"));
  ASSERT_TRUE(changes) << changes.error().full();
  ASSERT_EQ(changes->changes.size(), 2u);
  EXPECT_EQ(changes->changes[1], (ChangeRow{"dir/b.md", "b", "2", false, std::nullopt}));
  EXPECT_EQ(changes->next_cursor, "2");
  // A cursor names the last change already seen. From 0 both writes come back with `next_cursor`
  // 2, and asking from 2 gives an empty list, which is a success and not an error.
  auto caught_up = run(fetch_changes(client_, config_, kToken, "2"));
  ASSERT_TRUE(caught_up);
  EXPECT_TRUE(caught_up->changes.empty());

  EXPECT_EQ(run(delete_file(client_, config_, kToken, "a.md", "1")), DeleteResult{"3"});
  // A deleted file is still known to the service, only marked as deleted.
  EXPECT_TRUE(service_->file(kSpace, "a.md").value()->deleted);

  const auto log = requests();
  // One entry for each route call above, in the same order. This has to be fatal: the loop below
  // indexes `sent` by the log's length, and a longer log would run past its end.
  ASSERT_EQ(log.size(), 5u);
  const std::pair<std::string, std::string> sent[] = {
      {"GET", "/api/device/spaces/notes/files/manifest"},
      {"GET", "/api/device/spaces/notes/files/content?path=dir%2Fb.md"},
      {"GET", "/api/device/spaces/notes/changes?cursor=0"},
      {"GET", "/api/device/spaces/notes/changes?cursor=2"},
      {"POST", "/api/device/spaces/notes/files/delete"},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, sent[i].first);
    EXPECT_EQ(log[i].target, sent[i].second);
    EXPECT_TRUE(log[i].authorized()) << log[i].target;
  }
  // The first four entries are the GETs. They must carry neither a body nor a content type; only
  // the delete at index 4 has both.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].content_type, std::nullopt) << log[i].target;
    EXPECT_EQ(log[i].body, "") << log[i].target;
  }
  EXPECT_EQ(log[4].content_type, "application/json");
  EXPECT_EQ(log[4].body, R"({"path":"a.md","base_version":"1"})");
}

TEST_F(ApiRoutesTest, PathsCursorsAndSpaceIdsArePercentEncoded) {
  // Sent raw, the `&` and `=` would split the query into two parameters. Getting the content back
  // shows that the service decoded the same path that was seeded.
  const std::string path = "dir/a b&c=d é.md";
  seed(path, "odd");
  auto content = run(get_file_content(client_, config_, kToken, path));
  ASSERT_TRUE(content) << content.error().full();
  EXPECT_EQ(content->content, "odd");

  // The fake only knows decimal cursors; what matters is that the cursor arrives as one value.
  const std::string cursor = "1/2&x=y é";
  auto refused = run(fetch_changes(client_, config_, kToken, cursor));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_terminal_client_error(refused.error())) << refused.error().full();

  // The slash belongs to the id. It must arrive as %2F, or the id would take up two segments of
  // the address and no longer name this space.
  const std::string odd_space = "team/a b é";
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(odd_space, {"tok-odd"})));
  service_->put_file(odd_space, "x.md", "x").value();
  SyncConfig odd = config_;
  odd.space_id = odd_space;
  auto manifest = run(fetch_space_manifest(client_, odd, "tok-odd"));
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->entries.size(), 1u);

  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  // A blank is written as %20, not as a plus sign, and é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(log[0].query, "path=dir%2Fa%20b%26c%3Dd%20%C3%A9.md");
  EXPECT_EQ(log[1].query, "cursor=1%2F2%26x%3Dy%20%C3%A9");
  // With a raw `&`, the cursor would arrive as two parameters. One parameter whose decoded value
  // equals the original shows that the encoding loses nothing.
  ASSERT_EQ(log[1].query_params.size(), 1u);
  EXPECT_EQ(log[1].query_params[0].second, cursor);
  EXPECT_EQ(log[2].raw_path, "/api/device/spaces/team%2Fa%20b%20%C3%A9/files/manifest");
  EXPECT_TRUE(log[2].authorized());
}

struct StatusCase {
  unsigned status;
  std::optional<std::string> retry_after;
  // The delay expected after reading `retry_after`: "7" gives 7000, " +2 " gives 2000, and "later"
  // gives none.
  std::optional<std::uint64_t> retry_after_ms;
  bool (*in_class)(const Error&);
};

TEST_F(ApiRouteFailureTest, StatusesBecomeHttpErrorsWithoutContext) {
  const auto none = std::nullopt;
  // A Retry-After value that cannot be read, as with 502, costs only the delay. The error keeps
  // its class and stays transient.
  const StatusCase statuses[] = {
      {401, none, none, &is_auth_error},
      {403, none, none, &is_auth_error},
      {409, none, none, &is_conflict},
      {400, none, none, &is_terminal_client_error},
      {404, none, none, &is_terminal_client_error},
      {410, none, none, &is_terminal_client_error},
      {413, none, none, &is_terminal_client_error},
      {422, none, none, &is_terminal_client_error},
      {408, none, none, &is_transient},
      {429, "7", 7000, &is_transient},
      {500, none, none, &is_transient},
      {503, " +2 ", 2000, &is_transient},
      {502, "later", none, &is_transient},
  };

  for (const auto& route : routes()) {
    for (const auto& c : statuses) {
      // Doubled braces are fmt's escape for single ones, so 401 gives
      // {"error":"e401","message":"ä"}. The letter outside ASCII checks that the body is carried
      // through unchanged.
      const std::string body = fmt::format(R"({{"error":"e{}","message":"ä"}})", c.status);
      Fault fault;
      fault.match.route = route.route;
      fault.status = c.status;
      fault.retry_after = c.retry_after;
      fault.body = body;
      add_fault(fault);
      const auto error = route.call(kToken);
      ASSERT_TRUE(error) << route.route << " " << c.status;
      // `{:#}` prints the whole chain, so a context added by the route, such as its name, would
      // break this equality.
      EXPECT_EQ(fmt::format("{:#}", *error), fmt::format("HTTP {}: {}", c.status, body)) << route.route;
      const HttpError* cause = error->root_as<HttpError>();
      ASSERT_NE(cause, nullptr) << route.route;
      // The cast is needed because brace initialisation does not allow narrowing from unsigned to
      // the 16-bit status.
      EXPECT_EQ(*cause, (HttpError{static_cast<std::uint16_t>(c.status), body, c.retry_after_ms})) << route.route;
      EXPECT_TRUE(c.in_class(*error)) << route.route << " " << c.status;
    }
  }
}

TEST_F(ApiRouteFailureTest, AWrongTokenIsAnAuthErrorThatNeverShowsTheToken) {
  for (const auto& route : routes()) {
    // No fault is set here: the fake service itself turns the token down. The text has no control
    // character, so it really is sent, unlike the malformed token in the next test.
    const auto error = route.call("not-the-token-xyz");
    ASSERT_TRUE(error) << route.route;
    EXPECT_TRUE(is_auth_error(*error)) << error->full();
    EXPECT_THAT(error->full(), Not(HasSubstr("not-the-token-xyz")));
  }
}

TEST_F(ApiRouteFailureTest, NoResponseFailsWithTheRouteSendContext) {
  for (const auto& route : routes()) {
    Fault drop;
    drop.match.route = route.route;
    drop.kind = FaultKind::kDropBeforeResponse;
    drop.times = 2;  // the client sends again, once, when a reused connection dies unanswered
    // The fault is armed for two requests, but the client may send only one. Clearing drops what
    // an earlier round left unused.
    service_->clear_faults();
    add_fault(drop);
    const auto dropped = route.call(kToken);
    ASSERT_TRUE(dropped) << route.route;
    // `{}` prints the outermost message alone, here the route's context. The causes below it show
    // only in the chain or in full().
    EXPECT_EQ(fmt::format("{}", *dropped), route.send_context);
    EXPECT_GT(dropped->chain().size(), 1u) << "the client's own description sits below the context";
    EXPECT_TRUE(is_transient(*dropped));

    // A control character in the token never reaches a header, nor the server.
    service_->clear_requests();
    const auto refused = route.call("tok\r\nX-Injected: 1");
    ASSERT_TRUE(refused) << route.route;
    EXPECT_EQ(fmt::format("{}", *refused), route.send_context);
    EXPECT_THAT(refused->full(), HasSubstr("control character"));
    EXPECT_THAT(refused->full(), Not(HasSubstr("Injected")));
    // The log was cleared just before this call, so an empty list means that the token was refused
    // before any request reached the service.
    EXPECT_TRUE(requests().empty()) << route.route;
  }
}

TEST_F(ApiRouteFailureTest, TimeOutAndRefusedConnectionAreSendFailures) {
  Fault slow;
  slow.match.route = "manifest";
  slow.kind = FaultKind::kDelay;
  // Longer than both the 200 ms timeout and the 1 s stall window passed below, so the client gives
  // up before the service answers.
  slow.delay = 3s;
  add_fault(slow);
  // A read has no limit on its whole exchange, only on a silence: this one hears nothing at all.
  auto timed_out =
      run(fetch_space_manifest(client_, config_, kToken, RouteOptions{.timeout = 200ms, .stall_window = 1s}));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(fmt::format("{}", timed_out.error()), "fetch_manifest");
  EXPECT_EQ(platform::http::transport_error_kind(timed_out.error()), platform::http::TransportError::Kind::kTimeout);

  SyncConfig nowhere = config_;
  {
    // Starting and stopping a second service yields a well-formed loopback address on which
    // nothing listens any more. The inner block ends its life before the call.
    auto other = fake_service::FakeService::start().value();
    nowhere.api_url = other->base_url();
  }  // stopped: its port refuses connections now
  auto refused = run(get_file_content(client_, nowhere, kToken, "a.md"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), "get_file_content");
  EXPECT_TRUE(is_transient(refused.error()));

  SyncConfig no_url = config_;
  // The base address rule turns an empty URL into "/api", which has neither scheme nor host. The
  // request cannot be sent, yet it must fail under the same send context as a lost connection.
  no_url.api_url = "";
  auto invalid = run(fetch_changes(client_, no_url, kToken, "0"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(fmt::format("{}", invalid.error()), "fetch_changes");
}

TEST_F(ApiRouteFailureTest, UnreadableAnswersFailWithTheParseContext) {
  for (const auto& route : routes()) {
    // The fault is taken by value, so setting the route on it leaves the caller's copy untouched
    // and `not_json` can serve as the template for the next cases. `says` is empty where the
    // wording is not pinned.
    const auto expect_parse_failure = [&](Fault fault, const char* what, std::optional<std::string> says) {
      fault.match.route = route.route;
      add_fault(std::move(fault));
      const auto error = route.call(kToken);
      ASSERT_TRUE(error) << route.route << " " << what;
      EXPECT_EQ(fmt::format("{}", *error), route.parse_context) << what;
      if (says) {
        EXPECT_THAT(error->full(), HasSubstr(*says)) << what;
      }
      // The service answered with a success status, so no HttpError may appear in the chain. An
      // error without a status counts as transient.
      EXPECT_EQ(error->root_as<HttpError>(), nullptr);
      EXPECT_TRUE(is_transient(*error));
    };
    Fault not_json;
    not_json.kind = FaultKind::kReplaceBody;
    not_json.body = "<html>oops</html>";
    expect_parse_failure(not_json, "not JSON", std::nullopt);

    Fault empty = not_json;
    empty.body = "";
    expect_parse_failure(empty, "empty body", std::nullopt);

    Fault trailing = not_json;
    // The object has the fields that all four records need, and unknown keys are ignored, so the
    // trailing `[]` is the only reason left to refuse it.
    trailing.body = R"({"commitHash":"1","entries":[],"content":"","version":"1","changes":[],"next_cursor":"1"} [])";
    expect_parse_failure(trailing, "trailing text", std::nullopt);

    Fault number;
    number.kind = FaultKind::kPatchJson;
    // Only one value of the real answer changes. The pointer names a string field of each route's
    // record, so the number 5 must be refused and the record named in the error.
    number.json_pointer = route.string_key;
    number.patch_value = 5;
    expect_parse_failure(number, "a number for a string", std::string(route.record));

    // The status arrives but the body breaks off. ok_text turns an unfinished body into an empty
    // text, so the failure shows while parsing and carries the parse context, not the send
    // context.
    Fault cut;
    cut.kind = FaultKind::kDropMidResponse;
    expect_parse_failure(cut, "connection lost in the body", std::nullopt);
  }
}

TEST_F(ApiRouteFailureTest, AStaleDeleteIsAConflictWithItsInfo) {
  // The second write moves the file to version 2 while `version_` still holds 1, so the delete is
  // based on an outdated version.
  seed("a.md", "changed\n");
  auto stale = run(delete_file(client_, config_, kToken, "a.md", version_));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is_conflict(stale.error()));
  const auto info = parse_conflict_info(stale.error());
  ASSERT_TRUE(info) << stale.error().full();
  EXPECT_EQ(info->path, "a.md");
  EXPECT_EQ(info->current_version, "2");
  // The conflict brings the service's current text along, so a caller can compare it without
  // another request.
  EXPECT_EQ(info->server_content, "changed\n");
}

// ---- answers larger than a route takes

struct OversizedCase {
  const char* route;
  const char* body;  // "@@" is where the padding goes
  // In bytes, while `most_kib` below is in KiB: `512ull << 20` is 512 MiB of padding and `48u <<
  // 10` is a bound of 48 MiB.
  std::uint64_t padding;
  std::uint64_t most_kib;  // the most the process may grow while the answer comes
  const char* says;
};

// The fake writes the answer as it produces it and holds none of it, so what the process grows by
// is what the client kept. Without a limit each of these would take more than the padding (half a
// GiB or more); with it, about the route's limit. AddressSanitizer keeps freed blocks resident in
// its quarantine (256 MiB by default), so the pieces an answer passed through count too there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t growth_allowed_kib(std::uint64_t most_kib) { return std::max(2 * most_kib, most_kib + (256u << 10)); }
#else
// Without the sanitizer the case's own bound applies. With it, 48 MiB becomes the larger of 96 and
// 304, so 304 MiB, and 400 MiB becomes the larger of 800 and 656, so 800 MiB.
constexpr std::uint64_t growth_allowed_kib(std::uint64_t most_kib) { return most_kib; }
#endif

TEST_F(ApiRouteFailureTest, AnAnswerLargerThanTheRouteTakesFailsBeforeItIsHeld) {
  // `1 << 20` is the 1048576 that the message for the content route quotes. The two numbers must
  // change together.
  config_.max_file_size_bytes = 1 << 20;
  const OversizedCase cases[] = {
      {"content", R"({"content":"@@","version":"1"})", 512ull << 20, 48u << 10,
       "get_file_content: o ficheiro no serviço excede o tamanho máximo do espaço (1048576 bytes)"},
      {"changes", R"({"changes":[{"path":"a.md","version":"2","content":"@@"}],"next_cursor":"2"})", 512ull << 20,
       64u << 10, "fetch_changes: a resposta do serviço excede o limite de 51380224 bytes"},
      {"manifest", R"({"commitHash":"1","entries":[{"path":"@@","version":"1"}]})", 1ull << 30, 400u << 10,
       "fetch_manifest: a resposta do serviço excede o limite de 134217728 bytes"},
  };
  for (const auto& c : cases) {
    add_fault(fake_service::fault::oversized_body(c.body, c.padding).on_route(c.route));
    // The peak only ever rises, so without a fresh start before each case, the growth of an
    // earlier one would be counted again.
    ASSERT_TRUE(reset_peak_rss()) << "the kernel does not reset the peak resident size";
    const std::uint64_t before = status_kib("VmRSS");
    std::optional<Error> error;
    // Comparing through string_view compares the text. Two `const char*` would be compared by
    // address.
    if (std::string_view(c.route) == "content") {
      auto got = run(get_file_content(client_, config_, kToken, "a.md"));
      if (!got) error = got.error();
    } else if (std::string_view(c.route) == "changes") {
      auto got = run(fetch_changes(client_, config_, kToken, "0"));
      if (!got) error = got.error();
    } else {
      auto got = run(fetch_space_manifest(client_, config_, kToken));
      if (!got) error = got.error();
    }
    const std::uint64_t peak = status_kib("VmHWM");
    ASSERT_TRUE(error) << c.route;
    EXPECT_EQ(error->full(), c.says);
    EXPECT_TRUE(is_too_large(*error)) << c.route;
    // Too large is kept apart from the send and parse failures above, which are transient: the
    // same answer would exceed the limit again.
    EXPECT_FALSE(is_transient(*error)) << c.route;
    // The values are unsigned. Taking the smaller of the two as the base gives 0 when the peak
    // lies below the first reading, where a plain subtraction would wrap to a huge number.
    EXPECT_LT(peak - std::min(peak, before), growth_allowed_kib(c.most_kib))
        << c.route << ": grew by " << (peak - before) << " KiB";
  }
}

TEST_F(ApiRouteFailureTest, AFileTextIsTakenUpToTheMaximumWhateverTheManifestSaid) {
  config_.max_file_size_bytes = 1000;
  // The limit is inclusive and applies to the text, not to the JSON around it. With 1000 letters
  // the body is 1028 bytes long and is still taken; one letter more is refused. The seeded file
  // has only 6 bytes, so its recorded size plays no part.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
    const std::string body = fmt::format(R"({{"content":"{}","version":"1"}})", std::string(size, 'y'));
    add_fault(fake_service::fault::replace_body(body).on_route("content"));
    auto got = run(get_file_content(client_, config_, kToken, "a.md"));
    if (size <= 1000) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(got->content.size(), size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is_too_large(got.error()));
      EXPECT_EQ(got.error().full(), "get_file_content: o ficheiro no serviço excede o tamanho máximo do espaço (1000 bytes)");
    }
  }
}

// Every line any module logs while routes fail in every way, and every error text.
TEST_F(ApiRouteFailureTest, TheTokenAppearsInNoLogLineAndNoErrorText) {
  // Shared by the test and the sink, which may be called from the runtime's threads. Hence the
  // mutex, and the shared_ptr that keeps the lines alive for as long as either holds them.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto captured = std::make_shared<Lines>();
  platform::log::Options options;
  // The filter lets through the most detailed level, where request data would be most likely to
  // show up.
  options.filter = *platform::log::Filter::parse("trace");
  options.color = false;
  options.sink = [captured](std::string_view line) {
    std::lock_guard lock(captured->mutex);
    captured->lines.emplace_back(line);
  };
  platform::log::install(std::move(options));

  std::vector<std::string> texts;
  for (const auto& route : routes()) {
    for (const auto kind : {FaultKind::kDropBeforeResponse, FaultKind::kDropMidResponse, FaultKind::kStatus}) {
      Fault fault;
      fault.match.route = route.route;
      fault.kind = kind;
      add_fault(fault);
      if (auto error = route.call(kToken)) texts.push_back(error->full());
    }
    // The added newline makes the token one that cannot be sent, so the text of that refusal is
    // checked as well.
    if (auto error = route.call(std::string(kToken) + "\n")) texts.push_back(error->full());
  }
  // The logger is shared by the whole process. The usual one is put back before the checks, so
  // later tests do not write into this capture.
  platform::log::install(platform::log::options_from_env());

  // Four routes with three faults and one malformed token each give at most 16 texts. Asking for
  // 12 keeps the loops below from passing because hardly anything failed.
  EXPECT_GE(texts.size(), 12u);
  for (const auto& text : texts) EXPECT_THAT(text, Not(HasSubstr("5ecret")));
  std::lock_guard lock(captured->mutex);
  // An empty capture would let the last loop pass without checking a single line.
  EXPECT_FALSE(captured->lines.empty()) << "the failures were logged somewhere";
  for (const auto& line : captured->lines) EXPECT_THAT(line, Not(HasSubstr("5ecret")));
}

}  // namespace
}  // namespace sync_core::api
