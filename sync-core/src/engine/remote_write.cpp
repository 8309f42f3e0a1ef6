// Writes from the remote side into the sync folder, the marks that keep them from coming back as
// local edits, the pruning of directories a remote delete leaves empty, and version ranks.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "engine_core.hpp"

namespace sync_core::engine {

namespace detail {

mode_t default_file_mode() {
  // umask(2) can only be read by setting it, which would race with files being created on other
  // threads; /proc tells it without changing it.
  constexpr mode_t kUsualUmask = 022;
  mode_t umask_value = kUsualUmask;
  if (auto text = platform::files::read_file("/proc/self/status")) {
    const std::string_view all = *text;
    if (const auto at = all.find("\nUmask:"); at != std::string_view::npos) {
      std::string_view rest = all.substr(at + 7);
      while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 8);
      if (ec == std::errc() && end != rest.data()) umask_value = static_cast<mode_t>(value & 0777);
    }
  }
  return static_cast<mode_t>(0666 & ~umask_value);
}

namespace {

platform::Status changed_since_read() {
  return platform::fail("o ficheiro local mudou depois de lido — fica como está");
}

// Replacing a file the user may be editing. Comparing the file with what was read and then
// renaming over it leaves a moment in which an edit (an append through an open descriptor, say)
// lands in the old file just before it is unlinked. So the old file is first given a second name
// (the witness, an ignored temporary name): the comparison reads it, and after the rename it still
// holds whatever reached the old file, so a late edit can be seen and put back.
class GuardedReplace {
 public:
  GuardedReplace(LocalFileOps& ops, fs::path path, const ExpectedLocal& expected)
      : ops_(ops), path_(std::move(path)), expected_(expected) {}
  GuardedReplace(const GuardedReplace&) = delete;
  GuardedReplace& operator=(const GuardedReplace&) = delete;
  ~GuardedReplace() { drop_witness(); }

  platform::files::Replace replace_rule() const {
    return expected_.text ? platform::files::Replace::kAlways : platform::files::Replace::kOnlyIfAbsent;
  }

  // Called right before the rename: whether the file still holds what was read.
  platform::Status check() {
    if (!expected_.text) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) return changed_since_read();
      return {};
    }
    drop_witness();
    fs::path witness = platform::files::temporary_path_for(path_);
    const platform::Status linked = ops_.hard_link(path_, witness);
    if (linked) {
      witness_ = std::move(witness);
    } else {
      const int err = linked.error().os_errno();
      // Where the file system has no hard links only the comparison is left.
      const bool no_links = err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == EXDEV;
      if (!no_links) return changed_since_read();
    }
    const platform::Result<std::string> now = ops_.read_text(witness_ ? *witness_ : path_, expected_.limit);
    if (!now || *now != *expected_.text) return changed_since_read();
    return {};
  }

  // After the rename: what to report. An edit that reached the old file is put back over the new
  // text when that is still the file's content, otherwise handed to the caller.
  WriteOutcome settle(std::string_view written_text) {
    WriteOutcome outcome;
    outcome.written = true;
    if (!witness_) return outcome;
    const platform::Result<std::string> old_now = ops_.read_text(*witness_, expected_.limit);
    if (old_now && *old_now == *expected_.text) return outcome;

    outcome.written = false;
    const platform::Result<std::string> target_now = ops_.read_text(path_, kNoLimit);
    if (target_now && *target_now == written_text) {
      if (ops_.rename(*witness_, path_)) {
        witness_.reset();
        log().warn("[halvex] {} mudou durante a escrita — a edição local fica", platform::files::display(path_));
        return outcome;
      }
    }
    if (auto bytes = platform::files::read_file(*witness_)) outcome.stranded = std::move(*bytes);
    log().warn("[halvex] {} mudou durante a escrita e foi substituído de novo — a edição é guardada à parte",
               platform::files::display(path_));
    return outcome;
  }

 private:
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  void drop_witness() {
    if (!witness_) return;
    (void)ops_.unlink(*witness_);  // an ignored name; a start-up sweep removes what stays
    witness_.reset();
  }

  LocalFileOps& ops_;
  fs::path path_;
  const ExpectedLocal& expected_;
  std::optional<fs::path> witness_;
};

}  // namespace

WriteOutcome write_file_now(LocalFileOps& ops, const fs::path& path, std::string_view text,
                            const std::optional<ExpectedLocal>& expected, platform::files::Flush flush) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (const Status created = ops.create_directories(parent); !created) {
      log().warn("[halvex] falha ao criar pasta {}: {}", platform::files::display(parent), created.error());
      return {};
    }
  }
  // A file the user made executable (or private) stays so; set-id bits are never carried over
  // to text that came from elsewhere. A link at the target is replaced by the file, not followed.
  mode_t mode = default_file_mode();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;

  std::optional<GuardedReplace> guard;
  platform::files::BeforeReplace check;
  platform::files::Replace rule = platform::files::Replace::kAlways;
  if (expected) {
    guard.emplace(ops, path, *expected);
    check = [&guard] { return guard->check(); };
    rule = guard->replace_rule();
  }
  const Status written = flush == platform::files::Flush::kLater ? ops.write_unflushed(path, text, mode, check, rule)
                                                                 : ops.write_durable(path, text, mode, check, rule);
  if (!written) {
    log().warn("[halvex] falha ao escrever ficheiro {}: {}", platform::files::display(path), written.error());
    return {};
  }
  if (!guard) return WriteOutcome{.written = true, .stranded = std::nullopt};
  return guard->settle(text);
}

}  // namespace detail

// ---- RemoteWriting

RemoteWriting::RemoteWriting(std::chrono::nanoseconds lifetime, const platform::time::Clock& clock)
    : lifetime_(lifetime), clock_(&clock) {}

void RemoteWriting::add(std::string_view path) {
  const auto now = clock_->steady_now();
  if (auto it = marks_.find(path); it != marks_.end()) {
    it->second = now;
  } else {
    marks_.emplace(std::string(path), now);
  }
}

void RemoteWriting::remove(std::string_view path) {
  if (auto it = marks_.find(path); it != marks_.end()) marks_.erase(it);
}

bool RemoteWriting::contains(std::string_view path) {
  const auto now = clock_->steady_now();
  std::erase_if(marks_, [&](const auto& mark) { return now - mark.second >= lifetime_; });
  return marks_.find(path) != marks_.end();
}

void EngineCore::mark_remote_writing(std::string_view rel) {
  std::lock_guard lock(remote_writing_mutex_);
  remote_writing_.add(rel);
}

void EngineCore::unmark_remote_writing(std::string_view rel) {
  std::lock_guard lock(remote_writing_mutex_);
  remote_writing_.remove(rel);
}

bool EngineCore::is_remote_writing(std::string_view rel) {
  std::lock_guard lock(remote_writing_mutex_);
  return remote_writing_.contains(rel);
}

// ---- Writes

Async<bool> write_file(fs::path path, std::string text) {
  auto writing = write_file(std::move(path), std::move(text), system_file_ops());
  co_return co_await std::move(writing);
}

Async<bool> write_file(fs::path path, std::string text, std::shared_ptr<LocalFileOps> ops,
                       std::optional<detail::ExpectedLocal> expected, platform::files::Flush flush) {
  auto writing = write_file_outcome(std::move(path), std::move(text), std::move(ops), std::move(expected), flush);
  const detail::WriteOutcome outcome = co_await std::move(writing);
  co_return outcome.written;
}

Async<detail::WriteOutcome> write_file_outcome(fs::path path, std::string text, std::shared_ptr<LocalFileOps> ops,
                                               std::optional<detail::ExpectedLocal> expected,
                                               platform::files::Flush flush) {
  auto job = [ops = std::move(ops), path = std::move(path), text = std::move(text), expected = std::move(expected),
              flush] { return detail::write_file_now(*ops, path, text, expected, flush); };
  auto writing = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(writing);
}

detail::ExpectedLocal EngineCore::expected_of(const LocalFile& found) const {
  detail::ExpectedLocal expected;
  expected.limit = config_.max_file_size_bytes;
  if (found.kind == LocalFile::Kind::kText) expected.text = found.text;
  return expected;
}

Async<bool> EngineCore::write_remote_text(std::string rel, std::string text,
                                          std::optional<detail::ExpectedLocal> expected) {
  auto resolving = resolve_local(rel);
  Result<fs::path> path = co_await std::move(resolving);
  if (!path) {
    detail::log().warn("[halvex] {} ⛔ escrita remota recusada: {}", label_, path.error());
    co_return false;
  }
  mark_remote_writing(rel);
  const suppressed::SuppressedWrites::Id id = suppressed_->register_pending(rel, text);
  // Inside the feed's write batch the batch's commit makes the file durable, before the state
  // that records it.
  const auto flush = feed_batch_open_ ? platform::files::Flush::kLater : platform::files::Flush::kNow;
  auto writing = write_file_outcome(std::move(*path), std::move(text), options_.file_ops, std::move(expected), flush);
  detail::WriteOutcome outcome = co_await std::move(writing);
  if (outcome.written && flush == platform::files::Flush::kLater) deferred_flush_->note_written();
  auto settling = settle_remote_write(std::move(rel), id, std::move(outcome));
  co_return co_await std::move(settling);
}

Async<bool> EngineCore::settle_remote_write(std::string rel, suppressed::SuppressedWrites::Id id,
                                            detail::WriteOutcome outcome) {
  if (outcome.written) {
    suppressed_->confirm(id);
  } else {
    suppressed_->cancel(id);
  }
  if (outcome.stranded) {
    // The service's side is the text just written; its version is the caller's to record.
    auto copying = write_conflict_copy(rel, std::move(*outcome.stranded), conflicts::CopyOrigin{});
    co_await std::move(copying);
  }
  co_return outcome.written;
}

// ---- Pruning

Async<void> EngineCore::prune_empty_dirs_upward(std::string rel) {
  for (const std::string& dir : prune_candidate_dirs(rel)) {
    auto resolving = resolve_local(dir);
    const Result<fs::path> path = co_await std::move(resolving);
    if (!path) co_return;
    mark_remote_writing(dir);
    // rmdir, never a recursive removal: only a directory that is already empty goes.
    auto job = [path = *path] { return ::rmdir(path.c_str()) == 0; };
    auto removing = platform::runtime::blocking(std::move(job));
    if (!co_await std::move(removing)) co_return;
  }
}

// ---- Version ranks

std::uint64_t version_rank(std::string_view version) {
  std::string_view text = platform::unicode::trim(version);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::uint64_t version_rank(const std::optional<std::string>& version) {
  return version ? version_rank(std::string_view(*version)) : 0;
}

}  // namespace sync_core::engine
