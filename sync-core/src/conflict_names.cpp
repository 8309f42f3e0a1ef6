// Conflict-copy and marker names, both ways.
#include "sync_core/conflict_names.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "sync_core/hash.hpp"

namespace sync_core::conflict_names {

namespace {

constexpr std::size_t kMaxDevicePart = 32;
// The longest file name the file systems a folder lives on take, in bytes (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;
// Hexadecimal digits of the path's hash that keep shortened marker names apart.
constexpr std::size_t kMarkerHashDigits = 12;
constexpr std::string_view kMarkerSuffix = ".md";

// The longest start of `text` of at most `max_bytes` bytes that ends between two characters.
std::string_view head_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Continuation bytes (10xxxxxx) belong to the character before them.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string device_part(std::string_view device_id) {
  std::string out;
  std::size_t kept = 0;
  for (const char32_t c : platform::unicode::to_code_points(device_id)) {
    if (kept == kMaxDevicePart) break;
    if (platform::unicode::is_alphabetic(c) || platform::unicode::is_numeric(c) || c == U'-' || c == U'_') {
      platform::unicode::append_utf8(out, c);
      ++kept;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string conflict_path(std::string_view rel, std::string_view device_id, platform::time::TimePoint now,
                          unsigned attempt) {
  std::string normalised(rel);
  replace_all(normalised, "\\", "/");

  const std::size_t slash = normalised.rfind('/');
  const std::string_view all = normalised;
  const std::string_view parent = slash == std::string::npos ? std::string_view() : all.substr(0, slash);
  const std::string_view name = slash == std::string::npos ? all : all.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);

  const std::string alternative = attempt > 1 ? fmt::format("-{}", attempt) : std::string();
  const std::string tag = fmt::format("{}{}-{}Z{}", kConflictInfix, device_part(device_id),
                                      platform::time::format_compact_utc(now), alternative);
  // A copy whose name the file system refuses is never written, and its file never settles: a
  // long name gives up the end of its stem (then of its extension) so that the copy's name fits,
  // keeping the tag that makes it a copy. Copies of two long names that end up alike are kept
  // apart by the alternatives.
  std::string_view kept_stem = stem;
  std::string_view kept_extension = extension;
  if (stem.size() + tag.size() + extension.size() > kMaxNameBytes) {
    const std::size_t room = kMaxNameBytes - std::min(tag.size(), kMaxNameBytes);
    kept_extension = head_within(extension, room);
    kept_stem = head_within(stem, room - kept_extension.size());
  }
  const std::string renamed = fmt::format("{}{}{}", kept_stem, tag, kept_extension);
  return parent.empty() ? renamed : fmt::format("{}/{}", parent, renamed);
}

std::string conflict_marker_name(std::string_view rel) {
  std::string flat(rel);
  replace_all(flat, "/", "__");
  replace_all(flat, "\\", "__");
  if (flat.size() + kMarkerSuffix.size() <= kMaxNameBytes) return flat + std::string(kMarkerSuffix);
  // Too long for one file name (a deep path flattens into one): the start of it, then a hash of
  // all of it, so that two long paths with the same start keep markers of their own and a later
  // marker of one path still replaces its earlier one.
  const std::string digest = hash::hash_content(flat).substr(0, kMarkerHashDigits);
  const std::size_t room = kMaxNameBytes - kMarkerSuffix.size() - 1 - digest.size();
  return fmt::format("{}-{}{}", head_within(flat, room), digest, kMarkerSuffix);
}

std::optional<std::string> parse_conflict_name(std::string_view name) {
  const std::size_t at = name.find(kConflictInfix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, at);
  const std::string_view rest = name.substr(at + kConflictInfix.size());
  const std::size_t dot = rest.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  std::string original(stem);
  original += extension;
  return original;
}

std::optional<std::string> conflict_original_path(std::string_view copy_rel) {
  const std::size_t slash = copy_rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? copy_rel : copy_rel.substr(slash + 1);
  std::optional<std::string> original = parse_conflict_name(name);
  if (!original || slash == std::string_view::npos || slash == 0) return original;
  return fmt::format("{}/{}", copy_rel.substr(0, slash), *original);
}

}  // namespace sync_core::conflict_names
