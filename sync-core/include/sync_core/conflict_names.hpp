#pragma once
// The names of what the engine leaves beside a file whose two sides could not be merged: the
// conflict copy in the file's own directory and the marker file in ".halvex-conflicts", and the
// way back from a copy's name to the file it belongs to.
//
// A copy of "notes/plan.md" made by device "ab-12" at 2026-03-14 10:15:30 UTC is
// "notes/plan.conflict-ab-12-20260314T101530Z.md"; when that name is taken the next ones are
// "...101530Z-2.md", "...101530Z-3.md" and so on.

#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"

namespace sync_core::conflict_names {

// The directory of the sync folder that holds the marker files.
inline constexpr std::string_view kConflictMarkerDir = ".halvex-conflicts";

// The text every conflict copy's name carries right after the original stem.
inline constexpr std::string_view kConflictInfix = ".conflict-";

// The relative path of a conflict copy of `rel` ("\" read as "/"): parent, stem (the name up to
// its last "."), ".conflict-", the first 32 letters, digits, "-" or "_" of the device id, "-",
// `now` as "%Y%m%dT%H%M%SZ" in UTC, the extension (from the last ".", dot included). `attempt` > 1
// gives the alternatives used when that name is taken: "-<attempt>" after the time, before the
// extension. A copy's file name never passes 255 bytes: a longer one keeps only the start of its
// stem (cut between two characters), and only when even an empty stem leaves no room, the start
// of its extension; names that fit are unchanged.
std::string conflict_path(std::string_view rel, std::string_view device_id, platform::time::TimePoint now,
                          unsigned attempt = 1);

// The marker file's name in kConflictMarkerDir: "/" and "\" replaced by "__", then ".md". When
// that passes 255 bytes: the start of the flattened path (cut between two characters), "-", the
// first 12 hexadecimal digits of its content hash, ".md", 255 bytes in all.
std::string conflict_marker_name(std::string_view rel);

// The original name of a conflict copy's file name (one component, no directory), or nothing
// when the name carries no ".conflict-". The file browser's rule: the stem is the text before the
// first ".conflict-", the extension the rest from its last "." on; whatever lies between (device
// part, time, alternative number) is not checked, so every name conflict_path makes is accepted,
// and so is any other name with the marker in it. "a.conflict-x.conflict-y.txt" gives "a.txt".
std::optional<std::string> parse_conflict_name(std::string_view name);

// The relative path of the file a conflict copy belongs to, in the copy's own directory:
// parse_conflict_name of the last "/"-separated component, after the copy's parent and "/" when
// it has one. Nothing when the last component is no conflict copy's name.
std::optional<std::string> conflict_original_path(std::string_view copy_rel);

}  // namespace sync_core::conflict_names
