// End-to-end figures of the sync engine: the real halvex-sync-run program as a child process
// against the fake service hosted in this process on loopback, each figure printed beside a
// reference measured in the same run on the same data.
//
//   bench_sync [--sync-run PATH] [--spaces-run PATH] [--files N[,N...]]
//              [cold] [edit] [remote] [restart] [idle] [spaces] [restore]    (default: all seven)
//
//   --files / BENCH_FILES  space sizes, e.g. 10000,100000 (default 10000; 4 KiB files over up to
//                          100 directories). cold, restart and idle run at every size, so that the
//                          cost per file shows; edit, remote and spaces run once, with the first.
//   BENCH_EDITS            local edits measured (default 300: enough for a p99)
//   BENCH_SAMPLES          remote changes measured, back to back and paced (default 200 each)
//   BENCH_IDLE_SECONDS     length of each idle sample (default 60)
//   BENCH_SPACES           spaces in the one process of the spaces scenario (default 10)
//   BENCH_SPACE_FILES      files in each of those spaces (default 1000)
//   BENCH_RESTORE_FILES    files held by a mass delete and restored by its cancel (default 1000)
//   BENCH_LOG_DIR          when set, each run's standard error is copied there (<scenario>.log)
//
// At each size the scenarios share one synced space: the cold pull builds it (or the first
// scenario that needs it, when cold is not asked for), and every later scenario starts its own
// run on it and stops it with SIGTERM, so each one begins from a folder that is fully synced and
// unchanged since the last clean stop. The spaces scenario has a service and folders of its own:
// halvex-spaces-run hosts all its engines in one process, as the desktop does. A summary table
// of every figure beside its reference and target ends the output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fake_service/fake_service.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "sync_core/api.hpp"
#include "sync_core/config.hpp"
#include "sync_core/engine.hpp"


namespace bench_sync {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::files::UniqueFd;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

constexpr const char* kSpace = "bench";
constexpr const char* kToken = "tok-bench";
constexpr std::size_t kFileBytes = 4096;
constexpr std::size_t kMaxDirs = 100;
constexpr std::size_t kStderrTailLines = 40;
constexpr auto kLiveTimeout = 15min;
constexpr auto kStopTimeout = 20s;
constexpr auto kSampleTimeout = 10s;
constexpr auto kReferenceTimeout = 15min;
constexpr std::chrono::milliseconds kFlushPeriod{100};  // the live loop's flush tick: edits are spread across it
// Targets of the figures.
constexpr double kColdTarget = 2.0;           // × the curl reference
constexpr double kRestartTarget = 1.2;        // × the hashing reference
constexpr double kIdleCpuTarget = 0.1;        // % of one core, per space
constexpr double kIdleSwitchesTarget = 15.0;  // context switches per second, per space
constexpr double kSpacesCpuTarget = 0.5;      // % of one core, the whole process of many spaces
constexpr double kEditP99Target = 408.0;      // ms: the 400 ms debounce plus 2 %
constexpr double kRemoteP99Target = 50.0;     // ms
constexpr double kRestoreTarget = 1.5;        // × the cold pull of the same files

// ---------------------------------------------------------------------------------------------
// Settings of one bench run, from the command line and the environment.

struct Settings {
  bool help = false;
  fs::path sync_run;
  fs::path spaces_run;
  std::vector<std::string> scenarios;
  std::vector<std::size_t> sizes{10000};
  std::size_t edits = 300;
  std::size_t samples = 200;
  std::chrono::seconds idle{60};
  std::size_t spaces = 10;
  std::size_t space_files = 1000;
  std::size_t restore_files = 1000;
  std::optional<fs::path> log_dir;
};

const std::vector<std::string>& all_scenarios() {
  static const std::vector<std::string> names{"cold", "edit", "remote", "restart", "idle", "spaces", "restore"};
  return names;
}

// Scenarios measured at every size; the others run once.
bool runs_at_every_size(std::string_view scenario) {
  return scenario == "cold" || scenario == "restart" || scenario == "idle";
}

// "10000,100000": positive whole numbers, each once, in the order given.
Result<std::vector<std::size_t>> parse_sizes(std::string_view text, std::string_view what) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string piece(text.substr(at, end - at));
    char* stop = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(piece.c_str(), &stop, 10);
    if (piece.empty() || errno != 0 || *stop != '\0' || value == 0 || piece.front() == '-') {
      return fail(fmt::format("{} must be positive whole numbers separated by commas, not \"{}\"", what, text));
    }
    if (std::ranges::find(out, value) == out.end()) out.push_back(static_cast<std::size_t>(value));
    at = end + 1;
  }
  return out;
}

Result<std::size_t> positive_from_env(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0) {
    return fail(fmt::format("{} must be a positive whole number, not \"{}\"", name, text));
  }
  return static_cast<std::size_t>(value);
}

fs::path own_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
}

// The command line wins; then the program this binary was built beside; then the build tree's
// usual layout next to this binary.
fs::path default_sync_run() {
#ifdef HALVEX_SYNC_RUN
  if (std::error_code ec; fs::exists(HALVEX_SYNC_RUN, ec)) return HALVEX_SYNC_RUN;
#endif
  return (own_directory() / ".." / "testing" / "halvex-sync-run").lexically_normal();
}

fs::path default_spaces_run() {
#ifdef HALVEX_SPACES_RUN
  if (std::error_code ec; fs::exists(HALVEX_SPACES_RUN, ec)) return HALVEX_SPACES_RUN;
#endif
  return own_directory() / "halvex-spaces-run";
}

constexpr std::string_view kUsage =
    "usage: bench_sync [--sync-run PATH] [--spaces-run PATH] [--files N[,N...]]\n"
    "                  [cold|edit|remote|restart|idle|spaces|restore ...]\n"
    "  env: BENCH_FILES (10000; a list such as 10000,100000 measures each size), BENCH_EDITS (300),\n"
    "       BENCH_SAMPLES (200), BENCH_IDLE_SECONDS (60), BENCH_SPACES (10), BENCH_SPACE_FILES (1000),\n"
    "       BENCH_RESTORE_FILES (1000), BENCH_LOG_DIR\n";

Result<Settings> parse_settings(int argc, char** argv) {
  Settings settings;
  std::optional<fs::path> sync_run;
  std::optional<fs::path> spaces_run;
  std::optional<std::string> files;
  std::set<std::string> wanted;
  // "--name VALUE" or "--name=VALUE"; false when `arg` is not that option.
  const auto option = [&](int& i, std::string_view name, auto& into) -> Result<bool> {
    const std::string_view arg = argv[i];
    if (arg == name) {
      if (i + 1 >= argc) return fail(fmt::format("{} needs a value", name));
      into = argv[++i];
      return true;
    }
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      into = std::string(arg.substr(name.size() + 1));
      return true;
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    HX_TRY(const bool took_sync_run, option(i, "--sync-run", sync_run));
    if (took_sync_run) continue;
    HX_TRY(const bool took_spaces_run, option(i, "--spaces-run", spaces_run));
    if (took_spaces_run) continue;
    HX_TRY(const bool took_files, option(i, "--files", files));
    if (took_files) continue;
    if (arg == "-h" || arg == "--help") {
      settings.help = true;
      return settings;
    } else if (std::ranges::find(all_scenarios(), arg) != all_scenarios().end()) {
      wanted.emplace(arg);
    } else {
      return fail(fmt::format("unknown argument \"{}\"\n{}", arg, kUsage));
    }
  }
  // Always in the listed order, whatever the order asked for.
  for (const std::string& name : all_scenarios()) {
    if (wanted.empty() || wanted.contains(name)) settings.scenarios.push_back(name);
  }
  settings.sync_run = sync_run.value_or(default_sync_run());
  if (std::error_code ec; !fs::is_regular_file(settings.sync_run, ec)) {
    return fail(fmt::format("no halvex-sync-run at {} (pass --sync-run PATH)", settings.sync_run.string()));
  }
  settings.spaces_run = spaces_run.value_or(default_spaces_run());
  if (std::ranges::find(settings.scenarios, "spaces") != settings.scenarios.end()) {
    if (std::error_code ec; !fs::is_regular_file(settings.spaces_run, ec)) {
      return fail(fmt::format("no halvex-spaces-run at {} (pass --spaces-run PATH)", settings.spaces_run.string()));
    }
  }
  if (!files) {
    if (const char* text = std::getenv("BENCH_FILES"); text != nullptr && *text != '\0') files = text;
  }
  if (files) {
    HX_TRY(settings.sizes, parse_sizes(*files, "the file counts (--files, BENCH_FILES)"));
  }
  HX_TRY(settings.edits, positive_from_env("BENCH_EDITS", settings.edits));
  HX_TRY(settings.samples, positive_from_env("BENCH_SAMPLES", settings.samples));
  HX_TRY(settings.spaces, positive_from_env("BENCH_SPACES", settings.spaces));
  HX_TRY(settings.space_files, positive_from_env("BENCH_SPACE_FILES", settings.space_files));
  HX_TRY(settings.restore_files, positive_from_env("BENCH_RESTORE_FILES", settings.restore_files));
  HX_TRY(const std::size_t idle, positive_from_env("BENCH_IDLE_SECONDS", 60));
  settings.idle = std::chrono::seconds(idle);
  if (const char* dir = std::getenv("BENCH_LOG_DIR"); dir != nullptr && *dir != '\0') settings.log_dir = dir;
  return settings;
}

// ---------------------------------------------------------------------------------------------
// The space's files: names spread over directories, and 4 KiB texts that differ per file and per
// round, so every edit and every remote change is a real change.

std::size_t dir_count(std::size_t files) { return std::min(kMaxDirs, files); }

std::string path_of(std::size_t index, std::size_t files) {
  return fmt::format("d{:03}/f{:05}.md", index % dir_count(files), index);
}

std::string content_of(std::size_t index, std::size_t round) {
  std::string text = fmt::format("# note {} round {}\n", index, round);
  static constexpr std::string_view kLine = "the quick brown fox jumps over the lazy dog 0123456789\n";
  while (text.size() + kLine.size() <= kFileBytes - 1) text += kLine;
  text.append(kFileBytes - 1 - text.size(), '.');
  text += '\n';
  return text;
}

// ---------------------------------------------------------------------------------------------
// Small figures.

struct Spread {
  double p50 = 0;
  double p99 = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
};

// Nearest-rank percentiles.
Spread spread_of(std::vector<double> values) {
  Spread out;
  if (values.empty()) return out;
  std::ranges::sort(values);
  const auto rank = [&](double p) {
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(at, 1, values.size()) - 1];
  };
  out.p50 = rank(0.50);
  out.p99 = rank(0.99);
  out.min = values.front();
  out.max = values.back();
  out.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  return out;
}

std::string describe_spread(const Spread& s) {
  return fmt::format("p50 {:.1f} ms, p99 {:.1f} ms (min {:.1f}, mean {:.1f}, max {:.1f})", s.p50, s.p99, s.min,
                     s.mean, s.max);
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

// ---------------------------------------------------------------------------------------------
// A scratch directory removed with everything in it.

class TempDir {
 public:
  static Result<TempDir> create(std::string_view stem) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(base != nullptr && *base != '\0' ? base : "/tmp") / fmt::format("{}-XXXXXX", stem)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return platform::fail_errno(errno, fmt::format("mkdtemp {}", pattern));
    return TempDir(fs::path(pattern));
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------
// A child process (platform::process::Child) whose standard error is kept as a tail for error
// messages and, when asked, copied to a file.

using platform::process::ExitStatus;

struct ChildOptions {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env_overrides;  // on top of this process's environment
  std::vector<std::string> env_removed;
  // Called on the reader thread for each line of standard output, with the time it was read.
  std::function<void(std::string_view line, SteadyTime at)> on_stdout_line;
  std::optional<fs::path> stderr_copy;  // every byte of standard error also goes there
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(ChildOptions options) {
    auto self = std::unique_ptr<ChildProcess>(new ChildProcess());
    if (options.stderr_copy) {
      self->copy_ = std::make_unique<std::ofstream>(*options.stderr_copy, std::ios::binary | std::ios::trunc);
      if (!*self->copy_) return fail(fmt::format("open {} for the child's log", options.stderr_copy->string()));
    }
    platform::process::Command command;
    command.argv = std::move(options.argv);
    command.env_overrides = std::move(options.env_overrides);
    command.env_removed = std::move(options.env_removed);
    ChildProcess* raw = self.get();
    platform::process::Child::Handlers handlers;
    handlers.on_out_line = std::move(options.on_stdout_line);
    handlers.on_err_line = [raw](std::string_view line, SteadyTime) { raw->take_stderr(line); };
    handlers.keep_lines = false;  // a long run prints a great many lines; the handlers keep what matters
    const std::string name = command.argv.empty() ? std::string() : command.argv.front();
    HX_TRY(platform::process::Child child,
           platform::context(platform::process::Child::start(command, std::move(handlers)), fmt::format("spawn {}", name)));
    self->child_.emplace(std::move(child));
    return self;
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends a child still running with SIGTERM, so it can clean up; the Child's own destructor then
  // kills what lingers and reaps it.
  ~ChildProcess() {
    if (!child_) return;
    if (!child_->wait_exit(0ms)) {
      child_->signal(SIGTERM);
      (void)child_->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout));
    }
    child_.reset();
    if (copy_) copy_->flush();
  }

  pid_t pid() const { return child_->pid(); }
  SteadyTime started_at() const { return child_->started_at(); }

  // The exit, once the child has ended (it stays a zombie until this object goes, so its pid
  // cannot be reused under a kill of ours).
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout) { return child_->wait_exit(timeout); }

  // Waits for the exit and for the end of both outputs.
  std::optional<ExitStatus> wait_finished(std::chrono::milliseconds timeout) { return child_->wait(timeout); }

  void signal(int number) { child_->signal(number); }

  // Pushes what the copy of standard error holds to its file; only once wait_finished() has seen
  // the end of the outputs, when the reader thread writes no more.
  void flush_copy() {
    if (copy_) copy_->flush();
  }

  std::string stderr_tail() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& line : tail_) out += "    | " + line + "\n";
    return out.empty() ? std::string("    | (nothing on standard error)\n") : out;
  }

 private:
  ChildProcess() = default;

  void take_stderr(std::string_view line) {
    if (copy_) *copy_ << line << '\n';
    std::lock_guard lock(mutex_);
    tail_.emplace_back(line);
    if (tail_.size() > kStderrTailLines) tail_.pop_front();
  }

  std::unique_ptr<std::ofstream> copy_;  // written by the reader thread only
  mutable std::mutex mutex_;
  std::deque<std::string> tail_;
  std::optional<platform::process::Child> child_;  // last: its reader thread uses the members above
};

// Runs a reference command to its end; answers its wall time. Its standard output is discarded.
Result<Seconds> time_command(std::vector<std::string> argv) {
  const std::string name = argv.front();
  platform::process::Command command;
  command.argv = std::move(argv);
  command.stdout_mode = platform::process::Stream::kDiscard;
  command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReferenceTimeout);
  const SteadyTime started = SteadyClock::now();
  HX_TRY(const platform::process::Completed done, platform::context(platform::process::run(command), name));
  const Seconds took = SteadyClock::now() - started;
  if (!done.status.success()) {
    return fail(fmt::format("{} {}\n    | {}", name, platform::process::describe(done.status), done.err));
  }
  return took;
}

// ---------------------------------------------------------------------------------------------
// /proc figures of a running child.

struct ProcSample {
  double cpu_seconds = 0;  // utime + stime of every thread, live or gone (clock ticks: 10 ms steps)
  // Each live thread's time on a CPU in nanoseconds (schedstat), for figures finer than a tick.
  std::map<std::string, std::uint64_t> run_ns_by_thread;
  std::uint64_t voluntary_switches = 0;
  std::uint64_t involuntary_switches = 0;
  std::size_t threads = 0;
  std::map<std::string, std::size_t> threads_by_name;  // each thread's comm
  std::uint64_t rss_kib = 0;
  std::uint64_t peak_rss_kib = 0;  // VmHWM: the most the process has held so far
};

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// "halvex-io x8, curl x2": the threads grouped by name, most first.
std::string describe_threads(const std::map<std::string, std::size_t>& by_name) {
  std::vector<std::pair<std::string, std::size_t>> sorted(by_name.begin(), by_name.end());
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [name, count] : sorted) out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", name, count);
  return out;
}

Result<std::string> read_text(const fs::path& path) {
  return context(platform::files::read_file(path), fmt::format("read {}", path.string()));
}

// The value after "Name:" in a /proc status text.
std::optional<std::uint64_t> status_field(std::string_view text, std::string_view name) {
  const std::string key = fmt::format("\n{}:", name);
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtoull(text.data() + at + key.size(), nullptr, 10);
}

Result<ProcSample> sample_process(pid_t pid) {
  ProcSample out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  HX_TRY(const std::string stat, read_text(proc / "stat"));
  // Fields after the command name, which may hold spaces, start past the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fail(fmt::format("unreadable {}/stat", proc.string()));
  std::vector<std::string_view> fields;
  for (std::size_t at = close + 2; at < stat.size();) {
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    fields.push_back(std::string_view(stat).substr(at, end - at));
    at = end + 1;
  }
  // utime and stime are fields 14 and 15 of the line; fields[0] is field 3 (the state).
  if (fields.size() < 13) return fail(fmt::format("short {}/stat", proc.string()));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto number = [](std::string_view text) { return std::strtoull(std::string(text).c_str(), nullptr, 10); };
  out.cpu_seconds = static_cast<double>(number(fields[11]) + number(fields[12])) / ticks;

  HX_TRY(const std::string status, read_text(proc / "status"));
  out.rss_kib = status_field(status, "VmRSS").value_or(0);
  out.peak_rss_kib = status_field(status, "VmHWM").value_or(0);
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator(proc / "task", ec)) {
    auto text = platform::files::read_file(task.path() / "status");
    if (!text) continue;  // the thread ended between the listing and the read
    out.voluntary_switches += status_field(*text, "voluntary_ctxt_switches").value_or(0);
    out.involuntary_switches += status_field(*text, "nonvoluntary_ctxt_switches").value_or(0);
    ++out.threads;
    if (auto schedstat = platform::files::read_file(task.path() / "schedstat")) {
      out.run_ns_by_thread[task.path().filename().string()] = std::strtoull(schedstat->c_str(), nullptr, 10);
    }
    std::string name = platform::files::read_file(task.path() / "comm").value_or(std::string("?"));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++out.threads_by_name[name];
  }
  if (ec) return fail(Error::from_error_code(ec).add_context(fmt::format("list {}/task", proc.string())));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The service side.

std::map<std::string, std::size_t> requests_by_route(const fake_service::FakeService& service) {
  std::map<std::string, std::size_t> out;
  for (const fake_service::RequestRecord& record : service.requests()) {
    ++out[record.route.empty() ? std::string("(no route)") : record.route];
  }
  return out;
}

std::string describe_routes(const std::map<std::string, std::size_t>& routes) {
  if (routes.empty()) return "none";
  std::string out;
  for (const auto& [route, count] : routes) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", route, count);
  return out;
}

std::string token_of(std::string_view space_id) {
  return space_id == kSpace ? std::string(kToken) : fmt::format("tok-{}", space_id);
}

// A service holding each of `spaces` with `files` files.
Result<std::unique_ptr<fake_service::FakeService>> start_service(const std::vector<std::string>& spaces,
                                                                 std::size_t files) {
  fake_service::ServiceOptions options;
  options.threads = 4;
  HX_TRY(auto service, context(fake_service::FakeService::start(std::move(options)), "start the fake service"));
  for (const std::string& space_id : spaces) {
    HX_TRY_VOID(service->add_space(fake_service::SpaceSeed::named(space_id, {token_of(space_id)})));
    for (std::size_t i = 0; i < files; ++i) {
      HX_TRY(const std::string version, service->put_file(space_id, path_of(i, files), content_of(i, 0)));
      (void)version;
    }
  }
  return service;
}

// ---------------------------------------------------------------------------------------------
// A home and lock directory with the settings and token of one or more spaces, each with its
// own sync folder (the first space's is sync/, the others' sync-<space>/).

class Workspace {
 public:
  static Result<Workspace> create(const std::string& api_url, std::vector<std::string> spaces = {kSpace},
                                  std::uint32_t mass_delete_threshold = 0) {
    HX_TRY(TempDir root, TempDir::create("halvex-bench"));
    Workspace ws(std::move(root), std::move(spaces));
    for (const fs::path& dir : {ws.home(), ws.lock_dir()}) HX_TRY_VOID(platform::files::create_dirs(dir, 0700));
    const fs::path settings = ws.home() / ".config" / "halvex" / "spaces";
    HX_TRY_VOID(platform::files::create_dirs(settings, 0700));
    for (const std::string& space_id : ws.spaces_) {
      HX_TRY_VOID(platform::files::create_dirs(ws.sync_dir_of(space_id), 0700));
      sync_core::config::SyncConfig config;
      config.api_url = api_url;
      config.space_id = space_id;
      config.sync_dir = ws.sync_dir_of(space_id).string();
      config.poll_interval_seconds = 30;
      config.ignore = sync_core::config::default_ignore();
      config.max_file_size_bytes = 50u << 20;
      config.mass_delete_threshold = mass_delete_threshold;
      const std::string stem = sync_core::config::sanitize_space_id(space_id);
      HX_TRY_VOID(platform::files::write_durable(settings / (stem + ".json"),
                                                 sync_core::config::serialize_config(config), 0600));
      HX_TRY_VOID(platform::files::write_durable(settings / (stem + ".token"), token_of(space_id), 0600));
    }
    return ws;
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path lock_dir() const { return root_.path() / "locks"; }
  fs::path sync_dir() const { return sync_dir_of(spaces_.front()); }
  fs::path sync_dir_of(std::string_view space_id) const {
    return space_id == spaces_.front() ? root_.path() / "sync" : root_.path() / fmt::format("sync-{}", space_id);
  }
  const std::vector<std::string>& spaces() const { return spaces_; }
  fs::path scratch() const { return root_.path(); }

 private:
  Workspace(TempDir root, std::vector<std::string> spaces) : root_(std::move(root)), spaces_(std::move(spaces)) {}
  TempDir root_;
  std::vector<std::string> spaces_;
};

// ---------------------------------------------------------------------------------------------
// One run of halvex-sync-run on a workspace, and what its progress lines said.

struct LiveReport {
  Seconds since_spawn{};
  std::uint64_t total = 0;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
};

class SyncRun {
 public:
  // halvex-sync-run on the workspace's first space.
  static Result<std::unique_ptr<SyncRun>> start(const Settings& settings, const Workspace& ws, std::string_view tag) {
    return start_program(settings, ws, tag, {settings.sync_run.string(), ws.spaces().front()});
  }
  // halvex-spaces-run on `spaces` of the workspace, in one process.
  static Result<std::unique_ptr<SyncRun>> start_spaces(const Settings& settings, const Workspace& ws,
                                                       std::string_view tag, const std::vector<std::string>& spaces) {
    std::vector<std::string> argv{settings.spaces_run.string()};
    argv.insert(argv.end(), spaces.begin(), spaces.end());
    return start_program(settings, ws, tag, std::move(argv));
  }

  static Result<std::unique_ptr<SyncRun>> start_program(const Settings& settings, const Workspace& ws,
                                                        std::string_view tag, std::vector<std::string> argv) {
    auto run = std::unique_ptr<SyncRun>(new SyncRun());
    // Always kept: the figures of a run's split are read from its log lines.
    fs::path copy = ws.scratch() / fmt::format("{}.log", tag);
    if (settings.log_dir) {
      HX_TRY_VOID(platform::files::create_dirs(*settings.log_dir, 0755));
      copy = *settings.log_dir / fmt::format("{}.log", tag);
    }
    run->log_ = copy;
    std::vector<std::pair<std::string, std::string>> extra{{"HOME", ws.home().string()},
                                                           {"HALVEX_LOCK_DIR", ws.lock_dir().string()}};
    if (const char* color = std::getenv("NO_COLOR"); color == nullptr || *color == '\0') extra.emplace_back("NO_COLOR", "1");
    ChildOptions options{
        .argv = std::move(argv),
        .env_overrides = std::move(extra),
        .env_removed = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"},
        .on_stdout_line = [events = run->events_](std::string_view line, SteadyTime at) { events->take(line, at); },
        .stderr_copy = copy,
    };
    HX_TRY(run->child_, ChildProcess::spawn(std::move(options)));
    return run;
  }

  pid_t pid() const { return child_->pid(); }

  // Waits for the "live" phase of `spaces` spaces (their counts summed, the time of the last); a
  // child that ends first is a failure with its log's tail.
  Result<LiveReport> wait_live(std::size_t spaces = 1, std::chrono::milliseconds timeout = kLiveTimeout) {
    const SteadyTime deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (auto live = events_->live(spaces, 50ms)) {
        LiveReport report = *live;
        report.since_spawn = events_->live_at() - child_->started_at();
        return report;
      }
      if (auto exit = child_->wait_exit(0ms)) {
        (void)child_->wait_finished(2s);
        if (events_->live(spaces, 0ms)) continue;  // the line was read after the exit was seen
        return fail(fmt::format("halvex-sync-run {} before it was live; its last log lines:\n{}", platform::process::describe(*exit),
                                child_->stderr_tail()));
      }
      if (SteadyClock::now() >= deadline) {
        return fail(fmt::format("halvex-sync-run was not live after {} s; its last log lines:\n{}",
                                std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                                child_->stderr_tail()));
      }
    }
  }

  // Fails when the child has ended, e.g. in the middle of a measurement.
  Status check_running() {
    if (auto exit = child_->wait_exit(0ms)) {
      (void)child_->wait_finished(2s);
      return fail(fmt::format("halvex-sync-run {} while live; its last log lines:\n{}", platform::process::describe(*exit),
                              child_->stderr_tail()));
    }
    return {};
  }

  // The clean stop: SIGTERM, and the run must end with success.
  Status stop() {
    child_->signal(SIGTERM);
    const auto exit = child_->wait_finished(kStopTimeout);
    if (!exit) return fail(fmt::format("halvex-sync-run did not end after SIGTERM\n{}", child_->stderr_tail()));
    child_->flush_copy();
    if (!exit->success()) {
      return fail(fmt::format("halvex-sync-run {} after SIGTERM\n{}", platform::process::describe(*exit), child_->stderr_tail()));
    }
    return {};
  }

  std::uint64_t file_failures() const { return events_->file_failures(); }
  // Its standard error, as copied so far.
  const fs::path& log() const { return log_; }

 private:
  // What the progress lines said; written by the reader thread.
  class Events {
   public:
    void take(std::string_view line, SteadyTime at) {
      if (line.find("\"file_failed\"") != std::string_view::npos) {
        std::lock_guard lock(mutex_);
        ++file_failures_;
        return;
      }
      if (line.find("\"phase_done\"") == std::string_view::npos) return;
      auto json = platform::json::parse(line);
      if (!json || !json->is_object() || json->value("phase", "") != "live") return;
      std::lock_guard lock(mutex_);
      // The first "live" of each space counts.
      if (!live_spaces_.emplace(json->value("space_id", "")).second) return;
      live_.total += json->value("total", std::uint64_t{0});
      live_.ok += json->value("ok", std::uint64_t{0});
      live_.failed += json->value("failed", std::uint64_t{0});
      live_at_ = at;
      changed_.notify_all();
    }
    // The summed report once `spaces` spaces are live.
    std::optional<LiveReport> live(std::size_t spaces, std::chrono::milliseconds timeout) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, timeout, [&] { return live_spaces_.size() >= spaces; })) return std::nullopt;
      return live_;
    }
    SteadyTime live_at() const {
      std::lock_guard lock(mutex_);
      return live_at_;
    }
    std::uint64_t file_failures() const {
      std::lock_guard lock(mutex_);
      return file_failures_;
    }

   private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> live_spaces_;
    LiveReport live_;
    SteadyTime live_at_{};
    std::uint64_t file_failures_ = 0;
  };

  SyncRun() = default;

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  fs::path log_;
  std::unique_ptr<ChildProcess> child_;  // last: its reader threads use events_
};

// ---------------------------------------------------------------------------------------------
// The summary: every figure of the run beside its reference and target, one line each.

struct Figure {
  std::string name;
  std::string files;  // the size it was measured at
  std::string engine;
  std::string reference = "-";
  std::string ratio = "-";
  std::string target = "-";
  std::optional<bool> met;  // none: a figure without a target
};

class Summary {
 public:
  void add(Figure figure) { rows_.push_back(std::move(figure)); }

  void print() const {
    if (rows_.empty()) return;
    const std::vector<std::string> head{"figure", "files", "engine", "reference", "ratio", "target", "verdict"};
    std::vector<std::vector<std::string>> table{head};
    for (const Figure& f : rows_) {
      table.push_back({f.name, f.files, f.engine, f.reference, f.ratio, f.target,
                       f.met ? verdict(*f.met) : std::string("-")});
    }
    std::vector<std::size_t> widths(head.size(), 0);
    for (const auto& row : table) {
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    fmt::print("== summary\n");
    for (std::size_t r = 0; r < table.size(); ++r) {
      std::string line = " ";
      for (std::size_t i = 0; i < table[r].size(); ++i) line += fmt::format(" {:<{}} |", table[r][i], widths[i]);
      line.pop_back();
      while (!line.empty() && line.back() == ' ') line.pop_back();
      fmt::print("{}\n", line);
      if (r == 0) {
        std::string rule = " ";
        for (const std::size_t width : widths) rule += " " + std::string(width, '-') + " |";
        rule.pop_back();
        while (!rule.empty() && rule.back() == ' ') rule.pop_back();
        fmt::print("{}\n", rule);
      }
    }
    std::fflush(stdout);
  }

 private:
  std::vector<Figure> rows_;
};

std::string per_file(Seconds took, std::size_t files) {
  return fmt::format("{:.3f} s, {:.0f} us/file", took.count(), 1e6 * took.count() / static_cast<double>(files));
}

// ---------------------------------------------------------------------------------------------
// Where the time of a cold pull went, from the run's own log lines: its feed pass (the engine's
// figures line: waiting for pages, applying rows, committing with the syncfs among it) and the
// walk that ends the start-up.

struct PullSplit {
  bool found = false;
  std::uint64_t pages = 0;
  double feed_ms = 0;  // the whole pass: the three below
  double waiting_ms = 0;
  double applying_ms = 0;
  double committing_ms = 0;
  std::uint64_t syncs = 0;
  double sync_ms = 0;
  std::optional<double> walk_ms;
};

// "2026-12-17T00:56:35.578044Z ..." → seconds of the day.
std::optional<double> log_seconds(std::string_view line) {
  if (line.size() < 26 || line[10] != 'T') return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t len) { return std::stod(std::string(line.substr(at, len))); };
  try {
    return num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 9);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PullSplit read_pull_split(const fs::path& log) {
  PullSplit split;
  std::ifstream in(log);
  std::string line;
  std::optional<double> walk_from;
  while (std::getline(in, line)) {
    if (!split.found) {
      if (const auto at = line.find("⏱️ poll remoto: "); at != std::string::npos) {
        // The six numbers of the line, in their order.
        std::vector<std::uint64_t> numbers;
        bool in_number = false;
        for (const char c : std::string_view(line).substr(at)) {
          const bool digit = c >= '0' && c <= '9';
          if (digit && !in_number) numbers.push_back(0);
          if (digit) numbers.back() = numbers.back() * 10 + static_cast<std::uint64_t>(c - '0');
          in_number = digit;
        }
        if (numbers.size() == 6) {
          const auto ms = [](std::uint64_t value) { return static_cast<double>(value); };
          split = PullSplit{true,        numbers[0], ms(numbers[1] + numbers[2] + numbers[3]),
                            ms(numbers[1]), ms(numbers[2]), ms(numbers[3]),
                            numbers[4],  ms(numbers[5]), std::nullopt};
        }
      }
    }
    if (line.find("🔁 full reconcile iniciado") != std::string::npos && !walk_from) walk_from = log_seconds(line);
    if (line.find("🔁 full reconcile concluído") != std::string::npos && walk_from && !split.walk_ms) {
      if (const auto to = log_seconds(line)) split.walk_ms = (*to - *walk_from) * 1000.0;
    }
  }
  return split;
}

std::string describe_split(const PullSplit& split) {
  if (!split.found) return "(no figures line in the run's log)";
  return fmt::format("feed {:.0f} ms over {} pages: waiting for pages {:.0f}, rows {:.0f} (reads, writes and the "
                     "commits the lock cap forces), page commits {:.0f}; {} syncfs in all, {:.0f} ms; end walk {}",
                     split.feed_ms, split.pages, split.waiting_ms, split.applying_ms, split.committing_ms, split.syncs,
                     split.sync_ms, split.walk_ms ? fmt::format("{:.0f} ms", *split.walk_ms) : std::string("?"));
}

// ---------------------------------------------------------------------------------------------
// The space every scenario of one size works on: the service holding the files and a folder
// synced with it.

struct SyncedSpace {
  std::unique_ptr<fake_service::FakeService> service;
  std::optional<Workspace> workspace;
  std::size_t files = 0;
  std::vector<std::size_t> rounds;  // per file, the round of its current content
  // How the folder got synced.
  LiveReport cold;
  ProcSample cold_at_live;  // the run's process as it went live: CPU so far, peak RSS
  std::map<std::string, std::size_t> cold_routes;
  PullSplit cold_split;
};

std::size_t count_files(const fs::path& dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) ++count;
  }
  return count;
}

std::uint64_t last_request_seq(const fake_service::FakeService& service) {
  const auto records = service.requests();
  return records.empty() ? 0 : records.back().seq;
}

// The "live" event comes before the live loop listens for SIGTERM, and a SIGTERM in between is
// lost to the engine (the run is then aborted). The loop opens its event stream only after it
// listens, so a stream request newer than `after` means a SIGTERM will end the run cleanly. (The
// count of open streams would not do: the previous run's may not have been noticed gone yet.)
// With several spaces in the run, each space's stream must have opened.
Status wait_for_stream(const fake_service::FakeService& service, SyncRun& run, std::uint64_t after,
                       std::size_t spaces = 1) {
  const bool opened = service.wait_for_requests(
      [after, spaces](const std::vector<fake_service::RequestRecord>& records) {
        std::set<std::string_view> streams;
        for (const fake_service::RequestRecord& record : records) {
          if (record.seq > after && record.route == fake_service::route::kEvents && record.status == 200) {
            streams.insert(record.path);
          }
        }
        return streams.size() >= spaces;
      },
      10s);
  if (opened) return {};
  HX_TRY_VOID(run.check_running());
  return fail("the run is live but its event streams did not all open within 10 s");
}

// Seeds the service, pulls the space into a fresh folder, checks every file arrived and stops the
// run cleanly.
Result<std::unique_ptr<SyncedSpace>> prepare_synced(const Settings& settings, std::size_t files,
                                                    std::uint32_t mass_delete_threshold = 0) {
  auto space = std::make_unique<SyncedSpace>();
  space->files = files;
  space->rounds.assign(files, 0);
  HX_TRY(space->service, start_service({kSpace}, files));
  HX_TRY(Workspace ws, Workspace::create(space->service->base_url(), {kSpace}, mass_delete_threshold));
  space->workspace.emplace(std::move(ws));
  space->service->clear_requests();

  HX_TRY(auto run, SyncRun::start(settings, *space->workspace, fmt::format("cold-{}", files)));
  HX_TRY(space->cold, run->wait_live());
  HX_TRY(space->cold_at_live, sample_process(run->pid()));
  space->cold_routes = requests_by_route(*space->service);
  HX_TRY_VOID(wait_for_stream(*space->service, *run, 0));
  HX_TRY_VOID(run->stop());
  space->cold_split = read_pull_split(run->log());
  const std::size_t on_disk = count_files(space->workspace->sync_dir());
  if (on_disk != files || run->file_failures() != 0) {
    return fail(fmt::format("the cold pull left {} of {} files on disk ({} file_failed events)", on_disk, files,
                            run->file_failures()));
  }
  return space;
}

// Starts a run on the synced space and waits until it is live with its event stream connected.
Result<std::unique_ptr<SyncRun>> start_live(const Settings& settings, SyncedSpace& space, std::string_view tag,
                                            LiveReport* report = nullptr) {
  const std::uint64_t before = last_request_seq(*space.service);
  HX_TRY(auto run, SyncRun::start(settings, *space.workspace, tag));
  HX_TRY(LiveReport live, run->wait_live());
  if (report != nullptr) *report = live;
  HX_TRY_VOID(wait_for_stream(*space.service, *run, before));
  return run;
}

// ---------------------------------------------------------------------------------------------
// The scenarios.

void print_header(std::string_view title) {
  fmt::print("== {}\n", title);
  std::fflush(stdout);
}

void print_row(std::string_view label, const std::string& value) {
  fmt::print("  {:<38} {}\n", label, value);
  std::fflush(stdout);
}

// Sleeps a random part of a period before the next step of a measurement, so that steps made
// right after one another do not all land at the same point of one of the engine's periodic
// ticks (and measure one point of the range). Seeded, so that runs compare.
class Pacer {
 public:
  explicit Pacer(std::chrono::milliseconds period)
      : pause_us_(0, static_cast<int>(std::chrono::microseconds(period).count()) - 1) {}
  void pause() { std::this_thread::sleep_for(std::chrono::microseconds(pause_us_(random_))); }

 private:
  std::minstd_rand random_{20240611};
  std::uniform_int_distribution<int> pause_us_;
};

// Every file's content fetched by curl, 8 transfers at a time over the same loopback service.
Result<Seconds> curl_reference(const SyncedSpace& space) {
  const fs::path config = space.workspace->scratch() / "curl.config";
  std::string text = "silent\nshow-error\nfail\n";
  text += fmt::format("header = \"Authorization: Bearer {}\"\n", kToken);
  const std::string base = fmt::format("{}/api/device/spaces/{}/files/content?path=", space.service->base_url(),
                                       sync_core::api::percent_encode(kSpace));
  for (std::size_t i = 0; i < space.files; ++i) {
    text += fmt::format("url = \"{}{}\"\noutput = \"/dev/null\"\n", base,
                        sync_core::api::percent_encode(path_of(i, space.files)));
  }
  // It holds the token: private to us.
  HX_TRY_VOID(platform::files::write_durable(config, text, 0600));
  space.service->clear_requests();
  HX_TRY(const Seconds took,
         time_command({"curl", "--parallel", "--parallel-max", "8", "--config", config.string()}));
  std::size_t fetched = 0;
  for (const auto& record : space.service->requests()) {
    if (record.route == fake_service::route::kContent && record.status == 200) ++fetched;
  }
  space.service->clear_requests();
  if (fetched != space.files) {
    return fail(fmt::format("curl fetched {} of {} contents", fetched, space.files));
  }
  return took;
}

Status scenario_cold(const Settings& settings, std::size_t files, std::unique_ptr<SyncedSpace>& shared,
                     Summary& summary) {
  HX_TRY(auto space, prepare_synced(settings, files));
  print_header(fmt::format("cold pull: {} files of {} B in {} directories", files, kFileBytes, dir_count(files)));
  const Seconds took = space->cold.since_spawn;
  print_row("halvex-sync-run, spawn to live", per_file(took, files));
  print_row("  live event", fmt::format("total {}, ok {}, failed {}", space->cold.total, space->cold.ok,
                                        space->cold.failed));
  print_row("  CPU of the run up to live", fmt::format("{:.2f} s (utime + stime, all threads)",
                                                       space->cold_at_live.cpu_seconds));
  print_row("  peak RSS (VmHWM at live)", fmt::format("{:.1f} MiB ({:.1f} KiB/file)",
                                                      mib(space->cold_at_live.peak_rss_kib),
                                                      static_cast<double>(space->cold_at_live.peak_rss_kib) /
                                                          static_cast<double>(files)));
  print_row("  requests to the service", describe_routes(space->cold_routes));
  print_row("  split", describe_split(space->cold_split));
  HX_TRY(const Seconds curl, curl_reference(*space));
  print_row("curl --parallel --parallel-max 8", per_file(curl, files) + " (content route, output to /dev/null)");
  const double ratio = took.count() / curl.count();
  const bool met = ratio <= kColdTarget;
  print_row("ratio", fmt::format("{:.2f}x (target <= {}x: {})", ratio, kColdTarget, verdict(met)));

  const std::string size = std::to_string(files);
  summary.add({.name = "cold pull, spawn to live",
               .files = size,
               .engine = per_file(took, files),
               .reference = "curl " + per_file(curl, files),
               .ratio = fmt::format("{:.2f}x", ratio),
               .target = fmt::format("<= {}x", kColdTarget),
               .met = met});
  summary.add({.name = "cold pull split",
               .files = size,
               .engine = space->cold_split.found
                             ? fmt::format("feed {:.0f} ms (pages {:.0f}, rows {:.0f}, commits {:.0f}; {} syncfs "
                                           "{:.0f} ms), walk {}",
                                           space->cold_split.feed_ms, space->cold_split.waiting_ms,
                                           space->cold_split.applying_ms, space->cold_split.committing_ms,
                                           space->cold_split.syncs, space->cold_split.sync_ms,
                                           space->cold_split.walk_ms
                                               ? fmt::format("{:.0f} ms", *space->cold_split.walk_ms)
                                               : std::string("?"))
                             : std::string("?"),
               .met = std::nullopt});
  summary.add({.name = "peak RSS of the cold pull",
               .files = size,
               .engine = fmt::format("{:.1f} MiB", mib(space->cold_at_live.peak_rss_kib)),
               .reference = "-",
               .ratio = "-",
               .target = "-",
               .met = std::nullopt});
  shared = std::move(space);
  return {};
}

// Replaces a file's content in place, the way an editor without atomic saves does; answers the
// moment its close returned.
Result<SteadyTime> write_in_place(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return platform::fail_errno(errno, fmt::format("open {}", path.string()));
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t wrote = ::write(fd.get(), content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return platform::fail_errno(errno, fmt::format("write {}", path.string()));
    done += static_cast<std::size_t>(wrote);
  }
  if (const int e = fd.close(); e != 0) return platform::fail_errno(e, fmt::format("close {}", path.string()));
  return SteadyClock::now();
}

Status scenario_edit(const Settings& settings, SyncedSpace& space, Summary& summary) {
  HX_TRY(auto run, start_live(settings, space, "edit"));
  fake_service::FakeService& service = *space.service;
  // An edit made right after the previous commit lands at the same point of the flush period
  // every time; the pause spreads the edits over the period, as a person typing does.
  Pacer pacer(kFlushPeriod);
  std::vector<double> latencies;
  for (std::size_t n = 0; n < settings.edits; ++n) {
    pacer.pause();
    const std::size_t index = n % space.files;
    const std::string rel = path_of(index, space.files);
    HX_TRY(const auto before, service.file(kSpace, rel));
    const std::string old_version = before ? before->version : std::string();
    const std::string content = content_of(index, ++space.rounds[index]);

    HX_TRY(const SteadyTime closed, write_in_place(space.workspace->sync_dir() / rel, content));
    const SteadyTime deadline = closed + kSampleTimeout;
    for (;;) {
      HX_TRY(const auto now, service.file(kSpace, rel));
      if (now && now->version != old_version && now->content == content) break;
      if (SteadyClock::now() >= deadline) {
        HX_TRY_VOID(run->check_running());
        return fail(fmt::format("edit {} of {} was not committed within {} s", n + 1, rel,
                                std::chrono::duration_cast<std::chrono::seconds>(kSampleTimeout).count()));
      }
      std::this_thread::sleep_for(1ms);
    }
    latencies.push_back(Millis(SteadyClock::now() - closed).count());
  }
  HX_TRY_VOID(run->stop());

  const Spread s = spread_of(latencies);
  const bool met = s.p99 <= kEditP99Target;
  print_header(fmt::format("local edit to committed upload: {} edits of 4 KiB files in a space of {}, one at a time",
                           latencies.size(), space.files));
  print_row("close to commit", describe_spread(s));
  print_row("  measured by", "polling the service's file version every 1 ms");
  print_row("  pacing", "each edit after its predecessor's commit and a random 0-100 ms pause");
  print_row("  floor", "400 ms debounce: a path is pushed when its quiet time ends, plus the upload");
  print_row(fmt::format("  target p99 <= {:.0f} ms", kEditP99Target), verdict(met));
  summary.add({.name = "edit -> commit",
               .files = std::to_string(space.files),
               .engine = fmt::format("p50 {:.1f} ms, p99 {:.1f} ms ({} edits)", s.p50, s.p99, latencies.size()),
               .target = fmt::format("p99 <= {:.0f} ms", kEditP99Target),
               .met = met});
  return {};
}

// One server-side edit after another, each waited for on disk; answers push-to-disk latencies.
Result<std::vector<double>> remote_changes(SyncRun& run, SyncedSpace& space, std::size_t samples,
                                           std::size_t first, Pacer* pacer) {
  std::vector<double> latencies;
  for (std::size_t n = 0; n < samples; ++n) {
    if (pacer != nullptr) pacer->pause();
    // From the end of the list, away from the files the edit scenario touched.
    const std::size_t index = space.files - 1 - (first + n) % space.files;
    const std::string rel = path_of(index, space.files);
    const fs::path on_disk = space.workspace->sync_dir() / rel;
    const std::string content = content_of(index, ++space.rounds[index]);

    const SteadyTime pushed = SteadyClock::now();
    HX_TRY(const std::string version, space.service->put_file(kSpace, rel, content));
    (void)version;
    const SteadyTime deadline = pushed + kSampleTimeout;
    for (;;) {
      auto text = platform::files::read_file(on_disk);
      if (text && *text == content) break;
      if (SteadyClock::now() >= deadline) {
        HX_TRY_VOID(run.check_running());
        return fail(fmt::format("remote change {} of {} was not on disk within {} s", n + 1, rel,
                                std::chrono::duration_cast<std::chrono::seconds>(kSampleTimeout).count()));
      }
      std::this_thread::sleep_for(500us);
    }
    latencies.push_back(Millis(SteadyClock::now() - pushed).count());
  }
  return latencies;
}

Status scenario_remote(const Settings& settings, SyncedSpace& space, Summary& summary) {
  HX_TRY(auto run, start_live(settings, space, "remote"));
  // Back to back, the next push follows the previous file's arrival at once; paced, a random
  // part of the flush period passes first, which leaves the loop time for its other work.
  HX_TRY(const auto back_to_back, remote_changes(*run, space, settings.samples, 0, nullptr));
  Pacer pacer(kFlushPeriod);
  HX_TRY(const auto paced, remote_changes(*run, space, settings.samples, settings.samples, &pacer));
  HX_TRY_VOID(run->stop());

  const Spread fast = spread_of(back_to_back);
  const Spread slow = spread_of(paced);
  const bool met = fast.p99 < kRemoteP99Target && slow.p99 < kRemoteP99Target;
  print_header(fmt::format("remote change to file on disk: 2 x {} server-side edits, one at a time", settings.samples));
  print_row("push to disk, back to back", describe_spread(fast));
  print_row("push to disk, 0-100 ms pause before", describe_spread(slow));
  print_row("  measured by", "reading the file every 0.5 ms");
  print_row("  note", "the event stream's \"change\" wakes the loop, which reads the feed at once (no timer gates it)");
  print_row(fmt::format("  target p99 < {:.0f} ms", kRemoteP99Target),
            fmt::format("back to back {}, paced {}", verdict(fast.p99 < kRemoteP99Target),
                        verdict(slow.p99 < kRemoteP99Target)));
  summary.add({.name = "remote change -> disk",
               .files = std::to_string(space.files),
               .engine = fmt::format("p99 {:.1f} ms back to back, {:.1f} ms paced", fast.p99, slow.p99),
               .target = fmt::format("p99 < {:.0f} ms", kRemoteP99Target),
               .met = met});
  return {};
}

Status scenario_restart(const Settings& settings, SyncedSpace& space, Summary& summary) {
  space.service->clear_requests();
  LiveReport live;
  HX_TRY(auto run, start_live(settings, space, fmt::format("restart-{}", space.files), &live));
  HX_TRY(const ProcSample at_live, sample_process(run->pid()));
  const auto routes = requests_by_route(*space.service);
  HX_TRY_VOID(run->stop());

  HX_TRY(const Seconds hashing,
         time_command({"/bin/sh", "-c", "find \"$1\" -type f -print0 | xargs -0 sha256sum > /dev/null", "sh",
                       space.workspace->sync_dir().string()}));
  const double ratio = live.since_spawn.count() / hashing.count();
  const bool met = ratio <= kRestartTarget;
  print_header(fmt::format("restart with {} synced unchanged files", space.files));
  print_row("halvex-sync-run, spawn to live", per_file(live.since_spawn, space.files));
  print_row("  CPU of the run up to live", fmt::format("{:.2f} s", at_live.cpu_seconds));
  print_row("  peak RSS (VmHWM at live)", fmt::format("{:.1f} MiB", mib(at_live.peak_rss_kib)));
  print_row("  requests to the service", describe_routes(routes));
  print_row("find | xargs sha256sum", per_file(hashing, space.files) + " (the same files, page cache warm)");
  print_row("ratio", fmt::format("{:.2f}x (target <= {}x: {})", ratio, kRestartTarget, verdict(met)));
  summary.add({.name = "restart, spawn to live",
               .files = std::to_string(space.files),
               .engine = per_file(live.since_spawn, space.files),
               .reference = "sha256sum " + per_file(hashing, space.files),
               .ratio = fmt::format("{:.2f}x", ratio),
               .target = fmt::format("<= {}x", kRestartTarget),
               .met = met});
  return {};
}

// A process's CPU time, context switches and threads over an idle period.
struct IdleFigures {
  double seconds = 0;
  ProcSample first;
  ProcSample last;

  // CPU seconds spent in the period: from schedstat when the kernel keeps it (a thread's whole
  // time when it started during the period; one that ended is missed, rare while idle), else
  // from the clock ticks.
  double cpu_seconds() const {
    if (last.run_ns_by_thread.empty()) return last.cpu_seconds - first.cpu_seconds;
    std::uint64_t ns = 0;
    for (const auto& [tid, total] : last.run_ns_by_thread) {
      const auto before = first.run_ns_by_thread.find(tid);
      ns += total - (before == first.run_ns_by_thread.end() ? 0 : std::min(before->second, total));
    }
    return static_cast<double>(ns) / 1e9;
  }
  double cpu_percent() const { return 100.0 * cpu_seconds() / seconds; }
  double voluntary_per_second() const {
    return static_cast<double>(last.voluntary_switches - first.voluntary_switches) / seconds;
  }
  double involuntary_per_second() const {
    return static_cast<double>(last.involuntary_switches - first.involuntary_switches) / seconds;
  }
  double switches_per_second() const { return voluntary_per_second() + involuntary_per_second(); }
};

Result<IdleFigures> measure_idle(SyncRun& run, std::chrono::seconds length) {
  IdleFigures out;
  HX_TRY(out.first, sample_process(run.pid()));
  const SteadyTime start = SteadyClock::now();
  const SteadyTime end = start + length;
  while (SteadyClock::now() < end) {
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(1s, end - SteadyClock::now()));
    HX_TRY_VOID(run.check_running());
  }
  HX_TRY(out.last, sample_process(run.pid()));
  out.seconds = Seconds(SteadyClock::now() - start).count();
  return out;
}

void print_idle(const IdleFigures& idle) {
  print_row("CPU (schedstat run time)",
            fmt::format("{:.3f} s ({:.3f}% of one core; utime + stime {:.2f} s); {:.2f} s before the sample",
                        idle.cpu_seconds(), idle.cpu_percent(), idle.last.cpu_seconds - idle.first.cpu_seconds,
                        idle.first.cpu_seconds));
  print_row("voluntary context switches", fmt::format("{:.1f}/s over {} threads", idle.voluntary_per_second(),
                                                      idle.last.threads));
  print_row("involuntary context switches", fmt::format("{:.1f}/s", idle.involuntary_per_second()));
  print_row("threads", describe_threads(idle.last.threads_by_name));
  print_row("VmRSS", fmt::format("{:.1f} MiB at the start, {:.1f} MiB at the end (peak {:.1f} MiB)",
                                 mib(idle.first.rss_kib), mib(idle.last.rss_kib), mib(idle.last.peak_rss_kib)));
}

Status scenario_idle(const Settings& settings, SyncedSpace& space, Summary& summary) {
  HX_TRY(auto run, start_live(settings, space, fmt::format("idle-{}", space.files)));
  space.service->clear_requests();
  HX_TRY(const IdleFigures idle, measure_idle(*run, settings.idle));
  const auto routes = requests_by_route(*space.service);
  HX_TRY_VOID(run->stop());

  print_header(fmt::format("idle: {} synced files, no change, {:.0f} s after live", space.files, idle.seconds));
  print_idle(idle);
  print_row("requests to the service", describe_routes(routes));
  const std::string size = std::to_string(space.files);
  summary.add({.name = "idle CPU, one space",
               .files = size,
               .engine = fmt::format("{:.3f}% of a core", idle.cpu_percent()),
               .target = fmt::format("< {}%", kIdleCpuTarget),
               .met = idle.cpu_percent() < kIdleCpuTarget});
  summary.add({.name = "idle context switches, one space",
               .files = size,
               .engine = fmt::format("{:.1f}/s ({:.1f} voluntary) over {} threads", idle.switches_per_second(),
                                     idle.voluntary_per_second(), idle.last.threads),
               .target = fmt::format("< {:.0f}/s", kIdleSwitchesTarget),
               .met = idle.switches_per_second() < kIdleSwitchesTarget});
  return {};
}

// Many spaces in one process, as the desktop runs them: the threads of one space beside those
// of all, then an idle sample of all.
Status scenario_spaces(const Settings& settings, Summary& summary) {
  std::vector<std::string> ids;
  for (std::size_t i = 1; i <= settings.spaces; ++i) ids.push_back(fmt::format("space-{:02}", i));
  const std::size_t files = settings.space_files;
  HX_TRY(auto service, start_service(ids, files));
  HX_TRY(const Workspace ws, Workspace::create(service->base_url(), ids));

  // The same program with the first space alone, for its threads.
  std::size_t one_space_threads = 0;
  {
    HX_TRY(auto run, SyncRun::start_spaces(settings, ws, "spaces-1", {ids.front()}));
    HX_TRY(const LiveReport live, run->wait_live(1));
    (void)live;
    HX_TRY_VOID(wait_for_stream(*service, *run, 0));
    HX_TRY(const ProcSample sample, sample_process(run->pid()));
    one_space_threads = sample.threads;
    HX_TRY_VOID(run->stop());
  }

  const std::uint64_t before = last_request_seq(*service);
  HX_TRY(auto run, SyncRun::start_spaces(settings, ws, fmt::format("spaces-{}", ids.size()), ids));
  HX_TRY(const LiveReport live, run->wait_live(ids.size()));
  HX_TRY_VOID(wait_for_stream(*service, *run, before, ids.size()));
  HX_TRY(const ProcSample at_live, sample_process(run->pid()));
  service->clear_requests();
  HX_TRY(const IdleFigures idle, measure_idle(*run, settings.idle));
  const auto routes = requests_by_route(*service);
  HX_TRY_VOID(run->stop());
  for (const std::string& id : ids) {
    if (const std::size_t on_disk = count_files(ws.sync_dir_of(id)); on_disk != files) {
      return fail(fmt::format("space {} has {} of {} files on disk", id, on_disk, files));
    }
  }
  if (run->file_failures() != 0) return fail(fmt::format("{} file_failed events", run->file_failures()));

  const auto n = static_cast<double>(ids.size());
  print_header(fmt::format("idle: {} spaces of {} files in one process (halvex-spaces-run), {:.0f} s after all were live",
                           ids.size(), files, idle.seconds));
  print_row("spawn to all live", fmt::format("{:.3f} s ({} of them a cold pull)", live.since_spawn.count(),
                                             ids.size() - 1));
  print_row("  peak RSS (VmHWM at live)", fmt::format("{:.1f} MiB", mib(at_live.peak_rss_kib)));
  print_idle(idle);
  print_row("per space", fmt::format("CPU {:.3f}% of one core, {:.1f} context switches/s", idle.cpu_percent() / n,
                                     idle.switches_per_second() / n));
  print_row("threads with one space", fmt::format("{} (the same program, the first space alone)", one_space_threads));
  print_row("requests to the service", describe_routes(routes));

  const std::string size = fmt::format("{} x {}", ids.size(), files);
  const std::string spaces = fmt::format("{} spaces", ids.size());
  summary.add({.name = fmt::format("idle CPU, {} in one process", spaces),
               .files = size,
               .engine = fmt::format("{:.3f}% of a core, {:.3f}% per space", idle.cpu_percent(), idle.cpu_percent() / n),
               .target = fmt::format("< {}%", kSpacesCpuTarget),
               .met = idle.cpu_percent() < kSpacesCpuTarget});
  summary.add({.name = fmt::format("idle context switches, {}", spaces),
               .files = size,
               .engine = fmt::format("{:.1f}/s, {:.1f}/s per space", idle.switches_per_second(),
                                     idle.switches_per_second() / n),
               .target = fmt::format("< {:.0f}/s per space", kIdleSwitchesTarget),
               .met = idle.switches_per_second() / n < kIdleSwitchesTarget});
  summary.add({.name = fmt::format("threads, {} vs one", spaces),
               .files = size,
               .engine = fmt::format("{} vs {}", idle.last.threads, one_space_threads),
               .target = "no growth",
               .met = idle.last.threads <= one_space_threads});
  return {};
}

// ---------------------------------------------------------------------------------------------
// A cancelled mass delete: every file of a synced space deleted locally and held by the guard,
// then the held deletes cancelled the way the desktop's command does (an engine of its own on the
// space's database, beside the running one), timed until every file is back on disk.

// The bench's own environment pointed at a workspace while a command engine opens its space.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Result<sync_core::engine::SyncEngine> open_command_engine(const Workspace& ws) {
  const fs::path settings = ws.home() / ".config" / "halvex" / "spaces" /
                            (sync_core::config::sanitize_space_id(kSpace) + ".json");
  HX_TRY(sync_core::config::SyncConfig config, sync_core::config::read_space_config_file(settings));
  return sync_core::engine::SyncEngine::create(std::move(config), token_of(kSpace));
}

Status scenario_restore(const Settings& settings, Summary& summary) {
  const std::size_t files = settings.restore_files;
  // Each directory's files are few: the guard must hold the first directory's delete already.
  constexpr std::uint32_t kThreshold = 10;
  HX_TRY(auto space, prepare_synced(settings, files, kThreshold));
  const Workspace& ws = *space->workspace;
  HX_TRY(auto run, start_live(settings, *space, "restore"));

  const ScopedEnv home("HOME", ws.home().string());
  const ScopedEnv locks("HALVEX_LOCK_DIR", ws.lock_dir().string());
  HX_TRY(auto command, open_command_engine(ws));
  std::error_code ec;
  for (std::size_t d = 0; d < dir_count(files); ++d) {
    fs::remove_all(ws.sync_dir() / fs::path(path_of(d, files)).parent_path(), ec);
    if (ec) return fail(fmt::format("remove a directory: {}", ec.message()));
  }
  const auto held_files = [&] {
    std::size_t count = 0;
    for (const auto& held : command.list_pending_deletes_public()) {
      if (held.remote_version) ++count;
    }
    return count;
  };
  const SteadyTime hold_deadline = SteadyClock::now() + 60s;
  while (held_files() < files) {
    HX_TRY_VOID(run->check_running());
    if (SteadyClock::now() >= hold_deadline) {
      return fail(fmt::format("{} of {} deletes held after 60 s", held_files(), files));
    }
    std::this_thread::sleep_for(20ms);
  }
  if (count_files(ws.sync_dir()) != 0) return fail("files left on disk after the delete");

  const SteadyTime cancelled_at = SteadyClock::now();
  const std::uint32_t cancelled = command.cancel_pending_deletes_public(std::nullopt);
  const SteadyTime restore_deadline = cancelled_at + 120s;
  while (count_files(ws.sync_dir()) < files) {
    HX_TRY_VOID(run->check_running());
    if (SteadyClock::now() >= restore_deadline) {
      return fail(fmt::format("{} of {} files back 120 s after the cancel", count_files(ws.sync_dir()), files));
    }
    std::this_thread::sleep_for(2ms);
  }
  const Seconds took = SteadyClock::now() - cancelled_at;
  std::size_t deletes_sent = 0;
  for (const auto& record : space->service->requests()) {
    if (record.route == fake_service::route::kDelete) ++deletes_sent;
  }
  HX_TRY_VOID(run->stop());
  if (deletes_sent != 0) return fail(fmt::format("{} deletes reached the service", deletes_sent));
  if (run->file_failures() != 0) return fail(fmt::format("{} file_failed events", run->file_failures()));

  const Seconds cold = space->cold.since_spawn;
  print_header(fmt::format("cancel of a held mass delete: {} files of {} B in {} directories", files, kFileBytes,
                           dir_count(files)));
  print_row("cancel to every file back", per_file(took, files) + fmt::format(" ({} held deletes cancelled)", cancelled));
  print_row("cold pull of the same files", per_file(cold, files) + " (spawn to live)");
  const double ratio = took.count() / cold.count();
  const bool met = ratio <= kRestoreTarget;
  print_row("ratio", fmt::format("{:.2f}x (target <= {}x: {})", ratio, kRestoreTarget, verdict(met)));
  summary.add({.name = "cancel-restore of held files",
               .files = std::to_string(files),
               .engine = per_file(took, files),
               .reference = "cold pull " + per_file(cold, files),
               .ratio = fmt::format("{:.2f}x", ratio),
               .target = fmt::format("<= {}x", kRestoreTarget),
               .met = met});
  return {};
}

// The scenarios of one size, on one synced space.
Status run_size(const Settings& settings, std::size_t files, bool first_size, Summary& summary) {
  std::unique_ptr<SyncedSpace> space;
  for (const std::string& name : settings.scenarios) {
    if (name == "spaces" || name == "restore" || (!first_size && !runs_at_every_size(name))) continue;
    Status done;
    if (name == "cold") {
      done = scenario_cold(settings, files, space, summary);
    } else {
      if (!space) {
        auto prepared = context(prepare_synced(settings, files), "prepare the synced space");
        if (!prepared) return fail(std::move(prepared.error()).add_context(name));
        space = std::move(*prepared);
      }
      if (name == "edit") done = scenario_edit(settings, *space, summary);
      if (name == "remote") done = scenario_remote(settings, *space, summary);
      if (name == "restart") done = scenario_restart(settings, *space, summary);
      if (name == "idle") done = scenario_idle(settings, *space, summary);
    }
    if (!done) return fail(std::move(done.error()).add_context(fmt::format("{} at {} files", name, files)));
  }
  return {};
}

Status run_all(const Settings& settings, Summary& summary) {
  std::string sizes;
  for (const std::size_t files : settings.sizes) sizes += fmt::format("{}{}", sizes.empty() ? "" : ", ", files);
  fmt::print("bench_sync: {} files, {} edits, {} remote samples, idle {} s, {} spaces of {} files, program {}\n",
             sizes, settings.edits, settings.samples, settings.idle.count(), settings.spaces, settings.space_files,
             settings.sync_run.string());
  std::fflush(stdout);
  const bool wants_spaces = std::ranges::find(settings.scenarios, "spaces") != settings.scenarios.end();
  const bool wants_restore = std::ranges::find(settings.scenarios, "restore") != settings.scenarios.end();
  for (std::size_t i = 0; i < settings.sizes.size(); ++i) {
    HX_TRY_VOID(run_size(settings, settings.sizes[i], i == 0, summary));
    if (i == 0 && wants_spaces) {
      if (Status done = scenario_spaces(settings, summary); !done) {
        return fail(std::move(done.error()).add_context("spaces"));
      }
    }
    if (i == 0 && wants_restore) {
      if (Status done = scenario_restore(settings, summary); !done) {
        return fail(std::move(done.error()).add_context("restore"));
      }
    }
  }
  return {};
}

}  // namespace bench_sync

int main(int argc, char** argv) {
  // A reader of ours that has gone must not end the bench by signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto settings = bench_sync::parse_settings(argc, argv);
  if (!settings) {
    fmt::print(stderr, "bench_sync: {:#}\n", settings.error());
    return 2;
  }
  if (settings->help) {
    fmt::print("{}", bench_sync::kUsage);
    return 0;
  }
  bench_sync::Summary summary;
  const auto done = bench_sync::run_all(*settings, summary);
  // What was measured is shown even when a later scenario failed.
  summary.print();
  if (!done) {
    fmt::print(stderr, "bench_sync: FAILED: {:#}\n", done.error());
    return 1;
  }
  return 0;
}
