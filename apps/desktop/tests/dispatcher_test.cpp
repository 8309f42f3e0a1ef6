// The command protocol: grants, exact names, argument decoding in table order, one task per call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "test_support/log_capture.hpp"

namespace {

namespace commands = halvex_desktop::commands;
using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;

const commands::CommandEntry& entry(std::string_view name) {
  for (const auto& e : commands::command_table()) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no command " + std::string(name));
}

// nullopt: decodes; otherwise the refusal text must contain this.
struct DecodeCase {
  const char* command;
  const char* args;
  std::optional<std::string> refusal;
};

TEST(DispatcherArguments, DecodeInTableOrderWithTheProtocolsTexts) {
  const std::string missing_space = "invalid args `spaceId` for command `space_sync_start`: "
                                    "command space_sync_start missing required key spaceId";
  const std::vector<DecodeCase> cases = {
      {"space_sync_start", "{}", missing_space},
      {"space_sync_start", R"({"space_id":"a"})", missing_space},
      {"space_sync_start", R"([1,2])", missing_space},
      {"space_sync_start", R"("text")", missing_space},
      {"space_sync_start", R"({"spaceId":null})", "invalid args `spaceId` for command `space_sync_start`: invalid type"},
      {"space_sync_start", R"({"spaceId":7})", "invalid args `spaceId` for command `space_sync_start`: invalid type"},
      {"space_sync_start", R"({"spaceId":"a","extra":1})", std::nullopt},
      {"auth_login", R"({"uskToken":"t"})", std::nullopt},
      {"auth_login", R"({"apiUrl":null,"uskToken":"t"})", std::nullopt},
      {"auth_login", R"({"apiUrl":"x"})",
       "invalid args `uskToken` for command `auth_login`: command auth_login missing required key uskToken"},
      {"auth_login", R"({"apiUrl":3,"uskToken":"t"})", "invalid args `apiUrl` for command `auth_login`: "},
      {"space_config_save", R"({"spaceId":"a","spaceName":"n","workspaceName":"w","syncDir":"/d"})", std::nullopt},
      {"space_config_save", R"({"spaceId":"a","spaceName":"n","workspaceName":"w","syncDir":"/d","pollIntervalSeconds":null})",
       std::nullopt},
      {"space_config_save", R"({"spaceId":"a","spaceName":"n","workspaceName":"w","syncDir":"/d","pollIntervalSeconds":-5})",
       "invalid args `pollIntervalSeconds` for command `space_config_save`: "},
      {"space_config_save", R"({"spaceId":"a","spaceName":"n","workspaceName":"w","syncDir":"/d","pollIntervalSeconds":2.5})",
       "invalid args `pollIntervalSeconds` for command `space_config_save`: "},
      {"space_config_save", R"({"spaceId":"a","spaceName":"n","workspaceName":"w","syncDir":"/d","pollIntervalSeconds":18446744073709551615})",
       std::nullopt},
      {"space_config_save", R"({"spaceName":3})", "invalid args `spaceId` for command `space_config_save`: command"},
      {"daemon_journal_tail", R"({"lines":4294967295})", std::nullopt},
      {"daemon_journal_tail", R"({"lines":4294967296})", "invalid args `lines` for command `daemon_journal_tail`: "},
      {"daemon_journal_tail", R"({"lines":-1})", "invalid args `lines` for command `daemon_journal_tail`: "},
      {"daemon_journal_tail", R"({"lines":2.5})", "invalid args `lines` for command `daemon_journal_tail`: "},
      {"daemon_journal_tail", R"({"lines":"3"})", "invalid args `lines` for command `daemon_journal_tail`: "},
      {"daemon_journal_tail", R"({"lines":null})", std::nullopt},
      {"daemon_install", R"({"version":7})", "invalid args `version` for command `daemon_install`: "},
      {"daemon_install", R"({"version":null})", std::nullopt},
      {"outbox_cancel_seq", R"({"spaceId":"a","seq":-1})", std::nullopt},
      {"outbox_cancel_seq", R"({"spaceId":"a","seq":-9223372036854775808})", std::nullopt},
      {"outbox_cancel_seq", R"({"spaceId":"a","seq":9223372036854775807})", std::nullopt},
      {"outbox_cancel_seq", R"({"spaceId":"a","seq":9223372036854775808})", "invalid args `seq` for command `outbox_cancel_seq`: "},
      {"outbox_cancel_seq", R"({"spaceId":"a","seq":1.5})", "invalid args `seq` for command `outbox_cancel_seq`: "},
      {"outbox_cancel_seq", R"({"spaceId":"a","seq":null})", "invalid args `seq` for command `outbox_cancel_seq`: invalid type"},
      {"outbox_cancel_seq", R"({"spaceId":"a"})",
       "invalid args `seq` for command `outbox_cancel_seq`: command outbox_cancel_seq missing required key seq"},
      {"pending_deletes_confirm", R"({"spaceId":"a"})", std::nullopt},
      {"pending_deletes_confirm", R"({"spaceId":"a","paths":null})", std::nullopt},
      {"pending_deletes_confirm", R"({"spaceId":"a","paths":[]})", std::nullopt},
      {"pending_deletes_confirm", R"({"spaceId":"a","paths":["x",1]})", "invalid args `paths` for command `pending_deletes_confirm`: "},
      {"space_read_file", "{}", "invalid args `spaceId` for command `space_read_file`: command space_read_file missing required key spaceId"},
      {"web_space_editor_url", R"({"webOrigin":"o","spaceId":"s","spaceName":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto& e = entry(c.command);
    const auto refused = e.refusal(commands::Arguments(Json::parse(c.args)));
    if (!c.refusal) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_TRUE(refused->starts_with(*c.refusal)) << *refused;
    }
  }
}

TEST(DispatcherArguments, ABytesPayloadNamesTheFirstKeyAndLeavesCommandsWithoutArgumentsAlone) {
  const auto bytes = commands::Arguments(commands::RawBytes{"\x01\x02"});
  const auto refused = entry("outbox_cancel_seq").refusal(bytes);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "invalid args `spaceId` for command `outbox_cancel_seq`: command outbox_cancel_seq expected a value for "
            "key spaceId but the IPC call used a bytes payload");
  EXPECT_FALSE(entry("auth_current").refusal(bytes));
}

TEST(DispatcherTable, HoldsTheThirtyNineNamesOnce) {
  std::set<std::string_view> names;
  for (const auto& e : commands::command_table()) names.insert(e.name);
  EXPECT_EQ(commands::command_table().size(), 39u);
  EXPECT_EQ(names.size(), 39u);
}

class DispatcherTest : public CommandTest {};

TEST_F(DispatcherTest, NamesMatchExactlyAndAnUnknownOneIsAnsweredAsSent) {
  for (const char* name : {"Auth_current", " auth_current", "auth_current ", "auth", "auth_currentx", ""}) {
    const auto reply = call(name);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "Command " + std::string(name) + " not found");
  }
  EXPECT_TRUE(call("auth_current"));
}

struct AclCase {
  const char* window;
  const char* page;
  const char* command;
  bool allowed;
};

TEST_F(DispatcherTest, OnlyTheLocalPageHasEveryCommandAndTheSignInPageOnlyItsTwo) {
  const std::vector<AclCase> cases = {
      {"main", kLocalPage, "space_sync_state_all", true},
      {"main", kLocalPage, "auth_current", true},
      {"oauth-desktop", kLocalPage, "space_sync_state_all", true},
      {"main", "https://halvex.example/x", "auth_current", false},
      {"oauth-desktop", "https://halvex.example/sign-in", "auth_current", true},
      {"oauth-desktop", "https://www.halvex.example/sign-in", "auth_current", true},
      {"oauth-desktop", "https://halvex.example/sign-in", "space_sync_state_all", false},
      {"oauth-desktop", "https://halvex.example/sign-in", "quit_app", false},
      {"oauth-desktop", "https://halvex.example/sign-in", "daemon_install", false},
      {"oauth-desktop", "https://halvex.example/sign-in", "no_such_command", false},
      {"oauth-desktop", "http://halvex.example/sign-in", "auth_current", false},
      {"oauth-desktop", "https://halvex.example:8443/sign-in", "auth_current", false},
      {"oauth-desktop", "https://evil.example/", "auth_current", false},
      {"oauth-desktop", "https://halvex.example@evil.example/", "auth_current", false},
      {"editor-1", "https://halvex.example/space", "auth_current", false},
      {"editor-1", "https://halvex.example/space", "space_sync_state_all", false},
      {"other", kLocalPage, "auth_current", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.page + " " + c.command);
    const auto reply = call(c.command, Json::object(), {c.window, c.page});
    if (c.allowed) {
      EXPECT_TRUE(reply) << reply.error();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_FALSE(state_->quitting.load());
  EXPECT_TRUE(app_->exits().empty());
}

TEST_F(DispatcherTest, TheSignInPageSeesTheSessionButNeverTheUserToken) {
  sign_in();
  const auto local = call("auth_current");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->at("usk_token"), kUserToken);
  const auto remote = call("auth_current", Json::object(), {"oauth-desktop", "https://halvex.example/done"});
  ASSERT_TRUE(remote);
  EXPECT_EQ(platform::json::compact(*remote),
            fmt::format(R"({{"api_url":"{}","usk_token":"","user_id":"user-1","email":"tester@halvex.test"}})",
                        service_->base_url()));
}

TEST_F(DispatcherTest, EachCallIsATaskOfItsOwnAndASlowOneHoldsUpNoOther) {
  sign_in();
  service_->add_fault(fake_service::fault::delay(1500ms).on_route("user-spaces"));
  std::promise<platform::Result<std::string>> slow, quick;
  auto slow_done = slow.get_future();
  auto quick_done = quick.get_future();
  const auto handler = dispatcher_->shell_handler();
  const auto admitted = [](const char* name) { return access().admit(name, {"main", kLocalPage}).value(); };
  handler(admitted("spaces_list"), Json::object(), [&slow](auto r) { slow.set_value(std::move(r)); });
  handler(admitted("auth_current"), Json::object(), [&quick](auto r) { quick.set_value(std::move(r)); });
  ASSERT_EQ(quick_done.wait_for(1000ms), std::future_status::ready);
  EXPECT_EQ(slow_done.wait_for(0ms), std::future_status::timeout);
  const auto quick_reply = quick_done.get();
  ASSERT_TRUE(quick_reply);
  EXPECT_TRUE(quick_reply->starts_with(R"({"api_url":)")) << "compact";
  ASSERT_EQ(slow_done.wait_for(10s), std::future_status::ready);
  const auto slow_reply = slow_done.get();
  ASSERT_TRUE(slow_reply) << slow_reply.error().full();
  EXPECT_EQ(*slow_reply, "[]");
}

TEST_F(DispatcherTest, RefusalsAreAnsweredAtOnceWithoutATask) {
  std::vector<std::string> answers;
  const auto record = [&answers](platform::Result<std::string> r) { answers.push_back(r ? *r : r.error().full()); };
  dispatcher_->dispatch({"main", kLocalPage}, "nope", Json::object(), record);
  dispatcher_->dispatch({"oauth-desktop", "https://evil.example/"}, "auth_current", Json::object(), record);
  dispatcher_->dispatch_admitted(access().admit("nope", {"main", kLocalPage}).value(), Json::object(), record);
  EXPECT_EQ(answers, (std::vector<std::string>{"Command nope not found", "Command auth_current not allowed by ACL",
                                               "Command nope not found"}));
}

TEST_F(DispatcherTest, NoLogLineCarriesAnArgumentOrAReply) {
  test_support::LogCapture logs("trace");
  sign_in();
  ASSERT_TRUE(call("auth_current"));
  const auto failed = call("auth_login", Json{{"uskToken", "hvx_usk_secret-never-logged"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(logs.matching("secret-never-logged").empty());
  EXPECT_TRUE(logs.matching(kUserToken).empty());
}

}  // namespace
