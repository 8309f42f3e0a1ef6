#include "text_diff.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace crash_run {

namespace {

std::string_view line_at(std::string_view text, std::size_t offset) {
  std::size_t start = 0;
  if (offset > 0) {
    const std::size_t newline = text.rfind('\n', offset - 1);
    if (newline != std::string_view::npos) start = newline + 1;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string shown(std::string_view line) {
  if (line.size() <= 60) return std::string(line);
  return fmt::format("{}...", line.substr(0, 60));
}

}  // namespace

std::string first_difference(std::string_view found, std::string_view expected) {
  const auto [in_found, in_expected] = std::mismatch(found.begin(), found.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(in_found - found.begin());
  const auto line = static_cast<std::size_t>(std::count(found.begin(), in_found, '\n')) + 1;
  const std::string_view found_line = offset < found.size() ? line_at(found, offset) : std::string_view("(end)");
  const std::string_view expected_line =
      static_cast<std::size_t>(in_expected - expected.begin()) < expected.size() ? line_at(expected, offset)
                                                                                 : std::string_view("(end)");
  return fmt::format("{} bytes, line {} is \"{}\" where {} bytes were expected with \"{}\"", found.size(), line,
                     shown(found_line), expected.size(), shown(expected_line));
}

}  // namespace crash_run
