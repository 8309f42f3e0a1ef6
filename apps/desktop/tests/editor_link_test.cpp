// The editor link: candidate origins, the bridge's prepare call against fake services, the
// completion address and the failure texts.
#include <gtest/gtest.h>

#include <string>

#include "command_fixture.hpp"
#include "commands/editor_link.hpp"
#include "fake_service/bridge_routes.hpp"
#include "test_support/log_capture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;
namespace commands = halvex_desktop::commands;
using Lines = std::vector<std::string>;

constexpr const char* kWeb = "https://halvex.example";

TEST(EditorLinkCandidates, FollowTheOriginsHostPortAndDevelopmentAlternates) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"  http://localhost:5173///", {"http://localhost:5173", "http://localhost:3000", "http://127.0.0.1:3000", kWeb}},
      {"http://127.0.0.1:5173", {"http://127.0.0.1:5173", "http://127.0.0.1:3000", "http://localhost:3000", kWeb}},
      {"https://api.d.example", {"https://api.d.example", "https://www.d.example"}},
      {"https://api.d.example:5173",
       {"https://api.d.example:5173", "https://www.d.example:5173", "https://api.d.example:3000"}},
      {"http://localhost:5173/app/",
       {"http://localhost:5173/app", "http://localhost:5173", "http://localhost:3000", "http://127.0.0.1:3000", kWeb}},
      {"https://halvex.example:443", {"https://halvex.example:443", "https://halvex.example"}},
      {"https://HalVex.Example", {"https://HalVex.Example", "https://halvex.example"}},
      {"http://[::1]:8080", {"http://[::1]:8080", kWeb}},
      {"http://LOCALHOST", {"http://LOCALHOST", "http://localhost", kWeb}},
      {"halvex.example", {"halvex.example"}},
      {" / ", {}},
  };
  for (const auto& [origin, expected] : cases) {
    EXPECT_EQ(commands::derive_web_origin_candidates(origin, kWeb), expected) << origin;
  }
}

TEST(EditorLinkFailures, TheLastAttemptChoosesTheText) {
  commands::BuildConstants constants{.api_base_url = "",
                                     .service_web_origin = kWeb,
                                     .user_token_prefix = "hvx_usk_",
                                     .web_dev_server_command = "dev-web",
                                     .web_local_start_command = "start-web",
                                     .api_local_start_command = "start-api"};
  const Lines tried = {"http://a", "http://b"};
  const std::string long_detail = std::string(319, 'x') + "é";  // 320 code points, 321 bytes
  const std::vector<std::pair<commands::PrepareAttempt, std::string>> cases = {
      {{"http://b", 401, ""}, "Token inválido ou revogado — volta a colar o hvx_usk_ nas definições."},
      {{"http://b", 404, "nope"},
       "A rota desktop-bridge não existe neste host (HTTP 404). Origens tentadas: [http://a, http://b]. Confirma que "
       "VITE_WEB_APP_ORIGIN / build apontam para a app Next (porta do `dev-web`, tipicamente :3000), não para o Vite "
       "do desktop (:5173). Em produção usa https://halvex.example."},
      {{"http://b", 502, R"({"detail":"x","error":"web_unreachable"})"},
       "Não foi possível contactar a app web em nenhuma das origens tentadas: [http://a, http://b]. Confirma rede/VPN "
       "ou arranca o Next local (`start-web` em apps/web, porta 3000). Para só API de produção, define "
       "VITE_WEB_APP_ORIGIN=https://halvex.example ao construir o desktop."},
      {{"http://b", 502, R"({"detail":"x","error":"bad_json"})"},
       "Resposta inválida (não JSON) da app web. Origens tentadas: [http://a, http://b]."},
      {{"http://b", 503, "nest_unreachable"},
       "API Nest offline — na raiz do repo corre `start-api` (porta em NEXT_PUBLIC_API_URL, ex. :3001)."},
      {{"http://b", 503, "no desktop_bridge_secret"},
       "App web (produção): falta HALVEX_DESKTOP_BRIDGE_SECRET ou SUPABASE_SERVICE_ROLE_KEY no servidor Next/Vercel — "
       "necessário para assinar a ponte do editor."},
      {{"http://b", 503, std::string(279, 'y') + "éz"},
       "App web respondeu 503 (configuração). Confirma no deploy: NEXT_PUBLIC_API_URL, HALVEX_DESKTOP_BRIDGE_SECRET ou "
       "SUPABASE_SERVICE_ROLE_KEY. Resposta: " + std::string(279, 'y') + "é"},
      {{"http://b", 400, R"({"error":"wrong_api_url","hint":"use the other one"})"}, "use the other one"},
      {{"http://b", 502, R"({"error":"wrong_api_url","hint":"h"})"}, "h"},
      {{"http://b", 500, R"({"hint":"h","upstream_status":502,"prepare_error":"pe","detail":")" + long_detail + R"("})"},
       "Não foi possível preparar a sessão web (Next HTTP 500 Internal Server Error). h Nest respondeu HTTP 502. (pe)"
       "\n Detalhe: " + long_detail + " Origens tentadas: [http://a, http://b]. Vê o terminal do Next "
       "(`desktop-bridge/prepare`) e `NEXT_PUBLIC_API_URL`."},
      {{"http://b", 599, R"({"upstream_status":-1,"detail":")" + long_detail + R"(z"})"},
       "Não foi possível preparar a sessão web (Next HTTP 599).\n Detalhe: " + long_detail +
           "… Origens tentadas: [http://a, http://b]. Vê o terminal do Next (`desktop-bridge/prepare`) e "
           "`NEXT_PUBLIC_API_URL`."},
  };
  for (const auto& [attempt, text] : cases) {
    EXPECT_EQ(commands::prepare_failure_text(attempt, tried, constants), text) << attempt.status << " " << attempt.body;
  }
}

class EditorLink : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto second = fake_service::FakeService::start();
    ASSERT_TRUE(second);
    web_ = std::move(*second);
    web_->set_user(fake_service::UserAccount::with_token(kUserToken));
    services_.constants.service_web_origin = web_->base_url();
    dispatcher_.emplace(access(), services_, runtime_.executor());
    sign_in();
  }
  void TearDown() override {
    CommandTest::TearDown();
    web_.reset();
  }
  commands::Reply link(std::string origin, std::string space = "a b/c", Json name = nullptr) {
    return call("web_space_editor_url", Json{{"webOrigin", origin}, {"spaceId", space}, {"spaceName", name}});
  }
  unsigned open_status(const std::string& url) {
    platform::http::Request request;
    request.url = url;
    auto sent = run_to_end(runtime_, state_->http->send(std::move(request)));
    EXPECT_TRUE(sent) << sent.error().full();
    return sent ? sent->status : 0;
  }

  std::unique_ptr<fake_service::FakeService> web_;
};

TEST_F(EditorLink, A404MovesOnToTheServicesWebOriginWhoseLinkOpensOnce) {
  test_support::LogCapture logs("trace");
  service_->add_fault(fake_service::fault::status(404).on_route(fake_service::route::kBridgePrepare).fire(0));
  const auto reply = link(" " + service_->base_url() + "/ ");
  ASSERT_TRUE(reply) << reply.error();
  const std::string url = *reply;
  const std::string prefix = web_->base_url() + "/api/auth/desktop-bridge/complete?bt=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_TRUE(url.ends_with("&next=%2Fspace%3FspaceId%3Da%2520b%252Fc")) << url;
  EXPECT_EQ(logs.matching("fallback automático aplicado: " + service_->base_url() + " -> " + web_->base_url()).size(),
            1u);
  EXPECT_EQ(logs.matching("prepare HTTP 404 Not Found em " + service_->base_url()).size(), 1u);

  EXPECT_EQ(open_status(url), 302u);
  EXPECT_EQ(open_status(url), 401u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kUserToken), std::string::npos) << line;
    EXPECT_EQ(line.find(url.substr(prefix.size(), 10)), std::string::npos) << line;
  }
}

TEST_F(EditorLink, AnswerWithoutABridgeTokenIsBadJsonAndEveryCandidateIsAsked) {
  service_->add_fault(fake_service::fault::replace_body(R"({"token":"x"})").on_route(fake_service::route::kBridgePrepare));
  web_->add_fault(fake_service::fault::replace_body("not json").on_route(fake_service::route::kBridgePrepare));
  const auto reply = link(service_->base_url());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), fmt::format("Resposta inválida (não JSON) da app web. Origens tentadas: [{}, {}].",
                                       service_->base_url(), web_->base_url()));
}

TEST_F(EditorLink, ThePagesNameIsAddedTrimmedAndABlankSpaceIdIsRefusedOnlyAfterTheToken) {
  const auto named = link(web_->base_url(), "s1", " Notas 1 ");
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->get<std::string>().ends_with("&next=%2Fspace%3FspaceId%3Ds1%26spaceName%3DNotas%25201"));
  const auto blank_name = link(web_->base_url(), "s1", "  ");
  ASSERT_TRUE(blank_name);
  EXPECT_TRUE(blank_name->get<std::string>().ends_with("spaceId%3Ds1"));

  const auto blank = link(web_->base_url(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Space inválido.");
  EXPECT_EQ(link(" / ").error(), "Origem da app web vazia.");
  state_->session.replace(std::nullopt);
  EXPECT_EQ(link(web_->base_url()).error(), "Não autenticado");
}

TEST_F(EditorLink, UnreachableThenRefusedAnswersTheLastAttempt) {
  // Nothing listens on port 1: the first candidate is unreachable, the service's web origin says 401.
  web_->set_user(fake_service::UserAccount::with_token("another"));
  services_.constants.user_token_prefix = "hvx_usk_";
  dispatcher_.emplace(access(), services_, runtime_.executor());
  const auto reply = link("http://127.0.0.1:1");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Token inválido ou revogado — volta a colar o hvx_usk_ nas definições.");

  web_.reset();
  const std::string gone = services_.constants.service_web_origin;
  const auto none = link("http://127.0.0.1:1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with(fmt::format(
      "Não foi possível contactar a app web em nenhuma das origens tentadas: [http://127.0.0.1:1, {}].", gone)))
      << none.error();
}

TEST_F(EditorLink, ATokenWithAControlCharacterIsNeverSent) {
  state_->session.replace(halvex_desktop::session::AuthSession{
      .api_url = service_->base_url(), .usk_token = "bad\ntoken", .user_id = "u", .email = "e"});
  const auto reply = link(web_->base_url());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(web_->requests().empty());
}

}  // namespace
