// Binding a space to a folder, reading and removing its configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "host/settings/desktop_config.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"
#include "test_support/eventually.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;
using test_support::eventually;

// Runs the save, get, delete and folder-check commands against the fake service, with an engine
// factory that records what it is asked for and then fails. A test can so check the settings and
// token that reach the engine without any sync running.
class SpaceConfigCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("abc")));
    // No engine is ever built here: the start after a save fails in its own task and only logs.
    auto parts = quiet_parts();
    // The factory shares ownership of the record instead of holding a reference to the fixture, so
    // a start that is still running when a test ends has somewhere valid to write.
    parts.engine_factory = [asked = asked_](sync_core::config::SyncConfig config, std::string token, auto)
        -> platform::Result<std::unique_ptr<halvex_desktop::sync_manager::SpaceEngine>> {
      // The start runs in its own task, so the record may be written while the test's thread is
      // reading it.
      std::lock_guard lock(asked->mutex);
      asked->builds.emplace_back(std::move(config), std::move(token));
      return platform::fail("no engine in this suite");
    };
    rebuild(std::move(parts));
  }
  // A null poll leaves pollIntervalSeconds out of the arguments altogether, so passing nullptr
  // from a table means "not given" and not an explicit null.
  Json save_args(std::string id, std::string dir, Json poll = nullptr) const {
    Json args{{"spaceId", id}, {"spaceName", "Abc"}, {"workspaceName", "Personal"}, {"syncDir", dir}};
    if (!poll.is_null()) args["pollIntervalSeconds"] = poll;
    return args;
  }

  // The engines the start after a save asked for: settings and token.
  struct Asked {
    std::mutex mutex;
    std::vector<std::pair<sync_core::config::SyncConfig, std::string>> builds;
  };
  // Initialised with the member, so it exists before SetUp hands a copy of the pointer to the
  // factory.
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
};

TEST_F(SpaceConfigCommands, ABlankedIdIsTrimmedEverywhereAndTheFolderExpanded) {
  sign_in();
  const auto reply = call("space_config_save", save_args(" abc ", "  ~/Notas  "));
  ASSERT_TRUE(reply) << reply.error();
  // The reply must carry this path twice, as sync_dir and as folder_path, with the blanks gone and
  // "~" replaced by the home directory.
  const std::string folder = (home() / "Notas").string();
  // The stored configuration, then what the save did beyond it: the folder it made, and where.
  EXPECT_EQ(platform::json::compact(*reply),
            fmt::format(R"({{"space_id":"abc","space_name":"Abc","workspace_name":"Personal","api_url":"{}",)"
                        R"("sync_dir":"{}","poll_interval_seconds":30,"folder_created":true,"folder_path":"{}",)"
                        R"("poll_interval_requested":null,"min_poll_interval_seconds":5}})",
                        service_->base_url(), folder, folder));
  // The id was typed as " abc "; the path shows that it was trimmed before the URL was built, as
  // it was for the file names below.
  EXPECT_EQ(service_->requests().back().target, "/api/user/spaces/abc/sync-token");
  EXPECT_TRUE(fs::exists(spaces() / "abc.json"));
  EXPECT_TRUE(fs::exists(spaces() / "abc.meta.json"));
  const auto token = halvex_desktop::desktop_config::load_token("abc");
  ASSERT_TRUE(token && *token);
  // The token on disk has to be the last one the service issued for this space.
  EXPECT_EQ(service_->sync_tokens("abc").back(), **token);
  EXPECT_EQ(takeovers_.load(), 1);
  Json stored = *reply;
  // These four keys tell the page about this one save and are not stored. Without them the reply
  // has to equal what space_config_get reads back.
  for (const char* key : {"folder_created", "folder_path", "poll_interval_requested", "min_poll_interval_seconds"}) {
    stored.erase(key);
  }
  EXPECT_EQ(call("space_config_get", Json{{"spaceId", "abc"}}).value(), stored);
  // Saved again, the folder is there already.
  EXPECT_EQ(call("space_config_save", save_args("abc", folder)).value().at("folder_created"), false);
}

// Before a save the page can say what it will do with the folder as typed, creating nothing.
TEST_F(SpaceConfigCommands, AFolderCheckSaysWhereTheFolderWillBeAndWhetherItWillBeMade) {
  put_file(home() / "Existe/a.md", "a");
  struct Case {
    std::string typed;
    std::string path;
    bool exists;
  };
  // The first folder was made by the file put in it. The second has two missing levels and blanks
  // around it, so one row covers trimming, "~" and a parent that does not exist.
  const std::vector<Case> cases = {
      {"~/Existe", (home() / "Existe").string(), true},
      {"  ~/Novo/Notas ", (home() / "Novo/Notas").string(), false},
  };
  for (const auto& c : cases) {
    const auto reply = call("space_folder_check", Json{{"syncDir", c.typed}});
    ASSERT_TRUE(reply) << reply.error();
    // will_create is the opposite of exists, and the whole object is compared, so an extra key
    // would fail too.
    EXPECT_EQ(*reply, (Json{{"folder_path", c.path}, {"exists", c.exists}, {"will_create", !c.exists}})) << c.typed;
  }
  EXPECT_FALSE(fs::exists(home() / "Novo")) << "a check makes nothing";
  EXPECT_EQ(call("space_folder_check", Json{{"syncDir", "relativa"}}).error(),
            "Pasta de sincronização inválida: indica um caminho absoluto.");
  // A bare "~" is an absolute path once expanded, so this is not the refusal above: the check
  // turns down the home folder itself, as the save does.
  EXPECT_FALSE(call("space_folder_check", Json{{"syncDir", "~"}}));
}

TEST_F(SpaceConfigCommands, TheStartAfterASaveRunsWhatWasStoredAndOnlyLogsHowItWent) {
  LogCapture log;
  sign_in();
  // An interval of 4 is stored as 5. Comparing the engine's settings with the stored ones further
  // down therefore also shows that the start uses the raised value and not the one the page sent.
  const auto reply = call("space_config_save", save_args("abc", (home() / "notes").string(), 4));
  ASSERT_TRUE(reply) << reply.error();
  // Signing in and saving may log lines of their own, so only those about the start after a save
  // are kept.
  const auto said = [&] {
    std::vector<std::string> out;
    for (const auto& message : log.messages()) {
      if (message.find("auto-start após save") != std::string::npos) out.push_back(message);
    }
    return out;
  };
  // The save replies without waiting for the start, so its message is polled for. The factory
  // records its call before it fails, so once the message is there the record is filled.
  ASSERT_TRUE(eventually([&] { return !said().empty(); }));
  EXPECT_EQ(said(), std::vector<std::string>{"WARN [halvex] ⚠️  auto-start após save space=abc: criar SyncEngine: no engine in "
                                     "this suite"});
  std::lock_guard lock(asked_->mutex);
  // One save asks for exactly one engine.
  ASSERT_EQ(asked_->builds.size(), 1u);
  const auto stored = sync_core::config::load_space_config("abc");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(asked_->builds[0].first, **stored);
  EXPECT_EQ(asked_->builds[0].second, service_->sync_tokens("abc").back());
}

TEST_F(SpaceConfigCommands, ThePollIntervalIsThirtyByDefaultAndAtLeastFive) {
  sign_in();
  // No value gives 30, 0 and 4 are raised to 5, 5 is the lowest value kept as it is, and 6 and
  // 3600 pass unchanged. Each round saves the same space again over the settings of the one
  // before.
  const std::vector<std::pair<Json, std::uint64_t>> cases = {
      {nullptr, 30}, {0, 5}, {4, 5}, {5, 5}, {6, 6}, {3600, 3600}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given.dump());
    const auto reply = call("space_config_save", save_args("abc", (home() / "notes").string(), given));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("poll_interval_seconds"), expected);
    // What the page sent beside what was stored: a changed value is shown with its reason.
    EXPECT_EQ(reply->at("poll_interval_requested"), given);
    EXPECT_EQ(reply->at("min_poll_interval_seconds"), 5);
    // Read back from the disk, since the reply alone would not show that the raised value is the
    // one stored.
    EXPECT_EQ(halvex_desktop::desktop_config::load_config("abc").value()->poll_interval_seconds, expected);
  }
}

TEST_F(SpaceConfigCommands, RefusalsBeforeTheFirstWriteLeaveNothingBehind) {
  // The folder is a valid one here, so the missing session is the only thing that can be refused.
  const auto signed_out = call("space_config_save", save_args("abc", "/srv/notes"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Não autenticado");
  sign_in();
  // The last folder holds a NUL byte and is built with its length, 8, because a plain literal
  // would end at the NUL and become "/srv/a", an acceptable absolute path. The refusal has to come
  // from seeing the whole string.
  const std::vector<std::pair<Json, std::string>> cases = {
      {save_args(" \t", "/srv/notes"), "Space inválido."},
      {save_args("abc", "   "), "Pasta de sincronização inválida: indica um caminho absoluto."},
      {save_args("abc", "notes/here"), "Pasta de sincronização inválida: indica um caminho absoluto."},
      {save_args("abc", std::string("/srv/a\0b", 8)), "Pasta de sincronização inválida: indica um caminho absoluto."},
  };
  for (const auto& [args, text] : cases) {
    const auto reply = call("space_config_save", args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), text);
  }
  // Not even the directory for the settings was made, no request went out and no takeover ran:
  // these refusals come before all three.
  EXPECT_FALSE(fs::exists(spaces()));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(takeovers_.load(), 0);
}

// The folder can never take in the app's own tokens and settings, nor lie inside them; whichever
// way it is written (a "~", a "." on the way, a link) it is compared once resolved.
TEST_F(SpaceConfigCommands, AFolderThatWouldHoldTheAppsOwnFilesIsRefusedWithNothingWritten) {
  sign_in();
  const char* lock_env = std::getenv("HALVEX_LOCK_DIR");
  // Stops the test here if the variable is missing, before the null pointer is used as a path.
  ASSERT_NE(lock_env, nullptr);
  fs::create_directories(home() / ".local/share/halvex");
  // Refusals name what the folder was compared with: the resolved path.
  const fs::path run_dir = fs::canonical(lock_env);
  // The sandbox may itself be reached through a link. The messages show the folder as typed, with
  // "~" expanded, and then the resolved folder it was compared with, so the test keeps both
  // spellings of the home.
  const std::string real_home = fs::canonical(home()).string();
  const fs::path settings = fs::path(real_home) / ".config/halvex";
  const fs::path state = fs::path(real_home) / ".local/share/halvex";
  fs::create_directories(home() / "links");
  // Two ways in by link, one to the state folder and one to the whole home, so that a comparison
  // of the typed text alone would miss them.
  fs::create_symlink(state, home() / "links/state");
  fs::create_symlink(home(), home() / "links/home");

  const std::string home_text = home().string();
  const std::string legacy = real_home + "/.config/halvex-desktop";
  struct Case {
    std::string folder;
    std::string refusal;  // "" when the folder is accepted
  };
  // Each protected folder is met by being it, holding it or lying inside it, and the wording
  // follows the relation. "x/../y" resolves to run_dir/y although x does not exist. The parent of
  // run_dir holds the configuration folder as well as run_dir, and the message names the
  // configuration folder, which fixes the order of the comparisons.
  const std::vector<Case> cases = {
      {"/", "Pasta de sincronização recusada: / é a raiz do sistema de ficheiros."},
      {"~", fmt::format("Pasta de sincronização recusada: {} é a pasta pessoal ({}).", home_text, real_home)},
      {"~/links/home/", fmt::format("Pasta de sincronização recusada: {}/links/home/ é a pasta pessoal ({}).",
                                    home_text, real_home)},
      {"~/./.config/halvex",
       fmt::format("Pasta de sincronização recusada: {}/./.config/halvex é a pasta de configuração da Halvex ({}).",
                   home_text, settings.string())},
      {"~/.config", fmt::format("Pasta de sincronização recusada: {}/.config contém a pasta de configuração da "
                                "Halvex ({}).",
                                home_text, settings.string())},
      {"~/.config/halvex/spaces/mine",
       fmt::format("Pasta de sincronização recusada: {}/.config/halvex/spaces/mine está dentro da pasta de "
                   "configuração da Halvex ({}).",
                   home_text, settings.string())},
      {"~/.config/halvex-desktop",
       fmt::format("Pasta de sincronização recusada: {}/.config/halvex-desktop é a pasta de configuração antiga da "
                   "Halvex ({}).",
                   home_text, legacy)},
      {"~/links/state", fmt::format("Pasta de sincronização recusada: {}/links/state é a pasta de estado da Halvex "
                                    "({}).",
                                    home_text, state.string())},
      {"~/.local", fmt::format("Pasta de sincronização recusada: {}/.local contém a pasta de estado da Halvex ({}).",
                               home_text, state.string())},
      {run_dir.string(), fmt::format("Pasta de sincronização recusada: {0} é a pasta de execução (status e locks) "
                                     "da Halvex ({0}).",
                                     run_dir.string())},
      {(run_dir / "x/../y").string(),
       fmt::format("Pasta de sincronização recusada: {0}/x/../y está dentro da pasta de execução (status e locks) da "
                   "Halvex ({0}).",
                   run_dir.string())},
      {run_dir.parent_path().string(),
       fmt::format("Pasta de sincronização recusada: {} contém a pasta de configuração da Halvex ({}).",
                   run_dir.parent_path().string(), settings.string())},
  };
  for (const auto& [folder, refusal] : cases) {
    SCOPED_TRACE(folder);
    const auto reply = call("space_config_save", save_args("abc", folder));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), refusal);
  }
  EXPECT_FALSE(fs::exists(spaces()));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(takeovers_.load(), 0);

  // A folder beside them is fine, also when it is reached through a link.
  for (const std::string folder : {"~/Notas", "~/links/home/Notas", "~/.local/share/notas"}) {
    SCOPED_TRACE(folder);
    // The last folder is a sibling of the state folder: sharing a parent with a protected folder
    // is no reason to refuse.
    ASSERT_TRUE(call("space_config_save", save_args("abc", folder)));
  }
}

// The engine's first steps in the folder are to make it and write there; a folder where either
// fails is refused before anything is saved, also for root, whom no permission stops.
TEST_F(SpaceConfigCommands, AFolderThatCannotBeMadeOrWrittenInIsRefusedWithNothingSaved) {
  sign_in();
  put_file(home() / "a-file", "x");
  // Short enough to be made, too long for any file name inside it.
  constexpr std::size_t kDeepLength = 4080;
  // Built to exactly 4080 characters. Each step of the loop adds 201, a slash and 200 letters, and
  // it stops when 202 or fewer are left. Since the last step began with at least 203 left, 2 or
  // more remain, so the closing component has between 1 and 201 letters and stays within the usual
  // limit of 255 for one name.
  fs::path deep = home() / "deep";
  while (kDeepLength - deep.native().size() > 202) deep /= std::string(200, 'd');
  deep /= std::string(kDeepLength - deep.native().size() - 1, 'e');
  ASSERT_EQ(deep.native().size(), kDeepLength);
  const auto refusal = [](const std::string& rest) { return "Pasta de sincronização inacessível: " + rest; };
  // The cases fail at different points: /proc takes no new folder even from root, a path cannot
  // run through a file, a file is no folder, /proc exists but takes no new file, and the long
  // folder can be made but a file name inside it goes over the path limit. The words in brackets
  // are the system's reason for each.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/proc/halvex-notes", refusal("não foi possível criar /proc/halvex-notes (o ficheiro ou a pasta não existe).")},
      {(home() / "a-file/notes").string(),
       refusal("não foi possível criar " + (home() / "a-file/notes").string() + " (não é uma pasta).")},
      {(home() / "a-file").string(), refusal((home() / "a-file").string() + " não é uma pasta.")},
      {"/proc", refusal("não é possível escrever em /proc (o ficheiro ou a pasta não existe).")},
      {deep.string(), refusal("não é possível escrever em " + deep.string() + " (o nome é demasiado longo).")},
  };
  for (const auto& [folder, text] : cases) {
    // Cuts the trace, since the long folder would otherwise fill 4080 characters of a failure
    // message.
    SCOPED_TRACE(folder.substr(0, 80));
    const auto reply = call("space_config_save", save_args("abc", folder));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), text);
  }
  // The folders the check made for the long path are gone again.
  EXPECT_FALSE(fs::exists(home() / "deep"));
  EXPECT_FALSE(fs::exists(spaces()));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(takeovers_.load(), 0);

  // A missing folder is made, with its parents, and holds nothing of the check afterwards.
  ASSERT_TRUE(call("space_config_save", save_args("abc", "~/Novo/Notas")));
  // The parent Novo was missing too, so the save makes the whole chain and not just the last
  // folder.
  EXPECT_TRUE(fs::is_directory(home() / "Novo/Notas"));
  EXPECT_TRUE(fs::is_empty(home() / "Novo/Notas"));
}

// A folder that is, holds or lies inside another configured space's folder would have one space
// sync the other's files: refused before anything is made or written, also through a link. The
// space's own earlier folder is not in the way of a new one around it.
TEST_F(SpaceConfigCommands, AFolderSharedWithAnotherSpacesTreeIsRefusedWithNothingWritten) {
  sign_in();
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("notas")));
  Json notas = save_args("notas", "~/Halvex/notas");
  // Differs from the id in its capital letter, so the refusals below show that they quote the name
  // of the space.
  notas["spaceName"] = "Notas";
  ASSERT_TRUE(call("space_config_save", notas));
  // Gives abc a folder of its own beside the other one. The refusals then run against a space that
  // already has settings to lose, and the accepted cases at the end have an earlier folder to lie
  // around or inside.
  ASSERT_TRUE(call("space_config_save", save_args("abc", "~/Halvex/abc")));
  fs::create_directories(home() / "links");
  fs::create_symlink(home() / "Halvex", home() / "links/halvex");
  // Resolved, because the refusal shows the other space's folder in its real form while the
  // refused folder is shown as typed.
  const fs::path theirs = fs::canonical(home() / "Halvex/notas");
  const auto refusal = [&](const std::string& typed, std::string_view relation) {
    return fmt::format("Pasta de sincronização recusada: {} {} pasta do space \"Notas\" ({}). Escolhe uma pasta "
                       "só para este space.",
                       typed, relation, theirs.string());
  };
  const std::string halvex = (home() / "Halvex").string();
  // Halvex holds the folders of both spaces, yet the message names just the one of "Notas", as
  // abc's own folder does not count against it. "Outra" does not exist, and the path through it
  // still has to resolve to Halvex.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {halvex, refusal(halvex, "contém a")},
      {halvex + "/", refusal(halvex + "/", "contém a")},
      {halvex + "/notas", refusal(halvex + "/notas", "é a")},
      {halvex + "/notas/sub/novo", refusal(halvex + "/notas/sub/novo", "está dentro da")},
      {(home() / "links/halvex").string(), refusal((home() / "links/halvex").string(), "contém a")},
      {home().string() + "/Outra/../Halvex", refusal(home().string() + "/Outra/../Halvex", "contém a")},
  };
  // abc is already configured, so "nothing written" cannot mean an absent file: the bytes and the
  // number of requests are compared with those from before.
  const auto settings_before = file_bytes(spaces() / "abc.json");
  const std::size_t requests_before = service_->requests().size();
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder);
    const auto reply = call("space_config_save", save_args("abc", folder));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), text);
  }
  EXPECT_EQ(file_bytes(spaces() / "abc.json"), settings_before);
  EXPECT_EQ(service_->requests().size(), requests_before);
  EXPECT_FALSE(fs::exists(home() / "Halvex/notas/sub")) << "a refused folder is not made";

  // Beside the other space's folder, or around this space's own earlier one, is fine.
  for (const std::string folder : {"~/Halvex/notas-2", "~/Halvex/abc/dentro", "~/Halvex/abc"}) {
    SCOPED_TRACE(folder);
    // "notas-2" begins with the same letters as "notas" but is another folder, so the comparison
    // has to go by path components and not by text. The order of the other two matters: abc moves
    // into abc/dentro first, and then ~/Halvex/abc is a folder around its own earlier one.
    const auto reply = call("space_config_save", save_args("abc", folder));
    EXPECT_TRUE(reply) << reply.error();
  }
}

// Ids that become one file name would overwrite each other's settings and token, and each then
// read the other's: the second is refused, and the first space's files stay as they were.
TEST_F(SpaceConfigCommands, AnIdWhoseSettingsFileAnotherSpaceHoldsIsRefusedWithNothingWritten) {
  sign_in();
  // Stored directly and not through the command, so the checks at the end can expect no request
  // and no takeover at all.
  ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = "a/b",
                                                           .space_name = "AB",
                                                           .workspace_name = "W",
                                                           .api_url = service_->base_url(),
                                                           .sync_dir = (home() / "ab").string(),
                                                           .poll_interval_seconds = 30}));
  ASSERT_TRUE(sync_core::config::save_space_token("a/b", "token-of-a/b"));
  // Takes every file in the directory with its bytes, so a file added, removed or changed by a
  // refused save shows up in the comparison.
  const auto files_before = [this] {
    std::map<std::string, std::optional<std::string>> bytes;
    for (const auto& entry : fs::directory_iterator(spaces())) bytes[entry.path().filename()] = file_bytes(entry.path());
    return bytes;
  };
  const auto before = files_before();
  // The settings, the meta file beside them and the token; fewer would mean that the comparison
  // below proves less than it seems to.
  ASSERT_EQ(before.size(), 3u);

  // The slash of the stored id becomes an underscore in a_b.json, and so do the blank and the
  // colon here, while "a_b" is that name already. " a:b " is trimmed first, which is why the
  // message is expected to quote it without the outer blanks.
  for (const std::string id : {"a_b", "a b", " a:b "}) {
    SCOPED_TRACE(id);
    const auto reply = call("space_config_save", save_args(id, (home() / "other").string()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), fmt::format("O space \"{}\" não pode ser guardado: o ficheiro de definições {} já "
                                         "pertence ao space \"a/b\".",
                                         platform::unicode::trim(id), (spaces() / "a_b.json").string()));
  }
  EXPECT_EQ(files_before(), before);
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(takeovers_.load(), 0);
  // Reading by the original id still finds the first space's own folder and not the one the
  // refused saves asked for.
  EXPECT_EQ(halvex_desktop::desktop_config::load_config("a/b").value()->sync_dir, (home() / "ab").string());
}

TEST_F(SpaceConfigCommands, ARefusedSyncTokenKeepsTheNewSettingsAndTheOldToken) {
  sign_in();
  // The settings are written before the token is asked for, so a refusal by the service comes too
  // late to undo them. The new folder stays stored, no token file appears, and the takeover, which
  // comes after the token, does not run.
  service_->add_fault(fake_service::fault::status(403).with_body("forbidden", "text/plain").on_route("sync-token"));
  const auto reply = call("space_config_save", save_args("abc", (home() / "notes").string()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "gerar sync-token: o serviço recusou o token (403)");
  EXPECT_FALSE(fs::exists(spaces() / "abc.token"));
  EXPECT_EQ(call("space_config_get", Json{{"spaceId", "abc"}}).value().at("sync_dir"), (home() / "notes").string());
  EXPECT_EQ(takeovers_.load(), 0);

  // The token file's place is taken by a directory: the settings stay, the token step fails.
  service_->clear_faults();
  fs::create_directories(spaces() / "abc.token");
  const auto unwritable = call("space_config_save", save_args("abc", (home() / "other").string()));
  ASSERT_FALSE(unwritable);
  // The first words tell the two failures apart: "gerar" when the service gives no token, "salvar"
  // when the token was issued but could not be written.
  EXPECT_TRUE(unwritable.error().starts_with("salvar sync-token: escrever ")) << unwritable.error();
  // The folder is the one from this second, failed save, so its settings replaced the first ones
  // before the token step was reached.
  EXPECT_EQ(call("space_config_get", Json{{"spaceId", "abc"}}).value().at("sync_dir"), (home() / "other").string());
}

TEST_F(SpaceConfigCommands, ReadingAndRemovingNeedNoSession) {
  // Nobody has signed in yet at this point. An unknown space reads as null, and deleting it
  // succeeds, so neither is treated as an error.
  EXPECT_EQ(call("space_config_get", Json{{"spaceId", "never"}}).value(), Json(nullptr));
  EXPECT_EQ(call("space_config_delete", Json{{"spaceId", "never"}}).value(), Json(nullptr));
  // A file that exists but cannot be parsed must give an error; returning null would make a
  // damaged configuration look like a space that was never set up.
  put_file(spaces() / "bad.json", "{not json");
  const auto bad = call("space_config_get", Json{{"spaceId", "bad"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("ler config: parse ")) << bad.error();
  sign_in();
  ASSERT_TRUE(call("space_config_save", save_args("abc", (home() / "notes").string())));
  EXPECT_EQ(call("space_config_delete", Json{{"spaceId", "abc"}}).value(), Json(nullptr));
  EXPECT_EQ(call("space_config_get", Json{{"spaceId", "abc"}}).value(), Json(nullptr));
  // Deleting a configuration has to take the token along, or it would stay on disk for a space
  // that no longer has any settings.
  EXPECT_FALSE(fs::exists(spaces() / "abc.token"));
}

}  // namespace
