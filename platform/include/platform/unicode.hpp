#pragma once
// Unicode character classes and UTF-8 handling. Text from outside (file names, server replies,
// log arguments) is not guaranteed to be UTF-8, so the decoding functions never fail: each
// ill-formed sequence becomes U+FFFD, one per "maximal subpart" as the Unicode standard
// recommends, which is also what browsers and the web bridge do.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No (digits, letter-like numerals such as U+2163, fractions).
bool is_numeric(char32_t c);
// The White_Space property (includes U+00A0 and U+3000, unlike isspace).
bool is_white_space(char32_t c);

// The bytes as valid UTF-8, each ill-formed sequence replaced with U+FFFD.
std::string decode_lossy(std::string_view bytes);
// False for overlong forms, encoded surrogates, code points above U+10FFFF and truncated sequences.
bool is_valid_utf8(std::string_view bytes);
// Ill-formed input is counted the way decode_lossy would decode it.
std::size_t count_code_points(std::string_view utf8);
// The longest prefix with at most max_code_points code points; never ends inside a sequence.
std::string_view truncate_code_points(std::string_view utf8, std::size_t max_code_points);
// Without the White_Space code points at both ends.
std::string_view trim(std::string_view utf8);
// The code points of the text, decoded as decode_lossy does.
std::u32string to_code_points(std::string_view utf8);
// Appends c encoded as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD instead.
void append_utf8(std::string& out, char32_t c);

}  // namespace platform::unicode
