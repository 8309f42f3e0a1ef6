// Which window may send which command from which page.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "access/access_control.hpp"
#include "halvex_desktop/build_info.hpp"
#include "shell/context.hpp"
#include "shell/embedded_page.hpp"

namespace {

using namespace halvex_desktop::shell;
using namespace halvex_desktop::access;

constexpr const char* kLocal = "halvex://localhost/index.html";
constexpr const char* kService = "https://halvex.example/auth/desktop";
constexpr const char* kServiceWww = "https://www.halvex.example/editor?space=1#x";
constexpr const char* kDev = "http://localhost:3000/editor";
constexpr const char* kDevAddress = "http://127.0.0.1:3000/";

const AccessControl& product() {
  static const AccessControl acl = AccessControl::product("halvex://localhost", GrantOrigins{"halvex.example"});
  return acl;
}

const AccessControl& development() {
  static const AccessControl acl =
      AccessControl::product("halvex://localhost", GrantOrigins{"halvex.example", true});
  return acl;
}

struct AccessCase {
  std::string key;
  std::string label;
  std::string url;
  bool allowed;
  bool development = false;  // decided by a development build's table
};

void PrintTo(const AccessCase& c, std::ostream* out) {
  *out << c.key << " from " << c.label << " @ " << c.url << (c.allowed ? " allowed" : " refused");
}

class Access : public testing::TestWithParam<AccessCase> {};

TEST_P(Access, Decides) {
  const auto& c = GetParam();
  const auto decision = (c.development ? development() : product()).decide(c.key, Caller{c.label, c.url});
  if (c.allowed) {
    EXPECT_TRUE(decision.has_value()) << decision.error().full();
  } else {
    ASSERT_FALSE(decision.has_value());
    EXPECT_EQ(decision.error().full(), "Command " + c.key + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    MainWindow, Access,
    testing::Values(
        // What the embedded page sends, and a host command.
        AccessCase{"plugin:event|listen", "main", kLocal, true},
        AccessCase{"plugin:event|unlisten", "main", kLocal, true},
        AccessCase{"plugin:window|get_all_windows", "main", kLocal, true},
        AccessCase{"plugin:window|close", "main", kLocal, true},
        AccessCase{"plugin:webview|create_webview_window", "main", kLocal, true},
        AccessCase{"plugin:dialog|open", "main", kLocal, true},
        AccessCase{"plugin:opener|open_path", "main", kLocal, true},
        AccessCase{"plugin:opener|open_url", "main", kLocal, true},
        AccessCase{"auth_current", "main", kLocal, true},
        // The main window's grants hold for its local page only.
        AccessCase{"plugin:event|listen", "main", kService, false},
        AccessCase{"auth_current", "main", kService, false},
        AccessCase{"plugin:webview|webview_close", "main", kLocal, false},
        // Keys the table does not hold.
        AccessCase{"plugin:window|destroy", "main", kLocal, false},
        AccessCase{"plugin:window|set_title", "main", kLocal, false},
        AccessCase{"plugin:window|hide", "main", kLocal, false},
        AccessCase{"plugin:opener|reveal_item_in_dir", "main", kLocal, false},
        AccessCase{"plugin:shell|execute", "main", kLocal, false},
        // A look-alike of the local origin is remote.
        AccessCase{"plugin:event|listen", "main", "halvex://localhost.evil/index.html", false},
        AccessCase{"plugin:event|listen", "main", "https://localhost/index.html", false}));

INSTANTIATE_TEST_SUITE_P(
    SignInWindow, Access,
    testing::Values(AccessCase{"plugin:window|close", "oauth-desktop", kService, true},
                    AccessCase{"plugin:webview|webview_close", "oauth-desktop", kServiceWww, true},
                    AccessCase{"plugin:event|listen", "oauth-desktop", kDev, true, true},
                    AccessCase{"auth_current", "oauth-desktop", kDevAddress, true, true},
                    // The loopback development server is a context of a development build only.
                    AccessCase{"plugin:event|listen", "oauth-desktop", kDev, false},
                    AccessCase{"auth_current", "oauth-desktop", kDevAddress, false},
                    AccessCase{"plugin:webview|create_webview_window", "oauth-desktop", kService, false},
                    AccessCase{"plugin:window|create", "oauth-desktop", kService, false},
                    AccessCase{"plugin:dialog|open", "oauth-desktop", kService, false},
                    // Plain HTTP, another port, another host, credentials: no remote context matches.
                    AccessCase{"plugin:window|close", "oauth-desktop", "http://halvex.example/", false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "https://halvex.example:8443/", false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "https://accounts.signin.example/", false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "https://evil.halvex.example/", false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "https://halvex.example.evil/", false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "https://halvex.example@evil.example/",
                               false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "http://localhost:3001/", false},
                    AccessCase{"auth_current", "oauth-desktop", "https://accounts.signin.example/", false},
                    AccessCase{"plugin:window|close", "oauth-desktop", "not a url", false},
                    // The default port written out is still the default port.
                    AccessCase{"plugin:window|close", "oauth-desktop", "https://HALVEX.example:443/x", true}));

INSTANTIATE_TEST_SUITE_P(
    EditorWindows, Access,
    testing::Values(AccessCase{"plugin:window|close", "editor-3f2a", kService, true},
                    AccessCase{"plugin:window|close", "editor-", kDev, true, true},
                    AccessCase{"plugin:window|close", "editor-", kDev, false},
                    AccessCase{"plugin:webview|webview_close", "editor-3f2a", kService, false},
                    AccessCase{"plugin:webview|create_webview_window", "editor-3f2a", kLocal, false},
                    AccessCase{"auth_current", "editor-3f2a", "http://halvex.example/", false},
                    AccessCase{"plugin:window|close", "editor", kService, false},
                    AccessCase{"auth_current", "editor", kLocal, false},
                    AccessCase{"auth_current", "unknown", kLocal, false}));

TEST(Access, TableHoldsEveryKeyOnce) {
  EXPECT_EQ(product().key_count(), 116u);
  // A core key: one local grant for each of the three windows plus four remote ones for each of
  // the two service windows, and the main window's repeated grant of its event keys.
  const auto* grants = development().grants_for("plugin:event|listen");
  ASSERT_NE(grants, nullptr);
  EXPECT_EQ(grants->size(), 12u);
  // Without the development server: two remote contexts for each service window.
  ASSERT_NE(product().grants_for("plugin:event|listen"), nullptr);
  EXPECT_EQ(product().grants_for("plugin:event|listen")->size(), 8u);
}

struct CloseCase {
  std::string label;
  std::string url;
  std::string target;
  bool allowed;
};

void PrintTo(const CloseCase& c, std::ostream* out) {
  *out << c.label << " @ " << c.url << " closes " << c.target << (c.allowed ? " allowed" : " refused");
}

class CloseTarget : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseTarget, ARemotePageClosesOnlyItsOwnWindow) {
  const auto& c = GetParam();
  const auto decision = product().decide_close("plugin:window|close", Caller{c.label, c.url}, c.target);
  EXPECT_EQ(decision.has_value(), c.allowed);
  if (!decision) {
    EXPECT_EQ(decision.error().full(), "Command plugin:window|close not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CloseTarget,
                         testing::Values(CloseCase{"main", kLocal, "oauth-desktop", true},
                                         CloseCase{"main", kLocal, "editor-1", true},
                                         CloseCase{"oauth-desktop", kService, "oauth-desktop", true},
                                         CloseCase{"oauth-desktop", kService, "main", false},
                                         CloseCase{"editor-1", kService, "editor-2", false},
                                         CloseCase{"editor-1", kService, "main", false},
                                         CloseCase{"editor-1", kService, "editor-1", true},
                                         // The grant itself still decides first.
                                         CloseCase{"oauth-desktop", "http://halvex.example/", "oauth-desktop",
                                                   false}));

TEST(Access, HostEventsReachOnlyLocalPages) {
  EXPECT_TRUE(product().receives_host_events(Caller{"main", kLocal}));
  EXPECT_TRUE(product().receives_host_events(Caller{"editor-1", "halvex://localhost/"}));
  EXPECT_FALSE(product().receives_host_events(Caller{"oauth-desktop", kService}));
  EXPECT_FALSE(product().receives_host_events(Caller{"main", "halvex://localhostx/"}));
}

struct GlobCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(Glob, MatchesWholeLabels) {
  const GlobCase cases[] = {
      {"main", "main", true},        {"main", "main2", false},        {"main", "mai", false},
      {"editor-*", "editor-", true}, {"editor-*", "editor-ab", true}, {"editor-*", "editor", false},
      {"editor-*", "xeditor-a", false}, {"a*b*c", "aXbYbZc", true},   {"a*b*c", "aXbYbZ", false},
      {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(Context, ProductContextIsTheFixedDescription) {
  const auto ctx = build_context(embedded_page());
  EXPECT_EQ(ctx.identity.product_name, "Halvex");
  EXPECT_EQ(ctx.identity.version, halvex_desktop::build::kVersion);
  EXPECT_EQ(ctx.identity.application_identifier.size(), 22u);
  EXPECT_TRUE(ctx.identity.application_identifier.ends_with(".desktop"));
  EXPECT_EQ(ctx.main_window.label, "main");
  EXPECT_EQ(ctx.main_window.title, "Halvex");
  EXPECT_EQ(ctx.main_window.width, 1200);
  EXPECT_EQ(ctx.main_window.height, 800);
  EXPECT_EQ(ctx.main_window.min_width, 960);
  EXPECT_EQ(ctx.main_window.min_height, 600);
  EXPECT_TRUE(ctx.access.is_local(ctx.page_origin() + "/index.html"));
}

}  // namespace
