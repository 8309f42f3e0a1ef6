// The remote pass: what other devices and the web editor changed, read from the changes feed and
// applied to the folder and the state database, without losing a local edit on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decisions.hpp"
#include "engine_internal.hpp"
#include "sync_core/api.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/ignore.hpp"

namespace sync_core::engine {

// When the text may be written and nothing local is in its way (no file, or one that holds the
// remote or the last synced text), the look's job writes it and records the state, so that the
// common row costs one trip to the pool.
struct EngineCore::RowLook {
  bool held = false;  // the path is held for a delete
  std::optional<db::FileState> state;
  // Neither held nor stale: the joined path, and the local file there.
  std::optional<Result<fs::path>> path;
  std::optional<LocalFile> local;
  std::string remote_text;  // handed back to the row
  std::optional<decide::RemoteContentFacts> facts;  // once the local file was looked at
  struct Written {
    suppressed::SuppressedWrites::Id echo = 0;
    detail::WriteOutcome outcome;
  };
  std::optional<Written> written;  // the job wrote the text (outcome says how it went)
};

// ---- What the feed said of a path

std::optional<std::string> EngineCore::note_feed_row(const api::ChangeRow& change) {
  if (!change.is_delete() && !change.rename_from) {
    removed_by_feed_.erase(change.path);
    return std::nullopt;
  }
  std::string removed = change.rename_from.value_or(change.path);
  removed_by_feed_.insert(removed);
  if (change.rename_from) removed_by_feed_.erase(change.path);
  return removed;
}

namespace {

// A page this long may have a successor.
constexpr std::size_t kFullPage = 500;
constexpr std::size_t kParallelApply = 8;
// How long the feed batch may hold the database's write lock before it is committed (at the next
// row boundary, or by its watchdog): the commands and the daemon give up after their 5 s busy
// timeout, and the flush before the commit adds its own time.
constexpr std::chrono::milliseconds kBatchHold{200};
// Passing feed failures in a row before the space shows that it no longer hears the service.
constexpr std::uint32_t kFeedFailuresShown = 3;
// The pending pull of a row whose text could not be fetched.
constexpr std::string_view kReasonContentFetchFailed = "content_fetch_failed";
constexpr std::string_view kReasonMergeDeferred = "merge_deferred";

// The feed's next page, read and parsed on a strand of its own while the current one is applied.
struct NextPage {
  explicit NextPage(Executor waiter) : ready(std::move(waiter)) {}
  std::mutex mutex;
  std::optional<Result<api::ChangesResponse>> page;
  platform::runtime::Notifier ready;
};

Async<void> read_next_page(std::shared_ptr<platform::http::Client> client, config::SyncConfig config,
                           std::string token, std::string cursor, api::RouteOptions options,
                           std::shared_ptr<NextPage> next) {
  auto fetching = api::fetch_changes(*client, std::move(config), std::move(token), std::move(cursor), options);
  Result<api::ChangesResponse> page = co_await std::move(fetching);
  {
    std::lock_guard lock(next->mutex);
    next->page = std::move(page);
  }
  next->ready.notify();
}

// Content rows of a page waiting to be applied, one group per path in the order the page names
// them; each group's rows keep the page's order.
struct ApplyBatch {
  std::deque<std::vector<api::ChangeRow>> groups;
  std::uint64_t applied = 0;
};

// A worker takes this many paths at a time and looks at their next rows in one job: a trip to the
// blocking pool and back costs more than the work of a row.
constexpr std::size_t kPathsPerLook = 8;

Async<void> apply_worker(EngineCore* engine, std::shared_ptr<ApplyBatch> batch) {
  while (!batch->groups.empty()) {
    std::vector<std::deque<api::ChangeRow>> mine;
    while (mine.size() < kPathsPerLook && !batch->groups.empty()) {
      std::vector<api::ChangeRow>& group = batch->groups.front();
      mine.emplace_back(std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
      batch->groups.pop_front();
    }
    // One row of each path per round, so that a path's rows keep their order and each is looked
    // at after the one before it took effect.
    for (;;) {
      std::vector<api::ChangeRow> heads;
      for (std::deque<api::ChangeRow>& rows : mine) {
        if (rows.empty()) continue;
        heads.push_back(std::move(rows.front()));
        rows.pop_front();
      }
      if (heads.empty()) break;
      auto looking = engine->look_rows(std::move(heads));
      std::vector<EngineCore::LookedRow> looked = co_await std::move(looking);
      for (EngineCore::LookedRow& row : looked) {
        auto applying = engine->apply_remote_change(std::move(row.first), std::move(row.second));
        if (co_await std::move(applying)) ++batch->applied;
        auto settling = engine->settle_feed_batch_if_held_long();
        co_await std::move(settling);
      }
    }
  }
}

// Applies the groups on up to kParallelApply workers on the engine's strand.
Async<std::uint64_t> apply_groups(EngineCore* engine, std::shared_ptr<ApplyBatch> batch) {
  const std::size_t count = std::min(kParallelApply, batch->groups.size());
  auto running = detail::run_side_by_side(engine->strand(), count, [&] { return apply_worker(engine, batch); });
  co_await std::move(running);
  co_return batch->applied;
}

// A delete or a rename removes files and directories that another row could be writing into.
bool must_apply_alone(const api::ChangeRow& row) { return row.is_delete() || row.rename_from.has_value(); }

bool is_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether reading on from `next` can bring anything new after `current`: a service that answers
// the cursor it was given (or an older one) would otherwise be asked for the same page forever.
bool cursor_advances(std::string_view current, std::string_view next) {
  if (next.empty() || next == current) return false;
  if (is_decimal(current) && is_decimal(next)) return version_rank(next) > version_rank(current);
  return true;
}

// Answers how the unlink went; a file that is already gone counts as removed.
Async<Status> remove_file(std::shared_ptr<LocalFileOps> ops, fs::path path) {
  auto job = [ops = std::move(ops), path = std::move(path)]() -> Status {
    Status removed = ops->unlink(path);
    if (!removed && removed.error().os_errno() == ENOENT) return {};
    return removed;
  };
  auto removing = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(removing);
}

Async<void> create_parent_dirs(std::shared_ptr<LocalFileOps> ops, fs::path path) {
  // A failure shows in the rename that follows, which reports it.
  auto job = [ops = std::move(ops), parent = path.parent_path()] {
    if (!parent.empty()) (void)ops->create_directories(parent);
  };
  auto creating = platform::runtime::blocking(std::move(job));
  co_await std::move(creating);
}

// Moves a regular file or a link from `from` to `to` (which may be replaced). Anything else at
// `from` (a directory above all) is left alone.
// `replace`: what stands at `to` was looked at and may go. Otherwise `to` was free when looked at,
// and a file written there since (by the user, a moment ago) is never replaced: EEXIST.
Async<Status> move_file(std::shared_ptr<LocalFileOps> ops, fs::path from, fs::path to, bool replace) {
  auto job = [ops = std::move(ops), from = std::move(from), to = std::move(to), replace]() -> Status {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return platform::fail_errno(errno, "lstat");
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return platform::fail("não é um ficheiro");
    const Status moved = replace ? ops->rename(from, to) : ops->rename_noreplace(from, to);
    if (moved) return {};
    const int error = moved.error().os_errno();
    if (replace || (error != EINVAL && error != ENOSYS)) return platform::fail_errno(error, "rename");
    // A file system without no-replace renames: look again right before.
    if (::lstat(to.c_str(), &st) == 0) return platform::fail_errno(EEXIST, "rename");
    if (const Status renamed = ops->rename(from, to); !renamed) {
      return platform::fail_errno(renamed.error().os_errno(), "rename");
    }
    return {};
  };
  auto moving = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(moving);
}

// A directory (links followed) at `path`.
Async<bool> is_directory_at(fs::path path) {
  auto job = [path = std::move(path)] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto looking = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(looking);
}

// A remote text written, and its state recorded, on the blocking pool in one go. With a deferred
// flush the write is noted before the state is: the batch's commit that holds the state flushes it.
detail::WriteOutcome write_and_record_now(LocalFileOps& ops, detail::DeferredFlush& deferred, const db::StateDb& store,
                                          const fs::path& path, std::string_view text,
                                          const std::optional<detail::ExpectedLocal>& expected, std::string_view rel,
                                          std::string_view version, std::string_view digest,
                                          platform::files::Flush flush) {
  detail::WriteOutcome outcome = detail::write_file_now(ops, path, text, expected, flush);
  if (!outcome.written) return outcome;
  if (flush == platform::files::Flush::kLater) deferred.note_written();
  db::upsert_file_state(store, rel, version, digest);
  return outcome;
}

}  // namespace

// ---- The facts of the remote-content decision

decide::LocalSide EngineCore::side_of(const LocalFile& local) {
  switch (local.kind) {
    case LocalFile::Kind::kText:
      return decide::LocalSide::text(hash::hash_content(local.text));
    case LocalFile::Kind::kUnreadable:
      return decide::LocalSide::unreadable();
    case LocalFile::Kind::kAbsent:
      break;
  }
  return decide::LocalSide::absent();
}

decide::RemoteContentFacts EngineCore::remote_content_facts_now(const db::StateDb& store, std::string_view rel,
                                                                const std::optional<db::FileState>& state,
                                                                decide::LocalSide local, std::string remote_hash) {
  decide::RemoteContentFacts facts;
  facts.synced = decide::synced_hash(state);
  facts.remote_hash = std::move(remote_hash);
  facts.local = std::move(local);
  // The history is asked only for an untouched file meeting another text: the one case it decides.
  if (decide::may_be_regression(facts)) facts.remote_seen_before = db::is_known_historical_hash(store, rel, facts.remote_hash);
  return facts;
}

// ---- The pass

Async<std::uint64_t> EngineCore::apply_page(std::vector<api::ChangeRow> rows) {
  // A first sync reads a whole space from the feed: rows of different paths are written side by
  // side, while deletes and renames wait for what came before them and hold back what follows.
  std::uint64_t applied = 0;
  std::size_t next = 0;
  while (next < rows.size()) {
    if (must_apply_alone(rows[next])) {
      auto applying = apply_remote_change(std::move(rows[next++]));
      if (co_await std::move(applying)) ++applied;
      // A rename or a delete has moved or removed files under the states it changed: committed at
      // once, so that a kill does not leave the folder ahead of the states it would then apply
      // the row against again.
      auto settling = settle_feed_batch();
      co_await std::move(settling);
      continue;
    }
    auto batch = std::make_shared<ApplyBatch>();
    std::map<std::string, std::size_t, std::less<>> group_of;
    for (; next < rows.size() && !must_apply_alone(rows[next]); ++next) {
      const auto [it, added] = group_of.try_emplace(rows[next].path, batch->groups.size());
      if (added) batch->groups.emplace_back();
      batch->groups[it->second].push_back(std::move(rows[next]));
    }
    auto applying = apply_groups(this, std::move(batch));
    applied += co_await std::move(applying);
  }
  co_return applied;
}


namespace {

// Where the time of a feed pass went: waiting for the service's pages, applying their rows (the
// reads and writes of the files), and committing (the flush of the page's files and the commit of
// their states), with the syncfs calls among it.
struct PassFigures {
  explicit PassFigures(const detail::DeferredFlush& flush)
      : flush(flush), syncs_before(flush.syncs()), sync_time_before(flush.sync_time()) {}

  void log(std::string_view label) const {
    const auto ms = [](std::chrono::nanoseconds t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    };
    detail::log().info("[halvex] {} ⏱️ poll remoto: {} página(s) · serviço {} ms · aplicar {} ms · commit {} ms ({} syncfs, {} ms)",
                       label, pages, ms(waiting), ms(applying), ms(committing), flush.syncs() - syncs_before,
                       ms(flush.sync_time() - sync_time_before));
  }

  const detail::DeferredFlush& flush;
  const std::uint64_t syncs_before;
  const std::chrono::nanoseconds sync_time_before;
  std::uint64_t pages = 0;
  std::chrono::nanoseconds waiting{0};
  std::chrono::nanoseconds applying{0};
  std::chrono::nanoseconds committing{0};
};

}  // namespace

Async<void> EngineCore::poll_remote(std::optional<FeedPage> first) {
  auto flushing = flush_pending_merges();
  co_await std::move(flushing);

  // Begun before the first request: what the pass reads is newer than any manifest read before.
  const FeedCursor::Pass pass = feed_cursor_->begin_pass();
  auto reading = in_store([](const db::StateDb& store) { return FeedCursor::stored(store); });
  std::string cursor = co_await std::move(reading);
  std::uint64_t applied = 0;
  std::uint64_t failed = 0;
  bool read_to_end = false;

  // Aborted when the pass ends, however it ends.
  std::optional<Task> reading_next;
  std::shared_ptr<NextPage> next;
  PassFigures figures(*deferred_flush_);
  for (;;) {
    std::optional<Result<api::ChangesResponse>> received;
    const auto asked = std::chrono::steady_clock::now();
    if (next) {
      auto waiting = next->ready.wait();
      co_await std::move(waiting);
      std::lock_guard lock(next->mutex);
      received = std::move(next->page);
    } else if (first && first->cursor == cursor) {
      received = std::move(first->page);
    } else {
      auto fetching = api::fetch_changes(*client_, config_, token_, cursor, route_options());
      received = co_await std::move(fetching);
    }
    figures.waiting += std::chrono::steady_clock::now() - asked;
    // A page read from another cursor (the stream reset it meanwhile) is read again from this one.
    first.reset();
    next.reset();
    reading_next.reset();
    Result<api::ChangesResponse> page = std::move(*received);
    if (!page) {
      if (api::is_auth_error(page.error())) {
        mark_auth_failed("poll_remote/fetch_changes");
        co_return;
      }
      detail::log().warn("[halvex] {} ⚠️ poll error: {}", label_, page.error());
      note_feed_failure(page.error());
      failed = 1;
      break;
    }
    note_feed_read();
    if (page->changes.empty()) {
      read_to_end = true;
      break;
    }
    const std::size_t rows = page->changes.size();
    if (rows >= kFullPage && cursor_advances(cursor, page->next_cursor)) {
      // The page the loop asks for next, unless this one fails: read while this one is applied.
      next = std::make_shared<NextPage>(strand_);
      reading_next = platform::runtime::spawn(
          platform::runtime::Runtime::shared().make_strand(),
          read_next_page(client_, config_, token_, page->next_cursor, route_options(), next));
    }
    const std::uint64_t dropped_before = db_.dropped_writes();
    // The page is applied in the store's write batch and committed with its cursor, so a kill in
    // the middle loses the page's states together with its cursor and the page is applied again.
    // An abort rolls back what the batch holds, for the same reason.
    auto holding = hold_write_batch();
    HeldWriteBatch batch = co_await std::move(holding);
    const auto applying_from = std::chrono::steady_clock::now();
    auto applying = apply_page(std::move(page->changes));
    applied += co_await std::move(applying);
    figures.applying += std::chrono::steady_clock::now() - applying_from;
    ++figures.pages;
    const bool advanced = cursor_advances(cursor, page->next_cursor);
    bool cursor_reset = false;
    if (advanced && db_.dropped_writes() == dropped_before) {
      auto storing = in_store([feed = feed_cursor_, pass, from = cursor, to = page->next_cursor](
                                  const db::StateDb& store) { return feed->advance(store, pass, from, to); });
      cursor_reset = !co_await std::move(storing);
    }
    // The page's states (and its cursor) are committed together, after the files they name. A
    // failed commit counts its writes as dropped, which the check below sees.
    const auto committing_from = std::chrono::steady_clock::now();
    auto committing = commit_held_batch(std::move(batch));
    const bool committed = co_await std::move(committing);
    figures.committing += std::chrono::steady_clock::now() - committing_from;
    if (!committed || db_.dropped_writes() != dropped_before) {
      // A file state (or another record of the page) was lost: past the page, no later pass
      // would apply its row again. Reading the page again is harmless; the rows that landed are
      // no-ops then.
      detail::log().warn("[halvex] {} ⚠️ poll: a base de dados falhou uma escrita desta página — cursor mantido em {}",
                         label_, cursor);
      failed = 1;
      break;
    }
    if (advanced) {
      if (cursor_reset) {
        // The event stream asked for the feed from the start while this pass read it: its reset
        // stands, and the pass it woke reads from there.
        detail::log().info("[halvex] {} 🌀 cursor reposto durante o poll — a próxima ronda recomeça", label_);
        break;
      }
      cursor = page->next_cursor;
      update_status([&](status::EngineStatus& status) { status.touch_progress(*clock_); });
    }
    if (rows < kFullPage) {
      read_to_end = true;
      break;
    }
    if (!advanced) {
      detail::log().warn("[halvex] {} ⚠️ poll: o serviço respondeu uma página cheia sem avançar o cursor ({} → {})",
                         label_, cursor, page->next_cursor);
      break;
    }
  }

  // A page read ahead for a loop that stopped is not wanted.
  reading_next.reset();

  auto tombstones = reconcile_deleted_local_files();
  co_await std::move(tombstones);

  update_status([&](status::EngineStatus& status) {
    status.last_poll_at = clock_->now();
    status.touch_progress(*clock_);
  });
  feed_cursor_->end_pass(pass, read_to_end, cursor);
  if (failed > 0) {
    detail::log().warn("[halvex] {} 💓 poll remoto falhou · cursor={} · aplicadas={}", label_, cursor, applied);
  } else {
    detail::log().info("[halvex] {} 💓 poll remoto OK · cursor={} · aplicadas={}", label_, cursor, applied);
  }
  if (applied > 0) figures.log(label_);
  emit(progress::PhaseDone{config_.space_id, "poll_remote", applied, applied, failed});
}

void EngineCore::note_feed_failure(const Error& error) {
  ++feed_failures_;
  // A refusal that no retry changes is shown at once, a passing failure once it has lasted.
  const bool lasting = feed_failures_ >= kFeedFailuresShown || !api::is_transient(error);
  if (feed_failure_shown_ || !lasting) return;
  std::string message = fmt::format(
      "Não foi possível ler as alterações remotas ({} tentativa(s) seguida(s)): {}. As alterações feitas noutros "
      "dispositivos não chegam a esta pasta enquanto isto não se resolver.",
      feed_failures_, error.full());
  detail::log().warn("[halvex] {} ⛔ {}", label_, message);
  update_status([&](status::EngineStatus& status) { status.last_warning = message; });
  emit(progress::Warning{message});
  feed_failure_shown_ = std::move(message);
}

void EngineCore::note_feed_read() {
  feed_failures_ = 0;
  if (!feed_failure_shown_) return;
  update_status([&](status::EngineStatus& status) {
    if (status.last_warning == feed_failure_shown_) status.last_warning.reset();
  });
  feed_failure_shown_.reset();
  detail::log().info("[halvex] {} ✅ alterações remotas lidas de novo", label_);
}

Async<bool> EngineCore::settle_feed_batch() {
  if (!feed_batch_open_) co_return true;
  feed_batch_settling_ = true;
  auto committing = in_store([flush = deferred_flush_, folder = fs::path(config_.sync_dir)](const db::StateDb& store) {
    // Most of the flush before the store's lock is taken; what was written meanwhile under it.
    (void)flush->flush(folder);
    return db::commit_write_batch(store, [&] { return flush->flush(folder); }).has_value();
  });
  const bool committed = co_await std::move(committing);
  feed_batch_settling_ = false;
  co_return committed;
}

EngineCore::HeldWriteBatch::~HeldWriteBatch() {
  if (engine_ == nullptr) return;
  engine_->feed_batch_open_ = false;
  db::abandon_write_batch(engine_->db_);
}

Async<EngineCore::HeldWriteBatch> EngineCore::hold_write_batch() {
  auto beginning = in_store([](const db::StateDb& store) { db::begin_write_batch(store); });
  co_await std::move(beginning);
  feed_batch_open_ = true;
  feed_batch_settling_ = false;
  co_return HeldWriteBatch(this, platform::runtime::spawn(strand_, kept_alive(shared_from_this(), watch_feed_batch())));
}

Async<bool> EngineCore::commit_held_batch(HeldWriteBatch batch) {
  batch.engine_ = nullptr;
  batch.watchdog_ = Task();
  feed_batch_open_ = false;
  auto ending = in_store([flush = deferred_flush_, folder = fs::path(config_.sync_dir)](const db::StateDb& store) {
    // Most of the flush before the store's lock is taken; what was written meanwhile under it.
    (void)flush->flush(folder);
    return db::end_write_batch(store, [&] { return flush->flush(folder); }).has_value();
  });
  co_return co_await std::move(ending);
}

Async<bool> EngineCore::in_write_batch(Async<void> work) {
  Async<void> running = std::move(work);
  if (feed_batch_open_) {
    co_await std::move(running);
    co_return true;
  }
  auto holding = hold_write_batch();
  HeldWriteBatch batch = co_await std::move(holding);
  co_await std::move(running);
  auto committing = commit_held_batch(std::move(batch));
  co_return co_await std::move(committing);
}

Async<void> EngineCore::watch_feed_batch() {
  // Rows commit the batch at their boundaries; this covers the stretches without one (every row
  // of the page waiting on the pool, or a write from outside the page joining the batch).
  platform::runtime::Ticker ticker(strand_, kBatchHold / 2);
  for (;;) {
    auto ticking = ticker.tick();
    co_await std::move(ticking);
    auto settling = settle_feed_batch_if_held_long();
    co_await std::move(settling);
  }
}

Async<void> EngineCore::settle_feed_batch_if_held_long() {
  if (!feed_batch_open_ || feed_batch_settling_ || db::write_batch_held_for(db_) < kBatchHold) co_return;
  auto settling = settle_feed_batch();
  co_await std::move(settling);
}

// ---- Pending merges

Async<void> EngineCore::flush_pending_merges() {
  auto listing = in_store([](const db::StateDb& store) { return db::list_pending_merge_paths(store); });
  const std::vector<std::string> paths = co_await std::move(listing);

  for (const std::string& rel : paths) {
    auto resolving = resolve_local(rel);
    const Result<fs::path> path = co_await std::move(resolving);
    if (!path || ignore::should_ignore(config_.ignore, rel)) {
      if (!path) {
        detail::log().warn("[halvex] {} ⛔ pending merge descartado: {}", label_, path.error());
      } else {
        detail::log().warn("[halvex] {} 🚫 pending merge descartado: {} coincide com as regras de ignore", label_, rel);
      }
      auto dropping = in_store([rel](const db::StateDb& store) { db::remove_pending_merge_push(store, rel); });
      co_await std::move(dropping);
      continue;
    }

    auto fetching = fetch_remote_content(rel);
    Result<api::FileContent> remote = co_await std::move(fetching);
    if (!remote) continue;  // stays listed for the next pass

    auto reading = read_local_file(*path, config_.max_file_size_bytes);
    Result<std::string> local = co_await std::move(reading);
    if (!local) {
      auto dropping = in_store([rel](const db::StateDb& store) { db::remove_pending_merge_push(store, rel); });
      co_await std::move(dropping);
      continue;
    }

    auto merging = merge_or_keep_both(rel, std::move(*local), std::move(*remote));
    const MergeSettled merged = co_await std::move(merging);
    switch (merged.kind) {
      case MergeSettled::Kind::kCopyFailed:
        detail::log().warn("[halvex] {} 📋 pending merge {}: cópia de conflito não escrita — local preservado", label_,
                           rel);
        continue;  // stays listed
      case MergeSettled::Kind::kLocalLeft:
        continue;  // stays listed for the next pass
      case MergeSettled::Kind::kBothKept:
        detail::log().warn("[halvex] 📋 pending merge — cópia: {}", merged.copy);
        break;
      case MergeSettled::Kind::kMerged:
        break;
    }
    // Recorded only once the folder holds it: a synced state over a text that is not there would
    // make the local text look like an edit of the merged one.
    if (merged.written) {
      auto recording = in_store([rel, version = merged.version, digest = hash::hash_content(merged.text)](
                                    const db::StateDb& store) { db::upsert_file_state(store, rel, version, digest); });
      co_await std::move(recording);
    }
    if (merged.kind == MergeSettled::Kind::kMerged) {
      detail::log().info("[halvex] ✅ pending merge concluído: {} v{}", rel, merged.version);
    }
  }
}

// ---- Tombstones

namespace {

// What the tombstone step found at a path whose local removal was owed.
enum class OwedRemoval : std::uint8_t {
  kRemoved,     // the engine's own text was there and is gone now
  kGone,        // nothing was there any more
  kUsers,       // the file changed since, or a local change of it is pending: the user's now
  kUnreadable,  // something that cannot be compared is there: left alone
  kStillFails,  // the engine's text is there and could not be removed
  kSettled,     // the tombstone is no longer one that owes a removal
};

struct OwedRemovalResult {
  OwedRemoval outcome = OwedRemoval::kSettled;
  std::optional<Error> error;  // kStillFails, kUnreadable
};

// One job for the look, the checks and the unlink, so that little can happen to the file between
// them: it is removed only while it holds the text the engine itself last had there and nothing
// of the user's is waiting for the path.
OwedRemovalResult remove_owed_now(const db::StateDb& store, LocalFileOps& ops, const fs::path& path,
                                  const std::string& rel, std::uint64_t limit) {
  const std::optional<db::FileState> state = db::file_state(store, rel);
  if (!state || !state->is_deleted || !state->last_synced_hash || state->last_synced_hash->empty()) return {};
  const std::string version = state->remote_version.value_or(std::string());
  struct stat before {};
  const bool looked = ::stat(path.c_str(), &before) == 0;
  Result<std::string> text = ops.read_text(path, limit);
  if (!text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      return {OwedRemoval::kUnreadable, std::move(text.error())};
    }
    db::mark_remote_deleted(store, rel, version);
    return {OwedRemoval::kGone, std::nullopt};
  }
  bool pending_change = false;
  for (const db::JournalRow& row : db::list_unprocessed_journal(store, -1)) pending_change |= row.path == rel;
  if (pending_change || hash::hash_content(*text) != *state->last_synced_hash) return {OwedRemoval::kUsers, std::nullopt};
  // The same text written there again since (a checkout, an undo) is another file than the one
  // that could not be removed, and is the user's, even before its change is queued.
  const std::optional<db::StatCacheEntry> leftover = db::stat_cache_entry(store, rel);
  if (leftover && leftover->hash == *state->last_synced_hash && (!looked || leftover->stat != file_stat_of(before))) {
    return {OwedRemoval::kUsers, std::nullopt};
  }
  if (const Status removed = ops.unlink(path); !removed && removed.error().os_errno() != ENOENT) {
    return {OwedRemoval::kStillFails, removed.error()};
  }
  db::mark_remote_deleted(store, rel, version);
  return {OwedRemoval::kRemoved, std::nullopt};
}

}  // namespace

Async<void> EngineCore::reconcile_deleted_local_files() {
  // Only the tombstones of remote deletes whose unlink failed owe a removal. Any other file at a
  // tombstoned path was written after the delete (restored from the trash, checked out again,
  // saved by an editor) and is the user's: its upload sends it on top of the delete.
  auto listing = in_store([tombstones = tombstones_](const db::StateDb& store) { return tombstones->paths(store); });
  const std::vector<std::string> paths = co_await std::move(listing);

  for (const std::string& rel : paths) {
    if (ignore::should_ignore(config_.ignore, rel)) continue;
    auto resolving = resolve_local(rel);
    const Result<fs::path> path = co_await std::move(resolving);
    if (!path) continue;
    mark_remote_writing(rel);
    auto removing = in_store([ops = options_.file_ops, path = *path, rel, limit = config_.max_file_size_bytes](
                                 const db::StateDb& store) { return remove_owed_now(store, *ops, path, rel, limit); });
    const OwedRemovalResult removed = co_await std::move(removing);
    switch (removed.outcome) {
      case OwedRemoval::kRemoved:
      case OwedRemoval::kGone: {
        if (removed.outcome == OwedRemoval::kRemoved) {
          detail::log().info("[halvex] {} 🗑️ {} removido (apagado no remoto)", label_, rel);
        }
        auto pruning = prune_empty_dirs_upward(rel);
        co_await std::move(pruning);
        break;
      }
      case OwedRemoval::kUsers:
        unmark_remote_writing(rel);
        // Said once: the state stays as it is until the file's upload (or its delete) settles it.
        if (refused_rows_->first(rel)) {
          detail::log().info("[halvex] {} ✋ {} apagado no remoto, mas o ficheiro local mudou desde então — mantido",
                             label_, rel);
        }
        break;
      case OwedRemoval::kUnreadable:
        unmark_remote_writing(rel);
        warn_row_once(rel, "[halvex] {} ⚠️ {} apagado no remoto, mas o ficheiro local não é texto legível ({}) — mantido",
                      label_, rel, removed.error ? removed.error->outermost() : std::string("?"));
        break;
      case OwedRemoval::kStillFails:
        unmark_remote_writing(rel);
        warn_row_once(rel, "[halvex] {} ⚠️ {} apagado no remoto, mas a remoção local falhou de novo: {}", label_, rel,
                      removed.error ? removed.error->outermost() : std::string("?"));
        break;
      case OwedRemoval::kSettled:
        unmark_remote_writing(rel);
        break;
    }
  }
}

// ---- One row

Async<bool> EngineCore::apply_remote_change(api::ChangeRow change) {
  auto applying = apply_remote_change(std::move(change), std::nullopt);
  co_return co_await std::move(applying);
}

Async<std::vector<EngineCore::LookedRow>> EngineCore::look_rows(std::vector<api::ChangeRow> rows) {
  // Inside the feed's write batch the batch's commit makes the files durable, before the states
  // that record them.
  const auto flush = feed_batch_open_ ? platform::files::Flush::kLater : platform::files::Flush::kNow;
  std::vector<LookedRow> looked;
  looked.reserve(rows.size());
  std::vector<std::size_t> wanted;
  std::vector<std::string> texts;
  for (api::ChangeRow& row : rows) {
    // What apply_remote_change checks before it looks: a row it would refuse or ignore is not
    // looked at (nor written) here.
    const bool inline_text = row.content && !row.content->empty();
    if (inline_text && !row.is_delete() && !row.rename_from && check_relative_path(row.path) &&
        !ignore::should_ignore(config_.ignore, row.path)) {
      wanted.push_back(looked.size());
      texts.push_back(std::move(*row.content));
      row.content.reset();
    }
    looked.emplace_back(std::move(row), std::nullopt);
  }
  if (wanted.empty()) co_return looked;
  std::vector<api::ChangeRow> probes;
  probes.reserve(wanted.size());
  for (const std::size_t at : wanted) probes.push_back(looked[at].first);
  auto job = [core = shared_from_this(), probes = std::move(probes), texts = std::move(texts), flush]() mutable {
    std::vector<RowLook> looks;
    looks.reserve(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) looks.push_back(core->look_and_write_now(probes[i], std::move(texts[i]), flush));
    return looks;
  };
  auto looking = platform::runtime::blocking(std::move(job));
  std::vector<RowLook> looks = co_await std::move(looking);
  for (std::size_t i = 0; i < wanted.size(); ++i) looked[wanted[i]].second = std::move(looks[i]);
  co_return looked;
}

Async<bool> EngineCore::apply_remote_change(api::ChangeRow change, std::optional<RowLook> looked) {
  const std::string rel = change.path;
  for (const std::string* candidate : {&change.path, change.rename_from ? &*change.rename_from : nullptr}) {
    if (candidate == nullptr) continue;
    if (const Status checked = check_relative_path(*candidate); !checked) {
      warn_row_once(*candidate, "[halvex] {} ⛔ alteração remota recusada: {}", label_, checked.error());
      co_return false;
    }
  }
  // The service must not plant what this side would never sync back (".git/hooks/..."), nor the
  // mass-delete confirmation, which only the user here may make.
  if (ignore::should_ignore(config_.ignore, rel)) {
    if (rel.starts_with(kMassDeleteConfirmMarker)) {
      warn_row_once(rel, "[halvex] {} 🚫 alteração remota ignorada: {} coincide com as regras de ignore", label_, rel);
    } else {
      detail::log().warn("[halvex] {} 🚫 alteração remota ignorada: {} coincide com as regras de ignore", label_, rel);
    }
    co_return false;
  }

  // A content row with its text inline does its reads in one job: the hold, the state and, when
  // the row is neither held nor stale, the path and what the folder has there.
  const bool inline_text = looked || (change.content && !change.content->empty());
  const bool content_row = !change.is_delete() && !change.rename_from;
  std::optional<Result<fs::path>> looked_up_path;
  std::optional<LocalFile> looked_up_local;
  bool held_for_delete = false;
  std::optional<db::FileState> state;
  std::optional<decide::RemoteContentFacts> looked_up_facts;
  std::optional<RowLook::Written> written_in_job;
  if (content_row && inline_text) {
    if (!looked) {
      std::vector<api::ChangeRow> alone;
      alone.push_back(std::move(change));
      auto looking = look_rows(std::move(alone));
      std::vector<LookedRow> one = co_await std::move(looking);
      change = std::move(one.front().first);
      looked = std::move(one.front().second);
      // look_rows looks at every row that gets this far.
      if (!looked) co_return false;
    }
    RowLook& look = *looked;
    held_for_delete = look.held;
    state = std::move(look.state);
    looked_up_path = std::move(look.path);
    looked_up_local = std::move(look.local);
    looked_up_facts = std::move(look.facts);
    written_in_job = std::move(look.written);
    change.content = std::move(look.remote_text);
  } else {
    auto checking = in_store([rel](const db::StateDb& store) { return db::is_pending_delete(store, rel); });
    held_for_delete = co_await std::move(checking);
  }
  bool old_text_behind = false;
  if (std::optional<std::string> removed = note_feed_row(change)) {
    // A download still owed for the path would only meet the service's "gone" from now on, in
    // later runs too, when nothing here remembers this row any more. A rename takes it along.
    auto clearing = in_store([removed = std::move(*removed), renaming = change.rename_from.has_value()](
                                 const db::StateDb& store) {
      bool owed = false;
      if (renaming) {
        for (const db::PendingPull& pull : db::list_pending_pulls(store, -1)) owed |= pull.path == removed;
      }
      db::clear_pending_pull(store, removed);
      return owed;
    });
    old_text_behind = co_await std::move(clearing);
  }
  switch (decide::route_row(change, held_for_delete)) {
    case decide::RowRoute::kSkipHeldPath:
      detail::log().info("[halvex] {} ⏸️  remoto change ignorada para {} (intent-to-delete pendente)", label_, rel);
      co_return false;
    case decide::RowRoute::kResolveHeldDelete: {
      auto resolving = in_store([rel, version = change.version](const db::StateDb& store) {
        db::mark_remote_deleted(store, rel, version);
        db::remove_pending_delete(store, rel);
        const bool last = db::count_pending_deletes(store) == 0;
        if (last) db::set_mass_delete_paused(store, false);
        return last;
      });
      if (co_await std::move(resolving)) mass_delete_paused_.store(false);
      detail::log().info("[halvex] {} 🗑️ remoto também apagou {}; pending_delete resolvido", label_, rel);
      co_return true;
    }
    case decide::RowRoute::kRename: {
      auto renaming = apply_remote_rename(std::move(change), old_text_behind);
      co_return co_await std::move(renaming);
    }
    case decide::RowRoute::kDelete:
    case decide::RowRoute::kContent:
      break;
  }

  if (!(content_row && inline_text)) {
    auto loading = in_store([rel](const db::StateDb& store) { return db::file_state(store, rel); });
    state = co_await std::move(loading);
  }

  if (change.is_delete()) {
    auto deleting = apply_remote_delete(std::move(change), state);
    co_return co_await std::move(deleting);
  }
  if (decide::is_stale(change, state)) co_return false;
  std::string version = change.version;

  std::string remote_text;
  if (change.content && !change.content->empty()) {
    remote_text = std::move(*change.content);
  } else {
    // No write lock is held across a request.
    auto settling = settle_feed_batch();
    co_await std::move(settling);
    auto fetching = fetch_remote_content(rel);
    Result<api::FileContent> fetched = co_await std::move(fetching);
    if (!fetched) {
      detail::log().warn("[halvex] {} ⚠️ alteração remota sem conteúdo inline; GET content falhou {}: {}", label_, rel,
                         fetched.error());
      // The cursor moves past this row: a pending pull fetches the text again from the retry
      // tick. That holds for an answer that the file is gone too: the row says it is there (a
      // replica that lags), and should it really be gone, the feed's delete or rename of it ends
      // the pending pull. A text the service refuses outright (too large) is left to the rows
      // that follow and to the next pull of the manifest.
      if (!api::is_terminal_client_error(fetched.error()) || detail::is_gone(fetched.error())) {
        auto queueing = in_store([rel, version](const db::StateDb& store) {
          db::add_pending_pull(store, rel, version, kReasonContentFetchFailed);
        });
        co_await std::move(queueing);
      }
      co_return false;
    }
    remote_text = std::move(fetched->content);
    version = decide::version_of_fetched(version, fetched->version);
  }
  if (remote_text.size() > config_.max_file_size_bytes) {
    detail::log().warn("[halvex] {} ⛔ {} não escrito: o texto remoto ({} bytes) excede o tamanho máximo do espaço ({} bytes)",
                       label_, rel, remote_text.size(), config_.max_file_size_bytes);
    co_return false;
  }

  if (!looked_up_path) {
    auto resolving = resolve_local(rel);
    looked_up_path = co_await std::move(resolving);
  }
  const Result<fs::path> path = std::move(*looked_up_path);
  if (!path) {
    warn_row_once(rel, "[halvex] {} ⛔ alteração remota recusada: {}", label_, path.error());
    co_return false;
  }
  mark_remote_writing(rel);

  if (!looked_up_local) {
    auto inspecting = inspect_local(*path);
    looked_up_local = co_await std::move(inspecting);
  }
  LocalFile local = std::move(*looked_up_local);
  if (!looked_up_facts) {
    auto gathering = in_store([rel, state, side = side_of(local), remote_hash = hash::hash_content(remote_text)](
                                  const db::StateDb& store) {
      return remote_content_facts_now(store, rel, state, side, remote_hash);
    });
    looked_up_facts = co_await std::move(gathering);
  }
  const decide::RemoteContentFacts facts = std::move(*looked_up_facts);

  std::string text = remote_text;
  std::string write_version = version;
  std::string digest = facts.remote_hash;
  std::optional<bool> written;  // set by a merge, which writes the file itself
  switch (decide::on_remote_content(facts)) {
    case decide::RemoteContentAction::kKeepRemoteAside: {
      const std::string& synced = *facts.synced;
      unmark_remote_writing(rel);
      auto keeping = keep_local_before_regression(rel, remote_text, version, facts.remote_hash, local.text);
      const std::optional<std::string> copy = co_await std::move(keeping);
      if (!copy) {
        // The file's text would exist nowhere here once replaced: the row is fetched again from
        // the retry tick.
        detail::log().warn("[halvex] {} ⚠️ regressão em {}: cópia do local não escrita — fica nos pulls pendentes",
                           label_, rel);
        auto queueing = in_store([rel, version](const db::StateDb& store) {
          db::add_pending_pull(store, rel, version, std::string_view("write_failed"));
        });
        co_await std::move(queueing);
        co_return false;
      }
      detail::log().warn(
          "[halvex] {} ⚠️ regressão detectada em {}: hash remoto {} já sincronizado antes mas != last ({}). Remoto "
          "aplicado; conflict-copy do local em {}",
          label_, rel, facts.remote_hash.substr(0, 8), synced.substr(0, 8), *copy);
      emit(progress::Warning{detail::regression_warning(rel, *copy)});
      co_return false;
    }
    case decide::RemoteContentAction::kKeepLocal: {
      detail::log().info("[halvex] {} ⏸️ remote no-op com edit local pendente em {} — preservando local; cursor avançado",
                         label_, rel);
      auto recording = in_store([rel, version, synced = *facts.synced](const db::StateDb& store) {
        db::upsert_file_state(store, rel, version, synced);
      });
      co_await std::move(recording);
      unmark_remote_writing(rel);
      co_return false;
    }
    case decide::RemoteContentAction::kMerge: {
      auto settling = settle_feed_batch();
      co_await std::move(settling);
      auto merging = merge_or_keep_both(rel, std::move(local.text), api::FileContent{remote_text, version});
      const MergeSettled merged = co_await std::move(merging);
      switch (merged.kind) {
        case MergeSettled::Kind::kMerged:
          detail::log().warn("[halvex] conflito remoto+local: {} merge enviado v{}", rel, merged.version);
          break;
        case MergeSettled::Kind::kBothKept:
          detail::log().warn("[halvex] 📋 merge esgotado — cópia local: {} · remoto em {}", merged.copy, rel);
          break;
        case MergeSettled::Kind::kCopyFailed:
          detail::log().warn("[halvex] {} 📋 {}: cópia de conflito não escrita — local preservado, remoto não aplicado",
                             label_, rel);
          co_return false;
        case MergeSettled::Kind::kLocalLeft:
          // The local edit stays as it is; the file state keeps its version, so the edit's next
          // upload meets the server's text and merges with it then.
          if (merged.deferred) {
            // The cursor moves past this row, so the path is owed its text: a rename or a delete
            // row that follows then knows the local file holds an older one, and the retried pull
            // merges once the service answers.
            auto owing = in_store([rel, version](const db::StateDb& store) {
              db::add_pending_pull(store, rel, version, kReasonMergeDeferred);
            });
            co_await std::move(owing);
            auto deferring = defer_merge(rel, *merged.deferred);
            co_await std::move(deferring);
          }
          co_return false;
      }
      text = merged.text;
      write_version = merged.version;
      digest = hash::hash_content(text);
      written = merged.written;
      break;
    }
    case decide::RemoteContentAction::kWrite:
    case decide::RemoteContentAction::kMoveAsideThenWrite:
      break;
  }

  const std::uint64_t bytes = text.size();
  bool recorded = false;
  if (written_in_job) {
    // The look's job took the decision above already, and wrote and recorded what it decided.
    auto settling = settle_remote_write(rel, written_in_job->echo, std::move(written_in_job->outcome));
    written = co_await std::move(settling);
    recorded = *written;
  }
  if (!written && local.kind != LocalFile::Kind::kUnreadable) {
    // The write and the state that records it in one job; the state follows the file, as below.
    auto writing = write_and_record(rel, *path, expected_of(local), std::move(text), write_version, digest);
    written = co_await std::move(writing);
    recorded = *written;
  }
  if (!written) {
    // Something that is no text moves aside first (write_over_local).
    auto writing = write_over_local(rel, std::move(local), std::move(text), write_version);
    written = co_await std::move(writing);
  }
  if (!*written) {
    detail::log().warn("[halvex] {} write_file falhou para {} — DB não actualizado, retomar próxima ronda", label_, rel);
    // The feed's cursor moves past this row, so only a pending pull brings the change back: the
    // retry tick downloads the path again once the write can succeed.
    auto queueing = in_store([rel, version](const db::StateDb& store) {
      db::add_pending_pull(store, rel, version, std::string_view("write_failed"));
    });
    co_await std::move(queueing);
    co_return false;
  }
  if (!recorded) {
    auto recording = in_store([rel, write_version, digest](const db::StateDb& store) {
      db::upsert_file_state(store, rel, write_version, digest);
    });
    co_await std::move(recording);
  }
  detail::log().info("[halvex] {} ⬇️ remoto aplicado: {} v{}", label_, rel, write_version);
  emit(progress::FileDone{config_.space_id, rel, write_version, bytes, false});
  co_return true;
}

Async<std::optional<std::string>> EngineCore::keep_local_before_regression(std::string rel, std::string remote_text,
                                                                           std::string version, std::string remote_hash,
                                                                           std::string local_text) {
  conflicts::CopyOrigin origin{conflicts::CopyHolds::kLocal, conflicts::CopyReason::kRegression, version, remote_hash};
  auto copying = write_conflict_copy(rel, local_text, std::move(origin));
  std::optional<std::string> copy = co_await std::move(copying);
  if (!copy) co_return std::nullopt;
  auto resolving = resolve_local(rel);
  Result<fs::path> path = co_await std::move(resolving);
  if (!path) co_return copy;
  // Over the text copied and nothing newer: an edit made since is the person's, and goes up as one.
  detail::ExpectedLocal expected{local_text, config_.max_file_size_bytes};
  auto writing = write_and_record(rel, std::move(*path), std::move(expected), std::move(remote_text), version,
                                  std::move(remote_hash));
  if (!co_await std::move(writing)) {
    detail::log().warn("[halvex] {} ⚠️ regressão em {}: o ficheiro mudou entretanto — fica como edição local", label_,
                       rel);
  }
  co_return copy;
}

EngineCore::RowLook EngineCore::look_and_write_now(const api::ChangeRow& probe, std::string remote_text,
                                                  platform::files::Flush flush) {
  RowLook look;
  look.remote_text = std::move(remote_text);
  look.held = db::is_pending_delete(db_, probe.path);
  if (look.held) return look;
  look.state = db::file_state(db_, probe.path);
  if (decide::is_stale(probe, look.state)) return look;
  look.path = engine::resolve_in_sync_dir(fs::path(config_.sync_dir), probe.path);
  if (!*look.path) return look;
  // What the strand would look at next, in its order: the size, the mark, the local file.
  if (look.remote_text.size() > config_.max_file_size_bytes) return look;
  mark_remote_writing(probe.path);
  look.local = inspect_now(*options_.file_ops, **look.path, config_.max_file_size_bytes);

  look.facts = remote_content_facts_now(db_, probe.path, look.state, side_of(*look.local),
                                        hash::hash_content(look.remote_text));
  const decide::RemoteContentFacts& facts = *look.facts;
  if (decide::on_remote_content(facts) != decide::RemoteContentAction::kWrite ||
      look.local->kind == LocalFile::Kind::kUnreadable) {
    return look;
  }
  // What write_and_record does, without the trip back to the strand in between.
  RowLook::Written written;
  written.echo = suppressed_->register_pending(probe.path, look.remote_text);
  written.outcome = write_and_record_now(*options_.file_ops, *deferred_flush_, db_, **look.path, look.remote_text,
                                         expected_of(*look.local), probe.path, probe.version, facts.remote_hash, flush);
  look.written = std::move(written);
  return look;
}

Async<bool> EngineCore::write_and_record(std::string rel, fs::path path, detail::ExpectedLocal expected,
                                         std::string text, std::string version, std::string digest) {
  // What write_remote_text does around the write, with the state recorded in the same job.
  mark_remote_writing(rel);
  const suppressed::SuppressedWrites::Id id = suppressed_->register_pending(rel, text);
  const auto flush = feed_batch_open_ ? platform::files::Flush::kLater : platform::files::Flush::kNow;
  auto job = [store = db_, ops = options_.file_ops, deferred = deferred_flush_, path = std::move(path),
              expected = std::move(expected), text = std::move(text), rel, version = std::move(version),
              digest = std::move(digest), flush] {
    return write_and_record_now(*ops, *deferred, store, path, text, expected, rel, version, digest, flush);
  };
  auto writing = platform::runtime::blocking(std::move(job));
  detail::WriteOutcome outcome = co_await std::move(writing);
  auto settling = settle_remote_write(std::move(rel), id, std::move(outcome));
  co_return co_await std::move(settling);
}

Async<bool> EngineCore::apply_remote_delete(api::ChangeRow change, std::optional<db::FileState> state) {
  const std::string rel = change.path;
  const std::string version = change.version;
  if (decide::is_stale(change, state)) co_return false;
  auto resolving = resolve_local(rel);
  const Result<fs::path> path = co_await std::move(resolving);
  if (!path) {
    detail::log().warn("[halvex] {} ⛔ remoção remota recusada: {}", label_, path.error());
    co_return false;
  }
  mark_remote_writing(rel);

  // An edit not yet uploaded (or a file never synced, or one that cannot be compared) wins over
  // the delete: it stays, and the tombstone makes its upload a new file at the deleted version.
  auto inspecting = inspect_local(*path);
  const LocalFile local = co_await std::move(inspecting);
  const decide::RemoteDeleteAction action = decide::on_remote_delete(side_of(local), decide::synced_hash(state));
  const bool keep = action != decide::RemoteDeleteAction::kRemoveLocal;
  if (!keep) {
    Status removed;
    if (local.kind == LocalFile::Kind::kText) {
      auto removing = remove_file(options_.file_ops, *path);
      removed = co_await std::move(removing);
    }
    if (!removed) {
      // The file still holds the last synced text. A plain tombstone would make it look like a
      // new file and bring it back to the service; this one keeps its hash as the synced one,
      // so it is left alone by the uploads and removed by the tombstone step once it can be.
      auto recording = in_store([rel, version, digest = hash::hash_content(local.text), path = *path](
                                    const db::StateDb& store) {
        db::mark_remote_deleted_unremoved(store, rel, version, digest);
        db::clear_pending_pull(store, rel);
        // What the leftover is, so that the tombstone step can tell it from the same text written
        // there again later.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          db::record_stats(store, {db::StatCacheEntry{rel, file_stat_of(st), digest, wall_clock_ns()}});
        }
      });
      co_await std::move(recording);
      unmark_remote_writing(rel);
      detail::log().warn("[halvex] {} ⚠️ remoto apagou {}, mas o ficheiro local não pôde ser removido: {} — "
                         "nova tentativa na próxima ronda",
                         label_, rel, removed.error());
      emit(progress::Warning{fmt::format(
          "'{}' foi apagado noutro dispositivo, mas não foi possível removê-lo desta pasta ({}). O ficheiro não volta "
          "a ser enviado; a remoção será tentada de novo.",
          rel, removed.error().outermost())});
      co_return false;
    }
    auto pruning = prune_empty_dirs_upward(rel);
    co_await std::move(pruning);
  }
  // A kept file that is not text could never be uploaded. A pull still queued for the path is
  // older than this delete.
  const bool upload = action == decide::RemoteDeleteAction::kKeepLocalAndUpload;
  auto recording = in_store([rel, version, upload](const db::StateDb& store) {
    db::mark_remote_deleted(store, rel, version);
    db::clear_pending_pull(store, rel);
    if (upload) db::append_change_journal(store, rel, db::kChangeEvent);
  });
  co_await std::move(recording);
  if (keep) {
    unmark_remote_writing(rel);
    detail::log().warn(
        "[halvex] {} ✋ remoto apagou {}, mas o ficheiro local tem conteúdo por sincronizar — mantido, será enviado "
        "como ficheiro novo",
        label_, rel);
  }
  co_return true;
}

Async<bool> EngineCore::apply_remote_rename(api::ChangeRow change, bool old_text_behind) {
  const std::string from = *change.rename_from;
  const std::string to = change.path;
  const std::string version = change.version;
  // A file at an ignored path never came from this side: leave it and fetch the new one.
  const bool from_ignored = ignore::should_ignore(config_.ignore, from);

  auto loading = in_store([from, to](const db::StateDb& store) {
    return std::make_pair(db::file_state(store, from), db::file_state(store, to));
  });
  const auto states = co_await std::move(loading);
  const std::optional<db::FileState>& from_state = states.first;
  const std::optional<db::FileState>& to_state = states.second;
  if (decide::is_stale(change, from_state)) co_return false;

  auto resolving_to = resolve_local(to);
  const Result<fs::path> to_path = co_await std::move(resolving_to);
  if (!to_path) {
    detail::log().warn("[halvex] {} ⛔ rename remoto recusado: {}", label_, to_path.error());
    co_return false;
  }
  std::optional<fs::path> from_path;
  if (!from_ignored && from != to) {
    auto resolving_from = resolve_local(from);
    Result<fs::path> resolved = co_await std::move(resolving_from);
    if (!resolved) {
      detail::log().warn("[halvex] {} ⛔ rename remoto recusado: {}", label_, resolved.error());
      co_return false;
    }
    from_path = std::move(*resolved);
  }
  // Moving an unchanged old file over a newer text would put the old text back and step the state
  // back, so that the newer text, when its own row comes, would read as a regression. An edit made
  // here still moves, to be merged with the newer text by its upload.
  if (from_path && decide::is_overtaken_rename(change, to_state)) {
    auto inspecting = inspect_local(*from_path);
    const LocalFile old_file = co_await std::move(inspecting);
    if (!decide::holds_unsynced_text(side_of(old_file), decide::synced_hash(from_state))) {
      detail::log().info(
          "[halvex] {} remoto rename {} → {} v{}: {} já tem uma versão mais recente (v{}) — só {} é removido", label_,
          from, to, version, to, to_state->remote_version.value_or("?"), from);
      api::ChangeRow gone{from, std::nullopt, version, true, std::nullopt};
      auto deleting = apply_remote_delete(std::move(gone), from_state);
      co_return co_await std::move(deleting);
    }
  }
  mark_remote_writing(from);
  mark_remote_writing(to);
  auto creating = create_parent_dirs(options_.file_ops, *to_path);
  co_await std::move(creating);

  // What already sits at the new path is replaced only when it is what was last synced there;
  // anything else (an edit not yet uploaded, a file that is not text) moves aside first.
  bool replace_target = false;
  std::optional<decide::LocalSide> at_target;  // what stays at the new path when nothing moves there
  if (from != to) {
    auto looking = is_directory_at(*to_path);
    if (co_await std::move(looking)) {
      auto keeping = rename_onto_folder(change, from_path, from_state);
      co_return co_await std::move(keeping);
    }
    auto inspecting = inspect_local(*to_path);
    const LocalFile existing = co_await std::move(inspecting);
    const bool move_aside_first = decide::on_rename_target(side_of(existing), decide::synced_hash(to_state),
                                                             decide::synced_hash(from_state)) ==
                                  decide::RenameTargetAction::kMoveAside;
    replace_target = existing.kind != LocalFile::Kind::kAbsent && !move_aside_first;
    if (replace_target) at_target = side_of(existing);
    if (move_aside_first) {
      auto moving = move_aside(to);
      const Result<std::string> moved = co_await std::move(moving);
      if (!moved) {
        detail::log().warn("[halvex] {} ⚠️ rename {} → {}: {} tem conteúdo local que não pôde ser posto de parte ({}) — "
                           "rename não aplicado",
                           label_, from, to, to, moved.error());
        co_return false;
      }
      detail::log().warn("[halvex] {} 📋 rename {} → {}: o ficheiro local em {} foi movido para {}", label_, from, to,
                         to, *moved);
      emit(progress::Warning{fmt::format(
          "O ficheiro local '{}' foi movido para '{}' para dar lugar a '{}', renomeado noutro dispositivo.", to, *moved,
          from)});
    }
  }

  bool materialized = false;
  bool moved_old = false;
  bool owe_renamed_text = false;
  std::string digest;
  std::string recorded_version = version;
  if (from_path) {
    auto moving = move_file(options_.file_ops, *from_path, *to_path, replace_target);
    Status moved = co_await std::move(moving);
    if (!moved && moved.error().os_errno() == EEXIST) {
      // Written at the new path since it was looked at: that file is someone's edit and moves
      // aside before the renamed file takes the name.
      auto moving_aside = move_aside(to);
      const Result<std::string> aside = co_await std::move(moving_aside);
      if (aside) {
        detail::log().warn("[halvex] {} 📋 rename {} → {}: o ficheiro local em {} foi movido para {}", label_, from,
                           to, to, *aside);
        emit(progress::Warning{fmt::format(
            "O ficheiro local '{}' foi movido para '{}' para dar lugar a '{}', renomeado noutro dispositivo.", to,
            *aside, from)});
        auto moving_again = move_file(options_.file_ops, *from_path, *to_path, false);
        moved = co_await std::move(moving_again);
      }
      if (!moved && moved.error().os_errno() == EEXIST) {
        // A folder made at the new path since it was looked at.
        auto looking = is_directory_at(*to_path);
        if (co_await std::move(looking)) {
          auto keeping = rename_onto_folder(change, from_path, from_state);
          co_return co_await std::move(keeping);
        }
        detail::log().warn("[halvex] {} ⚠️ rename {} → {}: {} tem conteúdo local que não pôde ser posto de parte — "
                           "rename não aplicado",
                           label_, from, to, to);
        co_return false;
      }
    }
    if (moved) {
      materialized = true;
      moved_old = true;
    } else if (moved.error().os_errno() != ENOENT) {
      detail::log().warn("[halvex] {} rename {} → {} falhou: {}; tentar GET", label_, from, to, moved.error());
    }
  }
  if (!materialized) {
    auto settling = settle_feed_batch();
    co_await std::move(settling);
    auto fetching = fetch_remote_content(to);
    Result<api::FileContent> fetched = co_await std::move(fetching);
    if (!fetched) {
      detail::log().warn("[halvex] {} rename pós-delete: GET {} falhou: {}", label_, to, fetched.error());
      // As for a content row: the cursor moves past this row, so only a pending pull brings the
      // renamed text here (a "gone" answer included: the row says the file lives at its new name).
      if (!api::is_terminal_client_error(fetched.error()) || detail::is_gone(fetched.error())) {
        owe_renamed_text = true;
      }
    } else {
      const std::string fetched_hash = hash::hash_content(fetched->content);
      auto writing = write_remote_text(to, std::move(fetched->content));
      if (co_await std::move(writing)) {
        detail::log().info("[halvex] {} rename pós-delete materializado via GET: {} → {} v{}", label_, from, to, version);
        materialized = true;
        digest = fetched_hash;
        recorded_version = decide::version_of_fetched(version, fetched->version);
      } else {
        detail::log().warn("[halvex] {} rename pós-delete: write {} falhou", label_, to);
        owe_renamed_text = true;
      }
    }
  }

  if (!materialized && at_target) {
    switch (decide::text_at_rename_target(*at_target, decide::synced_hash(to_state), decide::synced_hash(from_state))) {
      case decide::TextAtRenameTarget::kSyncedThere:
        digest = *decide::synced_hash(to_state);
        recorded_version = to_state->remote_version.value_or(std::string());
        break;
      case decide::TextAtRenameTarget::kRenamedBefore:
        // As for a file moved now: it keeps the version its text was synced at, and the renamed
        // text, if newer, is still owed.
        digest = *decide::synced_hash(from_state);
        recorded_version = from_state->remote_version.value_or(std::string());
        break;
      case decide::TextAtRenameTarget::kUnknown:
        break;
    }
    if (!digest.empty()) {
      detail::log().info("[halvex] {} remoto rename {} → {} v{}: {} já tem o texto sincronizado (v{})", label_, from, to,
                         version, to, recorded_version.empty() ? "?" : recorded_version);
    }
  }

  // The moved file keeps the state it had: its last synced text (not what is on disk now), so an
  // edit made before the rename arrived still counts as an edit and is uploaded under the new name.
  bool pending_edit = false;
  if (moved_old) {
    const std::optional<std::string> synced = decide::synced_hash(from_state);
    digest = synced.value_or(std::string());
    if (old_text_behind) {
      // The moved text is not the one the service renamed: recorded under the rename's version,
      // an edit of it would be sent as if based on the newer text and replace that. It keeps the
      // version it was synced at, and the renamed text is fetched under the new name.
      recorded_version = from_state ? from_state->remote_version.value_or(std::string()) : std::string();
      owe_renamed_text = true;
      detail::log().info("[halvex] {} remoto rename {} → {} v{}: o texto aqui é anterior (v{}) — o texto renomeado "
                         "fica nos pulls pendentes",
                         label_, from, to, version, recorded_version.empty() ? "?" : recorded_version);
    }
    auto inspecting = inspect_local(*to_path);
    const LocalFile moved_file = co_await std::move(inspecting);
    pending_edit = decide::holds_unsynced_text(side_of(moved_file), synced);
  }
  auto recording = in_store([from, to, version, recorded_version, digest, pending_edit, owe_renamed_text](
                                const db::StateDb& store) {
    db::rename_file_state(store, from, to, recorded_version, digest);
    // The old path keeps the rename's version as a tombstone: a run stopped before the cursor
    // moved past this page reads the page again, and its older rows of the old path are then
    // stale instead of writing that path's text back.
    if (from != to) db::mark_remote_deleted(store, from, version);
    db::mark_journal_processed_for_path(store, from);
    db::mark_journal_processed_for_path(store, to);
    if (pending_edit) db::append_change_journal(store, to, db::kChangeEvent);
    if (owe_renamed_text) db::add_pending_pull(store, to, version, kReasonContentFetchFailed);
  });
  co_await std::move(recording);
  if (pending_edit) unmark_remote_writing(to);
  if (!from_ignored) {
    auto pruning = prune_empty_dirs_upward(from);
    co_await std::move(pruning);
  }
  detail::log().info("[halvex] remoto rename {} → {} v{} (materialized={})", from, to, version, materialized);
  co_return materialized;
}

Async<bool> EngineCore::rename_onto_folder(api::ChangeRow change, std::optional<fs::path> from_path,
                                           std::optional<db::FileState> from_state) {
  const std::string from = *change.rename_from;
  const std::string to = change.path;
  // The renamed text: the old file as it is here (an edit made here included), or the service's.
  std::optional<std::string> text;
  std::string recorded_version = change.version;
  std::optional<std::string> digest;
  bool took_old_file = false;
  if (from_path) {
    auto inspecting = inspect_local(*from_path);
    LocalFile old_file = co_await std::move(inspecting);
    if (old_file.kind == LocalFile::Kind::kText) {
      digest = decide::synced_hash(from_state);
      text = std::move(old_file.text);
      took_old_file = true;
    }
  }
  if (!text) {
    auto settling = settle_feed_batch();
    co_await std::move(settling);
    auto fetching = fetch_remote_content(to);
    Result<api::FileContent> fetched = co_await std::move(fetching);
    if (!fetched) {
      detail::log().warn("[halvex] {} rename {} → {}: {} é uma pasta aqui, e GET {} falhou: {}", label_, from, to, to, to,
                         fetched.error());
      co_return false;
    }
    recorded_version = decide::version_of_fetched(change.version, fetched->version);
    digest = hash::hash_content(fetched->content);
    text = std::move(fetched->content);
  }

  // Both names can't be here at once: the folder stays, the renamed text goes beside it.
  auto copying = write_conflict_copy(to, *text);
  const std::optional<std::string> copy = co_await std::move(copying);
  if (!copy) {
    detail::log().warn("[halvex] {} ⚠️ rename {} → {}: {} é uma pasta aqui e a cópia não pôde ser escrita — rename "
                       "não aplicado",
                       label_, from, to, to);
    co_return false;
  }
  // The old name goes: the service no longer has it, and its text is in the copy. Something there
  // that is no text was not taken, and stays.
  if (took_old_file) {
    mark_remote_writing(from);
    auto removing = remove_file(options_.file_ops, *from_path);
    if (const Status removed = co_await std::move(removing); !removed) {
      detail::log().warn("[halvex] {} rename {} → {}: {} não pôde ser removido: {}", label_, from, to, from,
                         removed.error());
    }
  }
  // The state follows the rename, so that the folder standing at a synced file's path is that
  // file's delete, as for any file replaced by a folder here: the folder's push sends it.
  auto recording = in_store([from, to, recorded_version, version = change.version,
                             digest = digest.value_or(std::string())](const db::StateDb& store) {
    db::rename_file_state(store, from, to, recorded_version, digest);
    db::mark_remote_deleted(store, from, version);  // as for any rename: its page may be read again
    db::mark_journal_processed_for_path(store, from);
    db::mark_journal_processed_for_path(store, to);
    db::append_change_journal(store, to, db::kChangeEvent);
  });
  co_await std::move(recording);
  auto pruning = prune_empty_dirs_upward(from);
  co_await std::move(pruning);
  detail::log().warn("[halvex] {} 📋 rename remoto {} → {} v{}: {} é uma pasta aqui — texto guardado em {}", label_, from,
                     to, change.version, to, *copy);
  emit(progress::Warning{fmt::format(
      "'{}' foi renomeado noutro dispositivo para '{}', que aqui é uma pasta; o texto foi guardado em '{}'.", from, to,
      *copy)});
  co_return true;
}

}  // namespace sync_core::engine
