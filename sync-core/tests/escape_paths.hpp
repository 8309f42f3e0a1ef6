#pragma once
// A sync folder laid out to tempt a path join out of it, and the relative paths that must never
// get through: shared by the join's own tests and the engine's tests that no refused path touches
// a file.

#include <filesystem>
#include <string>
#include <vector>

namespace escape_paths {

// Inside `sync_dir`: "out" links to `outside` (which gets a "sub"), "dangling" to nothing under
// `root`, "in" to the folder's own "real", and "deep/up" to "../../outside" (a relative target).
inline void make_links(const std::filesystem::path& root, const std::filesystem::path& sync_dir,
                       const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  fs::create_directories(outside / "sub");
  fs::create_symlink(outside, sync_dir / "out");
  fs::create_symlink(root / "missing", sync_dir / "dangling");
  fs::create_directories(sync_dir / "real");
  fs::create_symlink(sync_dir / "real", sync_dir / "in");
  fs::create_directories(sync_dir / "deep");
  fs::create_symlink("../../outside", sync_dir / "deep" / "up");
}

// Lexically bad paths first, then those that leave the folder through the links above.
inline std::vector<std::string> refused() {
  return {"../x",      "/etc/x",  "a/./b",     "a/../b",    "",          std::string("a\0b", 3),
          "a//b",      "a/",      ".",         "..",        "x/..",      "..\\x",
          "out/x.md",  "out/sub/x.md",         "dangling/x.md",          "deep/up/x.md",
          "in/../../outside/x.md"};
}

}  // namespace escape_paths
