// The policy every HTML document carries.
#include <gtest/gtest.h>

#include <string>

#include "shell/app_context.hpp"
#include "shell/context.hpp"
#include "shell/csp.hpp"
#include "shell/embedded_page.hpp"
#include "shell/page_scripts.hpp"

namespace {

using namespace halvex_desktop::shell;
using namespace halvex_desktop::access;

TEST(Csp, ProductPolicyHasItsDirectivesInOrderWithoutDevelopmentOrigins) {
  EXPECT_EQ(product_csp({}).text(),
            "default-src 'self'; img-src 'self' asset: https: data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost "
            "https://halvex.example https://*.halvex.example "
            "https://app.halvex.example https://*.data.halvex-cloud.example https://accounts.signin.example "
            "https://oauth2.signin.example; base-uri 'self'; form-action 'none'");
}

TEST(Csp, OnlyADevelopmentBuildNamesTheLoopbackOrigins) {
  ContextOrigins development;
  development.development_origins = true;
  EXPECT_EQ(product_csp(development).text(),
            "default-src 'self'; img-src 'self' asset: https: data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost "
            "http://localhost:3000 http://127.0.0.1:3000 https://halvex.example https://*.halvex.example "
            "https://app.halvex.example https://*.data.halvex-cloud.example https://accounts.signin.example "
            "https://oauth2.signin.example; base-uri 'self'; form-action 'none'");
  // The product's own context is not a development build: neither its policy nor its grants
  // know the loopback server.
  const auto product = make_app_context(embedded_page());
  EXPECT_EQ(product.document_csp().find(":3000"), std::string::npos) << product.document_csp();
  EXPECT_NE(product.document_csp().find("; base-uri 'self'; form-action 'none'"), std::string::npos);
  for (const char* page : {"http://localhost:3000/auth/desktop", "http://127.0.0.1:3000/"}) {
    for (const char* window : {"oauth-desktop", "editor-1"}) {
      EXPECT_FALSE(product.access.decide("auth_current", Caller{window, page})) << window << " @ " << page;
      EXPECT_FALSE(product.access.decide("plugin:window|close", Caller{window, page})) << window << " @ " << page;
    }
  }
}

TEST(Csp, DocumentPolicyAppendsTheScriptHashToScriptSrcOnly) {
  const auto ctx = build_context(embedded_page());
  const auto base = ctx.csp;
  const auto doc = ContentSecurityPolicy(ctx.csp).for_document({ctx.page.script_hash}, {});
  ASSERT_EQ(doc.directives().size(), base.directives().size());
  for (std::size_t i = 0; i < base.directives().size(); ++i) {
    const auto& before = base.directives()[i];
    const auto& after = doc.directives()[i];
    EXPECT_EQ(after.name, before.name);
    auto expected = before.sources;
    if (before.name == "script-src") expected.push_back(ctx.page.script_hash);
    EXPECT_EQ(after.sources, expected) << before.name;
  }
  EXPECT_EQ(ctx.document_csp(), doc.text());
  EXPECT_EQ(ctx.document_csp().find("'nonce-"), std::string::npos);
}

struct ExtendCase {
  std::string name;
  std::vector<CspDirective> policy;
  std::vector<std::string> script_hashes;
  std::vector<std::string> style_hashes;
  std::string expected;
};

class CspExtend : public testing::TestWithParam<ExtendCase> {};

TEST_P(CspExtend, Extends) {
  const auto& c = GetParam();
  EXPECT_EQ(ContentSecurityPolicy(c.policy).for_document(c.script_hashes, c.style_hashes).text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CspExtend,
    testing::Values(
        ExtendCase{"NoHashesNoChange", {{"script-src", {"https:"}}}, {}, {}, "script-src https:"},
        ExtendCase{"MissingDirectiveCreatedWithSelf",
                   {{"default-src", {"'self'"}}},
                   {"'sha256-A'"},
                   {},
                   "default-src 'self'; script-src 'self' 'sha256-A'"},
        ExtendCase{"SelfAddedWhenAbsent", {{"script-src", {"https:"}}}, {"'sha256-A'"}, {},
                   "script-src https: 'self' 'sha256-A'"},
        ExtendCase{"StyleHashesGoToStyleSrc",
                   {{"style-src", {"'self'"}}, {"script-src", {"'self'"}}},
                   {},
                   {"'sha256-S'"},
                   "style-src 'self' 'sha256-S'; script-src 'self'"},
        ExtendCase{"HashNotRepeated", {{"script-src", {"'self'", "'sha256-A'"}}}, {"'sha256-A'"}, {},
                   "script-src 'self' 'sha256-A'"}),
    [](const auto& info) { return info.param.name; });

TEST(Csp, TheEmbeddedHashIsTheHashOfTheShellsPageScript) {
  const std::string hash = embedded_page().script_hash;
  EXPECT_EQ(hash, sha256_source(page_api_script()));
  // "'sha256-" + 44 base64 characters + "'"
  EXPECT_EQ(hash.size(), 8u + 44u + 1u);
}

TEST(Csp, Sha256SourceOfAKnownText) {
  // echo -n abc | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
