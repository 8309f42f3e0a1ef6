#include "sync_core/ignore.hpp"

#include <array>

namespace sync_core::ignore {
namespace {

// Names that editors, browsers and lock files leave next to the files they write: saving
// through a temporary or backup, swap files, partial downloads.
constexpr std::array<std::string_view, 10> kScratchSuffixes = {
    ".tmp", ".swp", ".swo", ".swx", ".bak", ".part", ".partial", ".crdownload", ".lock", "~",
};

bool is_ignored_component(std::span<const std::string> ignore, std::string_view component) noexcept {
  for (const auto& entry : ignore) {
    if (component == entry) return true;
  }
  for (const auto suffix : kScratchSuffixes) {
    if (component.ends_with(suffix)) return true;
  }
  // Some editors probe whether a directory is writable by creating "4913" (or a variant) in it.
  if (component == "4913" || component.starts_with(".4913")) return true;
  // Some IDEs save through "name___jb_tmp___" and keep the previous text as "name___jb_old___".
  if (component.find("___jb_") != std::string_view::npos) return true;
  return component.starts_with(".vscode-tmp");
}

}  // namespace

bool should_ignore(std::span<const std::string> ignore, std::string_view path) noexcept {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view component =
        end == std::string_view::npos ? path.substr(start) : path.substr(start, end - start);
    if (is_ignored_component(ignore, component)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace sync_core::ignore
