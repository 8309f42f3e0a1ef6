// The page compiled into the program against the files vite built: same bytes, same names, and the
// policy the shell sends with the document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "shell/app_context.hpp"
#include "shell/embedded_page.hpp"

namespace fs = std::filesystem;
using namespace halvex_desktop::shell;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string body_text(const ServedAsset& asset) { return std::string(asset.body.begin(), asset.body.end()); }

}  // namespace

TEST(EmbeddedPage, EntriesDecodeToTheBuiltFilesTheDocumentNames) {
  const EmbeddedPage page = embedded_page();
  const fs::path dist = HALVEX_PAGE_DIST;
  std::set<std::string> keys;
  for (const auto& entry : page.assets.entries()) {
    keys.insert(std::string(entry.key));
    auto plain = brotli_decompress(entry.brotli);
    ASSERT_TRUE(plain.has_value()) << entry.key;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), read_all(dist / std::string(entry.key))) << entry.key;
  }
  const std::string document = read_all(dist / "index.html");
  std::smatch script, style;
  ASSERT_TRUE(std::regex_search(document, script, std::regex(R"re(<script type="module" crossorigin src="/(assets/index-[^"]+\.js)")re")));
  ASSERT_TRUE(std::regex_search(document, style, std::regex(R"re(<link rel="stylesheet" crossorigin href="/(assets/index-[^"]+\.css)")re")));
  EXPECT_EQ(keys, (std::set<std::string>{"index.html", script[1].str(), style[1].str()}));
  EXPECT_EQ(document.find("<script>"), std::string::npos) << "the document holds no inline script";
}

TEST(EmbeddedPage, LookupAnswersAssetsAndTheDocumentForEveryOtherPath) {
  const AppContext ctx = make_app_context(embedded_page());
  const auto document = serve_asset(ctx.page.assets, "/");
  ASSERT_TRUE(document.has_value());
  EXPECT_TRUE(document->is_html());
  for (const char* path : {"", "/index.html", "/settings", "/assets/missing.js", "/a/b/c"}) {
    const auto served = serve_asset(ctx.page.assets, path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->key, "index.html") << path;
  }
  for (const auto& entry : ctx.page.assets.entries()) {
    if (entry.key == "index.html") continue;
    const auto served = serve_asset(ctx.page.assets, "/" + std::string(entry.key));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, entry.key);
    EXPECT_EQ(served->content_type.substr(0, 8), entry.key.ends_with(".js") ? "text/jav" : "text/css");
    EXPECT_FALSE(body_text(*served).empty());
  }
}

TEST(EmbeddedPage, DocumentPolicyIsTheConfiguredOneWithTheScriptHashLast) {
  const AppContext ctx = make_app_context(embedded_page());
  const std::string configured = ctx.csp.text();
  ASSERT_TRUE(ctx.page.script_hash.starts_with("'sha256-"));
  EXPECT_EQ(ctx.page.script_hash.size(), 8u + 44u + 1u);
  std::string expected = configured;
  const std::string script_src = "script-src 'self' 'unsafe-inline'";
  const auto at = expected.find(script_src);
  ASSERT_NE(at, std::string::npos);
  expected.insert(at + script_src.size(), " " + ctx.page.script_hash);
  EXPECT_EQ(ctx.document_csp(), expected);
  EXPECT_EQ(ctx.document_csp().find("nonce"), std::string::npos);
}

// The bench's probe (src/bench/pageProbe.ts) and its command belong to the bench's own build of the
// page; a product page that carried them would send the bench's reports from every user's desktop.
TEST(EmbeddedPage, HoldsNoBenchProbe) {
  for (const auto& entry : embedded_page().assets.entries()) {
    auto plain = brotli_decompress(entry.brotli);
    ASSERT_TRUE(plain.has_value()) << entry.key;
    const std::string text(plain->begin(), plain->end());
    for (const char* marker : {"halvex-page-probe", "bench_report"}) {
      EXPECT_EQ(text.find(marker), std::string::npos) << entry.key << " holds " << marker;
    }
  }
}
