// Conflict-copy and marker names, both ways.
#include "sync_core/conflict_names.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace sync_core::conflict_names {

namespace {

constexpr std::size_t kMaxDevicePart = 32;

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
  const std::string renamed = fmt::format("{}{}{}-{}Z{}{}", stem, kConflictInfix, device_part(device_id),
                                          platform::time::format_compact_utc(now), alternative, extension);
  return parent.empty() ? renamed : fmt::format("{}/{}", parent, renamed);
}

std::string conflict_marker_name(std::string_view rel) {
  std::string flat(rel);
  replace_all(flat, "/", "__");
  replace_all(flat, "\\", "__");
  return flat + ".md";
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
