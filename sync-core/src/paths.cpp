// The one join of relative paths onto the sync folder, and the small path helpers around it.
#include "sync_core/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace sync_core::paths {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::string_view sequence = text.substr(i, length);
    if (length == 1 || sequence.size() != length || !platform::unicode::is_valid_utf8(sequence)) {
      out += fmt::format("\\x{:02X}", byte);
      ++i;
      continue;
    }
    const char32_t code_point = platform::unicode::to_code_points(sequence).front();
    if (code_point >= 0x80 && code_point < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
  return out;
}

bool is_within(const fs::path& root, const fs::path& inner) {
  const auto [root_end, inner_at] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  (void)inner_at;
  return root_end == root.end();
}

namespace {

std::unexpected<Error> refuse(std::string_view rel, std::string_view reason) {
  return platform::fail(
      Error::with_cause(PathRefused{std::string(reason)}, fmt::format("caminho recusado {}: {}", quote(rel), reason)));
}

// The first bytes of a path too long to show whole.
std::string shortened(std::string_view rel) {
  constexpr std::size_t kShown = 80;
  if (rel.size() <= kShown) return std::string(rel);
  return fmt::format("{}…", rel.substr(0, kShown));
}

Result<fs::path> resolve_link(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return platform::fail(Error::from_error_code(ec));
  return resolved;
}

}  // namespace

Status check_relative_path(std::string_view rel) {
  if (rel.empty()) return refuse(rel, "caminho vazio");
  // The system's own limits: such a path can never be made, and walking it costs a lookup per
  // level. The text shown is cut short, so that one row cannot flood the log.
  if (rel.size() > kMaxPathBytes) {
    return refuse(shortened(rel), fmt::format("caminho com {} bytes (máximo {})", rel.size(), kMaxPathBytes));
  }
  if (rel.find('\0') != std::string_view::npos) return refuse(rel, "byte nulo no caminho");
  if (rel.front() == '/' || rel.front() == '\\') return refuse(rel, "caminho absoluto");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find_first_of("/\\", start);
    const std::string_view component = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (component.empty()) return refuse(rel, "componente vazio");
    if (component.size() > kMaxNameBytes) {
      return refuse(shortened(rel), fmt::format("componente com {} bytes (máximo {})", component.size(), kMaxNameBytes));
    }
    if (component == "." || component == "..") return refuse(rel, fmt::format("componente {}", quote(component)));
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

Result<fs::path> resolve_in_sync_dir(const fs::path& sync_dir, std::string_view rel) {
  HX_TRY_VOID(check_relative_path(rel));
  if (!sync_dir.is_absolute()) return refuse(rel, "pasta de sync não é um caminho absoluto");

  const fs::path joined = sync_dir / fs::path(std::string(rel));
  if (joined.native().size() >= kMaxPathBytes) {
    return refuse(shortened(rel), fmt::format("caminho completo com {} bytes (máximo {})", joined.native().size(),
                                              kMaxPathBytes - 1));
  }
  std::error_code ec;
  fs::path root = fs::canonical(sync_dir, ec);
  // Nothing inside a folder that does not exist yet can lead out of it.
  if (ec == std::errc::no_such_file_or_directory) return joined;
  if (ec) {
    return platform::fail(Error::from_error_code(ec).add_context(
        fmt::format("resolver pasta de sync {}", platform::files::display(sync_dir))));
  }

  // Walk the ancestors below the folder as the kernel would, following each link to where it
  // really leads. The last component is not followed: the callers replace or remove it.
  const fs::path parent = fs::path(std::string(rel)).parent_path();
  fs::path at = root;
  for (const fs::path& component : parent) {
    const fs::path next = at / component;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // created later as a plain directory
      return platform::fail(Error::from_errno(errno).add_context(
          fmt::format("resolver {}", platform::files::display(next))));
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = resolve_link(next);
      if (!target) return refuse(rel, fmt::format("ligação simbólica {} não resolve", platform::files::display(next)));
      if (!is_within(root, *target)) {
        return refuse(rel, fmt::format("ligação simbólica {} aponta para fora da pasta de sync",
                                       platform::files::display(next)));
      }
      at = std::move(*target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) break;  // whatever comes next fails with ENOTDIR
    at = next;
  }
  return joined;
}

std::vector<std::string> prune_candidate_dirs(std::string_view path) {
  std::vector<std::string> components;
  std::string current;
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) components.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) components.push_back(std::move(current));

  std::vector<std::string> candidates;
  for (std::size_t n = components.size(); n >= 2; --n) {
    std::string dir = components[0];
    for (std::size_t i = 1; i + 1 < n; ++i) dir += "/" + components[i];
    candidates.push_back(std::move(dir));
  }
  return candidates;
}

}  // namespace sync_core::paths
