// Downloads of the files the remote manifest holds and the folder lacks (or holds stale), eight at
// a time and each under a time limit, the retry of those that failed before, and the helpers the
// remote side uses before it writes over a local file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

namespace {

using FetchOutcome = EngineCore::FetchOutcome;
using detail::saturating_add;
using detail::within;

constexpr std::size_t kParallelDownloads = 8;
constexpr std::int64_t kRetryBatch = 50;
constexpr unsigned kRequestsPerDownload = 3;
constexpr unsigned kMaxConflictAlternatives = 1000;
constexpr std::string_view kReasonPullFailed = "fetch_manifest_entry returned Failed";
constexpr std::string_view kReasonRetryFailed = "retry: fetch_manifest_entry returned Failed";
constexpr std::string_view kReasonAuth = "auth_error";

// "287ms" below one second, "2.037s" from one second on.
std::string compact_duration(std::chrono::milliseconds delay) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, fraction);
}


// The triple one download slot yields.
struct SlotResult {
  std::string path;
  std::string version;
  FetchOutcome outcome = FetchOutcome::kFailed;
};

// Shared by the download slots of one pass and its progress logger. The slots run on the engine's
// strand; the counters are atomic because the logger only reads them.
struct DownloadPass {
  std::deque<api::ManifestEntry> queue;
  std::vector<SlotResult> results;  // in order of completion
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
};

// The fixed limit of one download is for a small text. A large one takes longer on a slow link and
// must still arrive: the limit grows with the text's size (the largest a file may have when the
// size is not known), and a transfer that stops moving is cut off by the request's stall limit.
constexpr std::uint64_t kSlowLinkBytesPerSecond = 16 * 1024;
constexpr std::chrono::hours kLongestDownload{24};

std::chrono::milliseconds download_time_limit(std::chrono::milliseconds base, std::optional<std::uint64_t> size,
                                              std::uint64_t max_file_size_bytes) {
  const std::uint64_t bytes = std::min(size.value_or(max_file_size_bytes), max_file_size_bytes);
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestDownload);
  const auto transfer = std::chrono::milliseconds(std::min<std::uint64_t>(
      bytes / kSlowLinkBytesPerSecond * 1000, static_cast<std::uint64_t>(longest.count())));
  return std::min(base + transfer, longest);
}

Async<void> download_slot(std::shared_ptr<EngineCore> engine, std::shared_ptr<DownloadPass> pass) {
  while (!pass->queue.empty()) {
    api::ManifestEntry entry = std::move(pass->queue.front());
    pass->queue.pop_front();
    SlotResult result{entry.path, entry.version, FetchOutcome::kFailed};
    const std::chrono::milliseconds limit =
        download_time_limit(engine->timings().download_limit, entry.size, engine->config().max_file_size_bytes);
    auto fetching = engine->fetch_manifest_entry(std::move(entry));
    auto limited = within(std::move(fetching), limit);
    const std::optional<FetchOutcome> outcome = co_await std::move(limited);
    if (outcome) {
      result.outcome = *outcome;
    } else {
      detail::log().warn("[halvex] {} ⏱️  slot timeout ({}s) em {} — marcando falhado", engine->label(),
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count(), result.path);
    }
    const bool ok = result.outcome == FetchOutcome::kDownloaded || result.outcome == FetchOutcome::kSkipped ||
                    result.outcome == FetchOutcome::kGone;
    (ok ? pass->done : pass->failed).fetch_add(1, std::memory_order_relaxed);
    pass->results.push_back(std::move(result));
  }
}

// Runs the pass's queue through at most 8 slots: a new download starts as soon as one ends. An
// abort of the awaiting task cancels every slot and waits for them before it unwinds.
Async<void> download_all(std::shared_ptr<EngineCore> engine, std::shared_ptr<DownloadPass> pass) {
  // The slots share the pass's queue and results: they run on the engine's strand, whatever
  // executor the caller is on.
  const std::size_t count = std::min(kParallelDownloads, pass->queue.size());
  auto running = detail::run_side_by_side(engine->strand(), count, [&] { return download_slot(engine, pass); });
  co_await std::move(running);
}

Async<void> progress_logger(std::shared_ptr<EngineCore> engine, std::shared_ptr<DownloadPass> pass,
                            std::uint64_t total) {
  platform::runtime::Ticker ticker(engine->strand(), engine->timings().pull_progress_period);
  for (;;) {
    auto ticking = ticker.tick();
    co_await std::move(ticking);
    const std::uint64_t done = pass->done.load(std::memory_order_relaxed);
    const std::uint64_t failed = pass->failed.load(std::memory_order_relaxed);
    if (done == 0 && failed == 0) continue;
    detail::log().info("[halvex] {} 📥 pull_manifest progresso: {}/{} ({} falhas)", engine->label(), done, total,
                       failed);
    const auto& clock = engine->clock();
    engine->update_status([&](status::EngineStatus& status) {
      status.pull_done = done;
      status.touch_progress(clock);
    });
  }
}

// Which entries a pull downloads, checked in one job on the pool.
struct Selection {
  std::vector<api::ManifestEntry> selected;
  std::uint64_t held_by_pending_delete = 0;
  std::uint64_t deleted_during_start = 0;  // left to the live loop, which sends their deletes
  std::uint64_t delete_queued = 0;         // left to the outbox, which sends their deletes
  std::vector<std::pair<std::string, Error>> refused;
  std::vector<std::string> ignored;
};

// The join of the entries' paths onto the sync folder, with each directory's ancestors looked at
// once: a path whose directory has joined once joins the same way (the join only follows the
// ancestors), so only the lexical checks are left for it. A directory that was refused is joined
// again for every path below it, so that each refusal names its own path.
class DirectoryJoins {
 public:
  explicit DirectoryJoins(fs::path sync_dir) : sync_dir_(std::move(sync_dir)) {}

  Result<fs::path> resolve(std::string_view rel) {
    if (const Status checked = check_relative_path(rel); !checked) return std::unexpected(checked.error());
    const std::string dir = fs::path(std::string(rel)).parent_path().native();
    if (joined_.contains(dir)) return sync_dir_ / fs::path(std::string(rel));
    Result<fs::path> path = engine::resolve_in_sync_dir(sync_dir_, rel);
    if (path) joined_.insert(dir);
    return path;
  }

 private:
  fs::path sync_dir_;
  std::set<std::string, std::less<>> joined_;
};

Selection select_downloads(const db::StateDb& store, const fs::path& sync_dir, const std::vector<std::string>& ignore,
                           const std::vector<api::ManifestEntry>& entries, const StartupSightings& sightings,
                           const std::atomic<bool>& abandoned) {
  Selection out;
  const std::set<std::string, std::less<>> held = db::pending_delete_paths(store);
  const std::set<std::string, std::less<>> unsent = EngineCore::paths_with_unsent_changes(store);
  const std::map<std::string, db::FileState, std::less<>> states = db::all_file_states(store);
  DirectoryJoins joins(sync_dir);
  for (const api::ManifestEntry& entry : entries) {
    if (abandoned.load(std::memory_order_relaxed)) break;
    auto path = joins.resolve(entry.path);
    if (!path) {
      out.refused.emplace_back(entry.path, std::move(path.error()));
      continue;
    }
    if (ignore::should_ignore(ignore, entry.path)) {
      out.ignored.push_back(entry.path);
      continue;
    }
    if (held.contains(entry.path)) {
      ++out.held_by_pending_delete;
      continue;
    }
    std::optional<db::FileState> state;
    if (const auto found = states.find(entry.path); found != states.end()) state = found->second;
    struct stat st {};
    const bool present = ::stat(path->c_str(), &st) == 0;
    const bool unchanged_remotely =
        state && state->remote_version && *state->remote_version == entry.version && !state->is_deleted;
    // Looked at after the stat: a file removed since the watcher was armed has been reported by
    // now, and its delete goes out from the live loop. A folder moved away is reported alone.
    if (unchanged_remotely && !present && (sightings.seen(entry.path) || sightings.removal_covers(entry.path))) {
      ++out.deleted_during_start;
      continue;
    }
    // A delete the service has not taken yet (it failed, or the run stopped first) is still in the
    // outbox, which sends it after the pull: brought back now, the replay would find the file
    // there and the delete would be undone.
    if (unchanged_remotely && !present && lies_at_or_below(unsent, entry.path)) {
      ++out.delete_queued;
      continue;
    }
    const bool wanted = !unchanged_remotely || !present;
    if (wanted) out.selected.push_back(entry);
  }
  return out;
}

// Sets the flag when the awaiting coroutine goes, however it goes, so a job it started stops early.
class AbandonOnExit {
 public:
  AbandonOnExit() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~AbandonOnExit() { flag_->store(true); }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  std::shared_ptr<std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Books every slot result into the pending pulls; answers the counts and whether any was refused.
struct Booking {
  EngineCore::PullCounts counts;
  std::uint64_t refused = 0;  // of counts.failed: never to be retried
  bool auth_refused = false;
};

Booking book_results(const db::StateDb& store, const std::vector<SlotResult>& results, bool retry_pass) {
  Booking booking;
  // A retried text is fetched beside the live loop, whose feed may meanwhile have asked again for
  // a newer version of the same path (its text could not be fetched): that pull stays.
  std::map<std::string, std::string, std::less<>> asked_now;
  if (retry_pass) {
    for (db::PendingPull& pull : db::list_pending_pulls(store, -1)) asked_now.emplace(pull.path, pull.version);
  }
  for (const SlotResult& result : results) {
    switch (result.outcome) {
      case FetchOutcome::kDownloaded:
      case FetchOutcome::kSkipped:
      case FetchOutcome::kGone:
        ++booking.counts.ok;
        if (const auto asked = asked_now.find(result.path); asked != asked_now.end() && asked->second != result.version) {
          break;
        }
        db::clear_pending_pull(store, result.path);
        break;
      case FetchOutcome::kFailed:
        ++booking.counts.failed;
        db::add_pending_pull(store, result.path, result.version,
                             retry_pass ? kReasonRetryFailed : kReasonPullFailed);
        break;
      case FetchOutcome::kRefused:
        ++booking.counts.failed;
        ++booking.refused;
        db::clear_pending_pull(store, result.path);
        break;
      case FetchOutcome::kAuthError:
        ++booking.counts.failed;
        booking.auth_refused = true;
        // A retry leaves the row as it was: the token, not the file, is what failed.
        if (!retry_pass) db::add_pending_pull(store, result.path, result.version, kReasonAuth);
        break;
    }
  }
  return booking;
}

// download_all, then the booking of its results into `booked`.
Async<void> download_and_book(std::shared_ptr<EngineCore> engine, std::shared_ptr<DownloadPass> pass, bool retry_pass,
                              std::shared_ptr<Booking> booked) {
  auto downloading = download_all(engine, pass);
  co_await std::move(downloading);
  auto booking = engine->in_store([results = pass->results, retry_pass](const db::StateDb& store) {
    return book_results(store, results, retry_pass);
  });
  *booked = co_await std::move(booking);
}

// What one retry pass downloads. Files a cancelled held delete queued are all taken at once: the
// user asked for them back and waits, and none of them has failed yet. The batch limit is for
// downloads that failed before, which would otherwise keep a pass busy with what keeps failing.
struct RetryList {
  std::vector<db::PendingPull> pulls;
  std::size_t restores = 0;
  // Each pull's file state as listed, by path: what its fetched text is later weighed against.
  std::map<std::string, std::optional<db::FileState>, std::less<>> states;
};

RetryList pulls_to_retry(const db::StateDb& store) {
  RetryList out;
  out.pulls = db::list_pending_pulls_with_error(store, detail::kRestoreReason);
  out.restores = out.pulls.size();
  const auto wanted = static_cast<std::int64_t>(out.restores) + kRetryBatch;
  std::int64_t others = 0;
  for (db::PendingPull& pull : db::list_pending_pulls(store, wanted)) {
    if (others == kRetryBatch) break;
    if (pull.last_error && *pull.last_error == detail::kRestoreReason) continue;
    out.pulls.push_back(std::move(pull));
    ++others;
  }
  for (const db::PendingPull& pull : out.pulls) out.states.emplace(pull.path, db::file_state(store, pull.path));
  return out;
}

// The fetches of one retry pass: its queue, each entry with its state as listed, and the answers
// in order of completion.
struct FetchPass {
  struct Queued {
    api::ManifestEntry entry;
    std::optional<db::FileState> listed_state;
  };
  std::deque<Queued> queue;
  std::vector<EngineCore::FetchedEntry> fetched;
};

Async<void> fetch_slot(std::shared_ptr<EngineCore> engine, std::shared_ptr<FetchPass> pass) {
  while (!pass->queue.empty()) {
    FetchPass::Queued queued = std::move(pass->queue.front());
    pass->queue.pop_front();
    EngineCore::FetchedEntry result{queued.entry.path, queued.entry.version, FetchOutcome::kFailed, std::nullopt,
                                    std::nullopt};
    const std::chrono::milliseconds limit = download_time_limit(engine->timings().download_limit, queued.entry.size,
                                                                engine->config().max_file_size_bytes);
    auto fetching = engine->fetch_entry_content(std::move(queued.entry));
    auto limited = within(std::move(fetching), limit);
    std::optional<EngineCore::FetchedEntry> fetched = co_await std::move(limited);
    if (fetched) result = std::move(*fetched);
    result.listed_state = std::move(queued.listed_state);
    pass->fetched.push_back(std::move(result));
  }
}

// Each fetched text applied in turn, then all of them booked into `booked`.
Async<void> apply_and_book(std::shared_ptr<EngineCore> engine, std::shared_ptr<std::vector<EngineCore::FetchedEntry>> fetched,
                           std::shared_ptr<Booking> booked) {
  std::vector<SlotResult> results;
  for (EngineCore::FetchedEntry& entry : *fetched) {
    SlotResult result{entry.rel, entry.version, FetchOutcome::kFailed};
    if (entry.settled) {
      result.outcome = *entry.settled;
    } else {
      // A merge uploads: the same limit as a download's keeps a slow answer from holding on.
      auto applying = engine->apply_fetched_content(std::move(entry));
      auto limited = within(std::move(applying), engine->timings().download_limit);
      const std::optional<FetchOutcome> outcome = co_await std::move(limited);
      if (outcome) result.outcome = *outcome;
    }
    results.push_back(std::move(result));
  }
  auto booking = engine->in_store([results = std::move(results)](const db::StateDb& store) {
    return book_results(store, results, true);
  });
  *booked = co_await std::move(booking);
}

// The service's own delay, within the cap.
std::optional<std::chrono::milliseconds> server_delay(const Error& error, std::chrono::milliseconds cap) {
  const auto from_server = api::retry_after_ms(error);
  if (!from_server) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(cap.count(), 0));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*from_server, limit)));
}

std::chrono::milliseconds retry_delay(const Error& error, unsigned attempt, std::chrono::milliseconds base,
                                      std::chrono::milliseconds cap) {
  const auto from_server = server_delay(error, cap);
  const std::chrono::milliseconds wait = from_server ? *from_server : base * (1 << attempt);
  const auto jitter = (static_cast<std::uint32_t>(::getpid()) + attempt) % 100;
  return wait + std::chrono::milliseconds(jitter);
}

}  // namespace

std::set<std::string, std::less<>> EngineCore::paths_with_unsent_changes(const db::StateDb& store) {
  std::set<std::int64_t> terminal;
  for (const db::JournalRow& row : db::list_terminal_journal(store)) terminal.insert(row.seq);
  std::set<std::string, std::less<>> out;
  std::set<std::string, std::less<>> cancelled;
  for (db::JournalRow& row : db::list_unprocessed_journal(store, -1)) {
    if (terminal.contains(row.seq) || out.contains(row.path) || cancelled.contains(row.path)) continue;
    if (db::is_path_cancelled(store, row.path)) {
      cancelled.insert(std::move(row.path));
    } else {
      out.insert(std::move(row.path));
    }
  }
  return out;
}

// ---- Helpers of the remote side's writes

EngineCore::LocalFile EngineCore::inspect_now(LocalFileOps& ops, const fs::path& path, std::uint64_t limit) {
  Result<std::string> text = ops.read_text(path, limit);
  LocalFile local;
  if (text) {
    local.kind = LocalFile::Kind::kText;
    local.text = std::move(*text);
    return local;
  }
  // Something that is there but is no text (binary, too large, unreadable, a dangling link) must
  // not be taken for nothing: it would be written over.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    local.kind = LocalFile::Kind::kUnreadable;
    local.error = std::move(text.error());
  }
  return local;
}

Async<EngineCore::LocalFile> EngineCore::inspect_local(fs::path path) const {
  auto job = [ops = options_.file_ops, path = std::move(path), limit = config_.max_file_size_bytes] {
    return inspect_now(*ops, path, limit);
  };
  auto inspecting = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(inspecting);
}

Async<Result<std::string>> EngineCore::move_aside(std::string rel) {
  auto job = [sync_dir = fs::path(config_.sync_dir), rel, device_id = device_id_, now = clock_->now(),
              ops = options_.file_ops]() -> Result<std::string> {
    HX_TRY(const fs::path from, engine::resolve_in_sync_dir(sync_dir, rel));
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return platform::fail_errno(errno, "lstat");
    if (S_ISDIR(st.st_mode)) return platform::fail_errno(EISDIR, "lstat");
    for (unsigned attempt = 1; attempt <= kMaxConflictAlternatives; ++attempt) {
      std::string copy_rel = conflict_path(rel, device_id, now, attempt);
      HX_TRY(const fs::path to, engine::resolve_in_sync_dir(sync_dir, copy_rel));
      // Never over another file: each copy keeps what it was made for.
      const Status moved = ops->rename_noreplace(from, to);
      if (moved) return copy_rel;
      const int error = moved.error().os_errno();
      if (error == EEXIST) continue;
      if (error != EINVAL && error != ENOSYS) return platform::fail_errno(error, "rename");
      // A file system without no-replace renames: look first; the engine's writers of one path
      // run one after another.
      if (::lstat(to.c_str(), &st) == 0) continue;
      if (const Status renamed = ops->rename(from, to); !renamed) {
        return platform::fail_errno(renamed.error().os_errno(), "rename");
      }
      return copy_rel;
    }
    return platform::fail("nenhum nome livre");
  };
  mark_remote_writing(rel);
  auto moving = platform::runtime::blocking(std::move(job));
  Result<std::string> moved = co_await std::move(moving);
  if (moved) mark_remote_writing(*moved);
  co_return moved;
}

Async<Result<api::FileContent>> EngineCore::fetch_remote_content(std::string rel) {
  auto fetching = api::get_file_content(*client_, config_, token_, std::move(rel), route_options());
  co_return co_await std::move(fetching);
}

Async<bool> EngineCore::write_over_local(std::string rel, LocalFile local, std::string text, std::string version) {
  if (local.kind == LocalFile::Kind::kUnreadable) {
    auto moving = move_aside(rel);
    const Result<std::string> moved = co_await std::move(moving);
    if (!moved && moved.error().os_errno() == EISDIR) {
      auto keeping = keep_beside_folder(std::move(rel), std::move(text), std::move(version));
      co_return co_await std::move(keeping);
    }
    if (!moved) {
      detail::log().warn(
          "[halvex] {} ⚠️ {} não é texto legível ({}) e não pôde ser posto de parte ({}) — remoto não escrito",
          label_, rel, local.error ? local.error->outermost() : std::string("?"), moved.error());
      co_return false;
    }
    detail::log().warn("[halvex] {} 📋 {} não é texto legível ({}); o ficheiro local foi movido para {}", label_, rel,
                       local.error ? local.error->outermost() : std::string("?"), *moved);
    emit(progress::Warning{fmt::format(
        "O ficheiro local '{}' não pôde ser lido como texto; foi movido para '{}' antes de receber a versão remota.",
        rel, *moved)});
  }
  detail::ExpectedLocal expected = expected_of(local);
  auto writing = write_remote_text(std::move(rel), std::move(text), std::move(expected));
  co_return co_await std::move(writing);
}

Async<bool> EngineCore::keep_beside_folder(std::string rel, std::string text, std::string version) {
  // The copy holds the service's text; this side has no text of the name to set against it.
  conflicts::CopyOrigin origin{conflicts::CopyHolds::kRemote, conflicts::CopyReason::kBothEdited, version, {}};
  auto copying = write_conflict_copy(rel, text, std::move(origin));
  const std::optional<std::string> copy = co_await std::move(copying);
  if (!copy) {
    detail::log().warn("[halvex] {} ⚠️ {} é uma pasta aqui e a cópia do texto remoto não pôde ser escrita — remoto não "
                       "escrito",
                       label_, rel);
    co_return false;
  }
  // The state names the service's file, so the folder standing at its path is that file's delete,
  // as for any file replaced by a folder here; both in one job, so no push of the path can come
  // between and take the folder for nothing to send.
  auto recording = in_store([rel, version = std::move(version), digest = hash::hash_content(text)](
                                const db::StateDb& store) {
    db::upsert_file_state(store, rel, version, digest);
    db::append_change_journal(store, rel, db::kChangeEvent);
  });
  co_await std::move(recording);
  detail::log().warn("[halvex] {} 📋 {} é uma pasta aqui — texto remoto guardado em {}", label_, rel, *copy);
  emit(progress::Warning{fmt::format(
      "'{}' mudou no serviço, mas aqui é uma pasta; o texto do serviço foi guardado em '{}'.", rel, *copy)});
  co_return true;
}

// ---- One download

Async<EngineCore::FetchOutcome> EngineCore::fetch_manifest_entry(api::ManifestEntry entry) {
  auto fetching = fetch_entry_content(std::move(entry));
  FetchedEntry fetched = co_await std::move(fetching);
  if (fetched.settled) co_return *fetched.settled;
  auto applying = apply_fetched_content(std::move(fetched));
  co_return co_await std::move(applying);
}

Async<EngineCore::FetchedEntry> EngineCore::fetch_entry_content(api::ManifestEntry entry) {
  const std::string rel = entry.path;
  FetchedEntry out{rel, entry.version, FetchOutcome::kFailed, std::nullopt, std::nullopt};
  auto resolving = resolve_local(rel);
  Result<fs::path> resolved = co_await std::move(resolving);
  if (!resolved) {
    detail::log().warn("[halvex] manifest entrada recusada: {}", resolved.error());
    co_return out;
  }
  const fs::path path = std::move(*resolved);
  const std::uint64_t limit = config_.max_file_size_bytes;

  // Only an entry of the manifest has a hash: the fetch of a retried pull writes nothing to the
  // store, so that it may run beside the live loop.
  if (entry.hash) {
    auto reading = read_local_file(path, limit);
    const Result<std::string> local = co_await std::move(reading);
    if (local && hash::hash_content(*local) == *entry.hash) {
      auto recording = in_store([rel, version = entry.version, digest = *entry.hash](const db::StateDb& store) {
        db::upsert_file_state(store, rel, version, digest);
      });
      co_await std::move(recording);
      emit(progress::FileDone{config_.space_id, rel, entry.version, local->size(), true});
      out.settled = FetchOutcome::kSkipped;
      co_return out;
    }
  }

  // A path the feed removed in this run is most likely gone from the service too (the manifest
  // that named it was older): it is announced once the answer says there is something to fetch.
  bool announced = !removed_by_feed_.contains(rel);
  if (announced) emit(progress::FileStarted{config_.space_id, rel});
  mark_remote_writing(rel);

  std::optional<api::FileContent> content;
  for (unsigned attempt = 0; !content; ++attempt) {
    auto fetching = fetch_remote_content(rel);
    Result<api::FileContent> fetched = co_await std::move(fetching);
    const Error* error_seen = fetched ? nullptr : &fetched.error();
    if (error_seen != nullptr && detail::is_gone(*error_seen) && removed_by_feed_.contains(rel)) {
      detail::log().info("[halvex] {} 🗑️ {} já foi apagado ou renomeado pelo feed — nada a descarregar", label_, rel);
      pull_waits_.erase(rel);
      unmark_remote_writing(rel);
      out.settled = FetchOutcome::kGone;
      co_return out;
    }
    if (!announced) {
      emit(progress::FileStarted{config_.space_id, rel});
      announced = true;
    }
    if (fetched) {
      content = std::move(*fetched);
      pull_waits_.erase(rel);
      break;
    }
    const Error& error = fetched.error();
    const EngineTimings& timings = options_.timings;
    if (const auto wait = server_delay(error, timings.server_wait_cap)) {
      pull_waits_[rel] = std::chrono::steady_clock::now() + *wait;
    }
    if (api::is_too_large(error)) {
      detail::log().warn("[halvex] ⛔ {} não descarregado: {}", rel, error.root_message());
      emit(progress::FileFailed{config_.space_id, rel, error.full()});
      out.settled = FetchOutcome::kRefused;
      co_return out;
    }
    if (api::is_auth_error(error)) {
      detail::log().warn("[halvex] manifest entrada falhou {} (auth): {}", rel, error);
      emit(progress::FileFailed{config_.space_id, rel, error.full()});
      out.settled = FetchOutcome::kAuthError;
      co_return out;
    }
    if (detail::is_gone(error)) {
      // The manifest or the feed says the file is there: a replica that lags, or a delete that the
      // feed has yet to bring. Kept as a pending pull until one or the other settles it.
      detail::log().warn("[halvex] {} ⚠️ {}: o serviço respondeu {} para um ficheiro que o feed dá como vivo — fica "
                         "nos pulls pendentes",
                         label_, rel, error.root_message());
      emit(progress::FileFailed{config_.space_id, rel, error.full()});
      out.settled = FetchOutcome::kFailed;
      co_return out;
    }
    if (api::is_transient(error) && !api::is_terminal_client_error(error) && attempt + 1 < kRequestsPerDownload) {
      const auto delay = retry_delay(error, attempt, timings.download_retry_base, timings.server_wait_cap);
      if (delay > timings.download_wait_in_place) {
        detail::log().warn("[halvex] manifest {}: o serviço pediu para esperar {} — fica nos pulls pendentes", rel,
                           compact_duration(delay));
        out.settled = FetchOutcome::kFailed;
        co_return out;
      }
      detail::log().warn("[halvex] manifest {} falhou (tentativa {}/{}): {} — retry em {}", rel, attempt + 1,
                         kRequestsPerDownload, error, compact_duration(delay));
      auto sleeping = platform::runtime::sleep_for(delay);
      co_await std::move(sleeping);
      continue;
    }
    detail::log().warn("[halvex] manifest entrada falhou {}: {}", rel, error);
    emit(progress::FileFailed{config_.space_id, rel, error.full()});
    out.settled = FetchOutcome::kFailed;
    co_return out;
  }

  out.settled.reset();
  out.content = std::move(content);
  co_return out;
}

Async<EngineCore::FetchOutcome> EngineCore::apply_fetched_content(FetchedEntry fetched) {
  const std::string rel = fetched.rel;
  auto resolving = resolve_local(rel);
  Result<fs::path> resolved = co_await std::move(resolving);
  if (!resolved || !fetched.content) {
    if (!resolved) detail::log().warn("[halvex] manifest entrada recusada: {}", resolved.error());
    co_return FetchOutcome::kFailed;
  }
  const fs::path path = std::move(*resolved);
  std::optional<api::FileContent> content = std::move(fetched.content);
  std::string text = content->content;
  std::string version = content->version;
  std::string digest = hash::hash_content(text);
  std::optional<bool> written;  // set by a merge, which writes the file itself

  auto inspecting = inspect_local(path);
  LocalFile local = co_await std::move(inspecting);
  // Decided as the feed decides a row: against the text last synced, so that a file nobody
  // edited here takes the remote text as it is and only a real local edit is merged.
  struct Look {
    decide::RemoteContentFacts facts;
    std::optional<db::FileState> state;
    bool overtaken = false;
  };
  auto looking = in_store([rel, side = side_of(local), digest, listed = fetched.listed_state,
                           version](const db::StateDb& store) {
    Look look;
    look.state = db::file_state(store, rel);
    look.overtaken = listed && decide::is_overtaken_fetch(*listed, look.state, version);
    look.facts = remote_content_facts_now(store, rel, look.state, side, digest);
    return look;
  });
  const Look look = co_await std::move(looking);
  if (look.overtaken) {
    // A text fetched beside the live loop, which meanwhile applied a newer one (or a delete):
    // written now, it would put the older text back over the newer.
    const std::string now_version = look.state->remote_version.value_or("?");
    detail::log().info("[halvex] {} ⏭️ pull pendente {}: o texto obtido (v{}) não é mais recente do que o já "
                       "registado (v{}) — descartado",
                       label_, rel, version, now_version);
    emit(progress::FileDone{config_.space_id, rel, now_version, 0, true});
    co_return FetchOutcome::kSkipped;
  }
  const decide::RemoteContentFacts& facts = look.facts;
  const decide::RemoteContentAction action = decide::on_remote_content(facts);
  if (action == decide::RemoteContentAction::kKeepRemoteAside ||
      action == decide::RemoteContentAction::kKeepLocal) {
    const std::string& synced = *facts.synced;
    if (action == decide::RemoteContentAction::kKeepRemoteAside) {
      // An older text coming back over a file nobody edited here: the file's text goes beside it
      // for review, and the service's text takes its name.
      auto keeping = keep_local_before_regression(rel, std::move(text), version, digest, local.text);
      const std::optional<std::string> copy = co_await std::move(keeping);
      if (!copy) {
        detail::log().warn("[halvex] {} ⚠️ manifest {}: cópia do local não escrita — fica nos pulls pendentes",
                           label_, rel);
        co_return FetchOutcome::kFailed;
      }
      detail::log().warn("[halvex] {} ⚠️ manifest {}: o remoto é um texto anterior já sincronizado — remoto aplicado; "
                         "cópia do local em {}",
                         label_, rel, *copy);
      emit(progress::Warning{detail::regression_warning(rel, *copy)});
    } else {
      // Only the local side changed: its upload is sent against the version recorded here.
      detail::log().info("[halvex] {} ⏸️ manifest {}: edit local por enviar e remoto igual ao último sincronizado — "
                         "local preservado",
                         label_, rel);
      auto recording = in_store([rel, version, synced](const db::StateDb& store) {
        db::upsert_file_state(store, rel, version, synced);
      });
      co_await std::move(recording);
    }
    emit(progress::FileDone{config_.space_id, rel, version, local.text.size(), true});
    co_return FetchOutcome::kSkipped;
  }
  if (action == decide::RemoteContentAction::kMerge) {
    auto merging = merge_or_keep_both(rel, std::move(local.text), std::move(*content));
    const MergeSettled merged = co_await std::move(merging);
    switch (merged.kind) {
      case MergeSettled::Kind::kMerged:
        detail::log().warn("[halvex] manifest {}: local≠remoto — merge enviado v{}", rel, merged.version);
        break;
      case MergeSettled::Kind::kBothKept:
        detail::log().warn("[halvex] 📋 manifest merge esgotado — cópia: {}", merged.copy);
        break;
      case MergeSettled::Kind::kCopyFailed:
        detail::log().warn("[halvex] 📋 manifest {}: cópia de conflito não escrita — local preservado, remoto não escrito",
                           rel);
        co_return FetchOutcome::kFailed;
      case MergeSettled::Kind::kLocalLeft:
        // Nothing written: the download stays pending and is merged again after the next sign-in,
        // or, put off, from the outbox once the service answers.
        if (merged.deferred) {
          auto deferring = defer_merge(rel, *merged.deferred);
          co_await std::move(deferring);
        }
        co_return merged.give_up == MergeGiveUp::kAuthFailed ? FetchOutcome::kAuthError : FetchOutcome::kFailed;
    }
    text = merged.text;
    version = merged.version;
    digest = hash::hash_content(text);
    written = merged.written;
  }

  const std::uint64_t bytes = text.size();
  if (!written) {
    auto writing = write_over_local(rel, std::move(local), std::move(text), version);
    written = co_await std::move(writing);
  }
  if (!*written) co_return FetchOutcome::kFailed;
  auto recording = in_store([rel, version, digest](const db::StateDb& store) {
    db::upsert_file_state(store, rel, version, digest);
  });
  co_await std::move(recording);
  emit(progress::FileDone{config_.space_id, rel, version, bytes, false});
  co_return FetchOutcome::kDownloaded;
}

// ---- The pull pass

Async<void> EngineCore::pull_missing_from_manifest(std::optional<api::ManifestResponse> manifest) {
  auto pulling = pull_from_manifest(std::move(manifest));
  co_await std::move(pulling);
}

Async<bool> EngineCore::pull_from_manifest(std::optional<api::ManifestResponse> manifest) {
  EngineCore& self = *this;
  // The download slots and the progress logger share the core: the logger may outlive this frame.
  const std::shared_ptr<EngineCore> engine = shared_from_this();
  if (!manifest) {
    auto fetching = api::fetch_space_manifest(*self.client_, self.config_, self.token_, self.route_options());
    Result<api::ManifestResponse> fetched = co_await std::move(fetching);
    if (!fetched) {
      if (api::is_auth_error(fetched.error())) {
        self.mark_auth_failed("pull_missing_from_manifest");
      } else {
        detail::log().warn("[halvex] {} ⚠️ manifest pull: {}", self.label_, fetched.error());
      }
      co_return false;
    }
    // Read after the feed's pass: the cursor stays where the feed left it, and the feed's next
    // read brings the deletes and renames made since, which this manifest only lacks.
    self.feed_cursor_->note_manifest(fetched->commit_hash);
    manifest = std::move(*fetched);
  }

  const AbandonOnExit abandon;
  // The job may outlive an abandoned await: it holds the core through its sightings.
  const std::shared_ptr<const StartupSightings> sightings(engine, &self.startup_sightings_);
  auto selecting = self.in_store([sync_dir = fs::path(self.config_.sync_dir), ignore = self.config_.ignore,
                                  entries = manifest->entries, sightings, abandoned = abandon.flag()](
                                     const db::StateDb& store) {
    return select_downloads(store, sync_dir, ignore, entries, *sightings, *abandoned);
  });
  Selection selection = co_await std::move(selecting);

  for (const auto& [path, error] : selection.refused) {
    self.warn_row_once(path, "[halvex] {} ⛔ manifest: {}", self.label_, error);
  }
  for (const std::string& path : selection.ignored) {
    detail::log().warn("[halvex] {} 🚫 manifest: {} coincide com as regras de ignore — não descarregado", self.label_,
                       path);
  }
  if (selection.deleted_during_start > 0) {
    detail::log().info("[halvex] {} 🗑️ pull: {} ficheiro(s) apagados durante o arranque — não descarregados",
                       self.label_, selection.deleted_during_start);
  }
  if (selection.delete_queued > 0) {
    detail::log().info("[halvex] {} 🗑️ pull: {} ficheiro(s) com delete por enviar — não descarregados", self.label_,
                       selection.delete_queued);
  }
  if (selection.held_by_pending_delete > 0) {
    detail::log().info("[halvex] {} ⏸️  pull: {} path(s) ignorados por intent-to-delete pendente", self.label_,
                       selection.held_by_pending_delete);
  }

  const std::uint64_t total = selection.selected.size();
  if (total == 0) {
    auto storing = self.in_store([feed = self.feed_cursor_, commit = manifest->commit_hash](
                                     const db::StateDb& store) { feed->raise_to_manifest(store, commit); });
    co_await std::move(storing);
    self.emit(progress::PhaseDone{self.config_.space_id, "pull_manifest", 0, 0, 0});
    co_return true;
  }

  detail::log().info("[halvex] {} ⬇️  pull paralelo {} ficheiro(s) ({}x)", self.label_, total, kParallelDownloads);
  self.update_status([&](status::EngineStatus& status) {
    status.pull_total = total;
    status.pull_done = 0;
    status.touch_progress(*self.clock_);
  });

  auto pass = std::make_shared<DownloadPass>();
  pass->queue.assign(std::make_move_iterator(selection.selected.begin()),
                     std::make_move_iterator(selection.selected.end()));
  // Aborted when the pass ends, however it ends.
  const Task logger = platform::runtime::spawn(self.strand_, progress_logger(engine, pass, total));

  // One flush for the pass's files before the states that record them are committed, where a
  // flush per file would cost each download two fsyncs.
  const auto booking = std::make_shared<Booking>();
  auto batched = self.in_write_batch(download_and_book(engine, pass, false, booking));
  const bool committed = co_await std::move(batched);
  const Booking booked = *booking;
  if (!committed) {
    detail::log().warn("[halvex] {} ⚠️ pull: a base de dados falhou o registo dos ficheiros descarregados — cursor mantido",
                       self.label_);
  }
  if (booked.auth_refused) self.mark_auth_failed("pull_missing_from_manifest/parallel");

  // A cursor past a file that is not here would make the feed skip the change that brings it; a
  // text refused for its size is not to be brought anyway.
  if (committed && booked.counts.failed == booked.refused) {
    auto storing = self.in_store([feed = self.feed_cursor_, commit = manifest->commit_hash](
                                     const db::StateDb& store) { feed->raise_to_manifest(store, commit); });
    co_await std::move(storing);
  }

  detail::log().info("[halvex] {} 🏁 pull_manifest {}/{} ok, {} falharam", self.label_, booked.counts.ok, total,
                     booked.counts.failed);
  self.update_status([&](status::EngineStatus& status) {
    status.pull_done = booked.counts.ok;
    status.pull_total = total;
    status.files_done = saturating_add(status.files_done, booked.counts.ok);
    status.files_failed = saturating_add(status.files_failed, booked.counts.failed);
    status.touch_progress(*self.clock_);
  });
  self.emit(progress::PhaseDone{self.config_.space_id, "pull_manifest", total, booked.counts.ok, booked.counts.failed});
  co_return true;
}

Async<EngineCore::PullCounts> EngineCore::retry_pending_pulls() {
  auto fetching = fetch_pending_pulls();
  PullFetches fetches = co_await std::move(fetching);
  auto applying = apply_pending_pulls(std::move(fetches));
  co_return co_await std::move(applying);
}

Async<EngineCore::PullFetches> EngineCore::fetch_pending_pulls() {
  EngineCore& self = *this;
  const std::shared_ptr<EngineCore> engine = shared_from_this();
  auto listing = self.in_store([](const db::StateDb& store) { return pulls_to_retry(store); });
  RetryList listed = co_await std::move(listing);
  // Those the service asked to wait for stay as they are until the wait is over.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(listed.pulls, [&](const db::PendingPull& pull) {
    const auto wait = self.pull_waits_.find(pull.path);
    if (wait == self.pull_waits_.end()) return false;
    if (wait->second > now) return true;
    self.pull_waits_.erase(wait);
    return false;
  });
  PullFetches out;
  const std::vector<db::PendingPull>& pulls = listed.pulls;
  if (pulls.empty()) co_return out;
  detail::log().info("[halvex] {} 🔁 retry de {} pull(s) pendente(s) de rondas anteriores", self.label_, pulls.size());
  if (listed.restores > 0) {
    detail::log().info("[halvex] {} ↩️ {} ficheiro(s) de deletes cancelados a restaurar do remoto", self.label_,
                       listed.restores);
  }

  // A path that can never be written would be retried forever; the next manifest pull selects it
  // again if it becomes writable.
  auto pass = std::make_shared<FetchPass>();
  for (const db::PendingPull& pull : pulls) {
    if (const Status checked = check_relative_path(pull.path); !checked) {
      detail::log().warn("[halvex] {} ⛔ pull pendente descartado: {}", self.label_, checked.error());
      out.dropped.push_back(pull.path);
    } else if (ignore::should_ignore(self.config_.ignore, pull.path)) {
      detail::log().warn("[halvex] {} 🚫 pull pendente descartado: {} coincide com as regras de ignore", self.label_,
                         pull.path);
      out.dropped.push_back(pull.path);
    } else {
      pass->queue.push_back(FetchPass::Queued{api::ManifestEntry{pull.path, pull.version, std::nullopt, std::nullopt},
                                              listed.states[pull.path]});
    }
  }
  // The slots share the pass: they run on the engine's strand, whatever executor the caller is on.
  const std::size_t count = std::min(kParallelDownloads, pass->queue.size());
  auto running = detail::run_side_by_side(self.strand_, count, [&] { return fetch_slot(engine, pass); });
  co_await std::move(running);
  out.fetched = std::move(pass->fetched);
  co_return out;
}

Async<EngineCore::PullCounts> EngineCore::apply_pending_pulls(PullFetches fetches) {
  EngineCore& self = *this;
  const std::shared_ptr<EngineCore> engine = shared_from_this();
  if (!fetches.dropped.empty()) {
    auto dropping = self.in_store([dropped = std::move(fetches.dropped)](const db::StateDb& store) {
      for (const std::string& path : dropped) db::clear_pending_pull(store, path);
    });
    co_await std::move(dropping);
  }
  if (fetches.fetched.empty()) co_return PullCounts{};

  const auto fetched = std::make_shared<std::vector<FetchedEntry>>(std::move(fetches.fetched));
  const auto booking = std::make_shared<Booking>();
  auto batched = self.in_write_batch(apply_and_book(engine, fetched, booking));
  co_await std::move(batched);
  const Booking booked = *booking;
  if (booked.auth_refused) self.mark_auth_failed("retry_pending_pulls");
  if (booked.counts.failed > booked.refused) {
    self.emit(progress::Warning{fmt::format(
        "{} ficheiro(s) ainda não foram descarregados após retry. Próxima ronda tentará de novo.",
        booked.counts.failed - booked.refused)});
  }
  co_return booked.counts;
}

}  // namespace sync_core::engine
