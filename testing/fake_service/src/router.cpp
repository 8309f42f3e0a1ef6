#include "fake_service/router.hpp"

#include <optional>
#include <utility>

namespace fake_service::http {

namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (true) {
    const auto slash = pattern.find('/');
    out.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::optional<Params> match_segments(const std::vector<std::string>& pattern, const std::vector<std::string>& segments) {
  if (pattern.size() != segments.size()) return std::nullopt;
  Params params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_capture(pattern[i])) {
      params.emplace(pattern[i].substr(1, pattern[i].size() - 2), segments[i]);
    } else if (pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

void Router::add(Route route) {
  auto segments = split_pattern(route.pattern);
  entries_.push_back({std::move(route), std::move(segments)});
}

Router::Match Router::match(std::string_view method, const std::vector<std::string>& segments) const {
  Match result;
  for (const auto& entry : entries_) {
    auto params = match_segments(entry.pattern_segments, segments);
    if (!params) continue;
    if (entry.route.method != method) {
      result.path_known = true;
      continue;
    }
    result.route = &entry.route;
    result.params = std::move(*params);
    return result;
  }
  return result;
}

}  // namespace fake_service::http
