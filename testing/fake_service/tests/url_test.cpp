// Request-target decoding and the glob patterns faults use.
#include <gtest/gtest.h>

#include "fake_service/url.hpp"

namespace fake_service::url {
namespace {

TEST(PercentDecode, DecodesTriplesAndRefusesBrokenOnes) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // A plus sign stays as it is and is not read as a space. Hex digits may be in either case, and a
  // triple cut short or with other characters refuses the whole text.
  const Case cases[] = {
      {"a%20b%2Fc", "a b/c"}, {"%C3%A9", "é"},  {"a+b", "a+b"}, {"%2f", "/"},
      {"%", std::nullopt},    {"%2", std::nullopt}, {"%zz", std::nullopt}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto decoded = percent_decode(c.in);
    EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, c.out);
  }
}

TEST(DecodeSegments, AnEncodedSlashStaysInsideItsSegment) {
  // The target is split at its slashes first and decoded afterwards; the other way round, "a%2Fb"
  // would become two segments.
  EXPECT_EQ(decode_segments("/api/device/spaces/a%2Fb/files").value(),
            (std::vector<std::string>{"api", "device", "spaces", "a/b", "files"}));
  // Only the leading slash is dropped. Empty segments are kept, so doubled and trailing slashes
  // remain visible.
  EXPECT_EQ(decode_segments("/").value(), (std::vector<std::string>{""}));
  EXPECT_EQ(decode_segments("/a//b/").value(), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(ParseQuery, SplitsAndDecodes) {
  // Pieces are split before decoding, so %26 and %3D end up inside the value. A bare name gets an
  // empty value, and the empty piece in "&&" is skipped.
  const auto params = parse_query("cursor=4&path=a%26b%3Dc&flag&&x=").value();
  EXPECT_EQ(params, (QueryParams{{"cursor", "4"}, {"path", "a&b=c"}, {"flag", ""}, {"x", ""}}));
  EXPECT_EQ(query_value(params, "path"), "a&b=c");
  EXPECT_EQ(query_value(params, "none"), std::nullopt);
  EXPECT_FALSE(parse_query("a=%"));
}

TEST(GlobMatch, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star also crosses slashes, and a pattern must cover the whole text.
  const Case cases[] = {
      {"/api/*/changes", "/api/device/spaces/x/changes", true},
      {"/api/*/changes", "/api/device/spaces/x/changes/more", false},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.md", "notes/a.md", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxxc", false},
      {"exact", "exact", true},
      {"exact", "exacts", false},
      {"a*", "a*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
}  // namespace fake_service::url
