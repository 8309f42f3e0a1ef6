// The one join of relative paths onto this engine's sync folder. Paths come from the service
// (manifest, feed rows, conflict answers) and from the state database; neither may make the
// engine touch a file outside the folder.
#include <string>
#include <string_view>
#include <utility>

#include "engine_core.hpp"
#include "engine_internal.hpp"
#include "sync_core/paths.hpp"

namespace sync_core::engine {

Result<fs::path> EngineCore::resolve_in_sync_dir(std::string_view rel) const {
  return paths::resolve_in_sync_dir(fs::path(config_.sync_dir), rel);
}

Async<Result<fs::path>> EngineCore::resolve_local(std::string rel) const {
  auto job = [sync_dir = fs::path(config_.sync_dir), rel = std::move(rel)] {
    return paths::resolve_in_sync_dir(sync_dir, rel);
  };
  auto resolving = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(resolving);
}

}  // namespace sync_core::engine
