#pragma once
// Two-way text merge used when a file changed both locally and at the service. There is no
// common ancestor: the merge keeps every line of both texts, in the order a line diff of the two
// gives, unless the texts differ so much that a union would be meaningless, in which case one side
// is kept whole. All functions are pure and never fail.

#include <string>
#include <string_view>

namespace sync_core::merge {

// Marker lines this system writes around a conflict block; they must match a whole line exactly.
inline constexpr std::string_view kLocalMarker = "<<<<<<< HALVEX_LOCAL";
inline constexpr std::string_view kSeparatorMarker = "=======";
inline constexpr std::string_view kRemoteMarker = ">>>>>>> HALVEX_REMOTE";

// Above this share of changed bytes the texts are considered unrelated and one side is kept.
inline constexpr double kMaxChangeRatio = 0.72;

struct MergeResult {
  std::string text;
  // False when one side was kept whole because the texts differ too much; the other side's edits
  // are then not in `text`, and the caller must keep a copy of them. True whenever `text` holds
  // everything of both sides (including when they are equal or one is empty).
  bool both_kept;

  friend bool operator==(const MergeResult&, const MergeResult&) = default;
};

// Replaces CR LF with LF and removes conflict blocks, keeping the local block of each: the lines
// between kLocalMarker and kSeparatorMarker stay, the separator, the remote block and the
// kRemoteMarker line go. A separator outside a local block and a remote marker outside a remote
// block are ordinary text. A block without its end marker loses everything after its separator.
// A text without a final line feed keeps that property.
std::string strip_conflict_markers(std::string_view text);

// Merges `local` and `remote` (both first stripped of conflict markers, CR LF replaced by LF).
// When more than kMaxChangeRatio of the bytes differ, the result is the local text if
// `prefer_local`, else the remote text, with both_kept = false.
MergeResult merge_text_automatic(std::string_view local, std::string_view remote, bool prefer_local);

// merge_text_automatic preferring the local text.
MergeResult merge_text_preserve_both(std::string_view local, std::string_view remote);

}  // namespace sync_core::merge
