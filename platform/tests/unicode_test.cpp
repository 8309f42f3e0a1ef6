/*
 * Checks the UTF-8 helpers against fixed tables and against each other. Code points are classified
 * singly; byte strings are decoded, validated, re-encoded, counted, cut and trimmed. The lossy
 * decoder is the reference for ill-formed input: validity means that decoding changes nothing, and
 * re-encoding the code points must give the decoded text. The cases share no state, so their order
 * doesn't matter.
 */
#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::unicode {
namespace {

struct ClassCase {
  char32_t c;
  bool alphabetic;
  bool numeric;
  bool white_space;
};

TEST(UnicodeTest, CharacterClasses) {
  // The flags are independent: U+2163, a Roman numeral, is both alphabetic and numeric. 0x110000
  // lies one past the last code point and must simply belong to no class.
  const ClassCase cases[] = {
      {U'a', true, false, false},        {U'Z', true, false, false},       {U'7', false, true, false},
      {U'á', true, false, false},        {U'ç', true, false, false},       {U'\u0967', false, true, false},
      {U'½', false, true, false},        {U'\u2163', true, true, false},   {U' ', false, false, true},
      {U'\t', false, false, true},       {U'\n', false, false, true},      {U'\u3000', false, false, true},
      {U'\u00A0', false, false, true},   {U'-', false, false, false},      {U'_', false, false, false},
      {U'\u6F22', true, false, false},   {U'\uFFFD', false, false, false}, {char32_t{0x110000}, false, false, false},
  };
  for (const auto& test : cases) {
    // The cast is needed because C++20 deletes the stream operator for char32_t on narrow streams.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(test.c));
    EXPECT_EQ(is_alphabetic(test.c), test.alphabetic);
    EXPECT_EQ(is_numeric(test.c), test.numeric);
    EXPECT_EQ(is_white_space(test.c), test.white_space);
  }
}

struct LossyCase {
  const char* name;
  // A view rather than a C string, so that a row can give its length and carry a NUL byte.
  std::string_view bytes;
  std::string_view decoded;
};

TEST(UnicodeTest, LossyDecodingReplacesMaximalSubparts) {
  // A cut-off prefix of a valid sequence becomes one U+FFFD: F0 9F 98 gives one. In ED A0 80 the
  // A0 may not follow ED, so no prefix is longer than a byte and three come out. Splitting a
  // literal before "b" keeps the b from being read as another hex digit.
  const LossyCase cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multi-byte", "ação 漢 😀", "ação 漢 😀"},
      {"truncated four-byte at end", "a\xF0\x9F\x98", "a\uFFFD"},
      {"truncated three-byte before ascii", "\xE6\xBC" "b", "\uFFFD" "b"},
      {"overlong NUL", "\xC0\x80", "\uFFFD\uFFFD"},
      {"overlong three-byte slash", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate D800", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"lone continuation byte", "x\x80y", "x\uFFFDy"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead bytes", "\xFE\xFF", "\uFFFD\uFFFD"},
      {"truncated then valid", "\xE2\x82\xE2\x82\xAC", "\uFFFD€"},
      {"embedded NUL kept", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(decode_lossy(test.bytes), test.decoded);
    EXPECT_EQ(is_valid_utf8(test.bytes), test.bytes == test.decoded);
    EXPECT_TRUE(is_valid_utf8(decode_lossy(test.bytes)));
    // The code-point view of ill-formed input agrees with the lossy text.
    std::string reencoded;
    for (char32_t c : to_code_points(test.bytes)) append_utf8(reencoded, c);
    EXPECT_EQ(reencoded, test.decoded);
  }
}

TEST(UnicodeTest, AFaultAnywhereInALongAsciiRunIsFound) {
  // ASCII is checked a word at a time: a bad byte or a character at any offset from a word's
  // start, and one split across two words, must still be seen.
  const std::string ascii(40, 'a');
  // With eight-byte words, offsets 0 to 23 cover each position in three words, and at least 17
  // ASCII bytes still follow the inserted one.
  for (std::size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string bad = ascii;
    bad.insert(at, "\x80");
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_EQ(decode_lossy(bad), ascii.substr(0, at) + "\uFFFD" + ascii.substr(at));

    std::string good = ascii;
    // Three bytes long, so at offsets 6 and 7 it straddles the first eight-byte boundary.
    good.insert(at, "漢");
    EXPECT_TRUE(is_valid_utf8(good));
    EXPECT_EQ(decode_lossy(good), good);

    const std::string cut = ascii.substr(0, at) + "\xE6\xBC";  // a character cut short at the end
    EXPECT_FALSE(is_valid_utf8(cut));
  }
}

TEST(UnicodeTest, AppendEncodesEveryLengthAndReplacesNonScalars) {
  std::string out;
  // Encoded lengths are 1, 2, 3, 4 and 4 bytes; the last value is the highest code point there is.
  for (char32_t c : {U'A', U'é', U'漢', U'😀', char32_t{0x10FFFF}}) append_utf8(out, c);
  EXPECT_EQ(out, "Aé漢😀\xF4\x8F\xBF\xBF");
  EXPECT_EQ(to_code_points(out), (std::u32string{U'A', U'é', U'漢', U'😀', char32_t{0x10FFFF}}));

  std::string bad;
  // A surrogate and a value past the range each give exactly one U+FFFD, not nothing and not raw
  // bytes.
  append_utf8(bad, char32_t{0xD800});
  append_utf8(bad, char32_t{0x110000});
  EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

TEST(UnicodeTest, CountAndTruncateNeverSplitACharacter) {
  const std::string_view text = "aé漢😀b";
  EXPECT_EQ(count_code_points(text), 5u);
  EXPECT_EQ(count_code_points(""), 0u);

  // The index is the limit passed in. The text has five characters, so limit 6 must return it
  // whole.
  const std::string_view prefixes[] = {"", "a", "aé", "aé漢", "aé漢😀", "aé漢😀b", "aé漢😀b"};
  for (std::size_t n = 0; n < std::size(prefixes); ++n) {
    SCOPED_TRACE(n);
    const auto cut = truncate_code_points(text, n);
    EXPECT_EQ(cut, prefixes[n]);
    EXPECT_TRUE(is_valid_utf8(cut));
    // The result is a view into the input, not a copy, even when it is empty.
    EXPECT_EQ(cut.data(), text.data());
  }
}

TEST(UnicodeTest, TrimStripsUnicodeWhiteSpaceOnly) {
  // Only the ends are stripped: the U+2003 inside the second row stays, and a row of nothing but
  // white space becomes empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  plain  ", "plain"},
      {"\u3000\u00A0\t\nação\u2003 fim\r\n\u3000", "ação\u2003 fim"},
      {"\u00A0", ""},
      {"", ""},
      {"-_-", "-_-"},
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // U+200B is not White_Space
      {" \xFF ", "\xFF"},                                     // ill-formed bytes are content
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(trim(input), expected);
  }
}

}  // namespace
}  // namespace platform::unicode
