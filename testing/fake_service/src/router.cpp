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

// "{name...}": the rest of the path, one segment or more.
bool is_rest_capture(std::string_view segment) { return is_capture(segment) && segment.ends_with("...}"); }

std::optional<Params> match_segments(const std::vector<std::string>& pattern, const std::vector<std::string>& segments) {
  const bool takes_rest = !pattern.empty() && is_rest_capture(pattern.back());
  if (takes_rest ? segments.size() < pattern.size() : pattern.size() != segments.size()) return std::nullopt;
  Params params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (takes_rest && i + 1 == pattern.size()) {
      std::string rest = segments[i];
      for (std::size_t j = i + 1; j < segments.size(); ++j) rest += "/" + segments[j];
      params.emplace(pattern[i].substr(1, pattern[i].size() - 5), std::move(rest));
    } else if (is_capture(pattern[i])) {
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
