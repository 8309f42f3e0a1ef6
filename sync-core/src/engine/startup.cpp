// The run from its start to the live loop: folder, space lock, side tasks, then the passes that
// bring the folder and the space level, each followed by the authentication check.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// Directories of the skeleton, shared by the blocking workers that create them.
struct DirectoryBatch {
  fs::path sync_dir;
  std::vector<std::string> ignore;
  std::vector<std::string> dirs;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> created{0};
};

void create_some_dirs(DirectoryBatch& batch) {
  for (std::size_t i = batch.next.fetch_add(1); i < batch.dirs.size(); i = batch.next.fetch_add(1)) {
    const std::string& rel = batch.dirs[i];
    // Names come from the service: they go through the one join, and an ignored directory is
    // never made, as no ignored remote path is ever written.
    if (ignore::should_ignore(batch.ignore, rel)) continue;
    auto path = resolve_in_sync_dir(batch.sync_dir, rel);
    if (!path) continue;
    std::error_code ec;
    fs::create_directories(*path, ec);
    if (!ec && fs::is_directory(*path, ec)) batch.created.fetch_add(1);
  }
}

// Creates every directory (with its parents) on several blocking workers at once; answers how
// many exist afterwards. Failures are neither logged nor fatal.
Async<std::uint64_t> create_dirs_parallel(fs::path sync_dir, std::vector<std::string> ignore,
                                          std::vector<std::string> dirs) {
  auto batch = std::make_shared<DirectoryBatch>();
  batch->sync_dir = std::move(sync_dir);
  batch->ignore = std::move(ignore);
  batch->dirs = std::move(dirs);
  const std::size_t workers = std::min(kDirectoryWorkers, batch->dirs.size());
  if (workers == 0) co_return 0;

  const auto executor = co_await asio::this_coro::executor;
  auto creating = detail::run_side_by_side(executor, workers, [&]() -> Async<void> {
    return platform::runtime::blocking([batch] { create_some_dirs(*batch); });
  });
  co_await std::move(creating);
  co_return batch->created.load();
}

}  // namespace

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

  std::vector<std::string> dirs = progress::derive_dirs(manifest->entries);
  auto creating = create_dirs_parallel(fs::path(config_.sync_dir), config_.ignore, std::move(dirs));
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

  set_phase("bootstrap");
  auto bootstrapping = bootstrap_skeleton();
  std::optional<api::ManifestResponse> manifest = co_await std::move(bootstrapping);

  set_phase("poll");
  auto polling = poll_remote();
  co_await std::move(polling);
  if (end_if_auth_failed()) co_return std::unexpected(make_exit_error(EngineExit::AuthFailed{}));

  set_phase("pull");
  auto pulling = pull_missing_from_manifest(std::move(manifest));
  co_await std::move(pulling);
  if (end_if_auth_failed()) co_return std::unexpected(make_exit_error(EngineExit::AuthFailed{}));

  set_phase("retry_pulls");
  auto retrying = retry_pending_pulls();
  co_await std::move(retrying);
  if (end_if_auth_failed()) co_return std::unexpected(make_exit_error(EngineExit::AuthFailed{}));

  auto replaying = replay_due_outbox({});
  co_await std::move(replaying);
  if (end_if_auth_failed()) co_return std::unexpected(make_exit_error(EngineExit::AuthFailed{}));

  set_phase("reconcile");
  listen_for_signals(**watched);
  // Before the walk: an edit made while it runs is queued, and one made before is found by it.
  auto sorting = take_vanished_sightings();
  std::vector<std::string> vanished = co_await std::move(sorting);
  auto reconciling = full_reconcile(/*sweep_temporaries=*/true);
  co_await std::move(reconciling);
  if (end_if_auth_failed()) co_return std::unexpected(make_exit_error(EngineExit::AuthFailed{}));

  set_phase("live");
  const status::EngineStatus snapshot = status_snapshot();
  emit(progress::PhaseDone{config_.space_id, "live", saturating_add(snapshot.files_done, snapshot.files_failed),
                           snapshot.files_done, snapshot.files_failed});

  auto living = live_loop(std::move(*watched), std::move(vanished), side_tasks);
  co_return co_await std::move(living);
}

}  // namespace sync_core::engine
