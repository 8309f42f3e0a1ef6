#pragma once
// The changes feed's cursor: where the next read of the feed starts. Every write of it goes
// through here, and each moves it only from the value it was decided from, so that no writer puts
// back a cursor that another one moved meanwhile (the event stream's reset above all).
//
// Also what the engine knows of its reads of the feed, because a manifest shows which files the
// space holds but not which it lost: a cursor moved to a manifest's commit past rows that no pass
// read would skip the deletes and renames among them for good. So the cursor goes up to a
// manifest's commit only when a pass that began after the manifest arrived read the feed to its
// end.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync_core/db.hpp"

namespace sync_core::engine {

class FeedCursor {
 public:
  // One read of the feed from its first request on.
  struct Pass {
    std::uint64_t began = 0;
    std::uint64_t resets = 0;  // resets seen when it began
  };

  // The stored cursor ("0" when none).
  static std::string stored(const db::StateDb& store);

  // A manifest of `commit` arrived; only the latest is kept (the start-up reads one or two).
  void note_manifest(std::string_view commit);

  Pass begin_pass();
  // After a page of `pass`: the cursor moves from `from` to `to` only while it is still `from`
  // and no reset came since the pass began. False when it was moved or reset meanwhile.
  bool advance(const db::StateDb& store, const Pass& pass, std::string_view from, std::string_view to);
  // `pass` ended at `cursor`; `read_to_end` when its last page was the feed's last one.
  void end_pass(const Pass& pass, bool read_to_end, std::string cursor);

  // Back to the start of the feed, whatever the cursor was: the one write that must win over any
  // other, and the end of whatever the passes before it covered.
  void reset(const db::StateDb& store);

  // After a pull that brought the manifest of `commit` whole: the cursor goes up to the commit
  // (read as a number) when the rows up to it were read, that is when the last pass read the feed
  // to its end, began after that manifest arrived, and the cursor is still where it left it.
  // True when the cursor was raised.
  bool raise_to_manifest(const db::StateDb& store, std::string_view commit);

 private:
  struct Manifest {
    std::string commit;
    std::uint64_t arrived = 0;
  };
  struct Covered {
    Pass pass;
    std::string cursor;
  };

  std::mutex mutex_;  // the passes run on the engine's strand, the reset on the event stream's
  std::uint64_t clock_ = 0;  // one tick at each manifest and each pass start
  std::uint64_t resets_ = 0;
  std::optional<Manifest> manifest_;
  std::optional<Covered> covered_;  // the last pass, when it read the feed to its end
};

}  // namespace sync_core::engine
