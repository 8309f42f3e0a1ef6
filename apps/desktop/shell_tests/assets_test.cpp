// The lookup rule of the page's origin, against the placeholder page as the embed step stored it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "shell/assets.hpp"
#include "shell/embedded_page.hpp"

namespace {

using halvex_desktop::shell::AssetTable;
using halvex_desktop::shell::brotli_decompress;
using halvex_desktop::shell::content_type_for;
using halvex_desktop::shell::embedded_page;
using halvex_desktop::shell::EmbeddedAsset;
using halvex_desktop::shell::serve_asset;

struct LookupCase {
  std::string request;
  std::string key;
  std::string content_type;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << "'" << c.request << "' -> " << c.key; }

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, AnswersByTheRule) {
  const auto& c = GetParam();
  const auto page = embedded_page();
  const auto served = serve_asset(page.assets, c.request);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, c.key);
  EXPECT_EQ(served->content_type, c.content_type);
  EXPECT_FALSE(served->body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssetLookup,
    testing::Values(
        LookupCase{"/", "index.html", "text/html"}, LookupCase{"", "index.html", "text/html"},
        LookupCase{"/index.html", "index.html", "text/html"},
        LookupCase{"index.html", "index.html", "text/html"},
        LookupCase{"/assets/placeholder.js", "assets/placeholder.js", "text/javascript"},
        LookupCase{"/assets/placeholder.css", "assets/placeholder.css", "text/css"},
        // name + ".html", then the folder's index.html
        LookupCase{"/about", "about.html", "text/html"}, LookupCase{"/guide", "guide/index.html", "text/html"},
        LookupCase{"/guide/", "guide/index.html", "text/html"},
        // Nothing names it: the document, never a "not found".
        LookupCase{"/settings/spaces", "index.html", "text/html"},
        LookupCase{"/assets/missing.js", "index.html", "text/html"},
        // Only one leading "/" is stripped.
        LookupCase{"//index.html", "index.html", "text/html"}));

TEST(AssetLookup, ServesTheStoredBytesDecompressed) {
  const auto page = embedded_page();
  const auto served = serve_asset(page.assets, "/index.html");
  ASSERT_TRUE(served.has_value());
  const std::string body(served->body.begin(), served->body.end());
  EXPECT_TRUE(body.starts_with("<!doctype html>")) << body.substr(0, 40);
  EXPECT_NE(body.find("/assets/placeholder.js"), std::string::npos);
}

TEST(AssetLookup, AnEntryThatDoesNotDecompressCountsAsMissing) {
  const auto page = embedded_page();
  const auto* index = page.assets.find("index.html");
  ASSERT_NE(index, nullptr);
  static constexpr std::array<std::uint8_t, 5> kGarbage{0xff, 0xfe, 0x00, 0x13, 0x37};
  // A truncated stream is as broken as garbage.
  const auto truncated = index->brotli.first(index->brotli.size() / 2);
  const std::array entries{EmbeddedAsset{"index.html", index->brotli}, EmbeddedAsset{"broken.js", kGarbage},
                           EmbeddedAsset{"cut.html", truncated}};
  const AssetTable table(entries);

  const auto broken = serve_asset(table, "/broken.js");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->key, "index.html");
  const auto cut = serve_asset(table, "/cut");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->key, "index.html");

  const std::array only_broken{EmbeddedAsset{"index.html", kGarbage}};
  EXPECT_FALSE(serve_asset(AssetTable(only_broken), "/").has_value());
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("assets/index-CxKMYH4j.js"), "text/javascript");
  EXPECT_EQ(content_type_for("a/B.CSS"), "text/css");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("v1.2/LICENSE"), "application/octet-stream");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

}  // namespace
