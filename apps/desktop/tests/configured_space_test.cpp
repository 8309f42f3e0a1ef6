// Opening a configured space's engine for a command, on real files in a home of its own: the
// texts the commands answer, and a missing token file read as an empty token unless one is needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "home_fixture.hpp"
#include "host/app/configured_space.hpp"
#include "host/settings/desktop_config.hpp"
#include "sync_core/config.hpp"

namespace {

namespace fs = std::filesystem;
namespace configured_space = halvex_desktop::configured_space;
namespace desktop_config = halvex_desktop::desktop_config;
using configured_space::TokenNeed;

class OpenEngineFor : public desktop_test::FreshHome {
 protected:
  void configure(const std::string& id) {
    ASSERT_TRUE(desktop_config::save_config({id, "Pasta", "Equipa", "http://127.0.0.1:1",
                                             (home() / id / "sync").string(), 30}));
  }
};

TEST_F(OpenEngineFor, AMissingTokenFileIsAnEmptyTokenUnlessOneIsNeeded) {
  configure("no-token");
  auto opened = configured_space::open_engine_for("no-token");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->config().poll_interval_seconds, 30u);
  EXPECT_FALSE(opened->auth_failed());

  EXPECT_EQ(configured_space::open_engine_for("no-token", TokenNeed::kRequired).error(),
            "Token de sync ausente — reconfigura o space");

  ASSERT_TRUE(sync_core::config::save_space_token("no-token", "tok"));
  EXPECT_TRUE(configured_space::open_engine_for("no-token", TokenNeed::kRequired));
}

TEST_F(OpenEngineFor, AnswersTheCommandsTextsWithTheWholeCause) {
  EXPECT_EQ(configured_space::open_engine_for("never").error(), "Configuração de space não encontrada");

  desktop_test::put_file(spaces() / "unreadable.json", R"({"api_url":"u"})");
  const auto cause = desktop_config::load_config("unreadable");
  ASSERT_FALSE(cause);
  ASSERT_GT(cause.error().chain().size(), 1u) << "a cause with one message cannot show the chain";
  EXPECT_EQ(configured_space::open_engine_for("unreadable").error(), "ler config: " + cause.error().full());

  // A token path that cannot be read as a file.
  configure("bad-token");
  fs::create_directories(sync_core::config::space_token_path("bad-token"));
  for (const TokenNeed need : {TokenNeed::kMayBeMissing, TokenNeed::kRequired}) {
    const auto opened = configured_space::open_engine_for("bad-token", need);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("ler token: ")) << opened.error();
  }
}

}  // namespace
