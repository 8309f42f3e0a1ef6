// Where each window's page may go: its capability's pages stay in the window, what the user asks
// for elsewhere goes to the browser, files and everything else go nowhere.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "shell/context.hpp"
#include "shell/embedded_page.hpp"
#include "shell/navigation_policy.hpp"

namespace {

using namespace halvex_desktop::shell;

constexpr auto kAllow = NavigationVerdict::kAllow;
constexpr auto kIgnore = NavigationVerdict::kIgnore;
constexpr auto kBrowser = NavigationVerdict::kOpenInBrowser;
constexpr auto kLink = NavigationKind::kLinkClick;
constexpr auto kNew = NavigationKind::kNewWindow;
constexpr auto kOther = NavigationKind::kOther;
constexpr auto kTop = NavigationKind::kTopFrameLoad;

struct NavCase {
  std::string window;
  std::string url;
  NavigationKind kind;
  bool gesture;
  NavigationVerdict verdict;
  bool drops_navigate = false;
};

void PrintTo(const NavCase& c, std::ostream* out) {
  *out << c.window << " -> " << c.url << " kind " << static_cast<int>(c.kind) << (c.gesture ? " gesture" : "");
}

class Navigation : public testing::TestWithParam<NavCase> {
 protected:
  static const AppContext& context() {
    static const AppContext ctx = build_context(embedded_page());
    return ctx;
  }
};

TEST_P(Navigation, Decides) {
  const auto& c = GetParam();
  const NavigationPolicy policy(context().access, context().navigation);
  EXPECT_EQ(policy.decide(NavigationRequest{c.window, c.url, c.kind, c.gesture, c.drops_navigate}), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    MainWindow, Navigation,
    testing::Values(
        // The application's own page and the web view's empty start.
        NavCase{"main", "halvex://localhost/index.html", kOther, false, kAllow},
        NavCase{"main", "halvex://localhost/guide/", kLink, true, kAllow},
        NavCase{"main", "about:blank", kOther, false, kAllow},
        // A dropped file never replaces the page, unless the window says drops navigate.
        NavCase{"main", "file:///home/u/notas.txt", kOther, true, kIgnore},
        NavCase{"main", "file:///home/u/notas.txt", kLink, true, kIgnore},
        NavCase{"main", "file:///home/u/notas.txt", kOther, true, kAllow, true},
        NavCase{"main", "file:///home/u/notas.txt", kNew, true, kIgnore, true},
        // Links and new windows to another origin go to the browser.
        NavCase{"main", "https://halvex.example/settings/tokens", kLink, true, kBrowser},
        NavCase{"main", "https://outro.example/", kLink, false, kBrowser},
        NavCase{"main", "https://outro.example/", kNew, true, kBrowser},
        NavCase{"main", "http://outro.example/", kNew, false, kBrowser},
        // What the page does by itself goes nowhere, also a gesture to a non-web address.
        NavCase{"main", "https://outro.example/", kOther, false, kIgnore},
        NavCase{"main", "https://outro.example/", kTop, false, kIgnore},
        NavCase{"main", "javascript:alert(1)", kLink, true, kIgnore},
        NavCase{"main", "data:text/html,<b>x</b>", kOther, true, kIgnore},
        NavCase{"main", "halvex://localhost/index.html", kNew, true, kIgnore},
        NavCase{"main", "halvex://localhost.evil/index.html", kOther, false, kIgnore},
        // No development server outside a development build.
        NavCase{"main", "http://127.0.0.1:5173/", kOther, false, kIgnore}));

INSTANTIATE_TEST_SUITE_P(
    SignInWindow, Navigation,
    testing::Values(
        NavCase{"oauth-desktop", "https://www.halvex.example/auth/desktop", kTop, false, kAllow},
        NavCase{"oauth-desktop", "https://halvex.example/auth/callback?code=x", kTop, false, kAllow},
        // The provider's sign-in page the service sends it to.
        NavCase{"oauth-desktop", "https://accounts.signin.example/o/oauth2/auth?x=1", kTop, false, kAllow},
        // Anywhere else the top frame does not go; a link the user follows goes to the browser.
        NavCase{"oauth-desktop", "https://evil.example/", kTop, false, kIgnore},
        NavCase{"oauth-desktop", "http://halvex.example/auth/desktop", kTop, false, kIgnore},
        NavCase{"oauth-desktop", "http://localhost:3000/auth/desktop", kTop, false, kIgnore},
        NavCase{"oauth-desktop", "https://evil.example/", kLink, true, kBrowser},
        NavCase{"oauth-desktop", "https://evil.example/", kNew, true, kBrowser},
        // A load nobody asked for may be a frame of the service's page: judged at the top frame.
        NavCase{"oauth-desktop", "https://frames.signin.example/check", kOther, false, kAllow},
        NavCase{"oauth-desktop", "file:///etc/passwd", kOther, false, kIgnore}));

INSTANTIATE_TEST_SUITE_P(
    EditorWindows, Navigation,
    testing::Values(
        NavCase{"editor-s1", "https://www.halvex.example/api/auth/desktop-bridge/complete?bt=x", kTop, false, kAllow},
        NavCase{"editor-s1", "https://halvex.example/space?spaceId=s1", kLink, true, kAllow},
        // The provider's page is the sign-in window's only.
        NavCase{"editor-s1", "https://accounts.signin.example/o/oauth2/auth", kTop, false, kIgnore},
        NavCase{"editor-s1", "https://evil.example/", kTop, false, kIgnore},
        NavCase{"editor-s1", "https://evil.example/", kLink, true, kBrowser},
        NavCase{"editor-s1", "https://halvex.example:8443/", kTop, false, kIgnore}));

}  // namespace
