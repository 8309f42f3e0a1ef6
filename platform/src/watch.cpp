#include "platform/watch.hpp"

#include <limits.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/logger.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "watch_loop.hpp"

namespace platform::watch {

namespace fs = std::filesystem;
using detail::Clock;

// ---------------------------------------------------------------------------------------------
// EventDecoder

namespace {

constexpr std::size_t kHeaderSize = sizeof(struct inotify_event);
// The kernel pads a name to a multiple of the header size; anything longer than the longest
// padded name is not a record.
constexpr std::size_t kMaxNameField = NAME_MAX + 1 + kHeaderSize;

}  // namespace

std::vector<RawEvent> EventDecoder::commit(std::size_t count) {
  filled_ += std::min(count, kCapacity - filled_);
  std::vector<RawEvent> events;
  std::size_t offset = 0;
  while (filled_ - offset >= kHeaderSize) {
    struct inotify_event header {};
    std::memcpy(&header, buffer_.data() + offset, kHeaderSize);
    if (header.len > kMaxNameField) {
      events.push_back(RawEvent{-1, IN_Q_OVERFLOW, 0, {}});
      filled_ = 0;
      return events;
    }
    if (filled_ - offset < kHeaderSize + header.len) break;
    const auto* name = reinterpret_cast<const char*>(buffer_.data() + offset + kHeaderSize);
    events.push_back(RawEvent{header.wd, header.mask, header.cookie, std::string(name, ::strnlen(name, header.len))});
    offset += kHeaderSize + header.len;
  }
  // A record starts at offset 0 again, where the buffer is aligned for it.
  std::memmove(buffer_.data(), buffer_.data() + offset, filled_ - offset);
  filled_ -= offset;
  return events;
}

// ---------------------------------------------------------------------------------------------
// The watch tree, run by the process's watch thread

namespace {

// Changes to a directory's entries and the directory's own end; reads and opens are of no interest.
// IN_EXCL_UNLINK: writes to a file already unlinked from the folder are of no interest.
constexpr std::uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Below the root a symbolic link is an entry, never a way into another directory.
constexpr std::uint32_t kDirMask = kRootMask | IN_DONT_FOLLOW;

constexpr int kNoParent = -1;

// How long a directory that left its place (moved away, or its name taken by another) waits to be
// seen at a new place before its watches are dropped. The two halves of a rename are queued one
// right after the other, so this is only about a read falling between them; dropping too early
// costs a fresh watch and listing when the new name turns up, never an event.
constexpr auto kDetachedGrace = std::chrono::milliseconds(50);

enum class Mode {
  kQuiet,   // the start and after an overflow: add watches, report nothing
  kReport,  // a directory that appeared: report what its listing finds as kCreate
};

Error limit_error(const fs::path& path) {
  return Error::from_errno(ENOSPC)
      .add_context(fmt::format("inotify_add_watch {}", files::display(path)))
      .add_context(fmt::format(
          "cannot watch {}: the user's inotify watch limit is reached (fs.inotify.max_user_watches); "
          "edits in it are not seen until the limit is raised",
          files::display(path)));
}

bool is_gone(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

struct Watcher::Core final : detail::LoopClient {
  Core(fs::path root, Callbacks callbacks, Options options)
      : root_(std::move(root)),
        callbacks_(std::move(callbacks)),
        options_(std::move(options)),
        logger_(log::get("platform::watch")) {}

  Status open();
  void request_stop() { stopping_.store(true); }

  // What the watch thread calls.
  int fd() const override { return inotify_.get(); }
  void begin() override;
  bool step(std::uint32_t events) override;
  std::optional<Clock::time_point> deadline() const override;
  void loop_failed(Error error) override { fail_thread(std::move(error)); }

 private:
  struct Node {
    int parent = kNoParent;  // kNoParent for the root and for a directory that left its place
    std::string name;
    std::unordered_map<std::string, int> children;  // the linked subdirectories by name
  };
  // A directory still to watch and list: `name` in the directory watched as `parent`.
  struct Pending {
    int parent;
    std::string name;
    bool parent_listed;  // queued by its parent's listing in this walk, so it must be listed too
  };
  struct Detached {
    int wd;
    Clock::time_point deadline;
  };

  int add_watch(const fs::path& path, std::uint32_t mask);
  Status watch_root();
  void make_root(int wd);
  void walk(std::vector<Pending> stack, Mode mode, std::unordered_set<int>& visited);
  void list(int wd, const fs::path& path, Mode mode, std::vector<Pending>& stack);
  void report_unwatched(const fs::path& path);
  void watch_failed(const fs::path& path, int err);
  void appear(int parent, const std::string& name);

  bool drain();
  void handle(const RawEvent& event);
  void handle_self(const RawEvent& event);
  void handle_overflow();
  void lose_root();

  std::optional<fs::path> path_of(int wd) const;
  bool is_ancestor_or_self(int ancestor, int wd) const;
  void link(int wd, int parent, const std::string& name);
  void unlink(int wd);
  void detach(int wd);
  void forget(int wd);
  void remove_subtree(int wd);
  void drop_expired_detached();

  void emit(EventKind kind, const fs::path& path);
  void emit_problem(Problem problem, Error error);
  void fail_thread(Error error);

  const fs::path root_;
  const Callbacks callbacks_;
  const Options options_;
  std::shared_ptr<spdlog::logger> logger_;
  files::UniqueFd inotify_;
  std::atomic<bool> stopping_{false};

  // Only the watch thread touches what follows once the watcher is handed to it (start() fills it
  // before).
  bool running_ = false;
  std::vector<std::pair<Problem, Error>> early_problems_;  // met by start(), delivered by the thread
  std::unordered_map<int, Node> nodes_;
  int root_wd_ = -1;
  std::vector<Detached> detached_;
  bool limit_reported_ = false;  // until a new watch succeeds again, one report is enough
  EventDecoder decoder_;
};

Status Watcher::Core::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EMFILE) {
      return fail(Error::from_errno(err).add_context(
          "the user's inotify instance limit is reached (fs.inotify.max_user_instances)"));
    }
    return fail_errno(err, "inotify_init1");
  }
  inotify_ = files::UniqueFd(fd);

  HX_TRY_VOID(watch_root());
  std::unordered_set<int> visited{root_wd_};
  std::vector<Pending> stack;
  list(root_wd_, root_, Mode::kQuiet, stack);
  walk(std::move(stack), Mode::kQuiet, visited);
  return {};
}

int Watcher::Core::add_watch(const fs::path& path, std::uint32_t mask) {
  if (options_.add_watch) return options_.add_watch(inotify_.get(), path.c_str(), mask);
  return ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
}

Status Watcher::Core::watch_root() {
  const int wd = add_watch(root_, kRootMask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) return fail(limit_error(root_));
    return fail_errno(err, fmt::format("cannot watch {}", files::display(root_)));
  }
  make_root(wd);
  return {};
}

// The root's inode can change under its path (deleted and made again while events were lost); the
// directory now at the path is the root. Whatever the old root held is dropped by the walk's prune.
void Watcher::Core::make_root(int wd) {
  nodes_.try_emplace(wd);
  unlink(wd);
  nodes_.at(wd).name.clear();
  root_wd_ = wd;
}

void Watcher::Core::walk(std::vector<Pending> stack, Mode mode, std::unordered_set<int>& visited) {
  while (!stack.empty() && !stopping_.load()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const auto parent_path = path_of(item.parent);
    if (!parent_path) continue;
    const fs::path path = *parent_path / item.name;

    const int wd = add_watch(path, kDirMask);
    if (wd < 0) {
      const int err = errno;
      watch_failed(path, err);
      if (err == ENOSPC && mode == Mode::kReport) report_unwatched(path);
      continue;
    }
    if (!visited.insert(wd).second) continue;  // the same directory seen twice in one walk (a bind mount)
    if (is_ancestor_or_self(wd, item.parent)) {
      logger_->warn("{} is a folder above it again; not descending into it", files::display(path));
      continue;
    }

    const auto [it, fresh] = nodes_.try_emplace(wd);
    if (fresh) limit_reported_ = false;
    const bool in_place = !fresh && it->second.parent == item.parent && it->second.name == item.name;
    // Already watched and listed here: its own watch has reported everything since.
    if (in_place && mode == Mode::kReport && !item.parent_listed) continue;
    // Kept by inode: a directory renamed within the tree comes back with the same descriptor, and
    // relinking it puts its whole subtree under the new name at once.
    if (!in_place) link(wd, item.parent, item.name);
    list(wd, path, mode, stack);
  }
}

void Watcher::Core::list(int wd, const fs::path& path, Mode mode, std::vector<Pending>& stack) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (stopping_.load()) return;
    const fs::directory_entry& entry = *it;
    if (mode == Mode::kReport) emit(EventKind::kCreate, entry.path());
    std::error_code status_ec;
    const auto status = entry.symlink_status(status_ec);
    if (!status_ec && fs::is_directory(status)) stack.push_back(Pending{wd, entry.path().filename().string(), true});
  }
  if (ec && !is_gone(ec.value())) logger_->warn("cannot list {}: {}", files::display(path), ec.message());
}

// A directory that could not be watched still has its contents reported once, so that what is in
// it when it appears is not missed; later edits in it are what the limit costs.
void Watcher::Core::report_unwatched(const fs::path& path) {
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stopping_.load()) return;
    emit(EventKind::kCreate, it->path());
  }
}

void Watcher::Core::watch_failed(const fs::path& path, int err) {
  if (err == ENOSPC) {
    if (!limit_reported_) {
      limit_reported_ = true;
      emit_problem(Problem::kWatchLimitReached, limit_error(path));
    }
    return;
  }
  // Gone or replaced by a file before the watch was added: its own events tell the rest.
  if (is_gone(err)) return;
  logger_->warn("cannot watch {}: {}", files::display(path), std::strerror(err));
}

void Watcher::Core::appear(int parent, const std::string& name) {
  std::unordered_set<int> visited;
  walk({Pending{parent, name, false}}, Mode::kReport, visited);
}

void Watcher::Core::begin() {
  running_ = true;
  for (auto& [problem, error] : early_problems_) emit_problem(problem, std::move(error));
  early_problems_.clear();
}

bool Watcher::Core::step(std::uint32_t events) {
  if (stopping_.load()) return false;
  if ((events & EPOLLIN) != 0) {
    if (!drain()) return false;
  } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    fail_thread(Error("the inotify descriptor reported an error"));
    return false;
  }
  drop_expired_detached();
  return !stopping_.load();
}

// Reads until the queue is empty: one read returns as many whole records as fit.
bool Watcher::Core::drain() {
  while (!stopping_.load()) {
    const auto space = decoder_.space();
    const ssize_t count = options_.read_events ? options_.read_events(inotify_.get(), space)
                                               : ::read(inotify_.get(), space.data(), space.size());
    if (count < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) return true;
      fail_thread(Error::from_errno(err).add_context("reading inotify events"));
      return false;
    }
    if (count == 0) return true;
    for (const RawEvent& event : decoder_.commit(static_cast<std::size_t>(count))) {
      if (stopping_.load()) return true;
      handle(event);
    }
    drop_expired_detached();
  }
  return true;
}

void Watcher::Core::handle(const RawEvent& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    handle_overflow();
    return;
  }
  const auto node = nodes_.find(event.wd);
  if (node == nodes_.end()) return;  // a watch already dropped
  if ((event.mask & IN_IGNORED) != 0) {
    forget(event.wd);
    return;
  }
  if (event.name.empty()) {
    handle_self(event);
    return;
  }
  // A directory that left its place: what it reports is no longer under a path we could name.
  const auto dir = path_of(event.wd);
  if (!dir) return;
  const fs::path path = *dir / event.name;
  const bool is_dir = (event.mask & IN_ISDIR) != 0;

  if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    emit(EventKind::kRemove, path);
    if (is_dir) {
      const auto child = node->second.children.find(event.name);
      if (child != node->second.children.end()) detach(child->second);
    }
  }
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    emit(EventKind::kCreate, path);
    if (is_dir) appear(event.wd, event.name);
  }
  if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) != 0) emit(EventKind::kModify, path);
}

// A directory's own deletion or move is reported through its parent's event; only the root has
// no parent to tell.
void Watcher::Core::handle_self(const RawEvent& event) {
  if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) == 0) return;
  if (event.wd == root_wd_) {
    lose_root();
    return;
  }
  if ((event.mask & IN_UNMOUNT) == 0) return;
  // A file system mounted inside the tree went away: the directory under the mount point shows
  // through with other contents.
  const auto path = path_of(event.wd);
  const Node& node = nodes_.at(event.wd);
  const int parent = node.parent;
  const std::string name = node.name;
  remove_subtree(event.wd);
  if (!path) return;
  emit(EventKind::kRemove, *path);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(*path, ec))) {
    emit(EventKind::kCreate, *path);
    appear(parent, name);
  }
}

void Watcher::Core::lose_root() {
  emit(EventKind::kRemove, root_);
  // If it moved, its watches now report a tree somewhere else.
  if (root_wd_ >= 0) remove_subtree(root_wd_);
  root_wd_ = -1;
}

// Events were lost, and with them possibly the creation of directories that now have no watch.
// Every directory gets its watch back before the owner hears of the loss, so that what the owner's
// comparison does not see, a watch does.
void Watcher::Core::handle_overflow() {
  logger_->warn("inotify event queue overflowed; watching every folder again");
  if (auto root = watch_root(); !root) {
    if (root.error().os_errno() == ENOSPC) {
      emit_problem(Problem::kWatchLimitReached, std::move(root).error());
    } else if (root_wd_ >= 0) {
      lose_root();
    }
  } else {
    std::unordered_set<int> visited{root_wd_};
    std::vector<Pending> stack;
    list(root_wd_, root_, Mode::kQuiet, stack);
    walk(std::move(stack), Mode::kQuiet, visited);
    // What the walk did not reach is gone or elsewhere.
    std::vector<int> stale;
    for (const auto& [wd, node] : nodes_) {
      if (!visited.contains(wd)) stale.push_back(wd);
    }
    for (const int wd : stale) {
      if (!nodes_.contains(wd)) continue;
      unlink(wd);
      ::inotify_rm_watch(inotify_.get(), wd);
      nodes_.erase(wd);
    }
  }
  emit_problem(Problem::kQueueOverflow,
               Error("the inotify event queue overflowed: changes were missed and the folder must be compared again"));
}

std::optional<fs::path> Watcher::Core::path_of(int wd) const {
  std::vector<const std::string*> names;
  int current = wd;
  // Bounded by the node count, so that a broken link can never spin.
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    if (current == root_wd_) {
      fs::path path = root_;
      for (auto name = names.rbegin(); name != names.rend(); ++name) path /= **name;
      return path;
    }
    const auto it = nodes_.find(current);
    if (it == nodes_.end() || it->second.parent == kNoParent) return std::nullopt;
    names.push_back(&it->second.name);
    current = it->second.parent;
  }
  return std::nullopt;
}

bool Watcher::Core::is_ancestor_or_self(int ancestor, int wd) const {
  int current = wd;
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    if (current == ancestor) return true;
    const auto it = nodes_.find(current);
    if (it == nodes_.end() || it->second.parent == kNoParent) return false;
    current = it->second.parent;
  }
  return false;
}

void Watcher::Core::link(int wd, int parent, const std::string& name) {
  unlink(wd);
  auto& children = nodes_.at(parent).children;
  // The name's previous directory is no longer there, wherever it went.
  if (const auto previous = children.find(name); previous != children.end() && previous->second != wd) {
    detach(previous->second);
  }
  children[name] = wd;
  Node& node = nodes_.at(wd);
  node.parent = parent;
  node.name = name;
}

void Watcher::Core::unlink(int wd) {
  const auto it = nodes_.find(wd);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  if (node.parent == kNoParent) return;
  if (const auto parent = nodes_.find(node.parent); parent != nodes_.end()) {
    const auto child = parent->second.children.find(node.name);
    if (child != parent->second.children.end() && child->second == wd) parent->second.children.erase(child);
  }
  node.parent = kNoParent;
}

void Watcher::Core::detach(int wd) {
  unlink(wd);
  detached_.push_back(Detached{wd, Clock::now() + kDetachedGrace});
}

// The kernel dropped the watch (the directory was deleted, or its file system unmounted).
void Watcher::Core::forget(int wd) {
  const auto children = nodes_.at(wd).children;
  for (const auto& [name, child] : children) {
    if (nodes_.contains(child)) detach(child);
  }
  unlink(wd);
  nodes_.erase(wd);
  if (wd == root_wd_) root_wd_ = -1;
}

void Watcher::Core::remove_subtree(int wd) {
  unlink(wd);
  std::vector<int> todo{wd};
  while (!todo.empty()) {
    const int current = todo.back();
    todo.pop_back();
    const auto it = nodes_.find(current);
    if (it == nodes_.end()) continue;
    for (const auto& [name, child] : it->second.children) todo.push_back(child);
    // EINVAL when the kernel already dropped it, which is just as good.
    ::inotify_rm_watch(inotify_.get(), current);
    nodes_.erase(it);
    if (current == root_wd_) root_wd_ = -1;
  }
}

void Watcher::Core::drop_expired_detached() {
  if (detached_.empty()) return;
  const auto now = Clock::now();
  std::vector<int> expired;
  std::erase_if(detached_, [&](const Detached& d) {
    if (d.deadline > now) return false;
    expired.push_back(d.wd);
    return true;
  });
  for (const int wd : expired) {
    const auto it = nodes_.find(wd);
    // Still nowhere in the tree: moved out of it, or dropped by its name's new directory.
    if (it != nodes_.end() && it->second.parent == kNoParent && wd != root_wd_) remove_subtree(wd);
  }
}

std::optional<Clock::time_point> Watcher::Core::deadline() const {
  if (detached_.empty()) return std::nullopt;
  auto earliest = detached_.front().deadline;
  for (const Detached& d : detached_) earliest = std::min(earliest, d.deadline);
  return earliest;
}

void Watcher::Core::emit(EventKind kind, const fs::path& path) {
  if (stopping_.load() || !callbacks_.on_event) return;
  callbacks_.on_event(Event{kind, path});
}

void Watcher::Core::emit_problem(Problem problem, Error error) {
  if (!running_) {
    early_problems_.emplace_back(problem, std::move(error));
    return;
  }
  if (stopping_.load() || !callbacks_.on_problem) return;
  callbacks_.on_problem(problem, error);
}

// This watcher cannot go on (the others can). Events from now on are lost, which the owner must
// hear about as a loss.
void Watcher::Core::fail_thread(Error error) {
  error.add_context("watching stopped");
  logger_->error("{:#}", error);
  emit_problem(Problem::kQueueOverflow, std::move(error));
}

// ---------------------------------------------------------------------------------------------
// Watcher

Result<std::unique_ptr<Watcher>> Watcher::start(fs::path root, Callbacks callbacks, Options options) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  if (ec) return fail(Error::from_error_code(ec).add_context(fmt::format("cannot watch {}", files::display(root))));
  if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();

  HX_TRY(detail::WatchLoop * loop, detail::WatchLoop::get());
  auto core = std::make_shared<Core>(std::move(absolute), std::move(callbacks), std::move(options));
  HX_TRY_VOID(core->open());
  HX_TRY(const detail::WatchLoop::Id registration, loop->add(core));
  return std::unique_ptr<Watcher>(new Watcher(std::move(core), registration));
}

Watcher::Watcher(std::shared_ptr<Core> core, std::uint64_t registration)
    : core_(std::move(core)), registration_(registration) {}

// Destroyed by its own callback, the watch thread still holds the core and lets it go once that
// callback returns.
Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  core_->request_stop();
  if (auto loop = detail::WatchLoop::get()) (*loop)->remove(registration_);
}

}  // namespace platform::watch
