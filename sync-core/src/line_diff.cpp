#include "line_diff.hpp"

#include <cstdlib>
#include <optional>
#include <unordered_map>

namespace sync_core::merge {

namespace {

using Index = std::ptrdiff_t;

// Collects the raw edits of the search and shapes them into the documented run form: equal
// lines merged into one run, and all removals of a stretch emitted before its insertions.
class RunBuilder {
 public:
  void equal(std::size_t old_start, std::size_t new_start, std::size_t length) {
    flush_changes();
    if (!runs_.empty() && runs_.back().kind == EditKind::kEqual &&
        runs_.back().old_start + runs_.back().length == old_start) {
      runs_.back().length += length;
      return;
    }
    runs_.push_back({EditKind::kEqual, old_start, new_start, length});
  }

  void remove(std::size_t old_start, std::size_t new_start, std::size_t length) {
    begin_stretch(old_start, new_start);
    removed_ += length;
  }

  void insert(std::size_t old_start, std::size_t new_start, std::size_t length) {
    begin_stretch(old_start, new_start);
    inserted_ += length;
  }

  std::vector<EditRun> finish() && {
    flush_changes();
    return std::move(runs_);
  }

 private:
  void begin_stretch(std::size_t old_start, std::size_t new_start) {
    if (removed_ == 0 && inserted_ == 0) {
      stretch_old_ = old_start;
      stretch_new_ = new_start;
    }
  }

  // The search may produce the removals and insertions of a stretch in any interleaving; they
  // always cover one contiguous block of each side, so the stretch is described by its start.
  void flush_changes() {
    if (removed_ > 0) runs_.push_back({EditKind::kRemove, stretch_old_, stretch_new_, removed_});
    if (inserted_ > 0) runs_.push_back({EditKind::kInsert, stretch_old_ + removed_, stretch_new_, inserted_});
    removed_ = 0;
    inserted_ = 0;
  }

  std::vector<EditRun> runs_;
  std::size_t stretch_old_ = 0;
  std::size_t stretch_new_ = 0;
  std::size_t removed_ = 0;
  std::size_t inserted_ = 0;
};

// Furthest-reaching x per diagonal k, for k in [-limit - 1, limit + 1].
class DiagonalTable {
 public:
  explicit DiagonalTable(Index limit)
      : offset_(limit + 1), values_(static_cast<std::size_t>(2 * limit + 3), 0) {}
  Index& operator[](Index k) { return values_[static_cast<std::size_t>(k + offset_)]; }

 private:
  Index offset_;
  std::vector<Index> values_;
};

// Myers' O((N+M)D) time, O(N+M) space search. Both tables are sized once for the whole problem
// and reused by every sub-problem, since each middle-snake search finishes before recursing.
class MiddleSnakeDiff {
 public:
  MiddleSnakeDiff(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::size_t a_base,
                  std::size_t b_base, RunBuilder& out)
      : a_(a),
        b_(b),
        a_base_(a_base),
        b_base_(b_base),
        out_(out),
        forward_(search_limit(a.size(), b.size())),
        backward_(search_limit(a.size(), b.size())) {}

  void run() { solve(0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size())); }

 private:
  struct Point {
    Index x;
    Index y;
  };

  // Half the longest possible script, rounded up, plus one: the search never needs more steps.
  static Index search_limit(std::size_t n, std::size_t m) { return static_cast<Index>((n + m + 1) / 2 + 1); }

  std::size_t old_pos(Index x) const { return a_base_ + static_cast<std::size_t>(x); }
  std::size_t new_pos(Index y) const { return b_base_ + static_cast<std::size_t>(y); }

  // Recursion depth stays logarithmic in the script length: each split halves it.
  void solve(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
    Index prefix = 0;
    while (a_lo + prefix < a_hi && b_lo + prefix < b_hi && a_[a_lo + prefix] == b_[b_lo + prefix]) ++prefix;
    if (prefix > 0) out_.equal(old_pos(a_lo), new_pos(b_lo), static_cast<std::size_t>(prefix));
    a_lo += prefix;
    b_lo += prefix;

    Index suffix = 0;
    while (a_hi - suffix > a_lo && b_hi - suffix > b_lo && a_[a_hi - 1 - suffix] == b_[b_hi - 1 - suffix]) ++suffix;
    a_hi -= suffix;
    b_hi -= suffix;

    if (a_lo == a_hi && b_lo == b_hi) {
      // Nothing differs between the prefix and the suffix.
    } else if (b_lo == b_hi) {
      out_.remove(old_pos(a_lo), new_pos(b_lo), static_cast<std::size_t>(a_hi - a_lo));
    } else if (a_lo == a_hi) {
      out_.insert(old_pos(a_lo), new_pos(b_lo), static_cast<std::size_t>(b_hi - b_lo));
    } else if (const auto split = middle_snake(a_lo, a_hi, b_lo, b_hi)) {
      solve(a_lo, split->x, b_lo, split->y);
      solve(split->x, a_hi, split->y, b_hi);
    } else {
      // Unreachable (a middle snake always exists within the limit); kept so that a broken
      // invariant degrades to a correct, if longer, script instead of recursing forever.
      out_.remove(old_pos(a_lo), new_pos(b_lo), static_cast<std::size_t>(a_hi - a_lo));
      out_.insert(old_pos(a_hi), new_pos(b_lo), static_cast<std::size_t>(b_hi - b_lo));
    }

    if (suffix > 0) out_.equal(old_pos(a_hi), new_pos(b_hi), static_cast<std::size_t>(suffix));
  }

  // Runs the search from both corners at once until the paths meet, and returns where the
  // optimal path is split: the start of the forward snake that met the backward path, or the
  // end (in forward coordinates) of the backward snake that met the forward path. Both ends are
  // then stripped again as common prefix or suffix of the halves.
  std::optional<Point> middle_snake(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
    const Index n = a_hi - a_lo;
    const Index m = b_hi - b_lo;
    const Index delta = n - m;
    const bool odd = (delta & 1) != 0;
    const Index limit = search_limit(static_cast<std::size_t>(n), static_cast<std::size_t>(m));

    forward_[1] = 0;
    backward_[1] = 0;

    for (Index d = 0; d < limit; ++d) {
      for (Index k = d; k >= -d; k -= 2) {
        Index x = (k == -d || (k != d && forward_[k - 1] < forward_[k + 1])) ? forward_[k + 1] : forward_[k - 1] + 1;
        Index y = x - k;
        const Point start{x, y};
        while (y >= 0 && x < n && y < m && a_[a_lo + x] == b_[b_lo + y]) {
          ++x;
          ++y;
        }
        forward_[k] = x;
        // With an odd delta the paths can only meet here, against a backward path of d - 1.
        if (odd && std::abs(k - delta) <= d - 1 && x + backward_[delta - k] >= n) {
          return Point{a_lo + start.x, b_lo + start.y};
        }
      }

      for (Index k = d; k >= -d; k -= 2) {
        Index x = (k == -d || (k != d && backward_[k - 1] < backward_[k + 1])) ? backward_[k + 1]
                                                                                : backward_[k - 1] + 1;
        Index y = x - k;
        while (y >= 0 && x < n && y < m && a_[a_hi - 1 - x] == b_[b_hi - 1 - y]) {
          ++x;
          ++y;
        }
        backward_[k] = x;
        if (!odd && std::abs(k - delta) <= d && x + forward_[delta - k] >= n) {
          return Point{a_lo + (n - x), b_lo + (m - y)};
        }
      }
    }
    return std::nullopt;
  }

  std::span<const std::uint32_t> a_;
  std::span<const std::uint32_t> b_;
  std::size_t a_base_;
  std::size_t b_base_;
  RunBuilder& out_;
  DiagonalTable forward_;
  DiagonalTable backward_;
};

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) break;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      // Part of a CR LF pair: the line feed ends the line.
      pos = end + 1;
      continue;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
    pos = start;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<EditRun> diff_ids(std::span<const std::uint32_t> old_ids, std::span<const std::uint32_t> new_ids) {
  RunBuilder builder;
  MiddleSnakeDiff(old_ids, new_ids, 0, 0, builder).run();
  return std::move(builder).finish();
}

std::vector<EditRun> diff_lines(std::span<const std::string_view> old_lines,
                                std::span<const std::string_view> new_lines) {
  // Strip the common ends on the text itself first: they are usually most of the input, and
  // leaving them out of the interning keeps the hash table small.
  std::size_t prefix = 0;
  while (prefix < old_lines.size() && prefix < new_lines.size() && old_lines[prefix] == new_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
    ++suffix;
  }
  const auto old_middle = old_lines.subspan(prefix, old_lines.size() - prefix - suffix);
  const auto new_middle = new_lines.subspan(prefix, new_lines.size() - prefix - suffix);

  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(old_middle.size() + new_middle.size());
  auto intern = [&ids](std::span<const std::string_view> lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (const auto line : lines) {
      out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    }
    return out;
  };
  const auto old_ids = intern(old_middle);
  const auto new_ids = intern(new_middle);

  RunBuilder builder;
  if (prefix > 0) builder.equal(0, 0, prefix);
  MiddleSnakeDiff(old_ids, new_ids, prefix, prefix, builder).run();
  if (suffix > 0) builder.equal(old_lines.size() - suffix, new_lines.size() - suffix, suffix);
  return std::move(builder).finish();
}

}  // namespace sync_core::merge
