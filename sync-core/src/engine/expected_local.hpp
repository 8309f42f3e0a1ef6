#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sync_core::engine::detail {

// What a writer from the remote side found at the target when it decided to write over it: the
// text read then (read_local_file's rules, at most `limit` bytes), or no file at all.
struct ExpectedLocal {
  std::optional<std::string> text;
  std::uint64_t limit = 0;
};

// What write_file_now did. `stranded` is set only in the rare case where the user's bytes reached
// the file while it was being replaced and the file has since been replaced again by someone
// else: they exist nowhere else, so the caller keeps them (as a conflict copy).
struct WriteOutcome {
  bool written = false;
  std::optional<std::string> stranded;
  explicit operator bool() const { return written; }
};

}  // namespace sync_core::engine::detail
