#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"

extern char** environ;

namespace platform::process {

namespace {

using files::UniqueFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 64 * 1024;
// Without a pidfd (old kernels) the exit is looked for this often.
constexpr milliseconds kExitPollSlice{20};

std::string seconds_text(milliseconds after) {
  return fmt::format("{}", static_cast<double>(after.count()) / 1000.0);
}

Error timed_out(milliseconds after) {
  return Error::with_cause(TimedOut{after}, fmt::format("timed out after {} s", seconds_text(after)));
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

// The exit of `pid` if it has ended, leaving it a zombie (so its pid and process-group id stay
// ours until reap()).
std::optional<ExitStatus> peek_exit(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
      if (info.si_pid == 0) return std::nullopt;  // WNOHANG: still running
      return status_of(info);
    }
    if (errno == EINTR) continue;
    return std::nullopt;
  }
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A child reading the caller's terminal stays in the caller's process group: in a group of its
// own it would be a background job, stopped by SIGTTIN at its first read (a password prompt).
bool own_group(const Command& command) { return command.stdin_mode != Stdin::kInherit; }

// Kills the child, and its whole process group when it leads one.
void kill_child(pid_t pid, bool leads_group) {
  // The child is unreaped whenever this is called, so its process-group id is still its own.
  if (leads_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// glibc 2.36's <sys/pidfd.h> lacks extern "C", so the system call is made directly. Invalid when
// the kernel has no pidfds (before 5.3): the callers then look for the exit in slices.
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Status check_command(const Command& command) {
  if (command.argv.empty() || command.argv.front().empty()) return fail("empty command");
  for (const auto& [name, value] : command.env_overrides) {
    (void)value;
    if (name.empty() || name.find('=') != std::string::npos) {
      return fail(fmt::format("invalid environment variable name `{}`", name));
    }
  }
  return {};
}

std::vector<std::string> child_environment(const Command& command) {
  const auto replaced = [&](std::string_view name) {
    return std::ranges::any_of(command.env_overrides, [&](const auto& entry) { return entry.first == name; }) ||
           std::ranges::find(command.env_removed, name) != command.env_removed.end();
  };
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (replaced(text.substr(0, text.find('=')))) continue;
    out.emplace_back(text);
  }
  for (const auto& [name, value] : command.env_overrides) out.push_back(name + "=" + value);
  return out;
}

// posix_spawn's two setup objects, destroyed with the scope.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
  }

  // `out_fd`/`err_fd`: the pipe ends to put on 1 and 2 when the stream is captured.
  Status prepare(const Command& command, int out_fd, int err_fd) {
    if (!actions_ok_ || !attributes_ok_) return fail_errno(ENOMEM, "spawn setup");
    int e = 0;
    if (command.stdin_mode == Stdin::kNull) {
      e = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    const auto route = [&](Stream mode, int pipe_fd, int target) {
      if (e != 0) return;
      switch (mode) {
        case Stream::kCapture:
          e = ::posix_spawn_file_actions_adddup2(&actions_, pipe_fd, target);
          break;
        case Stream::kDiscard:
          e = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
          break;
        case Stream::kInherit:
          break;
      }
    };
    route(command.stdout_mode, out_fd, STDOUT_FILENO);
    route(command.stderr_mode, err_fd, STDERR_FILENO);
    // Whatever this process has open (sockets, databases, other children's pipes) stays ours.
    if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    // Its own process group: a time-out or a stop ends what it started along with it.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group(command)) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (e == 0) e = ::posix_spawnattr_setpgroup(&attributes_, 0);
    }
    if (e == 0) e = ::posix_spawnattr_setflags(&attributes_, flags);
    if (e != 0) return fail_errno(e, "spawn setup");
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno, "pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The started child, with the read ends of its captured streams.
struct Started {
  pid_t pid = -1;
  bool leads_group = false;
  UniqueFd out;
  UniqueFd err;
};

Result<Started> start_child(const Command& command) {
  HX_TRY_VOID(check_command(command));
  Started started;
  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  if (command.stdout_mode == Stream::kCapture) {
    HX_TRY(Pipe made, make_pipe());
    out_pipe = std::move(made);
  }
  if (command.stderr_mode == Stream::kCapture) {
    HX_TRY(Pipe made, make_pipe());
    err_pipe = std::move(made);
  }
  SpawnSetup setup;
  HX_TRY_VOID(setup.prepare(command, out_pipe ? out_pipe->write.get() : -1, err_pipe ? err_pipe->write.get() : -1));

  std::vector<std::string> argv_text = command.argv;
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(command);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int e = ::posix_spawnp(&started.pid, argv[0], setup.actions(), setup.attributes(), argv.data(), envp.data());
  if (e != 0) return fail(Error::from_errno(e));
  started.leads_group = own_group(command);
  // Only the child holds the write ends now, so its exit (and its descendants') ends the streams.
  if (out_pipe) started.out = std::move(out_pipe->read);
  if (err_pipe) started.err = std::move(err_pipe->read);
  return started;
}

// Appends what one read of `fd` gives; closes it at the end of the stream.
void read_some(UniqueFd& fd, std::string& into) {
  char buffer[kReadChunk];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.close();
  }
}

int poll_timeout(std::optional<Clock::time_point> until, bool have_pidfd) {
  milliseconds wait = milliseconds(-1);
  if (until) {
    wait = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(*until - Clock::now()));
  }
  if (!have_pidfd && (wait < milliseconds(0) || wait > kExitPollSlice)) wait = kExitPollSlice;
  return static_cast<int>(wait.count());
}

// Reaps the children of spawn_detached. One thread for the whole process, started on first use,
// waiting on a pidfd per child: a detached child costs no pool thread and no thread of its own.
// It is never destroyed: a child may still be running while static objects are torn down.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* const reaper = new Reaper();
    return *reaper;
  }

  void adopt(pid_t pid) {
    UniqueFd pidfd = open_pidfd(pid);
    {
      std::lock_guard lock(mutex_);
      children_.push_back(Adopted{pid, std::move(pidfd)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  struct Adopted {
    pid_t pid;
    UniqueFd pidfd;  // invalid without pidfd support: looked at every kExitPollSlice
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { loop(); }).detach(); }

  [[noreturn]] void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      bool polled_only = false;
      {
        std::lock_guard lock(mutex_);
        for (const Adopted& child : children_) {
          if (child.pidfd.get() >= 0) {
            fds.push_back({child.pidfd.get(), POLLIN, 0});
          } else {
            polled_only = true;
          }
        }
      }
      const int timeout = polled_only ? static_cast<int>(kExitPollSlice.count()) : -1;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kExitPollSlice);
      }
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
      std::lock_guard lock(mutex_);
      std::erase_if(children_, [](const Adopted& child) {
        const pid_t done = ::waitpid(child.pid, nullptr, WNOHANG);
        return done == child.pid || (done < 0 && errno == ECHILD);
      });
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<Adopted> children_;
};

// Splits a stream's bytes into lines.
struct LineBuffer {
  std::vector<std::string> lines;
  std::string partial;
  bool closed = false;
};

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("exited with status {}", *status.code);
  if (status.signal) return fmt::format("killed by signal {} ({})", *status.signal, ::strsignal(*status.signal));
  return "ended in an unknown way";
}

Result<Completed> run(const Command& command) {
  const Clock::time_point started_at = Clock::now();
  HX_TRY(Started child, start_child(command));
  const UniqueFd pidfd = open_pidfd(child.pid);
  const std::optional<Clock::time_point> deadline =
      command.timeout ? std::optional(started_at + *command.timeout) : std::nullopt;

  Completed done;
  std::optional<ExitStatus> ended;
  std::optional<Clock::time_point> stop_reading_at;  // set once the child has ended
  for (;;) {
    if (!ended) ended = peek_exit(child.pid, false);
    if (ended && !stop_reading_at) {
      stop_reading_at = Clock::now() + kLingeringOutputGrace;
      if (deadline) stop_reading_at = std::min(*stop_reading_at, *deadline);
    }
    const bool streams_open = child.out.get() >= 0 || child.err.get() >= 0;
    if (ended && !streams_open) break;
    const Clock::time_point now = Clock::now();
    if (!ended && deadline && now >= *deadline) {
      kill_child(child.pid, child.leads_group);
      reap(child.pid);
      return fail(timed_out(*command.timeout));
    }
    if (ended && now >= *stop_reading_at) break;  // a descendant holds a stream: give up on it

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    const auto watch = [&](int fd) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    };
    watch(child.out.get());
    watch(child.err.get());
    if (!ended) watch(pidfd.get());
    const std::optional<Clock::time_point> until = ended ? stop_reading_at : deadline;
    // Without a pidfd the exit wakes nothing, so the wait is cut into slices.
    const bool exit_wakes_poll = ended.has_value() || pidfd.get() >= 0;
    if (::poll(fds.data(), count, poll_timeout(until, exit_wakes_poll)) < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_child(child.pid, child.leads_group);
      reap(child.pid);
      return fail_errno(e, "poll the child's output");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.out.get()) read_some(child.out, done.out);
      if (fds[i].fd == child.err.get()) read_some(child.err, done.err);
    }
  }
  // Nothing the child started outlives the call in its process group.
  if (child.leads_group && (child.out.get() >= 0 || child.err.get() >= 0)) ::kill(-child.pid, SIGKILL);
  reap(child.pid);
  done.status = *ended;
  return done;
}

Result<pid_t> spawn_detached(const Command& command) {
  Command detached = command;
  if (detached.stdout_mode == Stream::kCapture) detached.stdout_mode = Stream::kDiscard;
  if (detached.stderr_mode == Stream::kCapture) detached.stderr_mode = Stream::kDiscard;
  HX_TRY(Started child, start_child(detached));
  Reaper::instance().adopt(child.pid);
  return child.pid;
}

// ---------------------------------------------------------------------------------------------

struct Child::State {
  pid_t pid = -1;
  bool leads_group = false;
  Clock::time_point started_at;
  Handlers handlers;
  UniqueFd pidfd;
  UniqueFd wake;  // the destructor's request to stop reading

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::array<LineBuffer, 2> buffers;
  std::optional<ExitStatus> exit;
  Clock::time_point exited_at;
  std::thread reader;

  LineBuffer& buffer(Output which) { return buffers[which == Output::kOut ? 0 : 1]; }
  const LineBuffer& buffer(Output which) const { return buffers[which == Output::kOut ? 0 : 1]; }

  // The reader thread: both streams and the exit, until all three are done or it is told to stop.
  void read_loop(UniqueFd out, UniqueFd err) {
    std::array<UniqueFd*, 2> streams{&out, &err};
    bool exited = false;
    for (;;) {
      const bool streams_open = out.get() >= 0 || err.get() >= 0;
      if (exited && !streams_open) return;
      std::array<pollfd, 4> fds{};
      nfds_t count = 0;
      fds[count++] = pollfd{wake.get(), POLLIN, 0};
      for (UniqueFd* fd : streams) {
        if (fd->get() >= 0) fds[count++] = pollfd{fd->get(), POLLIN, 0};
      }
      if (!exited && pidfd.get() >= 0) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
      const int timeout = (!exited && pidfd.get() < 0) ? static_cast<int>(kExitPollSlice.count()) : -1;
      if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        UniqueFd& fd = *streams[i];
        const auto polled = std::find_if(fds.begin(), fds.begin() + count, [&](const pollfd& p) { return p.fd == fd.get(); });
        if (fd.get() < 0 || polled == fds.begin() + count || polled->revents == 0) continue;
        std::string bytes;
        read_some(fd, bytes);
        take(i == 0 ? Output::kOut : Output::kErr, bytes, fd.get() < 0);
      }
      if (!exited) {
        if (auto status = peek_exit(pid, false)) {
          exited = true;
          std::lock_guard lock(mutex);
          exit = status;
          exited_at = Clock::now();
          changed.notify_all();
        }
      }
    }
  }

  void take(Output which, std::string_view bytes, bool ended) {
    const LineHandler& handler = which == Output::kOut ? handlers.on_out_line : handlers.on_err_line;
    const Clock::time_point at = Clock::now();
    std::vector<std::string> complete;
    std::optional<std::string> trailing;  // the last bytes, when the stream ends without "\n"
    {
      std::lock_guard lock(mutex);
      LineBuffer& buf = buffer(which);
      buf.partial.append(bytes);
      std::size_t start = 0;
      for (std::size_t nl = buf.partial.find('\n'); nl != std::string::npos; nl = buf.partial.find('\n', start)) {
        complete.push_back(buf.partial.substr(start, nl - start));
        start = nl + 1;
      }
      buf.partial.erase(0, start);
      if (ended && !buf.partial.empty()) trailing = buf.partial;
    }
    // Handlers run unlocked, so they may call back into the Child; lines are published after.
    if (handler) {
      for (const std::string& line : complete) handler(line, at);
      if (trailing) handler(*trailing, at);
    }
    std::lock_guard lock(mutex);
    LineBuffer& buf = buffer(which);
    if (handlers.keep_lines) {
      for (std::string& line : complete) buf.lines.push_back(std::move(line));
    }
    if (ended) buf.closed = true;
    changed.notify_all();
  }
};

Result<Child> Child::start(const Command& command, Handlers handlers) {
  Command long_lived = command;
  long_lived.timeout.reset();
  auto state = std::make_unique<State>();
  state->started_at = Clock::now();
  state->handlers = std::move(handlers);
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake.get() < 0) return fail_errno(errno, "eventfd");
  HX_TRY(Started child, start_child(long_lived));
  state->pid = child.pid;
  state->leads_group = child.leads_group;
  state->pidfd = open_pidfd(child.pid);
  if (child.out.get() < 0) state->buffers[0].closed = true;
  if (child.err.get() < 0) state->buffers[1].closed = true;
  State* raw = state.get();
  state->reader = std::thread([raw, out = std::move(child.out), err = std::move(child.err)]() mutable {
    raw->read_loop(std::move(out), std::move(err));
  });
  return Child(std::move(state));
}

Result<Child> Child::start(const Command& command) { return start(command, Handlers{}); }

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() { finish(); }

void Child::finish() {
  if (!state_) return;
  // The leader is never reaped before this point, so the group id is still the child's.
  kill_child(state_->pid, state_->leads_group);
  (void)peek_exit(state_->pid, true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->reader.joinable()) state_->reader.join();
  reap(state_->pid);
  state_.reset();
}

pid_t Child::pid() const { return state_->pid; }
Child::Clock::time_point Child::started_at() const { return state_->started_at; }

std::vector<std::string> Child::lines(Output which) const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer(which).lines;
}

std::string Child::partial(Output which) const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer(which).partial;
}

bool Child::closed(Output which) const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer(which).closed;
}

bool Child::wait_for_line(Output which, const std::function<bool(std::string_view)>& wanted, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  std::size_t checked = 0;
  for (;;) {
    const LineBuffer& buf = state_->buffer(which);
    for (; checked < buf.lines.size(); ++checked) {
      // A copy: `wanted` runs unlocked, and the vector may grow meanwhile.
      const std::string line = buf.lines[checked];
      lock.unlock();
      const bool found = wanted(line);
      lock.lock();
      if (found) return true;
    }
    if (state_->buffer(which).closed) return false;
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        state_->buffer(which).lines.size() == checked) {
      return false;
    }
  }
}

std::optional<ExitStatus> Child::wait_exit(milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [this] { return state_->exit.has_value(); });
  return state_->exit;
}

std::optional<ExitStatus> Child::wait(milliseconds timeout) {
  auto exit = wait_exit(timeout);
  if (!exit) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, state_->exited_at + kLingeringOutputGrace,
                             [this] { return state_->buffers[0].closed && state_->buffers[1].closed; });
  return exit;
}

std::optional<ExitStatus> Child::stop(int number, milliseconds timeout) {
  signal(number);
  return wait(timeout);
}

void Child::signal(int number) {
  std::lock_guard lock(state_->mutex);
  // Unreaped until the destructor, so the pid cannot belong to another process yet.
  if (!state_->exit) ::kill(state_->pid, number);
}

}  // namespace platform::process
