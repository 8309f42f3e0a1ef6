// The core's construction, the status it publishes and its two periodic side tasks.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine_core.hpp"
#include "engine_internal.hpp"
#include "own_dirs.hpp"
#include "platform/log.hpp"
#include "sync_core/config.hpp"
#include "sync_core/status.hpp"

namespace sync_core::engine {

namespace detail {

spdlog::logger& log() {
  // The registry keeps every logger for the life of the process; holding a plain pointer means
  // nothing here is destroyed at exit, when a blocking job may still be logging.
  static spdlog::logger* const logger = platform::log::get("sync_core::engine").get();
  return *logger;
}

}  // namespace detail

// ---- Label

std::string space_label(std::string_view space_id) {
  std::string kept;
  for (const char c : space_id) {
    if (kept.size() == 8) break;
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == '-') kept += c;
  }
  return kept.empty() ? std::string("[?]") : fmt::format("[{}]", kept);
}

// ---- Construction

EngineCore::EngineCore(config::SyncConfig config, std::string token, std::string device_id, std::string label,
                       db::StateDb db, std::shared_ptr<platform::http::Client> client, bool mass_delete_paused,
                       EngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &platform::time::SystemClock::instance()),
      strand_(platform::runtime::Runtime::shared().make_strand()),
      config_(std::move(config)),
      token_(std::move(token)),
      device_id_(std::move(device_id)),
      label_(std::move(label)),
      db_(std::move(db)),
      client_(std::move(client)),
      remote_writing_(options_.timings.remote_write_mark, *clock_),
      suppressed_(std::make_shared<suppressed::SuppressedWrites>(options_.timings.suppressed_lifetime, *clock_)),
      mass_delete_paused_(mass_delete_paused),
      status_(status::EngineStatus::create(config_.space_id, *clock_)),
      kick_(strand_) {}

EngineCore::~EngineCore() = default;

Result<std::shared_ptr<EngineCore>> EngineCore::create(config::SyncConfig config, std::string token,
                                                       EngineOptions options) {
  db::OpenOptions open_options;
  open_options.clock = options.clock;
  const std::filesystem::path db_path = config::sqlite_path(config.space_id);
  auto opened = [&]() -> Result<db::StateDb> {
    if (options.recover_state_db) return db::open_with_recovery(db_path, open_options);
    open_options.check_integrity = false;
    std::error_code ignored;
    std::filesystem::create_directories(db_path.parent_path(), ignored);
    return db::try_open_and_init(db_path, open_options);
  }();
  HX_TRY(db::StateDb db, std::move(opened));
  std::string device_id = db::ensure_device_id(db);

  // The run refuses a folder that holds the app's own files; these operations refuse them again,
  // whatever the settings say and however the folder reaches them (a link, a bind mount). The
  // run-state directory is made first, so that it is known by its identity like the others.
  (void)status::prepare_share_dir(status::resolve_share_dir(status::ShareDirSource::from_environment()));
  auto own_dirs = std::make_shared<const detail::OwnDirs>(detail::OwnDirs::of(config::app_dirs()));
  options.file_ops = detail::guard_own_dirs(std::move(options.file_ops), own_dirs);
  // The confirmation marker means something only where the user made it: it is never uploaded and
  // never written, moved or removed from the service's side, so one confirmation on one device
  // never lifts the guard on the others.
  if (std::find(config.ignore.begin(), config.ignore.end(), kMassDeleteConfirmMarker) == config.ignore.end()) {
    config.ignore.emplace_back(kMassDeleteConfirmMarker);
  }

  // The whole-request time-out goes on every request (EngineTimings::request_timeout); the client
  // itself keeps its defaults and no user agent of its own.
  std::shared_ptr<platform::http::Client> client;
  try {
    client = std::make_shared<platform::http::Client>();
  } catch (const std::exception& e) {
    return platform::fail(fmt::format("criar cliente HTTP: {}", e.what()));
  }

  std::string label = space_label(config.space_id);
  // A read that failed counts as paused: a guard must not be switched off by a read that did not
  // happen.
  const bool paused = db::is_mass_delete_paused(db);
  const std::uint64_t pending = db::count_pending_deletes(db);
  if (pending > 0 || paused) {
    detail::log().info("[halvex] {} ♻️  estado restaurado: mass_delete_paused={}, pending_deletes={}", label, paused,
                       pending);
  }
  std::shared_ptr<EngineCore> core(new EngineCore(std::move(config), std::move(token), std::move(device_id),
                                                 std::move(label), std::move(db), std::move(client), paused,
                                                 std::move(options)));
  core->own_dirs_ = std::move(own_dirs);
  return core;
}

void EngineCore::detail_log_warn(const std::string& line) { detail::log().warn("{}", line); }
void EngineCore::detail_log_debug(const std::string& line) { detail::log().debug("{}", line); }

EngineCore& EngineCore::with_progress(ProgressSender sender) {
  progress_ = std::move(sender);
  return *this;
}

// ---- Bookkeeping

void EngineCore::emit(ProgressEvent event) const {
  if (progress_) (void)progress_->try_send(std::move(event));
}

void EngineCore::set_phase(std::string_view phase) {
  std::lock_guard lock(status_mutex_);
  status_.phase = std::string(phase);
  status_.touch_progress(*clock_);
}

void EngineCore::mark_auth_failed(std::string_view place) {
  if (auth_failed_.exchange(true)) return;
  detail::log().error("[halvex] {} ❌ AUTH inválida ({}) — engine vai parar (token expirou ou foi revogado)", label_,
                      place);
}

void EngineCore::refresh_status_counts() {
  // The store first, without the status mutex: never two locks at once.
  const std::uint64_t pulls = db::count_pending_pulls(db_);
  const std::uint64_t merges = db::list_pending_merge_paths(db_).size();
  const std::uint64_t journal = db::list_unprocessed_journal(db_, 10000).size();
  const auto now = clock_->now();
  std::lock_guard lock(status_mutex_);
  status_.pending_pulls = pulls;
  status_.pending_merges = merges;
  status_.pending_journal = journal;
  status_.updated_at = now;
}

status::EngineStatus EngineCore::status_snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// ---- Side tasks

Task EngineCore::spawn_status_writer() {
  return platform::runtime::spawn(strand_, kept_alive(shared_from_this(), status_writer_loop()));
}

Task EngineCore::spawn_kick_watcher() {
  return platform::runtime::spawn(strand_, kept_alive(shared_from_this(), kick_watcher_loop()));
}

Async<void> EngineCore::status_writer_loop() {
  platform::runtime::Ticker ticker(strand_, options_.timings.status_period);
  for (;;) {
    auto ticking = ticker.tick();
    co_await std::move(ticking);
    // The job owns a reference: an abort lets it finish detached, after the task is gone.
    auto job = [engine = shared_from_this()] {
      engine->refresh_status_counts();
      return status::write_status(engine->status_snapshot());
    };
    auto writing = platform::runtime::blocking(std::move(job));
    const Status written = co_await std::move(writing);
    if (!written) detail::log().warn("[halvex] {} ⚠️  falha ao escrever status: {}", label_, written.error());
  }
}

namespace {

using platform::runtime::Notifier;

// Wakes `look` once a period, until aborted.
Async<void> tick_into(Executor strand, std::chrono::milliseconds period, std::shared_ptr<Notifier> look) {
  platform::runtime::Ticker ticker(std::move(strand), period);
  for (;;) {
    auto ticking = ticker.tick();
    co_await std::move(ticking);
    look->notify();
  }
}

// Wakes `look` when the space's kick file appears; none when its directory cannot be watched
// (yet): the ticker covers that, as it covers a lost event.
std::unique_ptr<platform::watch::Watcher> watch_for_kick(const std::string& space_id, std::shared_ptr<Notifier> look) {
  const fs::path kick = status::kick_path(space_id);
  platform::watch::Callbacks callbacks;
  callbacks.on_event = [name = kick.filename(), look = std::move(look)](const platform::watch::Event& event) {
    if (event.kind != platform::watch::EventKind::kRemove && event.path.filename() == name) look->notify();
  };
  auto started = platform::watch::Watcher::start(kick.parent_path(), std::move(callbacks));
  return started ? std::move(*started) : nullptr;
}

}  // namespace

Async<void> EngineCore::kick_watcher_loop() {
  // Another program's kick (a cancelled mass delete waiting for its files, above all) is taken
  // as soon as it is made; the period stays for a kick the watch could not see.
  auto look = std::make_shared<Notifier>(strand_);
  const Task ticking = platform::runtime::spawn(strand_, tick_into(strand_, options_.timings.kick_period, look));
  std::unique_ptr<platform::watch::Watcher> watcher;
  for (;;) {
    auto waiting = look->wait();
    co_await std::move(waiting);
    auto job = [space_id = config_.space_id, look, watching = watcher != nullptr] {
      std::unique_ptr<platform::watch::Watcher> started;
      if (!watching) started = watch_for_kick(space_id, look);
      return std::make_pair(status::consume_kick(space_id), std::move(started));
    };
    auto consuming = platform::runtime::blocking(std::move(job));
    auto [kicked, started] = co_await std::move(consuming);
    if (started) watcher = std::move(started);
    if (kicked) kick_.notify();
  }
}

}  // namespace sync_core::engine
