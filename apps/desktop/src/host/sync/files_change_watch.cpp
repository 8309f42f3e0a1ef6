#include "host/sync/files_change_watch.hpp"

#include <optional>
#include <utility>

#include "host/files/sync_records.hpp"
#include "platform/json.hpp"
#include "sync_core/db.hpp"

namespace halvex_desktop::sync_manager {

namespace db = sync_core::db;

namespace {

// The watch's own connection, opened once the engine has made the database.
struct StampReader {
  std::optional<db::StateDb> store;
  std::optional<db::ChangeStamp> last;

  // Whether the database moved since the last reading (the first reading sets the mark only).
  bool moved(std::string_view engine_space_id) {
    if (!store) store = files::open_state_db(engine_space_id);
    if (!store) return false;
    auto stamp = db::try_change_stamp(*store);
    if (!stamp) return false;
    const bool changed = last && *last != *stamp;
    last = *stamp;
    return changed;
  }
};

}  // namespace

std::string files_changed_payload(std::string_view space_id) {
  platform::json::Json payload = platform::json::Json::object();
  payload["space_id"] = space_id;
  return platform::json::compact(payload);
}

platform::runtime::Async<void> watch_files_changes(std::shared_ptr<events::HostSink> sink, std::string space_id,
                                                   std::string engine_space_id, std::shared_ptr<FilesChangedMark> mark,
                                                   std::chrono::milliseconds interval) {
  auto reader = std::make_shared<StampReader>();
  for (;;) {
    auto pause = platform::runtime::sleep_for(interval);
    co_await std::move(pause);
    auto looking = platform::runtime::blocking([reader, engine_space_id] { return reader->moved(engine_space_id); });
    const bool moved = co_await std::move(looking);
    // Both looked at every time: a mark left for the next round would give a second event for one change.
    const bool marked = mark->take();
    if (!moved && !marked) continue;
    try {
      sink->emit(events::kSyncFilesChanged, files_changed_payload(space_id));
    } catch (...) {
      // the page misses one refresh; the next change brings another
    }
  }
}

}  // namespace halvex_desktop::sync_manager
