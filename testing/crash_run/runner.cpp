#include "runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

namespace crash_run {

namespace {

using namespace std::chrono_literals;

// The program takes its working directory from its parent; Command has no field for it, so the
// parent stands in the sandbox while it starts the child.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    before_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir, ec);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    if (!before_.empty()) std::filesystem::current_path(before_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace

Runner::Runner(std::string program, std::string space_id, Sandbox sandbox, std::string log_level)
    : program_(std::move(program)),
      space_id_(std::move(space_id)),
      sandbox_(std::move(sandbox)),
      log_level_(std::move(log_level)),
      log_path_(sandbox_.trial / "runner.log"),
      state_(std::make_shared<Shared>()) {
  state_->log.open(log_path_, std::ios::binary | std::ios::trunc);
}

Runner::~Runner() {
  if (child_) kill();
}

platform::Status Runner::start() {
  if (child_) kill();
  ++lives_;
  {
    std::lock_guard lock(state_->mutex);
    state_->log << fmt::format("===== life {} =====\n", lives_);
    state_->log.flush();
    state_->end_line.clear();
  }
  state_->live = false;

  platform::process::Command command;
  command.argv = {program_, space_id_};
  command.stdout_mode = platform::process::Stream::kDiscard;
  command.stderr_mode = platform::process::Stream::kCapture;
  command.env_overrides = {{"HOME", sandbox_.home.string()},
                           {"HALVEX_LOCK_DIR", sandbox_.lock_dir.string()},
                           {"TMPDIR", sandbox_.tmp.string()},
                           {"HALVEX_LOG", log_level_},
                           {"NO_COLOR", "1"}};
  platform::process::Child::Handlers handlers;
  handlers.keep_lines = false;
  handlers.on_err_line = [state = state_](std::string_view line, platform::process::Child::Clock::time_point) {
    std::lock_guard lock(state->mutex);
    state->log << line << '\n';
    state->log.flush();
    if (line.find("🚀 a correr") != std::string_view::npos) state->live = true;
    if (line.starts_with("run ended:")) state->end_line = std::string(line);
  };
  WorkingDirectory in_sandbox(sandbox_.root);
  auto started = platform::process::Child::start(command, std::move(handlers));
  if (!started) return platform::fail(std::move(started.error()).add_context(fmt::format("iniciar {}", program_)));
  child_.emplace(std::move(*started));
  return {};
}

void Runner::kill() {
  if (!child_) return;
  const auto status = child_->stop(SIGKILL, 10s);
  {
    std::lock_guard lock(state_->mutex);
    state_->log << fmt::format("===== life {} killed: {} =====\n", lives_,
                               status ? platform::process::describe(*status) : std::string("not reaped"));
    state_->log.flush();
  }
  child_.reset();
}

std::optional<platform::process::ExitStatus> Runner::terminate(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  auto status = child_->stop(SIGTERM, timeout);
  {
    std::lock_guard lock(state_->mutex);
    state_->log << fmt::format("===== life {} after SIGTERM: {} =====\n", lives_,
                               status ? platform::process::describe(*status) : std::string("still running"));
    state_->log.flush();
  }
  child_.reset();  // a life that outlived the time-out is killed here
  return status;
}

bool Runner::running() { return child_ && !child_->wait_exit(0ms).has_value(); }

bool Runner::wait_live(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!state_->live && std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return state_->live;
}

std::string Runner::end_line() const {
  std::lock_guard lock(state_->mutex);
  return state_->end_line;
}

}  // namespace crash_run
