#pragma once
// Relative paths of a sync folder and the one join that keeps them inside it. Relative paths are
// "/"-separated and relative to the sync folder; they come from the service (manifest, feed rows,
// conflict answers), from the state database and from the user, and none of them may make the
// caller touch a file outside the folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace sync_core::paths {

// Root cause of a path refused by the join below; no file was touched for it.
struct PathRefused {
  std::string reason;
};

// The system's limits on a path (PATH_MAX, with its final NUL) and on one of its names (NAME_MAX).
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 255;

// The lexical half of the join: refuses an empty path, a NUL byte, an absolute path, any empty,
// "." or ".." component ("\" counts as a separator here, so "..\x" is refused too), a path of
// more than kMaxPathBytes bytes and a component of more than kMaxNameBytes.
platform::Status check_relative_path(std::string_view rel);

// The one join of a relative path onto the sync folder. Besides the lexical checks it refuses a
// sync folder that is not absolute, a joined path the system could not name (kMaxPathBytes with
// its NUL) and a path whose existing ancestors, once symbolic links are
// resolved, leave the sync folder (a link inside the folder pointing out, or one that resolves to
// nothing). Ancestors that do not exist yet are fine: they will be created as plain directories.
// The last component is not followed: writes replace it, deletes remove it.
// Queries the file system (lstat/realpath): call it from a blocking job.
platform::Result<std::filesystem::path> resolve_in_sync_dir(const std::filesystem::path& sync_dir,
                                                            std::string_view rel);

// Whether `inner` is `root` or lies below it, compared component by component, so "/a/bc" is not
// below "/a/b" (both already absolute and normalised).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& inner);

// The strict ancestors of a relative path, deepest first ("a/b/c.txt" gives "a/b", "a"); "\"
// counts as "/", empty components are dropped, the last component is the file.
std::vector<std::string> prune_candidate_dirs(std::string_view path);

// The text between double quotes with \" \\ \n \r \t \0 escaped, other control characters as
// \u{..} and bytes that are not UTF-8 as \x..: how paths appear inside error texts.
std::string quote(std::string_view text);

}  // namespace sync_core::paths
