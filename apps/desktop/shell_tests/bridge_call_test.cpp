// What the bridge takes from a page before any command is looked up.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "shell/bridge_call.hpp"

namespace {

using halvex_desktop::shell::parse_bridge_call;

struct CallCase {
  std::string text;
  std::string cmd;   // empty: refused
  std::string args;  // or the refusal text
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.text; }

class BridgeCallParse : public testing::TestWithParam<CallCase> {};

TEST_P(BridgeCallParse, TakesOrRefuses) {
  const auto& c = GetParam();
  const auto call = parse_bridge_call(c.text);
  if (c.cmd.empty()) {
    ASSERT_FALSE(call.has_value()) << call->cmd;
    EXPECT_EQ(call.error().full(), c.args);
  } else {
    ASSERT_TRUE(call.has_value()) << call.error().full();
    EXPECT_EQ(call->cmd, c.cmd);
    EXPECT_EQ(platform::json::compact(call->args), c.args);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeCallParse,
    testing::Values(
        CallCase{R"({"cmd":"auth_current","args":{"a":1}})", "auth_current", R"({"a":1})"},
        CallCase{R"({"cmd":"auth_current"})", "auth_current", "{}"},
        // args of any JSON type go on unchanged.
        CallCase{R"({"cmd":"x","args":[1,"two",null]})", "x", R"([1,"two",null])"},
        CallCase{R"({"cmd":"x","args":"text"})", "x", R"("text")"},
        CallCase{R"({"cmd":"x","args":null})", "x", "null"},
        CallCase{R"({"args":{},"cmd":"x","extra":true})", "x", "{}"},
        CallCase{"{\"cmd\":\"x\",\"args\":{\"t\":\"ol\xc3\xa1\"}}", "x", "{\"t\":\"ol\xc3\xa1\"}"},
        // Refused.
        CallCase{"not json", "", "uma chamada à ponte tem de ser JSON"},
        CallCase{R"({"cmd":"x")", "", "uma chamada à ponte tem de ser JSON"},
        // Parsed once, strictly: what a command reads is what the page sent, with no key given twice.
        CallCase{R"({"cmd":"x","args":{"spaceId":"a","spaceId":"b"}})", "", "uma chamada à ponte tem de ser JSON"},
        CallCase{R"({"cmd":"x","cmd":"auth_current"})", "", "uma chamada à ponte tem de ser JSON"},
        CallCase{R"({"cmd":"x","args":)" + std::string(600, '[') + std::string(600, ']') + "}", "",
                 "uma chamada à ponte tem de ser JSON"},
        CallCase{"{\"cmd\":\"x\",\"args\":\"\xff\"}", "", "uma chamada à ponte tem de ser JSON"},
        CallCase{R"(["x",{}])", "", "uma chamada à ponte tem de ser um objecto JSON"},
        CallCase{R"("auth_current")", "", "uma chamada à ponte tem de ser um objecto JSON"},
        CallCase{R"({"args":{}})", "", "uma chamada à ponte precisa de um cmd em texto"},
        CallCase{R"({"cmd":7})", "", "uma chamada à ponte precisa de um cmd em texto"},
        CallCase{R"({"cmd":null})", "", "uma chamada à ponte precisa de um cmd em texto"}));

}  // namespace
