/*
 * Streams a package over HTTP into a private file, checks which package it is and hands it to dpkg
 * through an elevation tool. download() creates the file only after a 2xx answer and returns a
 * DownloadedPackage that owns it; install() takes that object by value, so an early return deletes
 * the file. The shared State ties the two together: it holds the paths, the descriptor, the size
 * and the kept flag, and blocking write jobs hold it as well. The file is synced and closed before
 * download() returns it, and so before dpkg-deb or dpkg opens it.
 */
#include "host/daemon/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::package {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::files::UniqueFd;
using platform::runtime::Async;

// File writes are gathered into pieces of this size before they go to the file.
constexpr std::size_t kWritePiece = 1u << 20;

struct DownloadedPackage::State {
  fs::path directory;
  fs::path file;
  UniqueFd fd;  // open while the body is written
  // Body bytes received so far, including those still waiting in download()'s buffer.
  std::uint64_t size = 0;
  // Set by keep(); from then on neither remove() nor the destructor deletes anything.
  bool kept = false;

  // Removes what this run created; failures are ignored (the directory is private anyway).
  void remove_all() {
    std::error_code ignored;
    // The file goes first, because fs::remove deletes a directory only when it is empty.
    if (!file.empty()) fs::remove(file, ignored);
    if (!directory.empty()) fs::remove(directory, ignored);
    // Empty paths turn a second call into a no-op, so an explicit remove() followed by the
    // destructor is fine.
    file.clear();
    directory.clear();
  }
};

namespace {

// The state is shared with blocking jobs that write into its descriptor, so a write still running
// after its await was cancelled never lands on a descriptor number that was reused meanwhile.
using SharedState = std::shared_ptr<DownloadedPackage::State>;

Status write_all(int fd, std::string_view bytes) {
  // The helper returns an errno value, with 0 for success, rather than setting errno.
  if (const int error = platform::files::write_all(fd, bytes); error != 0) return fail(Error::from_errno(error));
  return {};
}

Result<SharedState> create_private_file(const std::string& root, const std::string& prefix) {
  auto state = std::make_shared<DownloadedPackage::State>();
  // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards it
  // holds the directory's real name. An empty root gives "/<prefix>XXXXXX".
  std::string pattern = fmt::format("{}/{}XXXXXX", root, prefix);
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
  state->directory = pattern;
  const auto millis = platform::time::unix_millis(platform::time::now_utc());
  state->file = state->directory / fmt::format("{}{}.deb", prefix, millis);
  const int fd = ::open(state->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is saved first, since the removal below may overwrite it.
    const int error = errno;
    // With the open failed, whatever carries this name was not created here. Clearing it makes
    // remove_all delete only the directory.
    state->file.clear();
    state->remove_all();
    return fail(Error::from_errno(error));
  }
  state->fd = UniqueFd(fd);
  return state;
}

Status finish_file(const SharedState& state) {
  // Sync and close are both checked because a write error, such as a full disk, may show up only
  // here.
  if (::fsync(state->fd.get()) != 0) return fail(Error::from_errno(errno));
  if (const int error = state->fd.close(); error != 0) return fail(Error::from_errno(error));
  return {};
}

// Runs fn on the pool when there is one, else right here.
template <class F>
Async<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool* pool, F fn) {
  // Without a pool fn runs inside the coroutine and blocks its thread until it is done.
  if (pool == nullptr) co_return fn();
  auto job = platform::runtime::blocking(*pool, std::move(fn));
  co_return co_await std::move(job);
}

// Whether `dpkg-deb -f FILE Package` names the expected package.
Status check_package_name(const fs::path& file, std::string_view expected, std::chrono::milliseconds timeout) {
  platform::process::Command command;
  command.argv = {"dpkg-deb", "-f", file.string(), "Package"};
  command.timeout = timeout;
  auto done = platform::process::run(command);
  if (!done) return fail(std::move(done).error().add_context("dpkg-deb -f"));
  const std::string name(platform::unicode::trim(platform::unicode::decode_lossy(done->out)));
  // A file dpkg-deb can't read and a package with another name get the same message; only a
  // failure to run the tool is reported apart, above.
  if (!done->status.success() || name != expected) {
    return fail(fmt::format("o .deb descarregado não é o pacote {}", expected));
  }
  return {};
}

}  // namespace

bool is_package_version(std::string_view version) {
  if (version.empty()) return false;
  // Plain ASCII ranges, so the locale has no influence. "1.2.3~rc1" passes, while "1:2.0" fails on
  // the colon and "1.0 beta" on the space.
  for (const char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '+' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> temp_root() {
  const char* value = std::getenv("TMPDIR");
  const std::string root = value != nullptr && platform::unicode::is_valid_utf8(value) ? value : "/tmp";
  // Empty: the file goes to "/<prefix>...", absolute already.
  if (root.empty() || fs::path(root).is_absolute()) return root;
  std::error_code ec;
  // Joined to the working directory: "tmp" under /home/u becomes /home/u/tmp. The directory need
  // not exist yet; mkdtemp reports that later.
  const fs::path absolute = fs::absolute(root, ec);
  if (ec) {
    return fail(Error::from_error_code(ec).add_context(
        fmt::format("TMPDIR relativo ({}): a pasta atual não pôde ser lida para o tornar absoluto", root)));
  }
  return absolute.string();
}

platform::http::LowSpeedLimit stall_limit(std::chrono::seconds window) {
  return platform::http::LowSpeedLimit{.bytes_per_second = kStallBytesPerSecond, .window = window};
}

Error download_failure(Error error, std::chrono::seconds window) {
  if (!platform::http::is_stall(error)) return error;
  // The dereference relies on the is_stall check above. The transport error stays as the cause
  // beneath the user's text.
  return Error::with_cause(*error.root_as<platform::http::TransportError>(),
                           fmt::format("download parado: menos de {} bytes/s durante {} s", kStallBytesPerSecond,
                                       window.count()));
}

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, platform::http::reason_phrase(status));
}

std::string describe_exit(const platform::process::ExitStatus& status) {
  if (status.code) return fmt::format("Some({})", *status.code);
  return "None";
}

DownloadedPackage::DownloadedPackage(std::shared_ptr<State> state) : state_(std::move(state)) {}
DownloadedPackage::DownloadedPackage(DownloadedPackage&&) noexcept = default;
// The package held so far is removed before the other one is taken over, unless it was kept.
// Without the self-assignment check, assigning an object to itself would delete its own file.
DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  if (this != &other) {
    remove();
    state_ = std::move(other.state_);
  }
  return *this;
}
DownloadedPackage::~DownloadedPackage() { remove(); }

// Neither path() nor size() checks for null: after a move state_ is empty and they must not be
// called. keep() and remove() do check.
const fs::path& DownloadedPackage::path() const { return state_->file; }
std::uint64_t DownloadedPackage::size() const { return state_->size; }
void DownloadedPackage::keep() {
  if (state_) state_->kept = true;
}
void DownloadedPackage::remove() {
  if (state_ && !state_->kept) state_->remove_all();
}

Async<Result<DownloadedPackage>> download(Download request) {
  platform::http::Request get;
  get.method = "GET";
  get.url = request.url;
  get.low_speed = stall_limit(request.stall_window);
  auto opening = request.http->open(std::move(get));
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return fail(
        download_failure(std::move(opened).error(), request.stall_window).add_context(request.texts.request_context));
  }
  platform::http::StreamingResponse response = std::move(opened).value();
  // Checked before anything is created on disk, so a 404 leaves nothing to clean up.
  if (response.status() < 200 || response.status() > 299) {
    co_return fail(fmt::format(fmt::runtime(request.texts.status_message), status_text(response.status())));
  }

  auto root = temp_root();
  if (!root) co_return fail(std::move(root).error().add_context(request.texts.write_context));
  auto creating = run_blocking(request.blocking_pool, [root = std::move(*root), prefix = request.file_prefix] {
    return create_private_file(root, prefix);
  });
  auto created = co_await std::move(creating);
  if (!created) co_return fail(std::move(created).error().add_context(request.texts.write_context));
  SharedState state = std::move(created).value();
  // `package` and `state` share one State, so size updates made below through `state` are visible
  // in the returned package.
  DownloadedPackage package(state);  // from here on, every early return removes file and directory

  std::string pending;
  // The job holds its own reference to the state and owns its bytes, so both outlive this
  // coroutine if it is cancelled. Each flush is awaited before the next chunk is read, which keeps
  // the writes in order.
  const auto flush = [&](std::string bytes) {
    return run_blocking(request.blocking_pool,
                        [state, bytes = std::move(bytes)] { return write_all(state->fd.get(), bytes); });
  };
  for (;;) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      co_return fail(
          download_failure(std::move(chunk).error(), request.stall_window).add_context(request.texts.body_context));
    }
    // An empty optional marks the end of the body; an error has been handled above.
    if (!*chunk) break;
    state->size += (*chunk)->size();
    // Counted before the chunk is buffered, so an oversized chunk is never written. A body of
    // exactly max_bytes passes.
    if (state->size > request.max_bytes) {
      co_return fail(Error(fmt::format("o corpo excede o limite de {} bytes", request.max_bytes))
                         .add_context(request.texts.body_context));
    }
    pending += **chunk;
    // Pieces may be larger than the limit: two chunks of 700 KiB are written together as 1400 KiB,
    // since the first alone stays below 1024 KiB.
    if (pending.size() >= kWritePiece) {
      // exchange leaves a definitely empty buffer, where a plain move would leave its content
      // unspecified.
      auto writing = flush(std::exchange(pending, std::string()));
      auto written = co_await std::move(writing);
      if (!written) co_return fail(std::move(written).error().add_context(request.texts.write_context));
    }
  }
  // Writes the rest, which may be empty, then syncs and closes in the same job, so the close can't
  // overtake the last write.
  auto closing = run_blocking(request.blocking_pool, [state, bytes = std::move(pending)]() -> Status {
    HX_TRY_VOID(write_all(state->fd.get(), bytes));
    return finish_file(state);
  });
  auto closed = co_await std::move(closing);
  if (!closed) co_return fail(std::move(closed).error().add_context(request.texts.write_context));
  co_return std::move(package);
}

Status install(DownloadedPackage package, InstallSteps steps) {
  // Runs before a tool is chosen, so a wrong package never leads to a password prompt.
  HX_TRY_VOID(check_package_name(package.path(), steps.expected_package, steps.inspect_timeout));

  std::optional<std::string> tool;
  for (const char* candidate : {"pkexec", "sudo"}) {
    if (steps.which(candidate)) {
      tool = candidate;
      break;
    }
  }
  if (!tool) return fail("nem `pkexec` nem `sudo` disponíveis para instalar o .deb");
  if (steps.announce) steps.announce(*tool);

  platform::process::Command command;
  // No timeout is set here: the tool may be waiting for the user to type a password on the
  // inherited terminal.
  command.argv = {*tool, "dpkg", "-i", package.path().string()};
  command.stdin_mode = platform::process::Stdin::kInherit;
  command.stdout_mode = platform::process::Stream::kInherit;
  command.stderr_mode = platform::process::Stream::kInherit;
  auto ran = platform::process::run(command);
  // The tool never started. keep() has to be called before returning, as the parameter's
  // destructor would otherwise delete the file.
  if (!ran) {
    package.keep();
    return fail(std::move(ran).error().add_context("dpkg -i"));
  }
  package.remove();
  // The file is already gone here, whether dpkg succeeded or not. Exit code 1 reads
  // "exit=Some(1)", a death by signal "exit=None".
  if (!ran->status.success()) return fail(fmt::format("dpkg -i falhou (exit={})", describe_exit(ran->status)));
  return {};
}

}  // namespace halvex_desktop::package
