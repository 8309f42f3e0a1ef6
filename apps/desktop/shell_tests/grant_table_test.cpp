// The grant table as data, and the rule for host commands sent by remote pages.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "shell/app_context.hpp"
#include "shell/embedded_page.hpp"
#include "access/grant_table.hpp"
#include "shell/navigation_policy.hpp"

namespace {

using namespace halvex_desktop::shell;
using namespace halvex_desktop::access;

// The addresses the cases call from: the origin both tables take as local, the service's own host,
// its www host with a query, and a loopback server on port 3000.
constexpr const char* kLocal = "halvex://localhost/index.html";
constexpr const char* kService = "https://halvex.example/auth/desktop";
constexpr const char* kServiceWww = "https://www.halvex.example/auth/desktop?x=1";
constexpr const char* kDev = "http://localhost:3000/auth/desktop";

// Built on first use and then shared by the tests as a const reference, so no test can change what
// another one sees.
const AccessControl& table() {
  static const AccessControl acl = grant_table("halvex://localhost", GrantOrigins{"halvex.example"});
  return acl;
}

// A development build's table: the web application's loopback server is a context too.
const AccessControl& development_table() {
  // The second member of GrantOrigins is the one difference from table(), so a count that differs
  // between the two comes from the development origins.
  static const AccessControl acl = grant_table("halvex://localhost", GrantOrigins{"halvex.example", true});
  return acl;
}

// A key without an entry and a key with an empty list both count as 0, so the rows expecting 0 do
// not tell these apart.
std::size_t grants(const AccessControl& acl, std::string_view key) {
  const auto* g = acl.grants_for(key);
  return g == nullptr ? 0 : g->size();
}

// These numbers are pinned on purpose: adding or dropping a grant has to be repeated here. The
// lists do not sum to the total: 88 and 27 make 115, so at least one of the 116 keys comes from
// neither. Both tables hold as many keys, because development adds grants to existing keys.
TEST(GrantTable, CountsKeysAndGrantsAsDeclared) {
  EXPECT_EQ(core_default_keys().size(), 88u);
  EXPECT_EQ(main_window_keys().size(), 27u);
  EXPECT_EQ(table().key_count(), 116u);
  EXPECT_EQ(development_table().key_count(), 116u);
  struct Expected {
    const char* key;
    std::size_t product;
    std::size_t development;
  };
  // Development adds two origins to the sign-in group and two to the editor group: a core key goes
  // from 1 + 3 + 3 = 7 to 1 + 5 + 5 = 11, and a sign-in key from 3 to 5. Keys granted to neither
  // group, such as plugin:dialog|open, keep their count.
  const Expected expected[] = {
      {"plugin:path|join", 7, 11},             // core: main, three (five) sign-in, three (five) editor
      {"plugin:event|listen", 8, 12},          // core, and granted to "main" a second time
      {"plugin:window|get_all_windows", 8, 12},
      {"plugin:webview|webview_size", 8, 12},
      {"plugin:window|close", 7, 11},          // main, sign-in and editor windows
      {"plugin:webview|webview_close", 3, 5},  // the sign-in window only
      {"plugin:window|create", 1, 1},
      {"plugin:dialog|open", 1, 1},
      {"plugin:notification|notify", 2, 2},
      {"plugin:notification|show", 1, 1},
      {"plugin:process|restart", 2, 2},
      {"plugin:window|destroy", 0, 0},
      {"plugin:opener|reveal_item_in_dir", 0, 0},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(grants(table(), e.key), e.product) << e.key;
    EXPECT_EQ(grants(development_table(), e.key), e.development) << e.key;
  }
}

// One call and its expected answer. Rows that leave out the last member are decided by the
// product's table.
struct HostCase {
  std::string name;
  std::string label;
  std::string url;
  bool allowed;
  bool development = false;  // decided by a development build's table
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostCase; without it a failing case would be printed as raw bytes.
void PrintTo(const HostCase& c, std::ostream* out) {
  *out << c.name << " from " << c.label << " @ " << c.url << (c.allowed ? " allowed" : " refused");
}

class HostCommand : public testing::TestWithParam<HostCase> {};

// The decision rests on command, window label and page address together; the rows below vary these
// to show that none of them is enough alone.
TEST_P(HostCommand, RemotePagesGetOnlyTheSignInPair) {
  const auto& c = GetParam();
  const auto decision =
      (c.development ? development_table() : table()).decide_host_command(c.name, Caller{c.label, c.url});
  EXPECT_EQ(decision.has_value(), c.allowed);
  if (!decision) {
    // The text names the command but not the ground for refusal, and it is the same whether label,
    // address or command was at fault.
    EXPECT_EQ(decision.error().full(), "Command " + c.name + " not allowed by ACL");
  }
}

// Many refused rows differ from an allowed one in a single respect: the label ("main" on the
// service's page), the scheme (http), the host, or the command (spaces_list). The last row is
// refused even for the local main window: plugin keys are not host commands, although the grant
// table has entries for this one.
INSTANTIATE_TEST_SUITE_P(
    Table, HostCommand,
    testing::Values(HostCase{"auth_current", "main", kLocal, true}, HostCase{"daemon_install", "main", kLocal, true},
                    HostCase{"quit_app", "editor-1", kLocal, true},
                    HostCase{"auth_current", "oauth-desktop", kService, true},
                    HostCase{"auth_login", "oauth-desktop", kServiceWww, true},
                    // The loopback development server signs nobody in outside a development build.
                    HostCase{"auth_login", "oauth-desktop", kDev, false},
                    HostCase{"auth_current", "oauth-desktop", "http://127.0.0.1:3000/", false},
                    HostCase{"auth_login", "oauth-desktop", kDev, true, true},
                    HostCase{"spaces_list", "oauth-desktop", kService, false},
                    HostCase{"daemon_install", "oauth-desktop", kService, false},
                    HostCase{"quit_app", "oauth-desktop", kService, false},
                    HostCase{"auth_current", "editor-1", kServiceWww, false},
                    HostCase{"auth_current", "oauth-desktop", "http://halvex.example/", false},
                    HostCase{"auth_current", "oauth-desktop", "https://accounts.signin.example/", false},
                    HostCase{"auth_current", "main", kService, false},
                    HostCase{"plugin:event|listen", "main", kLocal, false}));

TEST(AppContext, ProductValues) {
  const AppContext ctx = make_app_context(embedded_page());
  EXPECT_EQ(ctx.main_window.title, "Halvex");
  EXPECT_EQ(ctx.main_window.url, "index.html");
  EXPECT_FALSE(ctx.main_window.behaviour.centred);
  EXPECT_EQ(ctx.access.key_count(), 116u);

  // The policy names this build's origins, in order, with the database and sign-in hosts.
  const auto* connect = ctx.csp.find("connect-src");
  ASSERT_NE(connect, nullptr);
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(connect->sources.size(), 9u) << "no development origins in the product";
  // Taken from the build instead of written out, so the test also holds for a build made for
  // another domain.
  const ContextOrigins origins = build_origins();
  EXPECT_EQ(connect->sources[3], "https://" + origins.service_domain);
  EXPECT_EQ(connect->sources[4], "https://*." + origins.service_domain);
  EXPECT_EQ(connect->sources[5], origins.api_origin);
  EXPECT_EQ(origins.api_origin.find('/', 8), std::string::npos) << "an origin has no path";
}

TEST(AppContext, AFileDroppedOnTheMainWindowNeverReplacesItsPage) {
  // The main window's behaviour as the product builds it, judged by the policy the shell asks
  // about every navigation of that window.
  const AppContext ctx = make_app_context(embedded_page());
  const NavigationPolicy policy(ctx.access, NavigationRules{});
  // The verdict must not depend on how the web view classes a drop, so the same file address is
  // tried as three kinds of navigation.
  for (const NavigationKind kind : {NavigationKind::kOther, NavigationKind::kLinkClick, NavigationKind::kTopFrameLoad}) {
    const NavigationRequest dropped{ctx.main_window.label, "file:///home/u/notas/plano.md", kind, true,
                                    ctx.main_window.behaviour.file_drops_navigate};
    // kIgnore means the file is not loaded here. The cast is there because a scoped enum has no
    // stream output of its own.
    EXPECT_EQ(policy.decide(dropped), NavigationVerdict::kIgnore) << static_cast<int>(kind);
  }
}

TEST(AppContext, DefaultIconIsATransparentCornerAndAGreenEmblem) {
  const auto icon = default_window_icon();
  // 32 x 32 pixels of four bytes, red, green, blue and alpha, make 4096. It is an ASSERT since
  // fixed offsets are read below.
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0) << "top-left corner is transparent";
  // Row 16, column 16: (16 * 32 + 16) * 4 = 2112 is the pixel's red byte, so green is at 2113,
  // blue at 2114 and alpha at 2115.
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon[centre + 3], 255);
  // Green need only outweigh red and blue, which leaves the exact shade free to change.
  EXPECT_GT(icon[centre + 1], icon[centre + 0]);
  EXPECT_GT(icon[centre + 1], icon[centre + 2]);
  // Two calls must give the same address: the pixels live in storage that outlasts the call, so a
  // caller may keep the view without copying it.
  EXPECT_EQ(default_window_icon().data(), icon.data()) << "borrowed, not copied";
}

}  // namespace
