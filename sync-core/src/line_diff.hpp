#pragma once
// Line diff behind the text merge: a shortest edit script between two line sequences, computed
// with Myers' linear-space divide-and-conquer ("middle snake") algorithm and no time limit.
//
// The merged text depends on exactly which shortest script is chosen when several exist, so the
// tie-breaking here is part of the behaviour, not an implementation detail: the forward search
// scans diagonals from +d down to -d and prefers the move from diagonal k+1 (an insertion) unless
// diagonal k-1 reaches further; the forward half is tried before the backward half at every d.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sync_core::merge {

enum class EditKind : std::uint8_t { kEqual, kRemove, kInsert };

// A run of `length` lines. `old_start` and `new_start` are the positions in the old and new
// sequences where the run begins. A removal's `new_start` is where the new side stands; an
// insertion's `old_start` is where the old side stands once the stretch's removals are done.
struct EditRun {
  EditKind kind;
  std::size_t old_start;
  std::size_t new_start;
  std::size_t length;

  friend bool operator==(const EditRun&, const EditRun&) = default;
};

// Splits a text into lines that keep their line end. A line end is "\n" or a carriage return not
// followed by "\n"; the last line may have none. The empty text has no lines. The views point
// into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The edit script turning `old_ids` into `new_ids`, as runs in order. Consecutive equal lines form
// one run, and every stretch between two equal runs is one removal run followed by one insertion
// run (either may be absent), so removals always come before insertions within a stretch.
std::vector<EditRun> diff_ids(std::span<const std::uint32_t> old_ids, std::span<const std::uint32_t> new_ids);

// The same over lines of text: lines are equal when their bytes, line end included, are equal.
std::vector<EditRun> diff_lines(std::span<const std::string_view> old_lines,
                                std::span<const std::string_view> new_lines);

}  // namespace sync_core::merge
