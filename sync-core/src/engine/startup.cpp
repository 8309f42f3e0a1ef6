// The run from its start to the live loop: folder, space lock, side tasks, then the passes that
// bring the folder and the space level, each followed by the authentication check.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine_core.hpp"
#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "sync_core/api.hpp"
#include "sync_core/ignore.hpp"
#include "sync_core/progress.hpp"
#include "sync_core/space_lock.hpp"

namespace sync_core::engine {

namespace {

namespace asio = boost::asio;

using detail::saturating_add;

constexpr std::int64_t kReplayLimit = 5000;
// The pending pull of a file missing here that a start-up without a manifest could not bring back.
constexpr std::string_view kReasonNoManifest = "startup_manifest_unreadable";
constexpr std::size_t kDirectoryWorkers = 8;

std::string pid_form(const std::optional<std::int32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// The folder and its missing parents, with the usual modes (0777 less the umask).
Status make_sync_folder(const fs::path& sync_dir) {
  std::error_code ec;
  fs::create_directories(sync_dir, ec);
  if (!ec && !fs::is_directory(sync_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return platform::fail(Error::from_error_code(ec).add_context(
        fmt::format("criar a pasta de sync {}", platform::files::display(sync_dir))));
  }
  return {};
}

// Directories of the skeleton, shared by the blocking workers that create them. Only the deepest
// ones are made by the workers, each with its missing ancestors: one join and one creation per
// branch, where one per directory would walk a deep branch once for every level of it.
struct DirectoryBatch {
  fs::path sync_dir;
  std::vector<std::string> ignore;
  std::shared_ptr<LocalFileOps> ops;
  std::vector<std::string> dirs;     // sorted, as derive_dirs gives them
  std::vector<std::size_t> leaves;   // the dirs no other dir lies below
  std::vector<char> made;            // per leaf
  std::atomic<std::size_t> next{0};
};

// Names come from the service: they go through the one join, and an ignored directory is never
// made, as no ignored remote path is ever written.
bool make_dir(const DirectoryBatch& batch, const std::string& rel) {
  if (ignore::should_ignore(batch.ignore, rel)) return false;
  auto path = resolve_in_sync_dir(batch.sync_dir, rel);
  if (!path || !batch.ops->create_directories(*path)) return false;
  std::error_code ec;
  return fs::is_directory(*path, ec);
}

void create_some_dirs(DirectoryBatch& batch) {
  for (std::size_t i = batch.next.fetch_add(1); i < batch.leaves.size(); i = batch.next.fetch_add(1)) {
    batch.made[i] = make_dir(batch, batch.dirs[batch.leaves[i]]) ? 1 : 0;
  }
}

// The dir and every ancestor of it exist.
void note_present(std::unordered_set<std::string_view>& present, std::string_view rel) {
  present.insert(rel);
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    present.insert(rel.substr(0, slash));
  }
}

// The ancestors of every branch made exist; those above an ignored branch are made deepest first,
// each success vouching for its own ancestors. A branch that failed is left as it is (its files'
// downloads make their folders, or fail and are retried): trying each of its levels in turn would
// walk a deep branch once per level. Answers how many of the dirs exist.
std::uint64_t settle_ancestors(const DirectoryBatch& batch) {
  std::unordered_set<std::string_view> present;
  std::unordered_set<std::string_view> failed;
  for (std::size_t i = 0; i < batch.leaves.size(); ++i) {
    const std::string& leaf = batch.dirs[batch.leaves[i]];
    if (batch.made[i] != 0) {
      note_present(present, leaf);
    } else if (!ignore::should_ignore(batch.ignore, leaf)) {
      note_present(failed, leaf);
    }
  }
  std::vector<std::string_view> left;
  for (const std::string& rel : batch.dirs) {
    if (!present.contains(rel) && !failed.contains(rel)) left.push_back(rel);
  }
  const auto depth = [](std::string_view rel) { return std::count(rel.begin(), rel.end(), '/'); };
  std::stable_sort(left.begin(), left.end(), [&](std::string_view a, std::string_view b) { return depth(a) > depth(b); });
  for (const std::string_view rel : left) {
    if (!present.contains(rel) && make_dir(batch, std::string(rel))) note_present(present, rel);
  }
  std::uint64_t created = 0;
  for (const std::string& rel : batch.dirs) {
    if (present.contains(rel)) ++created;
  }
  return created;
}

// Creates every directory (with its parents) on several blocking workers at once; answers how
// many exist afterwards. Failures are neither logged nor fatal.
Async<std::uint64_t> create_dirs_parallel(fs::path sync_dir, std::vector<std::string> ignore,
                                          std::shared_ptr<LocalFileOps> ops, std::vector<std::string> dirs) {
  auto batch = std::make_shared<DirectoryBatch>();
  batch->sync_dir = std::move(sync_dir);
  batch->ignore = std::move(ignore);
  batch->ops = std::move(ops);
  batch->dirs = std::move(dirs);
  std::sort(batch->dirs.begin(), batch->dirs.end());
  for (std::size_t i = 0; i < batch->dirs.size(); ++i) {
    const std::string below = batch->dirs[i] + "/";
    const auto next = std::lower_bound(batch->dirs.begin(), batch->dirs.end(), below);
    if (next == batch->dirs.end() || !next->starts_with(below)) batch->leaves.push_back(i);
  }
  batch->made.assign(batch->leaves.size(), 0);
  const std::size_t workers = std::min(kDirectoryWorkers, batch->leaves.size());
  if (workers == 0) co_return 0;

  const auto executor = co_await asio::this_coro::executor;
  auto creating = detail::run_side_by_side(executor, workers, [&]() -> Async<void> {
    return platform::runtime::blocking([batch] { create_some_dirs(*batch); });
  });
  co_await std::move(creating);
  auto settling = platform::runtime::blocking([batch] { return settle_ancestors(*batch); });
  co_return co_await std::move(settling);
}

// What the pull's selection would take for a file known here and missing from the folder, told
// from the state rows instead of a manifest: a live synced file, neither held for a delete, nor
// removed since the start-up began, nor with a delete waiting in the outbox.
std::uint64_t owe_missing_files_now(const db::StateDb& store, const fs::path& sync_dir,
                                    const std::vector<std::string>& ignore, const StartupSightings& sightings) {
  const std::set<std::string, std::less<>> held = db::pending_delete_paths(store);
  const std::set<std::string, std::less<>> unsent = EngineCore::paths_with_unsent_changes(store);
  std::uint64_t owed = 0;
  for (const auto& [rel, state] : db::all_file_states(store)) {
    if (state.is_deleted || !state.remote_version) continue;
    if (ignore::should_ignore(ignore, rel) || held.contains(rel)) continue;
    if (sightings.seen(rel) || sightings.removal_covers(rel) || lies_at_or_below(unsent, rel)) continue;
    const auto path = resolve_in_sync_dir(sync_dir, rel);
    if (!path) continue;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    db::add_pending_pull(store, rel, *state.remote_version, kReasonNoManifest);
    ++owed;
  }
  return owed;
}

}  // namespace

Async<std::uint64_t> EngineCore::owe_missing_files() {
  // The job may outlive an abandoned await: it holds the core through its sightings.
  const std::shared_ptr<const StartupSightings> sightings(shared_from_this(), &startup_sightings_);
  auto owing = in_store([sync_dir = fs::path(config_.sync_dir), ignore = config_.ignore, sightings](
                            const db::StateDb& store) { return owe_missing_files_now(store, sync_dir, ignore, *sightings); });
  co_return co_await std::move(owing);
}

bool EngineCore::end_if_auth_failed() {
  if (!auth_failed()) return false;
  set_phase("auth_failed");
  return true;
}

Async<std::optional<api::ManifestResponse>> EngineCore::bootstrap_skeleton() {
  auto fetching = api::fetch_space_manifest(*client_, config_, token_, route_options());
  Result<api::ManifestResponse> manifest = co_await std::move(fetching);
  if (!manifest) {
    if (api::is_auth_error(manifest.error())) {
      mark_auth_failed("bootstrap_skeleton");
    } else {
      detail::log().warn("[halvex] {} ⚠️ bootstrap manifest: {}", label_, manifest.error());
    }
    co_return std::nullopt;
  }
  feed_cursor_->note_manifest(manifest->commit_hash);

  // An entry the join would refuse as a whole (a path beyond the system's limits) plants no
  // directories either: its ancestors would be walked for nothing, one level at a time.
  std::vector<api::ManifestEntry> walkable;
  walkable.reserve(manifest->entries.size());
  for (const api::ManifestEntry& entry : manifest->entries) {
    const bool nameable = config_.sync_dir.size() + 1 + entry.path.size() < paths::kMaxPathBytes;
    if (nameable && check_relative_path(entry.path)) walkable.push_back(entry);
  }
  std::vector<std::string> dirs = progress::derive_dirs(walkable);
  // A folder removed here and not yet removed there is not made again: removed while the
  // manifest was read, or with its delete still in the outbox, its files are not brought back
  // either, and its delete goes out later in this run.
  auto listing = in_store([](const db::StateDb& store) { return paths_with_unsent_changes(store); });
  const std::set<std::string, std::less<>> unsent = co_await std::move(listing);
  const auto kept_away = std::erase_if(dirs, [&](const std::string& dir) {
    return startup_sightings_.removal_covers(dir) || lies_at_or_below(unsent, dir);
  });
  if (kept_away > 0) {
    detail::log().info("[halvex] {} 🗑️ skeleton: {} pasta(s) apagadas aqui, com o delete por enviar — não criadas",
                       label_, kept_away);
  }
  auto creating =
      create_dirs_parallel(fs::path(config_.sync_dir), config_.ignore, options_.file_ops, std::move(dirs));
  const std::uint64_t created = co_await std::move(creating);
  const std::uint64_t entries = manifest->entries.size();
  detail::log().info("[halvex] {} 📁 skeleton pronto: {} pasta(s) criadas para {} ficheiro(s)", label_, created,
                     entries);
  emit(progress::SkeletonReady{config_.space_id, manifest->entries, created});
  emit(progress::PhaseDone{config_.space_id, "skeleton", entries, created, 0});
  co_return std::optional<api::ManifestResponse>(std::move(*manifest));
}

Async<void> EngineCore::replay_due_outbox(std::function<bool(const db::JournalRow&)> wanted) {
  const std::string now = platform::time::to_rfc3339(clock_->now());
  auto listing = in_store([now](const db::StateDb& store) { return db::list_due_journal(store, kReplayLimit, now); });
  const std::vector<db::JournalRow> rows = co_await std::move(listing);
  for (const db::JournalRow& row : rows) {
    if (auth_failed()) co_return;
    if (ignore::should_ignore(config_.ignore, row.path)) continue;
    if (wanted && !wanted(row)) continue;
    auto pushing = sync_local_path(row.path);
    co_await std::move(pushing);
  }
}

Async<Status> EngineCore::run() { return kept_alive(shared_from_this(), run_steps()); }

Async<Status> EngineCore::run_steps() {
  const fs::path sync_dir(config_.sync_dir);
  {
    // Before anything is made or locked: a settings file (hand-edited, migrated, or rewritten by
    // whoever could edit a space that held it) may name a folder that would take in the app's own
    // tokens and settings, or a relative one that would sync wherever the process happens to run.
    auto checking = platform::runtime::blocking([sync_dir = config_.sync_dir] {
      return config::check_sync_folder(sync_dir);
    });
    Status allowed = co_await std::move(checking);
    if (!allowed) {
      detail::log().error("[halvex] {} ⛔ {}", label_, allowed.error());
      co_return allowed;
    }
  }
  {
    auto making = platform::runtime::blocking([sync_dir] { return make_sync_folder(sync_dir); });
    Status made = co_await std::move(making);
    if (!made) co_return made;
  }

  auto locking = platform::runtime::blocking(
      [space_id = config_.space_id] { return space_lock::try_acquire_or_steal_dead(space_id); });
  Result<space_lock::SpaceLock> lock = co_await std::move(locking);
  if (!lock) {
    if (const auto* cause = lock.error().root_as<space_lock::LockError>(); cause != nullptr && cause->busy()) {
      const std::optional<std::int32_t> pid = cause->busy()->pid;
      detail::log().warn("[halvex] {} 🔒 lock ocupado por PID {} — sair limpo", label_, pid_form(pid));
      std::optional<std::uint32_t> holder;
      if (pid && *pid > 0) holder = static_cast<std::uint32_t>(*pid);
      co_return std::unexpected(make_exit_error(EngineExit::LockBusy{holder}));
    }
    co_return std::unexpected(std::move(lock.error()));
  }

  // Declared after the lock: every task the run starts has finished before the lock goes, even
  // when the run is aborted, so a new run of the space never meets the old one's tasks.
  std::vector<Task> side_tasks;
  auto running = platform::runtime::joining(side_tasks, run_locked(side_tasks));
  co_return co_await std::move(running);
}

Async<Status> EngineCore::run_locked(std::vector<Task>& side_tasks) {
  side_tasks.push_back(spawn_status_writer());
  side_tasks.push_back(spawn_kick_watcher());

  // Armed before anything looks at the folder, so that no change made while the start-up runs goes
  // unseen: until the walk below, what it reports is noted (the pull must not bring back a file
  // deleted meanwhile, and the deleted ones go to the live loop); from the walk on, it is queued.
  auto watching = watch_folder();
  Result<std::unique_ptr<WatchedFolder>> watched = co_await std::move(watching);
  if (!watched) co_return std::unexpected(std::move(watched.error()));

  // SIGINT and SIGTERM end the run with success at whatever step the start-up is in, as they do
  // once it is live: the step's awaits are cancelled and what it was doing is left for the next
  // run, as after an abort. A signal that comes after the start-up is kept for the live loop.
  listen_for_signals(**watched);
  auto starting = detail::unless_signalled(start_up(), (*watched)->signals);
  std::optional<StartUpEnd> started = co_await std::move(starting);
  if (!started) {
    detail::log().info("[halvex] {} encerrando durante o arranque...", label_);
    co_return Status{};
  }
  if (started->ended) co_return std::move(*started->ended);

  set_phase("live");
  const status::EngineStatus snapshot = status_snapshot();
  emit(progress::PhaseDone{config_.space_id, "live", saturating_add(snapshot.files_done, snapshot.files_failed),
                           snapshot.files_done, snapshot.files_failed});

  auto living = live_loop(std::move(*watched), std::move(started->vanished), side_tasks);
  co_return co_await std::move(living);
}

Async<EngineCore::StartUpEnd> EngineCore::start_up() {
  const auto auth_end = [] { return StartUpEnd{std::unexpected(make_exit_error(EngineExit::AuthFailed{})), {}}; };

  set_phase("bootstrap");
  auto bootstrapping = bootstrap_skeleton();
  std::optional<api::ManifestResponse> manifest = co_await std::move(bootstrapping);

  set_phase("poll");
  auto polling = poll_remote();
  co_await std::move(polling);
  if (end_if_auth_failed()) co_return auth_end();

  set_phase("pull");
  auto pulling = pull_from_manifest(std::move(manifest));
  const bool pulled = co_await std::move(pulling);
  if (end_if_auth_failed()) co_return auth_end();
  // A file deleted here while no run synced the space comes back at the start; with the service
  // out of reach now, the retry tick brings it back once it answers again.
  if (!pulled) {
    auto owing = owe_missing_files();
    if (const std::uint64_t owed = co_await std::move(owing); owed > 0) {
      detail::log().info("[halvex] {} 🔁 pull sem manifest: {} ficheiro(s) em falta aqui ficam nos pulls pendentes",
                         label_, owed);
    }
  }

  set_phase("retry_pulls");
  auto retrying = retry_pending_pulls();
  co_await std::move(retrying);
  if (end_if_auth_failed()) co_return auth_end();

  const std::uint64_t dropped_before = rows_dropped_without_folder_;
  auto replaying = replay_due_outbox({});
  co_await std::move(replaying);
  if (end_if_auth_failed()) co_return auth_end();
  // The pull left out the files with a row in the outbox; a row dropped because the file's folder
  // is gone as well (moved or removed while no run synced the space) sent no delete, so the file
  // comes back as any file missing since the last run does.
  if (rows_dropped_without_folder_ != dropped_before) {
    auto owing = owe_missing_files();
    if (const std::uint64_t owed = co_await std::move(owing); owed > 0) {
      detail::log().info("[halvex] {} 🔁 {} ficheiro(s) de pastas que já não existem aqui ficam nos pulls pendentes",
                         label_, owed);
    }
  }

  set_phase("reconcile");
  // Before the walk: an edit made while it runs is queued, and one made before is found by it.
  auto sorting = take_vanished_sightings();
  std::vector<std::string> vanished = co_await std::move(sorting);
  auto reconciling = full_reconcile(/*sweep_temporaries=*/true);
  co_await std::move(reconciling);
  if (end_if_auth_failed()) co_return auth_end();
  co_return StartUpEnd{std::nullopt, std::move(vanished)};
}

}  // namespace sync_core::engine
