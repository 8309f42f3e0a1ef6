// The live loop: local edits from the watcher, debounced and pushed; remote changes from the
// event stream or the poll timer; retries, kicks, a heartbeat and the signals that end the run.
//
// The loop waits on its sources at once and must lose nothing any of them delivers. Each source
// has a pump task that waits on the source alone, marks its branch ready and wakes the loop, then
// waits until the loop has taken the branch before it waits on its source again. Nothing is ever
// taken from a source by a wait that loses a race: the path channel is only looked at
// (wait_readable) and then emptied one path per turn by the loop itself. Network reads that no
// local edit needs to wait for (the feed's pages, the pending pulls' texts) run beside the loop,
// and the signals are heard around it, not as one of its turns.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "engine_core.hpp"
#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "platform/watch.hpp"
#include "sync_core/db.hpp"
#include "sync_core/ignore.hpp"

namespace sync_core::engine {

namespace {

namespace asio = boost::asio;
using platform::runtime::Channel;
using platform::runtime::Notifier;
using platform::runtime::Ticker;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kPathQueue = 512;
using detail::PathChannel;

enum Branch : std::size_t {
  kPath,
  kRemoteChange,
  kPoll,
  kFlush,
  kRetry,
  kKick,
  kHeartbeat,
  kFeedPage,  // the first page of a remote pass has been read
  kDue,       // the earliest debounced path has been quiet long enough
  kPulls,     // the texts of a retry of the pending pulls have been fetched
  kBranchCount,
};

// Which branches are ready, and the wake-ups between the pumps and the loop. Touched only on the
// engine's strand, where the pumps and the loop run.
class ReadyBoard {
 public:
  explicit ReadyBoard(const Executor& executor) : wake_(executor) {
    for (auto& taken : taken_) taken = std::make_unique<Notifier>(executor);
  }

  void mark(Branch branch) {
    ready_[branch] = true;
    wake_.notify();
  }

  // A pump waits here until the loop has taken its branch.
  Async<void> until_taken(Branch branch) {
    auto waiting = taken_[branch]->wait();
    co_await std::move(waiting);
  }

  // The next ready branch, scanning from `start` and wrapping, so that no branch has priority.
  Async<Branch> next(std::size_t start) {
    for (;;) {
      for (std::size_t i = 0; i < kBranchCount; ++i) {
        const auto branch = static_cast<Branch>((start + i) % kBranchCount);
        if (ready_[branch]) {
          ready_[branch] = false;
          taken_[branch]->notify();
          co_return branch;
        }
      }
      auto waiting = wake_.wait();
      co_await std::move(waiting);
    }
  }

  // Forgets a delivered but untaken tick (a reset timer starts over).
  void withdraw(Branch branch) {
    if (!ready_[branch]) return;
    ready_[branch] = false;
    taken_[branch]->notify();
  }

 private:
  Notifier wake_;
  std::array<bool, kBranchCount> ready_{};
  std::array<std::unique_ptr<Notifier>, kBranchCount> taken_;
};

// The pumps own what they wait on: an abort unwinds them after the loop's frame is gone.
Async<void> pump_ticker(std::shared_ptr<ReadyBoard> board, std::shared_ptr<Ticker> ticker, Branch branch) {
  for (;;) {
    auto ticking = ticker->tick();
    co_await std::move(ticking);
    board->mark(branch);
    auto taken = board->until_taken(branch);
    co_await std::move(taken);
  }
}

// `owner` keeps the notifier's owner (the stream link, or the engine) alive.
Async<void> pump_notifier(std::shared_ptr<ReadyBoard> board, std::shared_ptr<void> owner, Notifier* notifier,
                          Branch branch) {
  (void)owner;
  for (;;) {
    auto waiting = notifier->wait();
    co_await std::move(waiting);
    board->mark(branch);
    auto taken = board->until_taken(branch);
    co_await std::move(taken);
  }
}

Async<void> pump_paths(std::shared_ptr<ReadyBoard> board, std::shared_ptr<PathChannel> paths) {
  while (!paths->is_closed()) {
    auto waiting = paths->wait_readable();
    co_await std::move(waiting);
    board->mark(kPath);
    auto taken = board->until_taken(kPath);
    co_await std::move(taken);
  }
}

// When the debounce table next has a due path, for the pump that wakes the loop then. The
// earliest due time never moves earlier (a new event is always the latest one), so a pump asleep
// until a stale time only wakes the loop a little early.
struct DueTime {
  explicit DueTime(const Executor& executor) : changed(executor) {}
  Notifier changed;
  std::optional<SteadyTime> next;
};

Async<void> pump_due(std::shared_ptr<ReadyBoard> board, std::shared_ptr<DueTime> due,
                     const platform::time::Clock* clock) {
  for (;;) {
    auto waiting = due->changed.wait();
    co_await std::move(waiting);
    if (!due->next) continue;
    const auto wait = *due->next - clock->steady_now();
    if (wait > std::chrono::nanoseconds::zero()) {
      auto sleeping = platform::runtime::sleep_for(wait);
      co_await std::move(sleeping);
    }
    board->mark(kDue);
    auto taken = board->until_taken(kDue);
    co_await std::move(taken);
  }
}

// The flush tick runs only while paths wait in the debounce table or the watcher flagged an
// overflow. Idle, it sleeps, and nothing wakes the process ten times a second.
struct FlushGate {
  FlushGate(std::shared_ptr<Notifier> wake_in, std::shared_ptr<EngineCore> engine_in)
      : wake(std::move(wake_in)), engine(std::move(engine_in)) {}
  bool wanted() const { return paths_waiting || engine->watcher_overflowed(); }

  const std::shared_ptr<Notifier> wake;
  const std::shared_ptr<EngineCore> engine;
  bool paths_waiting = false;  // set by the loop after each turn
};

Async<void> pump_flush(std::shared_ptr<ReadyBoard> board, std::shared_ptr<Ticker> ticker,
                       std::shared_ptr<FlushGate> gate) {
  for (;;) {
    if (!gate->wanted()) {
      // A wake-up may be a stale one: the test is made again.
      auto waking = gate->wake->wait();
      co_await std::move(waking);
      // The first tick after a sleep comes a period later, as if it had kept ticking.
      ticker->reset();
      continue;
    }
    auto ticking = ticker->tick();
    co_await std::move(ticking);
    if (!gate->wanted()) continue;
    board->mark(kFlush);
    auto taken = board->until_taken(kFlush);
    co_await std::move(taken);
  }
}

// The first page of each remote pass is read here, beside the loop: an answer that trickles holds
// neither a local edit, a kick nor a signal behind it. The loop applies the page once it is here;
// the next read starts only after that, from the cursor the page moved on. Any number of asks
// while a read is under way make one more read.
struct FeedReads {
  explicit FeedReads(const Executor& executor) : wanted(executor), applied(executor) {}
  Notifier wanted;
  Notifier applied;
  std::optional<EngineCore::FeedPage> page;
  bool kicked = false;  // a kick asked for the pass: the pending pulls are retried after it
};

Async<void> pump_feed(std::shared_ptr<ReadyBoard> board, std::shared_ptr<FeedReads> feed,
                      std::shared_ptr<EngineCore> engine) {
  for (;;) {
    auto asked = feed->wanted.wait();
    co_await std::move(asked);
    auto reading = engine->read_feed_page();
    feed->page = co_await std::move(reading);
    board->mark(kFeedPage);
    auto applying = feed->applied.wait();
    co_await std::move(applying);
  }
}

// The pending pulls' texts are fetched here, beside the loop, as the feed's pages are: a text on a
// slow link (its limit grows with its size, up to a day) holds neither a local edit nor a kick.
// The loop writes what arrived, each text against the file's state and local text as they are
// then. One batch is under way at a time; any number of asks meanwhile make one more.
struct PullReads {
  explicit PullReads(const Executor& executor) : wanted(executor), applied(executor) {}
  Notifier wanted;
  Notifier applied;
  std::optional<EngineCore::PullFetches> fetched;
  bool kick_waiting = false;  // a kick asked for the next batch
  bool for_kick = false;      // the fetched batch is the one a kick asked for
};

Async<void> pump_pulls(std::shared_ptr<ReadyBoard> board, std::shared_ptr<PullReads> pulls,
                       std::shared_ptr<EngineCore> engine) {
  for (;;) {
    auto asked = pulls->wanted.wait();
    co_await std::move(asked);
    const bool for_kick = std::exchange(pulls->kick_waiting, false);
    auto fetching = engine->fetch_pending_pulls();
    pulls->fetched = co_await std::move(fetching);
    pulls->for_kick = for_kick;
    board->mark(kPulls);
    auto applying = pulls->applied.wait();
    co_await std::move(applying);
  }
}

std::string_view kind_name(platform::watch::EventKind kind) {
  switch (kind) {
    case platform::watch::EventKind::kCreate: return "Create";
    case platform::watch::EventKind::kModify: return "Modify";
    case platform::watch::EventKind::kRemove: return "Remove";
  }
  return "?";
}

// The watcher's callbacks: they run on its thread and only convert and try to queue.
platform::watch::Callbacks watcher_callbacks(std::shared_ptr<EngineCore> engine, std::shared_ptr<PathChannel> paths,
                                             std::shared_ptr<Notifier> flush_wake, fs::path root) {
  platform::watch::Callbacks callbacks;
  callbacks.on_event = [engine, paths, flush_wake, root](const platform::watch::Event& event) {
    const fs::path relative = event.path.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return;
    std::string rel = platform::unicode::decode_lossy(relative.native());
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    // Ignored paths never take a place in the queue: every remote write makes a few events on
    // its temporary file, and a burst of them must not crowd out the edits that matter. Those
    // temporary files are the engine's own and go unlogged: a first sync of 10,000 files would
    // otherwise write 50,000 lines about them.
    if (ignore::should_ignore(engine->config().ignore, rel)) {
      if (!platform::files::is_temporary_name(relative.filename().native())) {
        detail::log().info("[halvex] {} ⏩ ignorado (filtro): {}", engine->label(), rel);
      }
      return;
    }
    const bool removed = event.kind == platform::watch::EventKind::kRemove && !engine->is_remote_writing(rel);
    if (engine->startup_sightings().record(rel, removed)) return;
    if (paths->try_send(detail::SeenPath{rel, engine->clock().steady_now()})) {
      detail::log().info("[halvex] {} 👁️ change {} → {}", engine->label(), kind_name(event.kind), rel);
    } else if (paths->is_closed()) {
      detail::log().warn("[halvex] {} 👁️ canal fechado — engine terminada?", engine->label());
    } else {
      detail::log().warn("[halvex] {} 👁️ canal cheio — perdi {}, reconcile agendado", engine->label(), rel);
      engine->note_watcher_overflow();
      flush_wake->notify();
    }
  };
  callbacks.on_problem = [engine, flush_wake](platform::watch::Problem problem, const Error& error) {
    detail::log().warn("[halvex] {} 👁️ watcher erro: {}", engine->label(), error);
    // The kernel dropped events: only a walk of the folder finds the edits they reported.
    if (problem == platform::watch::Problem::kQueueOverflow) {
      engine->note_watcher_overflow();
      flush_wake->notify();
    }
  };
  return callbacks;
}

// What a watcher path changed in the store, decided in one blocking job.
struct PathBookkeeping {
  bool had_held_delete = false;
  bool queue_emptied = false;  // the last held delete went
};

PathBookkeeping book_path(const db::StateDb& store, const std::string& rel, bool append_row) {
  PathBookkeeping out;
  if (db::is_pending_delete(store, rel)) {
    db::remove_pending_delete(store, rel);
    out.had_held_delete = true;
    out.queue_emptied = db::count_pending_deletes(store) == 0;
  }
  if (append_row) db::append_change_journal(store, rel, "change");
  return out;
}

// A path taken from the queue, and whether it gets an outbox row (it is not waiting already).
struct QueuedPath {
  std::string rel;
  SteadyTime seen;
  bool new_row = false;
  PathBookkeeping booked;
};


std::chrono::milliseconds poll_period(const config::SyncConfig& config, std::chrono::milliseconds cap) {
  // A setting of 0 cannot be a timer's period; the cap stands in for it.
  if (config.poll_interval_seconds == 0) return cap;
  const auto configured = std::chrono::seconds(std::min<std::uint64_t>(config.poll_interval_seconds, 86400));
  return std::min<std::chrono::milliseconds>(configured, cap);
}

}  // namespace

// Everything the loop keeps between its turns. Local to one loop; the pumps hold only the board
// and their sources.
struct LiveLoopState {
  std::shared_ptr<ReadyBoard> board;
  std::shared_ptr<PathChannel> paths;
  std::shared_ptr<StreamLink> link;
  std::shared_ptr<Ticker> poll_timer;
  std::shared_ptr<FlushGate> flush_gate;
  std::shared_ptr<DueTime> due;
  std::shared_ptr<FeedReads> feed;
  std::shared_ptr<PullReads> pulls;
  std::map<std::string, SteadyTime, std::less<>> debounce;
  SteadyTime last_poll;
  // Outbox rows the retry tick already pushed that have never failed with a back-off: a row
  // still due after that is waiting for something a new push cannot fix (an unreadable file),
  // and is left to the next event on its path or the next start rather than retried every tick.
  std::set<std::int64_t> replayed_once;

  // When the first waiting path becomes due; none when nothing waits.
  std::optional<SteadyTime> next_due(std::chrono::milliseconds quiet) const {
    std::optional<SteadyTime> first;
    for (const auto& [rel, at] : debounce) {
      if (!first || at < *first) first = at;
    }
    if (first) *first += quiet;
    return first;
  }
};

Async<Result<std::unique_ptr<WatchedFolder>>> EngineCore::watch_folder() {
  auto watched = std::make_unique<WatchedFolder>();
  watched->paths = std::make_shared<PathChannel>(strand_, kPathQueue);
  watched->flush_wake = std::make_shared<Notifier>(strand_);
  const fs::path sync_dir(config_.sync_dir);
  // The callbacks hold the core: the watcher's thread may still call one while the run unwinds.
  auto starting = platform::runtime::blocking(
      [engine = shared_from_this(), paths = watched->paths, flush_wake = watched->flush_wake, sync_dir] {
        return platform::watch::Watcher::start(sync_dir, watcher_callbacks(engine, paths, flush_wake, sync_dir));
      });
  Result<std::unique_ptr<platform::watch::Watcher>> watcher = co_await std::move(starting);
  if (!watcher) co_return std::unexpected(std::move(watcher.error()));
  watched->watcher = std::move(*watcher);
  detail::log().info("[halvex] {} 👁️ watcher ativo em {}", label_, platform::files::display(sync_dir));
  co_return watched;
}

void EngineCore::listen_for_signals(WatchedFolder& watched) {
  // Listening from here on, a signal sent during the reconcile or just after "live" is kept for
  // the loop's first wait instead of being missed.
  auto signals = std::make_shared<asio::signal_set>(strand_);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) {
    detail::log().warn("[halvex] {} ⚠️ sem escuta de SIGINT/SIGTERM ({}) — só um abort termina", label_,
                       ec.message());
  } else {
    watched.signals = std::move(signals);
  }
}

Async<std::vector<std::string>> EngineCore::take_vanished_sightings() {
  std::set<std::string, std::less<>> sighted = startup_sightings_.close();
  if (sighted.empty()) co_return std::vector<std::string>{};
  auto sorting = in_store([sighted = std::move(sighted), root = fs::path(config_.sync_dir)](const db::StateDb& store) {
    // A reported directory may have been made again since (the skeleton makes the manifest's
    // directories), so the known files under it are looked at one by one.
    std::set<std::string, std::less<>> known;
    for (const std::string& rel : sighted) {
      if (db::file_state(store, rel)) known.insert(rel);
      for (std::string& below : db::list_paths_with_prefix(store, rel + "/")) known.insert(std::move(below));
    }
    // Looked at once per folder: a removed folder of many files would otherwise be looked at once
    // for each of them.
    std::map<std::string, bool, std::less<>> looked;
    const auto missing = [&root, &looked](const std::string& rel) {
      if (const auto found = looked.find(rel); found != looked.end()) return found->second;
      std::error_code ec;
      const bool gone = fs::symlink_status(root / rel, ec).type() == fs::file_type::not_found;
      looked.emplace(rel, gone);
      return gone;
    };
    // A file whose folder went with it is never a delete of its own: the topmost folder that is
    // gone is handed on instead, and its delete takes its known files, under the mass-delete guard.
    std::set<std::string, std::less<>> vanished;
    for (const std::string& rel : known) {
      if (!missing(rel)) continue;
      std::string handed = rel;
      for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        if (const std::string folder = rel.substr(0, slash); missing(folder)) {
          handed = folder;
          break;
        }
      }
      vanished.insert(std::move(handed));
    }
    return std::vector<std::string>(vanished.begin(), vanished.end());
  });
  co_return co_await std::move(sorting);
}

Async<Status> EngineCore::live_loop(std::unique_ptr<WatchedFolder> watched, std::vector<std::string> vanished,
                                    std::vector<Task>& side_tasks) {
  const EngineTimings& timings = options_.timings;
  const Executor strand = strand_;

  auto state = std::make_shared<LiveLoopState>();
  state->paths = watched->paths;
  state->link = std::make_shared<StreamLink>(strand);
  side_tasks.push_back(platform::runtime::spawn(strand, sse_loop(state->link)));

  state->board = std::make_shared<ReadyBoard>(strand);
  state->poll_timer = std::make_shared<Ticker>(strand, poll_period(config_, timings.poll_period_cap));
  auto flush_timer = std::make_shared<Ticker>(strand, timings.flush_period);
  auto retry_timer = std::make_shared<Ticker>(strand, timings.retry_period);
  auto heartbeat_timer = std::make_shared<Ticker>(strand, timings.heartbeat_period);
  state->last_poll = clock_->steady_now();
  state->flush_gate = std::make_shared<FlushGate>(watched->flush_wake, shared_from_this());
  state->due = std::make_shared<DueTime>(strand);
  state->feed = std::make_shared<FeedReads>(strand);
  state->pulls = std::make_shared<PullReads>(strand);

  // The pumps own what they wait on and go with the run's other tasks, which are joined when the
  // run ends.
  const std::shared_ptr<ReadyBoard>& board = state->board;
  side_tasks.push_back(platform::runtime::spawn(strand, pump_paths(board, state->paths)));
  side_tasks.push_back(
      platform::runtime::spawn(strand, pump_notifier(board, state->link, &state->link->remote_change, kRemoteChange)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_ticker(board, state->poll_timer, kPoll)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_flush(board, flush_timer, state->flush_gate)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_ticker(board, retry_timer, kRetry)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_notifier(board, shared_from_this(), &kick_, kKick)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_ticker(board, heartbeat_timer, kHeartbeat)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_due(board, state->due, clock_)));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_feed(board, state->feed, shared_from_this())));
  side_tasks.push_back(platform::runtime::spawn(strand, pump_pulls(board, state->pulls, shared_from_this())));

  detail::log().info("[halvex] {} 🚀 a correr syncDir={} · SSE + poll fallback a cada {}s", label_,
                     config_.sync_dir, config_.poll_interval_seconds);

  if (!vanished.empty()) {
    detail::log().info("[halvex] {} 👁️ {} caminho(s) apagado(s) durante o arranque", label_, vanished.size());
    std::vector<detail::SeenPath> seen;
    const SteadyTime now = clock_->steady_now();
    for (std::string& rel : vanished) seen.push_back(detail::SeenPath{std::move(rel), now});
    auto handling = on_watcher_paths(std::move(seen), *state);
    co_await std::move(handling);
  }
  settle_waiting(*state);

  // A signal ends the run whatever the loop is doing, as it does during the start-up: the branch
  // under way is cut short at its current wait and left for the next run, as after an abort. An
  // upload or a download on a slow link must not keep the process from ending when asked.
  auto turning = detail::unless_signalled(live_turns(state), watched->signals);
  std::optional<Status> ended = co_await std::move(turning);
  if (!ended) {
    detail::log().info("[halvex] {} encerrando...", label_);
    co_return Status{};
  }
  co_return std::move(*ended);
}

void EngineCore::settle_waiting(LiveLoopState& state) {
  if (const bool waiting = !state.debounce.empty(); waiting != state.flush_gate->paths_waiting) {
    state.flush_gate->paths_waiting = waiting;
    if (waiting) state.flush_gate->wake->notify();
  }
  const std::optional<SteadyTime> next = state.next_due(options_.timings.debounce_quiet);
  if (next != state.due->next) {
    state.due->next = next;
    state.due->changed.notify();
  }
}

Async<Status> EngineCore::live_turns(std::shared_ptr<LiveLoopState> state) {
  const EngineTimings& timings = options_.timings;
  ReadyBoard& board = *state->board;
  FeedReads& feed = *state->feed;

  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, kBranchCount - 1);

  // After a read the stream or a kick asked for, the poll timer's period starts over.
  const auto restart_poll_period = [&] {
    state->poll_timer->reset();
    board.withdraw(kPoll);
    state->last_poll = clock_->steady_now();
  };

  for (;;) {
    if (auth_failed()) co_return std::unexpected(make_exit_error(EngineExit::AuthFailed{}));
    auto choosing = board.next(pick(random));
    const Branch branch = co_await std::move(choosing);

    switch (branch) {
      case kPath: {
        // Everything queued now, in one go: a turn per path would let a busy stream of remote
        // changes keep the queue full.
        std::vector<detail::SeenPath> taken;
        while (taken.size() < kPathQueue) {
          std::optional<detail::SeenPath> path = state->paths->try_receive();
          if (!path) break;
          taken.push_back(std::move(*path));
        }
        if (taken.empty()) break;
        auto handling = on_watcher_paths(std::move(taken), *state);
        co_await std::move(handling);
        break;
      }
      case kRemoteChange:
        feed.wanted.notify();
        restart_poll_period();
        break;
      case kPoll: {
        const auto since = clock_->steady_now() - state->last_poll;
        const auto gap = state->link->connected.load() ? timings.poll_gap_connected : timings.poll_gap_disconnected;
        if (since >= gap) {
          feed.wanted.notify();
          state->last_poll = clock_->steady_now();
        }
        break;
      }
      case kFeedPage: {
        std::optional<FeedPage> page = std::exchange(feed.page, std::nullopt);
        auto polling = poll_remote(std::move(page));
        co_await std::move(polling);
        feed.applied.notify();
        if (std::exchange(feed.kicked, false)) {
          auto counting = in_store([](const db::StateDb& store) { return db::count_pending_pulls(store); });
          if (co_await std::move(counting) >= 1) {
            state->pulls->kick_waiting = true;
            state->pulls->wanted.notify();
          }
        }
        break;
      }
      case kPulls: {
        PullReads& pulls = *state->pulls;
        std::optional<PullFetches> fetched = std::exchange(pulls.fetched, std::nullopt);
        const bool for_kick = std::exchange(pulls.for_kick, false);
        PullCounts counts;
        std::set<std::string, std::less<>> pulled;
        if (fetched) {
          for (const FetchedEntry& entry : fetched->fetched) pulled.insert(entry.rel);
          auto applying = apply_pending_pulls(std::move(*fetched));
          counts = co_await std::move(applying);
        }
        pulls.applied.notify();
        // A fetch marks its path as written from the remote side, so the retry tick that started
        // it passed over the path's due outbox row; a pull that left an edit here to send would
        // otherwise hold it back until the next tick. Whatever the pull wrote is its own echo.
        if (!pulled.empty()) {
          auto replaying = replay_due_outbox([&pulled, &state](const db::JournalRow& row) {
            return pulled.contains(row.path) && !state->debounce.contains(row.path);
          });
          co_await std::move(replaying);
        }
        if (for_kick) {
          detail::log().info("[halvex] {} 👉 kick concluído: {} ok, {} falharam", label_, counts.ok, counts.failed);
        } else if (counts.ok + counts.failed > 0) {
          detail::log().info("[halvex] {} 🔁 retry pending_pulls: {} ok, {} falharam", label_, counts.ok,
                             counts.failed);
        }
        break;
      }
      case kFlush:
      case kDue: {
        auto flushing = flush_debounced(*state);
        co_await std::move(flushing);
        break;
      }
      case kRetry: {
        auto retrying = retry_tick(*state);
        co_await std::move(retrying);
        break;
      }
      case kKick:
        detail::log().info("[halvex] {} 👉 kick recebido — poll + retry imediato", label_);
        feed.kicked = true;
        feed.wanted.notify();
        restart_poll_period();
        break;
      case kHeartbeat: {
        auto beating = heartbeat();
        co_await std::move(beating);
        break;
      }
      case kBranchCount:
        break;
    }
    settle_waiting(*state);
  }
}

Async<EngineCore::FeedPage> EngineCore::read_feed_page() {
  auto reading = in_store([](const db::StateDb& store) { return db::get_remote_cursor(store); });
  std::string cursor = co_await std::move(reading);
  auto fetching = api::fetch_changes(*client_, config_, token_, cursor, route_options());
  Result<api::ChangesResponse> page = co_await std::move(fetching);
  co_return FeedPage{std::move(cursor), std::move(page)};
}

Async<void> EngineCore::on_watcher_paths(std::vector<detail::SeenPath> seen, LiveLoopState& state) {
  std::vector<QueuedPath> queued;
  std::set<std::string, std::less<>> new_rows;
  for (detail::SeenPath& path : seen) {
    const bool new_row = !state.debounce.contains(path.rel) && new_rows.insert(path.rel).second;
    queued.push_back(QueuedPath{std::move(path.rel), path.seen, new_row, {}});
  }
  // One job for the whole batch: the store work of a burst costs one trip to the pool.
  auto booking = in_store([queued = std::move(queued)](const db::StateDb& store) mutable {
    for (QueuedPath& path : queued) path.booked = book_path(store, path.rel, path.new_row);
    return std::move(queued);
  });
  std::vector<QueuedPath> booked = co_await std::move(booking);

  for (QueuedPath& path : booked) {
    if (path.booked.had_held_delete) {
      detail::log().info("[halvex] {} ↩️ pending_delete cancelado para {} (recriado no FS)", label_, path.rel);
      if (path.booked.queue_emptied && mass_delete_paused_.exchange(false)) {
        auto lifting = in_store([](const db::StateDb& store) { db::set_mass_delete_paused(store, false); });
        co_await std::move(lifting);
        detail::log().info("[halvex] {} 🟢 fila vazia após cancel on-recreate, mass-delete pause levantada", label_);
      }
    }
    detail::log().info("[halvex] {} ⏳ debounce {}ms para {}", label_, options_.timings.debounce_quiet.count(),
                       path.rel);
    // A path's time only moves forward: a held path's time may already be later than an event
    // that waited in the queue.
    const auto [at, added] = state.debounce.try_emplace(std::move(path.rel), path.seen);
    if (!added) at->second = std::max(at->second, path.seen);
  }
}

Async<void> EngineCore::flush_debounced(LiveLoopState& state) {
  if (take_watcher_overflow()) {
    detail::log().warn("[halvex] {} 🔁 overflow do watcher detectado — reconcile completo", label_);
    auto reconciling = full_reconcile();
    co_await std::move(reconciling);
  }
  const SteadyTime now = clock_->steady_now();
  const auto quiet = options_.timings.debounce_quiet;
  std::vector<std::string> due;
  std::vector<std::string> held;
  for (const auto& [rel, at] : state.debounce) {
    if (now - at < quiet) continue;
    (is_remote_writing(rel) ? held : due).push_back(rel);
  }
  for (std::string& rel : due) {
    state.debounce.erase(rel);
    auto pushing = sync_local_path(std::move(rel));
    co_await std::move(pushing);
  }
  for (const std::string& rel : held) {
    // Tested again: a mark may have expired during the pushes above.
    if (!is_remote_writing(rel)) continue;
    if (auto it = state.debounce.find(rel); it != state.debounce.end()) it->second = now;
  }
}

Async<void> EngineCore::retry_tick(LiveLoopState& state) {
  // The texts are fetched beside the loop and written by it once they are here (kPulls).
  auto counting = in_store([](const db::StateDb& store) { return db::count_pending_pulls(store); });
  if (co_await std::move(counting) >= 1) state.pulls->wanted.notify();
  // Uploads and deletes that failed for a passing reason (network down, 503) are due again once
  // their back-off is over; without this they would wait for the next start of the program.
  // Paths still settling in the debounce table, or being written from the remote side, are left
  // to the flush.
  auto replaying = replay_due_outbox([&state, this](const db::JournalRow& row) {
    if (state.debounce.contains(row.path) || is_remote_writing(row.path)) return false;
    if (row.attempts == 0 && !state.replayed_once.insert(row.seq).second) return false;
    return true;
  });
  co_await std::move(replaying);
}

Async<void> EngineCore::heartbeat() {
  auto refreshing = platform::runtime::blocking([engine = shared_from_this()] { engine->refresh_status_counts(); });
  co_await std::move(refreshing);
  const status::EngineStatus snapshot = status_snapshot();
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - snapshot.last_progress_at);
  if (idle > options_.timings.stall_after) {
    detail::log().warn(
        "[halvex] {} 💓 alive (POSSÍVEL STALL — phase={} sem progresso há >{}s) · pending_pulls={} merges={} journal={}",
        label_, snapshot.phase, options_.timings.stall_after.count(), snapshot.pending_pulls,
        snapshot.pending_merges, snapshot.pending_journal);
  } else {
    detail::log().info("[halvex] {} 💓 alive · phase={} · pending_pulls={} merges={} journal={}", label_,
                       snapshot.phase, snapshot.pending_pulls, snapshot.pending_merges, snapshot.pending_journal);
  }
}

}  // namespace sync_core::engine
