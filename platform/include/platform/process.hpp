#pragma once
// Child processes started from an argument vector, never through a shell.
//
// Every child starts with default signal dispositions, an empty signal mask, only fds 0-2 open and
// its own process group, so a time-out can end whatever the child started along with it; except
// that a child given Stdin::kInherit stays in the caller's process group, so that it can read the
// terminal (a password prompt) instead of being stopped as a background job. `run`
// and `spawn_detached` are synchronous: call them from a blocking job (runtime::blocking), never on
// a runtime worker.
//
//   process::Command command;   // (designated initializers that skip fields warn under -Wextra)
//   command.argv = {"systemctl", "--user", "is-active", "halvex.service"};
//   command.timeout = std::chrono::seconds(15);
//   auto done = process::run(command);
//   if (!done) ...                        // could not start it, or TimedOut
//   else if (done->status.success()) ...  // done->out, done->err

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::process {

enum class Stdin { kNull, kInherit };
enum class Stream { kCapture, kInherit, kDiscard };

struct Command {
  // argv[0] is found on this process's PATH (posix_spawnp), or used as is when it holds a "/".
  std::vector<std::string> argv;
  Stdin stdin_mode = Stdin::kNull;
  Stream stdout_mode = Stream::kCapture;
  Stream stderr_mode = Stream::kCapture;
  // None: wait for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Variables set for the child on top of the inherited environment (NAME, value). A PATH given
  // here is the child's own; argv[0] is still looked up on this process's PATH.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // Inherited variables the child must not see.
  std::vector<std::string> env_removed;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// "exited with status 3", "killed by signal 9 (Killed)".
std::string describe(const ExitStatus& status);

struct Completed {
  ExitStatus status;
  std::string out;  // captured standard output (empty unless kCapture)
  std::string err;  // captured standard error (empty unless kCapture)
};

// Root cause of a time-out: the child (and its process group) was killed and reaped. The error's
// text is "timed out after N s".
struct TimedOut {
  std::chrono::milliseconds after;
};

// Runs argv to its end. Both captured pipes are drained at once, so a child filling either never
// blocks. A time-out kills the child's process group and reaps the child. Once the child has
// ended, output is read until the streams end, for at most kLingeringOutputGrace (and never past
// the time-out); then the process group is killed and reading stops, so a grandchild holding a
// pipe never holds the call.
// Errors, all without added context (the caller names what it ran): the spawn's errno (ENOENT
// when argv[0] is not on PATH), TimedOut, or a pipe/poll/wait failure.
inline constexpr std::chrono::milliseconds kLingeringOutputGrace{1000};
Result<Completed> run(const Command& command);

// Starts argv and returns its pid at once. The child is reaped by one process-wide reaper thread
// (not a pool thread), so it never lingers as a zombie. Its output cannot be read: kCapture means
// kDiscard here. Errors as for run().
Result<pid_t> spawn_detached(const Command& command);

// A long-lived child whose standard output and error (when kCapture) are read line by line by a
// thread of its own, for tests and benchmarks that drive a real program. The child stays a zombie
// until it has been waited for here, so signal() can never reach a reused pid. Destroying a Child
// kills a child still running (SIGKILL to its process group), reaps it and joins the reader.
// Movable; not for sharing between threads except through its own const/waiting members.
class Child {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Output { kOut, kErr };
  // Called on the reader thread for each complete line (without its "\n"), with the time it was
  // read; a last line without "\n" is passed when the stream ends.
  using LineHandler = std::function<void(std::string_view line, Clock::time_point at)>;
  struct Handlers {
    LineHandler on_out_line;
    LineHandler on_err_line;
    // False: lines go to the handlers only, and lines() stays empty (a long run's output).
    bool keep_lines = true;
  };

  // command.timeout is ignored: a Child runs until it ends or is stopped.
  static Result<Child> start(const Command& command, Handlers handlers);
  static Result<Child> start(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  Clock::time_point started_at() const;

  // Complete lines read so far (a copy), and the bytes after the last "\n".
  std::vector<std::string> lines(Output which) const;
  std::string partial(Output which) const;
  // True once the stream reached its end (or was never captured).
  bool closed(Output which) const;

  // Waits until a line of `which` satisfies `wanted`, the stream ends or `timeout` passes.
  // Lines are checked from the first one read, not only the new ones.
  bool wait_for_line(Output which, const std::function<bool(std::string_view)>& wanted,
                     std::chrono::milliseconds timeout);

  // The exit once the child has ended, waiting at most `timeout` (0: just look).
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  // As wait_exit, then reads both streams to their end; a stream still open
  // kLingeringOutputGrace after the exit (held by a grandchild) is given up on.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Sends `signal` to a child still running, then wait(timeout).
  std::optional<ExitStatus> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `signal` to the child unless it has already ended.
  void signal(int signal);

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  void finish();
  std::unique_ptr<State> state_;
};

}  // namespace platform::process
