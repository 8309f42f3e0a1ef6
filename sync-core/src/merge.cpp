#include "sync_core/merge.hpp"

#include <vector>

#include "line_diff.hpp"

namespace sync_core::merge {

namespace {

// One left-to-right pass, like a plain replace-all: "\r\r\n" becomes "\r\n", not "\n".
std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find("\r\n", start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.push_back('\n');
    start = pos + 2;
  }
  out.append(text.substr(start));
  return out;
}

// The bytes of lines [first, first + count), which are contiguous in the text they came from.
std::string_view line_span(const std::vector<std::string_view>& lines, std::size_t first, std::size_t count) {
  if (count == 0) return {};
  const char* begin = lines[first].data();
  const std::string_view& last = lines[first + count - 1];
  return {begin, static_cast<std::size_t>(last.data() + last.size() - begin)};
}

}  // namespace

std::string strip_conflict_markers(std::string_view text) {
  const std::string normalized = replace_crlf(text);
  const std::string_view view = normalized;

  std::string out;
  out.reserve(view.size());
  bool in_local = false;
  bool skipping = false;
  std::size_t start = 0;
  while (start < view.size()) {
    const std::size_t end = view.find('\n', start);
    const std::size_t line_end = end == std::string_view::npos ? view.size() : end;
    const std::string_view line = view.substr(start, line_end - start);
    start = end == std::string_view::npos ? view.size() : end + 1;

    if (line == kSeparatorMarker && in_local) {
      in_local = false;
      skipping = true;
    } else if (line == kRemoteMarker && skipping) {
      skipping = false;
    } else if (line == kLocalMarker) {
      in_local = true;
      skipping = false;
    } else if (!skipping) {
      out.append(line);
      out.push_back('\n');
    }
  }
  if (!view.ends_with('\n') && out.ends_with('\n')) out.pop_back();
  return out;
}

MergeResult merge_text_automatic(std::string_view local, std::string_view remote, bool prefer_local) {
  std::string l = replace_crlf(strip_conflict_markers(local));
  std::string r = replace_crlf(strip_conflict_markers(remote));

  if (l == r) return {std::move(l), true};
  if (l.empty()) return {std::move(r), true};
  if (r.empty()) return {std::move(l), true};

  const auto l_lines = split_lines(l);
  const auto r_lines = split_lines(r);
  const auto runs = diff_lines(l_lines, r_lines);

  std::size_t equal_bytes = 0;
  std::size_t changed_bytes = 0;
  for (const auto& run : runs) {
    switch (run.kind) {
      case EditKind::kEqual:
        equal_bytes += line_span(l_lines, run.old_start, run.length).size();
        break;
      case EditKind::kRemove:
        changed_bytes += line_span(l_lines, run.old_start, run.length).size();
        break;
      case EditKind::kInsert:
        changed_bytes += line_span(r_lines, run.new_start, run.length).size();
        break;
    }
  }
  const double total = static_cast<double>(equal_bytes) + static_cast<double>(changed_bytes);
  const double ratio = static_cast<double>(changed_bytes) / (total == 0.0 ? 1.0 : total);
  if (ratio > kMaxChangeRatio) {
    return {prefer_local ? std::move(l) : std::move(r), false};
  }

  std::string merged;
  merged.reserve(l.size() + r.size());
  for (const auto& run : runs) {
    // The run builder already orders each stretch as removals then insertions, so appending in
    // run order puts the local lines of a stretch before the remote ones.
    if (run.kind == EditKind::kInsert) {
      merged.append(line_span(r_lines, run.new_start, run.length));
    } else {
      merged.append(line_span(l_lines, run.old_start, run.length));
    }
  }
  return {std::move(merged), true};
}

MergeResult merge_text_preserve_both(std::string_view local, std::string_view remote) {
  return merge_text_automatic(local, remote, true);
}

}  // namespace sync_core::merge
