// The user routes: strict records, and every route against the fake service on loopback.
#include "sync_core/user_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "fake_service/fake_service.hpp"
#include "sync_core/api.hpp"

namespace sync_core::user_api {
namespace {

using namespace std::chrono_literals;
using fake_service::Fault;
using fake_service::FaultKind;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp gives the fake account this token. The failure test also searches error texts for it, so
// it must be a string that no ordinary message contains.
constexpr const char* kUserToken = "usk-9f8e7d";

// Drops the value and keeps the error, so that calls returning different records can sit in one
// table or share one function type.
template <class T>
platform::Status status_of(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

TEST(UserApiRecordsTest, ReadTheServicesCamelCaseKeys) {
  // Keys the record does not use, "plan" here and "ok" in the token answer below, are passed over
  // without an error.
  EXPECT_EQ(read_me(R"({"userId":"u1","email":"a@b.test","plan":"free"})"), (Me{"u1", "a@b.test"}));
  auto spaces = read_user_spaces_response(
      R"({"spaces":[{"id":"s1","name":"Notes","description":"d","workspaceName":"W","createdAt":"2026-01-01T00:00:00Z"},)"
      R"({"id":"s2","name":"Bare","workspaceName":"W","description":null}]})");
  ASSERT_TRUE(spaces) << spaces.error().full();
  ASSERT_EQ(spaces->spaces.size(), 2u);
  EXPECT_EQ(spaces->spaces[0], (UserSpace{"s1", "Notes", "d", "W", "2026-01-01T00:00:00Z"}));
  // An optional field reads as nullopt both when it is null, as description is, and when it is
  // absent, as createdAt is.
  EXPECT_EQ(spaces->spaces[1], (UserSpace{"s2", "Bare", std::nullopt, "W", std::nullopt}));
  EXPECT_TRUE(read_user_spaces_response(R"({"spaces":[]})")->spaces.empty());
  EXPECT_EQ(read_user_space_response(R"({"space":{"id":"s","name":"n","workspaceName":"w"}})")->space.id, "s");
  EXPECT_EQ(read_sync_token_response(R"({"token":"t","ok":true})")->token, "t");
  EXPECT_EQ(to_json_text(CreateSpaceBody{" Ação \"x\" "}), R"({"name":" Ação \"x\" "})");
}

TEST(UserApiRecordsTest, RefuseMissingNullAndWronglyTypedValues) {
  // Each row pairs an outcome with pieces its full error must contain, such as the struct, the
  // list element and the bad field. An empty list of pieces asks for a failure without checking
  // its wording, as for empty input and for text after the closing brace.
  const std::pair<platform::Status, std::vector<std::string>> cases[] = {
      {status_of(read_me(R"({"userId":"u"})")), {"struct Me", "email"}},
      {status_of(read_me(R"({"userId":7,"email":"e"})")), {"struct Me", "userId"}},
      {status_of(read_me(R"({"userId":"u","email":null})")), {"struct Me", "email"}},
      {status_of(read_me(R"({"userId":"u","userId":"v","email":"e"})")), {"duplicate field `userId`"}},
      {status_of(read_me("")), {}},
      {status_of(read_user_spaces_response(R"({"spaces":[{"id":"s","name":"n"}]})")),
       {"struct UserSpacesResponse", "spaces[0]", "struct UserSpace", "workspaceName"}},
      {status_of(read_user_spaces_response(R"({"spaces":[{"id":"s","name":"n","workspaceName":"w","createdAt":1}]})")),
       {"struct UserSpace", "createdAt"}},
      {status_of(read_user_spaces_response(R"({"spaces":null})")), {"spaces", "expected a list"}},
      {status_of(read_user_space_response(R"({"space":[]})")), {"struct UserSpaceResponse", "expected struct UserSpace"}},
      {status_of(read_user_space_response(R"({})")), {"struct UserSpaceResponse", "space"}},
      {status_of(read_sync_token_response(R"({"token":null})")), {"struct SyncTokenResponse", "token"}},
      {status_of(read_sync_token_response(R"({"token":"t"} x)")), {}},
  };
  for (const auto& [result, says] : cases) {
    ASSERT_FALSE(result);
    for (const auto& piece : says) EXPECT_THAT(result.error().full(), HasSubstr(piece));
  }
}

class UserApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    service_->set_user(fake_service::UserAccount::with_token(kUserToken));
    // A session's api_url may or may not carry "/api" and a trailing slash.
    base_ = service_->base_url() + "/api/";
  }

  // Turns a coroutine into a blocking call: the runtime runs it on a new strand while the test
  // thread waits on the future. An exception that escapes the coroutine is thrown again by get().
  template <class T>
  T run(Async<T> work) {
    auto future = boost::asio::co_spawn(runtime_.make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
      fmt::print(stderr, "route did not finish\n");
      std::abort();  // the coroutine still refers to the fixture
    }
    return future.get();
  }

  // Members are destroyed in reverse order, so the service and the client go before the runtime
  // that the routes ran on.
  platform::runtime::Runtime runtime_{2, 1};
  platform::http::Client client_;
  std::unique_ptr<fake_service::FakeService> service_;
  std::string base_;
};

// Four calls leave four log entries in the same order, so the log can be checked by position, and
// an extra or repeated request would break the count. The id of the created space feeds the token
// call.
TEST_F(UserApiTest, RoutesAnswerTheirRecords) {
  auto me = run(fetch_me(client_, service_->base_url(), kUserToken));
  ASSERT_TRUE(me) << me.error().full();
  EXPECT_EQ(me->email, "tester@halvex.test");

  auto created = run(create_user_space(client_, base_, kUserToken, "Team notes"));
  ASSERT_TRUE(created) << created.error().full();
  EXPECT_EQ(created->name, "Team notes");
  EXPECT_EQ(created->workspace_name, "Personal");

  auto spaces = run(list_user_spaces(client_, base_, kUserToken));
  ASSERT_TRUE(spaces) << spaces.error().full();
  ASSERT_EQ(spaces->size(), 1u);
  EXPECT_EQ((*spaces)[0], *created);

  auto token = run(create_sync_token(client_, base_, kUserToken, created->id));
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_THAT(service_->sync_tokens(created->id), ::testing::Contains(*token));

  const auto log = service_->requests();
  ASSERT_EQ(log.size(), 4u);
  // This call was given the bare base URL and the later ones a base ending in "/api/", yet the
  // addresses checked here have "/api" just once.
  EXPECT_EQ(log[0].target, "/api/user/me");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/api/user/spaces");
  EXPECT_EQ(log[1].content_type, "application/json");
  EXPECT_EQ(log[1].body, R"({"name":"Team notes"})");
  EXPECT_EQ(log[2].target, "/api/user/spaces");
  EXPECT_EQ(log[3].method, "POST");
  EXPECT_EQ(log[3].body, "");
  // Without a body the request must carry no content type either, unlike the create call above.
  EXPECT_EQ(log[3].content_type, std::nullopt);
  for (const auto& record : log) EXPECT_TRUE(record.authorized()) << record.target;
}

TEST_F(UserApiTest, SyncTokenAddressEncodesTheSpaceId) {
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("a b/c")));
  auto token = run(create_sync_token(client_, base_, kUserToken, "a b/c"));
  ASSERT_TRUE(token) << token.error().full();
  // The space becomes %20 and the slash %2F; left as it is, the slash would split the id into two
  // path segments.
  EXPECT_EQ(service_->requests().at(0).raw_path, "/api/user/spaces/a%20b%2Fc/sync-token");
}

// One row per route: route selects which requests a fault strikes, the two contexts are the
// outermost messages expected when sending or reading fails, and string_key is a JSON pointer to a
// string in the answer that the test replaces by a number.
struct UserRoute {
  const char* route;
  const char* send_context;
  const char* parse_context;
  const char* string_key;
  std::function<platform::Status(std::string base, std::string token)> call;
};

class UserApiFailureTest : public UserApiTest {
 protected:
  void SetUp() override {
    UserApiTest::SetUp();
    // The sync-token route needs an existing space, and the pointer /spaces/0/workspaceName needs
    // a first element in the list.
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("s1")));
  }

  // The functions capture this and go through run(), so they may be called only while the fixture
  // lives.
  std::vector<UserRoute> routes() {
    return {
        {"user-me", "user/me send", "parse user/me", "/email",
         [this](std::string base, std::string token) {
           return status_of(run(fetch_me(client_, std::move(base), std::move(token))));
         }},
        {"user-spaces", "user/spaces send", "parse user/spaces", "/spaces/0/workspaceName",
         [this](std::string base, std::string token) {
           return status_of(run(list_user_spaces(client_, std::move(base), std::move(token))));
         }},
        {"create-space", "create space send", "parse create space", "/space/id",
         [this](std::string base, std::string token) {
           return status_of(run(create_user_space(client_, std::move(base), std::move(token), "New")));
         }},
        {"sync-token", "create sync-token send", "parse sync-token", "/token",
         [this](std::string base, std::string token) {
           return status_of(run(create_sync_token(client_, std::move(base), std::move(token), "s1")));
         }},
    };
  }
};

// Puts each route through the same failures and tells three kinds of error apart: an HTTP error
// status stands without route context, a request that gets no answer reads as send_context, and an
// answer that cannot be read as parse_context.
TEST_F(UserApiFailureTest, EveryFailureReadsAsItsRouteSays) {
  for (const auto& route : routes()) {
    // Refused credentials: an HttpError with no route context, which never shows the token.
    auto refused = route.call(base_, "usk-wrong-123");
    ASSERT_FALSE(refused) << route.route;
    EXPECT_TRUE(api::is_auth_error(refused.error()));
    EXPECT_THAT(fmt::format("{}", refused.error()), ::testing::StartsWith("HTTP 401: "));
    EXPECT_THAT(refused.error().full(), Not(HasSubstr("usk-wrong-123")));

    Fault busy;
    busy.match.route = route.route;
    busy.status = 503;
    // The header counts in seconds, so 4 must come back from retry_after_ms as 4000.
    busy.retry_after = "4";
    busy.body = "busy";
    service_->add_fault(busy);
    auto unavailable = route.call(base_, kUserToken);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(fmt::format("{:#}", unavailable.error()), "HTTP 503: busy");
    EXPECT_EQ(api::retry_after_ms(unavailable.error()), 4000u);

    Fault drop;
    drop.match.route = route.route;
    drop.kind = FaultKind::kDropBeforeResponse;
    drop.times = 2;  // the client sends again, once, when a reused connection dies unanswered
    // Removes the 503 fault first, so that the dropped connection is what this call meets.
    service_->clear_faults();
    service_->add_fault(drop);
    auto dropped = route.call(base_, kUserToken);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(fmt::format("{}", dropped.error()), route.send_context);
    service_->clear_faults();

    // A line break cannot stand in an HTTP header value, so the call must fail as a send error,
    // and without repeating the token in its text.
    auto bad_token = route.call(base_, std::string(kUserToken) + "\r\n");
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(fmt::format("{}", bad_token.error()), route.send_context);
    EXPECT_THAT(bad_token.error().full(), Not(HasSubstr(kUserToken)));

    auto nowhere = route.call("", kUserToken);  // "/api/...": no scheme, no host
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(fmt::format("{}", nowhere.error()), route.send_context);

    for (const auto kind : {FaultKind::kReplaceBody, FaultKind::kPatchJson, FaultKind::kDropMidResponse}) {
      // One fault is filled in for all three kinds: an empty body, the number 42 where the record
      // needs a string, and a connection lost in the middle of the answer. Each must read as a
      // parse failure and count as transient.
      Fault bad;
      bad.match.route = route.route;
      bad.kind = kind;
      bad.body = "";  // an empty 200 answer
      bad.json_pointer = route.string_key;
      bad.patch_value = 42;
      service_->add_fault(bad);
      auto unreadable = route.call(base_, kUserToken);
      ASSERT_FALSE(unreadable) << route.route << " " << fake_service::to_string(kind);
      EXPECT_EQ(fmt::format("{}", unreadable.error()), route.parse_context) << fake_service::to_string(kind);
      EXPECT_TRUE(api::is_transient(unreadable.error()));
    }
  }
}

}  // namespace
}  // namespace sync_core::user_api
