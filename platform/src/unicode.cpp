#include "platform/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::unicode {

namespace {

// One step of ICU's decoder over the whole view (its macros work with any index type, so views
// longer than INT32_MAX are fine). Sets `c` to the code point, or to a negative value for an
// ill-formed sequence, which ICU delimits by the maximal-subpart rule; advances `i` past it.
void next(std::string_view text, std::size_t& i, UChar32& c) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  U8_NEXT(s, i, length, c);
}

// Skips the run of ASCII bytes from `i`, eight at a time: texts are mostly ASCII, and a page of
// the changes feed is megabytes of them.
void skip_ascii(std::string_view text, std::size_t& i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += sizeof word;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
}

}  // namespace

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    UChar32 c = 0;
    next(bytes, i, c);
    if (c < 0) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    skip_ascii(bytes, i);
    if (i == bytes.size()) break;
    UChar32 c = 0;
    next(bytes, i, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    UChar32 c = 0;
    next(utf8, i, c);
    ++count;
  }
  return count;
}

std::string_view truncate_code_points(std::string_view utf8, std::size_t max_code_points) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_code_points && i < utf8.size(); ++n) {
    UChar32 c = 0;
    next(utf8, i, c);
  }
  return utf8.substr(0, i);
}

std::string_view trim(std::string_view utf8) {
  // Decoding backwards is ambiguous for ill-formed input, so one forward pass finds both ends:
  // the start of the first and the end of the last code point that is not white space.
  std::size_t first = utf8.size();
  std::size_t last_end = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    UChar32 c = 0;
    next(utf8, i, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) continue;
    if (first == utf8.size()) first = start;
    last_end = i;
  }
  if (first >= last_end) return utf8.substr(0, 0);
  return utf8.substr(first, last_end - first);
}

std::u32string to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    UChar32 c = 0;
    next(utf8, i, c);
    out.push_back(c < 0 ? kReplacementCharacter : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::size_t length = 0;
  bool error = false;
  U8_APPEND(buffer, length, std::size_t{U8_MAX_LENGTH}, c, error);
  if (error) {
    length = 0;
    U8_APPEND_UNSAFE(buffer, length, kReplacementCharacter);
  }
  out.append(reinterpret_cast<const char*>(buffer), length);
}

}  // namespace platform::unicode
