#pragma once
// One file of a space's manifest, as the service lists it. A plain record of its own so that the
// modules below the API layer (progress events, the directory skeleton) can carry manifest
// entries without depending on the API.

#include <cstdint>
#include <optional>
#include <string>

namespace sync_core::manifest {

struct Entry {
  std::string path;  // relative to the space folder, "/" separated
  std::string version;
  std::optional<std::uint64_t> size;
  std::optional<std::string> hash;

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace sync_core::manifest
