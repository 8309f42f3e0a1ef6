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

}  // namespace sync_core::engine::detail
