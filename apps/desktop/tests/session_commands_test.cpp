// Sign-in, sign-out and the spaces of the user, against the loopback fake service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "commands/build_constants.hpp"
#include "host/settings/desktop_config.hpp"
#include "host/settings/session.hpp"
#include "sync_core/config.hpp"
#include "sync_core/space_lock.hpp"
#include "test_support/eventually.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;
using test_support::eventually;

class SessionCommands : public CommandTest {
 protected:
  // Counts by the fake service's route name, not by path: a request to /api/user/me counts under
  // "user-me".
  std::size_t requests_to(std::string_view route) const {
    std::size_t n = 0;
    for (const auto& r : service_->requests()) n += r.route == route ? 1 : 0;
    return n;
  }
};

TEST_F(SessionCommands, ABlankTokenSendsNothingAndATrimmedOneIsCheckedStoredAndHeld) {
  int auto_starts = 0;
  services_.auto_start = [&auto_starts] { ++auto_starts; };
  // The dispatcher is built again here, once services_ carries the counting auto_start.
  dispatcher_.emplace(access(), services_, runtime_.executor());

  // The last blank is an ideographic space and a tab, so trimming has to know Unicode white space
  // and not just ASCII.
  for (const char* blank : {"", "   ", "\u3000\t"}) {
    const auto reply = call("auth_login", Json{{"uskToken", blank}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Token vazio");
  }
  EXPECT_EQ(requests_to("user-me"), 0u);

  // The token has blanks on both sides and the address is nothing but blanks. The first must come
  // back trimmed, the second must count as not given, which is why the reply names the service's
  // own base_url.
  const auto reply = call("auth_login", Json{{"uskToken", std::string(" ") + kUserToken + "\n"}, {"apiUrl", "  "}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(platform::json::compact(*reply),
            fmt::format(R"({{"api_url":"{}","usk_token":"{}","user_id":"user-1","email":"tester@halvex.test"}})",
                        service_->base_url(), kUserToken));
  // One start for four sign-in attempts: the three blank tokens must not have reached auto_start.
  EXPECT_EQ(auto_starts, 1);
  const auto stored = halvex_desktop::session::load_auth_session();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->usk_token, kUserToken);
  EXPECT_EQ(call("auth_current").value(), *reply);
}

// A sign-in is checked with the service before it replaces anything, so a refusal leaves the held
// session as it was. The last check also shows that neither sign_in() nor the refused attempt
// leaves a session file.
TEST_F(SessionCommands, ARefusedTokenKeepsTheSessionThatWasOpen) {
  sign_in();
  const auto before = call("auth_current").value();
  const auto reply = call("auth_login", Json{{"uskToken", "wrong"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Falha ao validar token: o serviço recusou o token (401): missing or invalid bearer token");
  EXPECT_EQ(call("auth_current").value(), before);
  EXPECT_FALSE(halvex_desktop::session::load_auth_session().value().has_value());
}

// What the window shows when the service cannot be asked: the cause in words, not a route's name.
TEST_F(SessionCommands, AnUnreachableServiceIsSaidInWords) {
  // The test rests on nothing listening on port 1 of the loopback, so the connection is refused at
  // once.
  const auto reply = call("auth_login", Json{{"uskToken", kUserToken}, {"apiUrl", "http://127.0.0.1:1"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Falha ao validar token: o serviço não respondeu: ligação recusada");
}

TEST_F(SessionCommands, AnApiUrlEndingInApiSlashIsAskedWithoutTheSlashAndKeptAsGiven) {
  const std::string given = service_->base_url() + "/api/";
  const auto reply = call("auth_login", Json{{"uskToken", kUserToken}, {"apiUrl", given}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("api_url"), given);
  ASSERT_EQ(requests_to("user-me"), 1u);
  // The given address already ends in /api/, so the path must come out as /api/user/me, with
  // neither a doubled slash nor a second /api.
  EXPECT_EQ(service_->requests().back().target, "/api/user/me");
}

// The third argument of call names the calling window and its page. The address passed here is one
// where no service answers, so the sign-in succeeding at all shows that it was ignored.
TEST_F(SessionCommands, TheSignInPageCannotChooseTheServiceAndGetsNoTokenBack) {
  const auto reply = call("auth_login", Json{{"uskToken", kUserToken}, {"apiUrl", "http://127.0.0.1:1"}},
                          {"oauth-desktop", "https://halvex.example/cb"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("api_url"), service_->base_url());
  EXPECT_EQ(reply->at("usk_token"), "");
  // The session it left is the main page's to see, token included.
  EXPECT_EQ(call("auth_current").value().at("usk_token"), kUserToken);
}

TEST_F(SessionCommands, SignOutWithoutAFileSucceedsAndLeavesNoSession) {
  sign_in();
  EXPECT_EQ(call("auth_logout").value(), Json(nullptr));
  EXPECT_EQ(call("auth_current").value(), Json(nullptr));
  const auto list = call("spaces_list");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Não autenticado");
}

// A signed-out person expects nothing to go on acting with their account on this desktop.
TEST_F(SessionCommands, SigningOutStopsEverySyncAndTellsThePageOfEach) {
  sign_in();
  for (const std::string id : {"s1", "s2"}) {
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(id, {"tok-" + id})));
    // Settings and token are written straight to disk instead of through space_config_save, whose
    // own start after a save would mix with the explicit space_sync_start below.
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = id,
                                                             .space_name = id,
                                                             .workspace_name = "W",
                                                             .api_url = service_->base_url(),
                                                             .sync_dir = (home() / id).string(),
                                                             .poll_interval_seconds = 30}));
    ASSERT_TRUE(sync_core::config::save_space_token(id, "tok-" + id));
    ASSERT_TRUE(call("space_sync_start", Json{{"spaceId", id}}));
  }
  ASSERT_EQ(call("space_sync_state_all").value().size(), 2u);

  EXPECT_EQ(call("auth_logout").value(), Json(nullptr));
  EXPECT_EQ(call("space_sync_state_all").value(), Json::array());
  std::set<std::string> stopped;
  // Ids are gathered in a set because the order in which the two syncs stop is not part of the
  // promise.
  for (const auto& [name, payload] : app_->events()) {
    if (name == "sync:stopped") stopped.insert(Json::parse(payload).at("space_id"));
  }
  EXPECT_EQ(stopped, (std::set<std::string>{"s1", "s2"}));
  for (const std::string id : {"s1", "s2"}) {
    // The lock files may outlast the reply to auth_logout, so their removal is waited for, up to
    // ten seconds for each space.
    EXPECT_TRUE(eventually([&] { return !fs::exists(sync_core::space_lock::lock_path(id)); }, 10s)) << id;
  }
}

// `make demo` runs its own stand-in: a token sign-in after a logout must reach it, not the build's.
TEST(BuildConstantsFromEnvironment, HalvexApiUrlNamesTheServiceASignInWithoutAnAddressReaches) {
  const char* before = std::getenv("HALVEX_API_URL");
  // Copied into a string at once, because setenv below may invalidate the pointer getenv gave. The
  // optional keeps unset apart from empty, so the end of the test restores exactly what was there.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"http://127.0.0.1:4321", "http://127.0.0.1:4321"},
      {"https://servico.exemplo", "https://servico.exemplo"},
      {"", std::string(halvex_desktop::build::kDefaultApiUrl)},
      {"ftp://x", std::string(halvex_desktop::build::kDefaultApiUrl)},
      {"http://localhost:8080/api", "http://localhost:8080/api"},
      // The token would cross a network in the clear.
      {"http://servico.exemplo", std::string(halvex_desktop::build::kDefaultApiUrl)},
      {"http://127.0.0.1.exemplo", std::string(halvex_desktop::build::kDefaultApiUrl)},
      {std::nullopt, std::string(halvex_desktop::build::kDefaultApiUrl)},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      setenv("HALVEX_API_URL", value->c_str(), 1);
    } else {
      unsetenv("HALVEX_API_URL");
    }
    // product() is called after each change, so it has to read the environment on every call and
    // not keep its first answer.
    EXPECT_EQ(halvex_desktop::commands::BuildConstants::product().api_base_url, expected) << value.value_or("(unset)");
  }
  if (kept) {
    setenv("HALVEX_API_URL", kept->c_str(), 1);
  } else {
    unsetenv("HALVEX_API_URL");
  }
}

TEST_F(SessionCommands, SpacesComeInTheServicesOrderWithAbsentValuesAsNull) {
  sign_in();
  // No spaces is an empty array, not null, so the page can go through it without a special case.
  EXPECT_EQ(call("spaces_list").value(), Json::array());
  auto seed = fake_service::SpaceSeed::named("b-space");
  seed.description = "second";
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("a-space")));
  ASSERT_TRUE(service_->add_space(seed));
  const auto reply = call("spaces_list");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ(reply->at(0).at("id"), "a-space");
  EXPECT_TRUE(reply->at(0).at("description").is_null());
  EXPECT_EQ(reply->at(1).at("description"), "second");
  std::vector<std::string> keys;
  // The keys are compared as a list: their order in the reply counts, and it is not alphabetical.
  for (const auto& [key, value] : reply->at(0).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "workspace_name", "created_at"}));

  service_->add_fault(fake_service::fault::status(401).with_body("unauthorized", "text/plain").on_route("user-spaces"));
  const auto refused = call("spaces_list");
  ASSERT_FALSE(refused);
  // The plain-text body of the refusal stays out of the message, which ends at the status.
  EXPECT_EQ(refused.error(), "Falha ao listar spaces: o serviço recusou o token (401)");
}

TEST_F(SessionCommands, CreationChecksTheSessionFirstThenTheTrimmedName) {
  // Both conditions fail here, signed out and a blank name, and the session error is the one that
  // must come back.
  const auto signed_out = call("spaces_create", Json{{"name", "  "}});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Não autenticado");
  sign_in();
  const auto blank = call("spaces_create", Json{{"name", " \t "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Nome do space vazio");
  EXPECT_EQ(requests_to("create-space"), 0u);

  const auto created = call("spaces_create", Json{{"name", "  Notas  "}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->at("name"), "Notas");
  // The exact body shows that the name was trimmed before it was sent, not just in the reply.
  EXPECT_EQ(service_->requests().back().body, R"({"name":"Notas"})");
}

}  // namespace
