// The user routes: who is signed in, the space list, space creation and minting sync tokens, all
// behind the user token.
#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

using platform::json::Json;

TEST_F(ServiceTest, MeNamesTheUser) {
  const auto response = get("/api/user/me", kUserToken);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"userId":"user-1","email":"tester@halvex.test"})");
}

// The space "notes" comes from the fixture and is therefore first; "work" is added here and comes
// second. Without a description the key is still sent, with null as its value.
TEST_F(ServiceTest, SpacesListsEverySpaceInCreationOrderWithNullForAbsentDescriptions) {
  SpaceSeed described = SpaceSeed::named("work");
  described.name = "Work";
  described.description = "shared notes";
  described.workspace_name = "Team";
  ASSERT_TRUE(service_->add_space(described));

  const auto response = get("/api/user/spaces", kUserToken);
  EXPECT_EQ(response.status, 200);
  const Json spaces = response.json()["spaces"];
  ASSERT_EQ(spaces.size(), 2);
  // The creation times cannot be known beforehand, so they are read from the service and put into
  // the expected text. The last check makes sure that they are real RFC 3339 times, as comparing
  // the two alone would accept any string.
  const auto infos = service_->spaces();
  EXPECT_EQ(platform::json::compact(spaces[0]),
            fmt::format(R"({{"id":"notes","name":"notes","description":null,"workspaceName":"Personal","createdAt":"{}"}})",
                        infos[0].created_at));
  EXPECT_EQ(platform::json::compact(spaces[1]),
            fmt::format(R"({{"id":"work","name":"Work","description":"shared notes","workspaceName":"Team","createdAt":"{}"}})",
                        infos[1].created_at));
  EXPECT_TRUE(platform::time::parse_rfc3339(infos[0].created_at));
}

TEST_F(ServiceTest, ACreatedSpaceIsListedAndAMintedTokenOpensItsRoutes) {
  const auto created = post("/api/user/spaces", R"({"name":"Ideas"})", kUserToken);
  EXPECT_EQ(created.status, 201);
  const Json space = created.json()["space"];
  EXPECT_EQ(space["name"], "Ideas");
  EXPECT_EQ(space["workspaceName"], "Personal");
  const std::string id = space["id"];
  // Index 0 is the fixture's own space. The whole object is compared, so the answer to the
  // creation and the list entry must agree in each field.
  EXPECT_EQ(get("/api/user/spaces", kUserToken).json()["spaces"][1], space);

  // The answer is 401 and not 404: the new space exists, but this token does not open it.
  EXPECT_EQ(get(fmt::format("/api/device/spaces/{}/files/manifest", id), "tok-none").status, 401);
  const auto minted = post(fmt::format("/api/user/spaces/{}/sync-token", id), "", kUserToken);
  EXPECT_EQ(minted.status, 200);
  const std::string token = minted.json()["token"];
  // Comparing the full text shows that the token is the only key in the answer.
  EXPECT_EQ(platform::json::compact(minted.json()), fmt::format(R"({{"token":"{}"}})", token));
  EXPECT_EQ(get(fmt::format("/api/device/spaces/{}/files/manifest", id), token).status, 200);
  // The list holds just the minted token, so creating a space does not hand out one by itself.
  EXPECT_EQ(service_->sync_tokens(id), std::vector<std::string>{token});

  // Each mint is a new token; the earlier ones keep working.
  const std::string second = post(fmt::format("/api/user/spaces/{}/sync-token", id), "", kUserToken).json()["token"];
  EXPECT_NE(second, token);
  EXPECT_EQ(get(fmt::format("/api/device/spaces/{}/files/manifest", id), token).status, 200);
}

TEST_F(ServiceTest, UserRoutesRefuseBadRequests) {
  EXPECT_EQ(post("/api/user/spaces/nope/sync-token", "", kUserToken).status, 404);
  // The id decodes to "a b/c", which no space has. The log line checked next shows the decoded
  // path, where the slash of the id looks like a separator.
  EXPECT_EQ(post("/api/user/spaces/a%20b%2Fc/sync-token", "", kUserToken).status, 404);
  EXPECT_EQ(service_->requests().back().path, "/api/user/spaces/a b/c/sync-token");
  // A name must be a string with more than blanks in it; the list also covers an empty body and
  // one without the name key.
  for (const char* body : {"", R"({"name":""})", R"({"name":"  "})", R"({"name":5})", R"({"title":"x"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/api/user/spaces", body, kUserToken).status, 400);
  }
}

TEST_F(ServiceTest, EveryUserRouteWantsTheUserToken) {
  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {{"GET", "/api/user/me"},
                          {"GET", "/api/user/spaces"},
                          {"POST", "/api/user/spaces"},
                          {"POST", "/api/user/spaces/notes/sync-token"}};
  for (const auto& route : routes) {
    // The sync token of a space is refused here, just as the user token is refused on the space
    // routes; neither kind stands in for the other.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>(kToken),
                                                    std::optional<std::string>("usk-other")}) {
      SCOPED_TRACE(fmt::format("{} {} with {}", route.method, route.target, token.value_or("no token")));
      RawRequest request;
      request.method = route.method;
      request.target = route.target;
      request.token = token;
      // This body would be good enough to create a space, so a route that acted before checking
      // the token would be caught by the counts after the loops.
      request.body = R"({"name":"x"})";
      EXPECT_EQ(send(request).status, 401);
      EXPECT_FALSE(service_->requests().back().authorized());
    }
  }
  // The one space left is the fixture's own.
  EXPECT_EQ(service_->spaces().size(), 1) << "no space was created";
  EXPECT_EQ(service_->sync_tokens(kSpace), std::vector<std::string>{kToken}) << "no token was minted";

  // A service whose user has no token refuses everyone, even an empty bearer.
  service_->set_user(UserAccount{});
  RawRequest request;
  request.target = "/api/user/me";
  // The header is written by hand to send a bearer with nothing after it. It equals the empty
  // token of the account, so a plain comparison of the two would let the request in.
  request.headers = {{"Authorization", "Bearer "}};
  EXPECT_EQ(send(request).status, 401);
}

}  // namespace
}  // namespace fake_service::tests
