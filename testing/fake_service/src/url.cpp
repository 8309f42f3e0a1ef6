/*
 * Takes apart request targets and matches text against glob patterns. Paths and queries are cut at
 * their separators first and percent-decoded afterwards, so an encoded `%2F` or `%26` stays inside
 * its segment or value. One malformed escape fails the whole path or query.
 */
#include "fake_service/url.hpp"

#include <fmt/format.h>

namespace fake_service::url {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only the first `?` separates: `/a?b?c` gives `/a` and `b?c`. Nothing is decoded yet.
Target split_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

// A `+` stays a plus sign.
platform::Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text gets -1, the same as a bad digit, so `%4` fails
    // below.
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return platform::fail(fmt::format("bad percent-encoding at offset {}", i));
    // For `%2F` this is 2 * 16 + 15 = 47, a slash. The loop's own increment then steps past the
    // third character.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Yields at least one segment: `/` gives a single empty one, and `/a/` gives `a` and an empty one.
platform::Result<std::vector<std::string>> decode_segments(std::string_view raw_path) {
  std::vector<std::string> segments;
  if (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  while (true) {
    const auto slash = raw_path.find('/');
    HX_TRY(std::string segment, percent_decode(raw_path.substr(0, slash)));
    segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return segments;
}

// `a=1&&b` gives `a` with `1` and `b` with an empty value. Repeated names are kept in order, and
// query_value returns the first.
platform::Result<QueryParams> parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      HX_TRY(std::string name, percent_decode(pair.substr(0, eq)));
      std::string value;
      if (eq != std::string_view::npos) {
        HX_TRY(std::string decoded, percent_decode(pair.substr(eq + 1)));
        value = std::move(decoded);
      }
      params.emplace_back(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::optional<std::string> query_value(const QueryParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The whole text must match, and `*` also crosses slashes.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion on long inputs.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // A `*` in the pattern is kept out of this branch, or a literal `*` in the text would use it
    // up as an ordinary character.
    if (p < pattern.size() && pattern[p] != '*' && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star swallows one more character and matching resumes after it.
      // `*bc` on `abbc` fails at the second `b`, restarts there, and matches.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte above 0x7F would shift to a negative index without this cast.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace fake_service::url
