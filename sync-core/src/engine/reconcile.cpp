// Reconcile walks: the whole sync folder, looking for files whose text differs from what was last
// synced, because no watcher event told us (changes made while stopped, or lost to an overflow).
//
// A directory is one blocking job: its listing, the states and stat cache entries of its files in
// one store read, and the text of every file the cache cannot vouch for, read and hashed. Several
// directories are worked on ahead of the walk, which still takes their results in its own order
// and makes every decision (and every push) itself, one after another.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decisions.hpp"
#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "sync_core/db.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/ignore.hpp"

namespace sync_core::engine {

namespace {

using detail::is_within;

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DirId&) const = default;
};

struct Entry {
  enum class Kind : std::uint8_t {
    kFile,         // anything that is not a directory, unreadable entries included
    kDirectory,    // a real directory
    kLinkedDir,    // a link to a directory inside the sync folder
    kOutsideLink,  // a link to a directory outside the sync folder: never entered
    kOwnDir,       // one of the app's own directories, however it is reached: never entered
  };
  fs::path full;
  std::string rel;
  Kind kind = Kind::kFile;
  DirId id;
  // kFile, unless the walk skips it (an empty or ignored path): what its text says, found by the
  // directory's job.
  enum class Verdict : std::uint8_t { kNotChecked, kUnchanged, kChanged, kUnreadable };
  Verdict verdict = Verdict::kNotChecked;
  std::optional<Error> error;  // kUnreadable
  bool ignored = false;        // by the ignore rules, checked by the directory's job
  std::optional<struct stat> target;  // what the listing's stat (links followed) found
  // kDirectory and kLinkedDir: the service still holds a file at this path (a file replaced by a
  // folder while no watcher saw it), checked by the directory's job.
  bool over_remote_file = false;
};

struct Listing {
  bool opened = false;
  std::vector<Entry> entries;
  std::vector<std::string> swept;  // temporary files left by a killed run, removed
};

// The way paths are named to the rest of the engine: lossy UTF-8, "/" separators.
std::string rel_text(const fs::path& path) {
  std::string text = platform::unicode::decode_lossy(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// One directory, in the order the file system lists it; a failure to read the next entry ends
// the listing with what was read so far.
Listing list_now(const fs::path& dir, const std::string& dir_rel, const fs::path& canonical_root,
                 const detail::OwnDirs& own_dirs, bool sweep) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return listing;
  listing.opened = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    Entry entry;
    entry.full = it->path();
    const std::string name = rel_text(entry.full.filename());
    entry.rel = dir_rel.empty() ? name : fmt::format("{}/{}", dir_rel, name);
    if (sweep && platform::files::is_temporary_name(name)) {
      struct stat own {};
      std::error_code removed;
      if (::lstat(entry.full.c_str(), &own) == 0 && S_ISREG(own.st_mode) && fs::remove(entry.full, removed)) {
        listing.swept.push_back(std::move(entry.rel));
        continue;
      }
    }
    struct stat st {};
    if (::stat(entry.full.c_str(), &st) == 0) entry.target = st;
    if (entry.target && S_ISDIR(st.st_mode)) {
      entry.id = DirId{st.st_dev, st.st_ino};
      struct stat own {};
      const bool link = ::lstat(entry.full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
      entry.kind = Entry::Kind::kDirectory;
      if (own_dirs.holds_dir(st)) {
        entry.kind = Entry::Kind::kOwnDir;
      } else if (link) {
        // Every path below a link that leads out of the folder is refused by the join, so
        // walking it would only read files that can never be synced.
        std::error_code target_ec;
        const fs::path target = fs::canonical(entry.full, target_ec);
        entry.kind = !target_ec && is_within(canonical_root, target) ? Entry::Kind::kLinkedDir : Entry::Kind::kOutsideLink;
      }
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

// What every directory job of one walk shares.
struct WalkContext {
  db::StateDb store;
  std::shared_ptr<LocalFileOps> ops;
  std::vector<std::string> ignore;
  std::uint64_t limit = 0;
  fs::path canonical_root;
  bool sweep = false;
  std::shared_ptr<const detail::OwnDirs> own_dirs;
};

constexpr std::size_t kStatsPerWrite = 500;

// Finds out, for every file of the listing the walk will look at, whether its text differs from
// what was last synced: the stat cache answers for the files it can vouch for, the others are read
// and hashed, and what they were seen to hold is recorded for the next walk. The entries of files
// that are no longer here are dropped.
void check_files(const WalkContext& context, const std::string& dir_rel, Listing& listing) {
  const db::DirectoryRecords records = db::directory_records(context.store, dir_rel);
  std::vector<db::StatCacheEntry> seen;
  std::set<std::string, std::less<>> looked_at;
  for (Entry& entry : listing.entries) {
    if (entry.rel.empty()) continue;
    entry.ignored = ignore::should_ignore(context.ignore, entry.rel);
    if (entry.ignored) continue;
    if (entry.kind == Entry::Kind::kDirectory || entry.kind == Entry::Kind::kLinkedDir) {
      const auto found = records.states.find(entry.rel);
      entry.over_remote_file =
          found != records.states.end() && decide::names_remote_file(std::optional<db::FileState>(found->second));
      continue;
    }
    if (entry.kind != Entry::Kind::kFile) continue;
    looked_at.insert(entry.rel);
    std::optional<db::FileState> state;
    if (const auto found = records.states.find(entry.rel); found != records.states.end()) state = found->second;

    // The listing's stat, taken before the read: a change made after it shows in the metadata,
    // or falls within the racy margin of the moment the entry is recorded.
    const bool regular = entry.target && S_ISREG(entry.target->st_mode);
    if (regular) {
      const auto cached = records.cached.find(entry.rel);
      if (cached != records.cached.end() && db::stat_cache_vouches(cached->second, file_stat_of(*entry.target), state)) {
        entry.verdict = Entry::Verdict::kUnchanged;
        continue;
      }
    }
    Result<std::string> text = context.ops->read_text(entry.full, context.limit);
    if (!text) {
      entry.verdict = Entry::Verdict::kUnreadable;
      entry.error = std::move(text.error());
      continue;
    }
    // Right after the read: a later moment would let a change made in the tick of the stat pass
    // for older than the margin.
    const std::int64_t read_at = wall_clock_ns();
    std::string digest = hash::hash_content(*text);
    entry.verdict = state && state->last_synced_hash == digest ? Entry::Verdict::kUnchanged : Entry::Verdict::kChanged;
    if (regular) seen.push_back(db::StatCacheEntry{entry.rel, file_stat_of(*entry.target), std::move(digest), read_at});
  }
  std::vector<std::string> dropped;
  for (const auto& [path, entry] : records.cached) {
    if (!looked_at.contains(path)) dropped.push_back(path);
  }
  // In slices, so that a directory of very many files does not keep the other connections (the
  // commands, the daemon) from writing for long.
  for (std::size_t from = 0; from < seen.size(); from += kStatsPerWrite) {
    const auto first = seen.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = seen.begin() + static_cast<std::ptrdiff_t>(std::min(seen.size(), from + kStatsPerWrite));
    db::record_stats(context.store, std::vector<db::StatCacheEntry>(first, last));
  }
  db::record_stats(context.store, {}, dropped);
}

Listing list_and_check(const WalkContext& context, const fs::path& dir, const std::string& dir_rel) {
  Listing listing = list_now(dir, dir_rel, context.canonical_root, *context.own_dirs, context.sweep);
  if (listing.opened) check_files(context, dir_rel, listing);
  return listing;
}

struct DirJob {
  fs::path full;
  std::string rel;
};

struct DirDone {
  std::string rel;
  Listing listing;
};

using DoneChannel = platform::runtime::Channel<DirDone>;

Async<void> run_dir_job(std::shared_ptr<const WalkContext> context, DirJob job, std::shared_ptr<DoneChannel> done) {
  auto work = [context, full = job.full, rel = job.rel] { return list_and_check(*context, full, rel); };
  auto running = platform::runtime::blocking(std::move(work));
  Listing listing = co_await std::move(running);
  (void)done->try_send(DirDone{std::move(job.rel), std::move(listing)});
}

// The directories the walk is expected to enter next, worked on up to `ahead` at a time before it
// gets there. The walk still takes each listing when it reaches the directory, in its own order;
// a directory it reaches before its job was started is started then. Destroying this aborts the
// jobs' tasks (a blocking job that already runs ends on its own, its result dropped).
class DirectoriesAhead {
 public:
  DirectoriesAhead(Executor strand, std::shared_ptr<const WalkContext> context, std::size_t ahead)
      : strand_(strand), context_(std::move(context)), ahead_(ahead), done_(std::make_shared<DoneChannel>(strand)) {}

  // The directories among `entries` that the walk will enter, in the order it will: before every
  // directory expected so far, since the walk goes depth first.
  void expect(const std::vector<Entry>& entries, const std::set<DirId>& visited) {
    std::vector<DirJob> below;
    for (const Entry& entry : entries) {
      if (entry.kind != Entry::Kind::kDirectory || entry.rel.empty() || entry.ignored) continue;
      if (visited.contains(entry.id)) continue;
      below.push_back(DirJob{entry.full, entry.rel});
    }
    upcoming_.insert(upcoming_.begin(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    top_up();
  }

  Async<Listing> take(fs::path full, std::string rel) {
    if (!started_.contains(rel)) {
      std::erase_if(upcoming_, [&](const DirJob& job) { return job.rel == rel; });
      start(DirJob{std::move(full), rel});
    }
    for (;;) {
      if (auto found = ready_.find(rel); found != ready_.end()) {
        Listing listing = std::move(found->second);
        ready_.erase(found);
        started_.erase(rel);
        top_up();
        co_return listing;
      }
      auto receiving = done_->receive();
      std::optional<DirDone> done = co_await std::move(receiving);
      if (!done) co_return Listing{};
      --in_flight_;
      ready_.insert_or_assign(std::move(done->rel), std::move(done->listing));
    }
  }

 private:
  void top_up() {
    while (in_flight_ < ahead_ && !upcoming_.empty()) {
      DirJob job = std::move(upcoming_.front());
      upcoming_.pop_front();
      if (started_.contains(job.rel)) continue;
      start(std::move(job));
    }
  }

  void start(DirJob job) {
    started_.insert(job.rel);
    ++in_flight_;
    tasks_.push_back(platform::runtime::spawn(strand_, run_dir_job(context_, std::move(job), done_)));
  }

  Executor strand_;
  std::shared_ptr<const WalkContext> context_;
  std::size_t ahead_;
  std::shared_ptr<DoneChannel> done_;
  std::deque<DirJob> upcoming_;
  std::set<std::string, std::less<>> started_;  // not yet taken
  std::map<std::string, Listing, std::less<>> ready_;
  std::vector<Task> tasks_;
  std::size_t in_flight_ = 0;
};

// Enough to keep the blocking pool busy with a few directories while the walk pushes the
// changes it found.
constexpr std::size_t kDirectoriesAhead = 6;

struct Start {
  bool ok = false;
  fs::path canonical_root;
  std::string dir_rel;
  DirId id;
};

Start start_now(const fs::path& root, const fs::path& dir) {
  Start start;
  std::error_code ec;
  start.canonical_root = fs::canonical(root, ec);
  if (ec) return start;
  const fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return start;
  start.dir_rel = relative == "." ? std::string() : rel_text(relative);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return start;
  start.id = DirId{st.st_dev, st.st_ino};
  start.ok = true;
  return start;
}

}  // namespace

Async<void> EngineCore::full_reconcile(bool sweep_temporaries) {
  detail::log().info("[halvex] {} 🔁 full reconcile iniciado em {}", label_, config_.sync_dir);
  auto walking = walk_reconcile(fs::path(config_.sync_dir), fs::path(config_.sync_dir), sweep_temporaries);
  const WalkCounts counts = co_await std::move(walking);
  detail::log().info("[halvex] {} 🔁 full reconcile concluído: {} enviados, {} ignorados", label_, counts.sent,
                     counts.skipped);
}

db::FileStat file_stat_of(const struct stat& st) {
  const auto nanos = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return db::FileStat{static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim),
                      static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(now.tv_nsec);
}

Async<EngineCore::WalkCounts> EngineCore::walk_reconcile(fs::path root, fs::path dir, bool sweep) {
  WalkCounts counts;
  auto start_job = [root, dir] { return start_now(root, dir); };
  auto starting = platform::runtime::blocking(std::move(start_job));
  const Start start = co_await std::move(starting);
  if (!start.ok) co_return counts;

  // Each directory is walked once, whichever way it was reached, so a link back to an ancestor
  // (or a bind mount of one) ends there instead of walking the same files under ever longer
  // paths. Linked directories wait until every real one has been walked: a file reachable both
  // ways is then pushed under its own path, not the link's.
  const auto note_swept = [this](const Listing& listing) {
    for (const std::string& rel : listing.swept) {
      detail::log().info("[halvex] {} 🧹 ficheiro temporário de uma execução interrompida removido: {}", label_, rel);
    }
  };
  std::set<DirId> visited{start.id};
  struct Level {
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  std::deque<Entry> linked;

  auto context = std::make_shared<WalkContext>(
      WalkContext{db_, options_.file_ops, config_.ignore, config_.max_file_size_bytes, start.canonical_root, sweep,
                  own_dirs_});
  DirectoriesAhead ahead(strand_, std::move(context), kDirectoriesAhead);
  const auto enter = [&](Listing listing) {
    note_swept(listing);
    ahead.expect(listing.entries, visited);
    stack.push_back(Level{std::move(listing.entries)});
  };

  auto listing = ahead.take(dir, start.dir_rel);
  Listing first = co_await std::move(listing);
  enter(std::move(first));

  for (;;) {
    if (stack.empty()) {
      if (linked.empty()) break;
      Entry link = std::move(linked.front());
      linked.pop_front();
      if (!visited.insert(link.id).second) continue;
      auto link_listing = ahead.take(link.full, link.rel);
      Listing below = co_await std::move(link_listing);
      enter(std::move(below));
      continue;
    }
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry entry = std::move(level.entries[level.next++]);
    if (entry.rel.empty() || entry.ignored) continue;

    if (entry.over_remote_file) {
      // The file this folder replaced is deleted first, the folder's own files go up after.
      auto pushing = sync_local_path(entry.rel);
      co_await std::move(pushing);
      ++counts.sent;
    }

    switch (entry.kind) {
      case Entry::Kind::kDirectory: {
        if (!visited.insert(entry.id).second) continue;
        auto sub_listing = ahead.take(entry.full, entry.rel);
        Listing below = co_await std::move(sub_listing);
        enter(std::move(below));
        continue;
      }
      case Entry::Kind::kLinkedDir:
        linked.push_back(std::move(entry));
        continue;
      case Entry::Kind::kOutsideLink:
        detail::log().info("[halvex] {} ⏭️ reconcile: {} aponta para fora da pasta de sync — não seguido", label_,
                           entry.rel);
        continue;
      case Entry::Kind::kOwnDir:
        detail::log().warn("[halvex] {} ⛔ reconcile: {} é uma pasta da própria Halvex — não enviada", label_,
                           entry.rel);
        continue;
      case Entry::Kind::kFile:
        break;
    }

    switch (entry.verdict) {
      case Entry::Verdict::kUnchanged:
        continue;
      case Entry::Verdict::kUnreadable:
        detail::log().warn("[halvex] {} ⏭️ reconcile skip: {} — {}", label_, entry.rel, *entry.error);
        ++counts.skipped;
        continue;
      case Entry::Verdict::kChanged:
      case Entry::Verdict::kNotChecked:
        break;
    }

    auto pushing = sync_local_path(entry.rel);
    co_await std::move(pushing);
    ++counts.sent;
  }
  co_return counts;
}

}  // namespace sync_core::engine
