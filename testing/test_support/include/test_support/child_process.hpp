#pragma once
// A program run as a child with its standard output and error read back through pipes, for tests
// and benchmarks that drive a real process. The child inherits the environment (HOME included).
// Destroying the handle kills a child that is still running and reaps it.
//
//   test_support::ChildProcess child(program, {"notes"});
//   child.wait_for_line(child.out(), [](std::string_view l) { return l.contains("live"); }, 20s);
//   int status = child.stop(SIGTERM);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

class ChildProcess {
 public:
  // One of the child's output streams, with what was read of it so far.
  class Stream {
   public:
    // Complete lines read so far, without their line feeds.
    const std::vector<std::string>& lines() const { return lines_; }
    // Bytes after the last line feed.
    const std::string& partial() const { return partial_; }
    bool closed() const { return fd_ < 0; }

   private:
    friend class ChildProcess;
    void read_available() {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) {
          partial_.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
          }
          continue;
        }
        if (got == 0) {
          ::close(fd_);
          fd_ = -1;
        }
        return;  // EAGAIN, or closed
      }
    }
    int fd_ = -1;
    std::vector<std::string> lines_;
    std::string partial_;
  };

  ChildProcess(const std::string& program, std::vector<std::string> args) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The parent may block signals for its own reasons; the child starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_.fd_ = out[0];
    err_.fd_ = err[0];
    ::fcntl(out_.fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_.fd_, F_SETFL, O_NONBLOCK);
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (Stream* stream : {&out_, &err_}) {
      if (stream->fd_ >= 0) ::close(stream->fd_);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || exit_status_.has_value(); }
  pid_t pid() const { return pid_; }
  Stream& out() { return out_; }
  Stream& err() { return err_; }

  // Reads what both streams hold now, waiting at most `timeout` for something to arrive.
  void pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_.fd_, POLLIN, 0}, {err_.fd_, POLLIN, 0}};
    if (out_.closed() && err_.closed()) return;
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    if (!out_.closed()) out_.read_available();
    if (!err_.closed()) err_.read_available();
  }

  // Reads until a line of `stream` satisfies `wanted` (true), the stream ends or the time is up.
  bool wait_for_line(Stream& stream, const std::function<bool(std::string_view)>& wanted,
                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    for (;;) {
      for (; checked < stream.lines().size(); ++checked) {
        if (wanted(stream.lines()[checked])) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || stream.closed()) return false;
      pump(std::min(left, std::chrono::milliseconds(50)));
    }
  }

  // Waits for the exit, reading both streams to their end; the wait status, or nullopt when the
  // child was still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = status;
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pump(std::chrono::milliseconds(20));
    }
    // Whatever the child wrote before it ended; a pipe a grandchild still holds is given up on.
    const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((!out_.closed() || !err_.closed()) && std::chrono::steady_clock::now() < drain_until) {
      pump(std::chrono::milliseconds(50));
    }
    return exit_status_;
  }

  // Sends `signal`, then waits as wait() does.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ > 0) ::kill(pid_, signal);
    return wait(timeout);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  Stream out_;
  Stream err_;
};

}  // namespace test_support
