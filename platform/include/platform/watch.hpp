#pragma once
// Seeing local edits: a recursive inotify watch over one folder. Every watcher of the process is run
// by one shared watch thread, so the thread count does not grow with the folders watched.
//
// Every directory under the root has a watch from start() on. A directory that appears later
// (created, or moved in) gets its watch and is then listed, so whatever was made in it before the
// watch existed is still reported. What the owner receives:
//   kCreate  an entry appeared: created, moved in or to a new name, or found by such a listing
//   kModify  a file was written (IN_MODIFY), a writer closed it (IN_CLOSE_WRITE: the moment a save
//            is complete), or its attributes changed (IN_ATTRIB: touch, chmod, a new hard link).
//            Attribute changes are included because a changed mtime can matter to the owner's
//            comparison, and an extra kModify only costs a look at the file.
//   kRemove  an entry went away: deleted, moved out or away from its old name. A kRemove of a
//            directory stands for everything that was under it.
// A move is a kRemove of the old path and a kCreate of the new one. Duplicates can happen (an entry
// both found by a listing and reported by its watch); an edit is never reported only under a path
// it no longer has. Symbolic links are reported as entries and never followed, so a link to a
// directory (or to an ancestor) adds no watches. Renaming a folder above the root is not seen:
// events keep the root path they were started with.

#include <sys/inotify.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace platform::watch {

enum class EventKind { kCreate, kModify, kRemove };

struct Event {
  EventKind kind;
  std::filesystem::path path;  // the root joined with the path below it; the root itself when it goes
  friend bool operator==(const Event&, const Event&) = default;
};

enum class Problem {
  kQueueOverflow,      // the kernel dropped events: the owner must compare the folder with what it knows
  kWatchLimitReached,  // a directory could not be watched (ENOSPC): edits in it are not seen
};

struct Callbacks {
  // Both are called on the process's watch thread, one call at a time across every watcher, and
  // must not throw: a slow callback delays the other watchers' events too. Either may be empty.
  std::function<void(const Event&)> on_event;
  std::function<void(Problem, const Error&)> on_problem;
};

// What the watcher asks of the system, replaceable so that tests can act out what a test must not
// cause for real (a full watch table, a lost event). Empty members mean the system call.
struct Options {
  // As inotify_add_watch: the watch descriptor, or -1 with errno set.
  std::function<int(int inotify_fd, const char* path, std::uint32_t mask)> add_watch;
  // As read(2) on the inotify descriptor into `into`: the byte count, or -1 with errno set.
  std::function<ssize_t(int inotify_fd, std::span<std::byte> into)> read_events;
};

// One inotify record, decoded.
struct RawEvent {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;  // without the kernel's NUL padding; empty for an event about the watched directory
  friend bool operator==(const RawEvent&, const RawEvent&) = default;
};

// Splits what reads from an inotify descriptor return into events. The kernel hands out whole
// records, but the decoder does not rely on it: a record cut off at the end of a read is kept and
// completed by the bytes of the next one, never read past or dropped. A record whose name length
// no kernel could produce means the stream can no longer be split: the bytes held are dropped and
// an IN_Q_OVERFLOW event stands in for them, so the owner reconciles.
class EventDecoder {
 public:
  // Room for at least one record of the longest name, in front of any partial record carried over.
  static constexpr std::size_t kCapacity = 64 * 1024;

  // Where the next read puts its bytes.
  std::span<std::byte> space() { return std::span(buffer_).subspan(filled_); }
  // Takes `count` bytes written at space() and returns the whole records now held.
  std::vector<RawEvent> commit(std::size_t count);

 private:
  alignas(struct inotify_event) std::array<std::byte, kCapacity> buffer_{};
  std::size_t filled_ = 0;
};

class Watcher {
 public:
  // Watches `root` (made absolute; it may itself be a symbolic link to the folder) and every
  // directory under it, then hands it to the watch thread (started with the first watcher, kept
  // for the life of the process). Fails when the root cannot be watched (missing,
  // not a directory, no permission, the watch or instance limit reached). Directories below that
  // cannot be watched for lack of watches are reported through on_problem from the watch thread.
  static Result<std::unique_ptr<Watcher>> start(std::filesystem::path root, Callbacks callbacks,
                                                Options options = {});
  // stop(), then releases the descriptors.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Takes the watcher off the watch thread, waiting for a callback of it in progress: no callback
  // runs once stop() returns. Idempotent and callable from any thread. Called from inside any
  // watcher's callback it does not wait (the callback in progress is the caller's own) and no
  // further callback of this watcher is made.
  void stop();

 private:
  struct Core;
  Watcher(std::shared_ptr<Core> core, std::uint64_t registration);

  // Shared with the watch thread, so that a watcher destroyed from its own callback can let the
  // thread finish with what it still uses.
  std::shared_ptr<Core> core_;
  std::uint64_t registration_;  // the watcher's place on the watch thread
};

}  // namespace platform::watch
