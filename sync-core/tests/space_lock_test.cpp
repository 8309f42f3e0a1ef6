#include "sync_core/space_lock.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "test_support/scoped_env.hpp"

namespace sync_core::space_lock {
namespace {

using test_support::ScopedEnv;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

void write_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;  // same file, new content
}

std::string read_text(const fs::path& p) { return platform::files::read_file(p).value_or("<unreadable>"); }

// Runs `body` in a child process that ends with its result as exit status.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pid whose process has ended and been reaped.
std::int32_t dead_pid() {
  const pid_t pid = spawn([] { return 0; });
  EXPECT_EQ(wait_exit(pid), 0);
  return static_cast<std::int32_t>(pid);
}

class SpaceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halvex-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    run_dir_ = root_ / "run";
    env_.emplace("HALVEX_LOCK_DIR", run_dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  SpaceLock acquire(std::string_view space) {
    auto lock = try_acquire(space);
    if (!lock) ADD_FAILURE() << fmt::format("{:?}", lock.error());
    return std::move(lock).value();
  }

  fs::path root_;
  fs::path run_dir_;
  std::optional<ScopedEnv> env_;
};

TEST(LockErrorTest, TextAndDiagnosticForms) {
  const LockError io = LockError::Io{platform::Error("sem espaço").add_context("abrir /x")};
  const std::tuple<LockError, std::string, std::string> cases[] = {
      {LockError::Busy{42}, "space lock ocupado por PID 42", "Busy { pid: 42 }"},
      {LockError::Busy{-7}, "space lock ocupado por PID -7", "Busy { pid: -7 }"},
      {LockError::Busy{std::nullopt}, "space lock ocupado", "Busy { pid: none }"},
      {io, "space lock IO: abrir /x: sem espaço", "Io(abrir /x: sem espaço)"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(fmt::format("{:?}", error), debug);
  }
}

// Owner-only whatever the umask: the file names who syncs the space.
TEST_F(SpaceLockTest, FreshLockRecordsPidOwnerOnlyAndCloseOnExec) {
  const mode_t old_mask = ::umask(0);
  SpaceLock lock = acquire("a/b");
  ::umask(old_mask);
  EXPECT_EQ(lock.path(), run_dir_ / "a_b.lock");
  EXPECT_EQ(lock_path("a/b"), lock.path());
  EXPECT_EQ(lock_dir(), run_dir_);
  EXPECT_EQ(read_text(lock.path()), fmt::format("{}\n", ::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(lock.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const int flags = ::fcntl(lock.native_handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "a child process must never inherit the lock";
}

TEST_F(SpaceLockTest, SecondAttemptInTheSameProcessIsBusyWithOurPid) {
  SpaceLock held = acquire("s");
  auto again = try_acquire("s");
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().busy(), nullptr);
  EXPECT_EQ(again.error().busy()->pid, ::getpid());
  EXPECT_EQ(again.error().message(), fmt::format("space lock ocupado por PID {}", ::getpid()));
  EXPECT_TRUE(try_acquire("other space")) << "spaces lock independently";
}

// Whatever the file of a held lock says, the attempt is Busy and the file stays: the pid in it may
// be stale, from another pid namespace, or about to be written.
TEST_F(SpaceLockTest, HeldLockIsBusyAndNeverRemovedWhateverThePidFileSays) {
  const std::int32_t dead = dead_pid();
  ASSERT_FALSE(is_pid_alive(dead));
  const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
      {fmt::format("{}\n", dead), dead},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"99999999999", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {" \t42 \n", 42},
      {"+7", 7},
      {"-3", -3},
      {"+-3", std::nullopt},
      {"4 2", std::nullopt},
      {"\u00a012\u3000", 12},
      {"\xff" "1", std::nullopt},
  };
  SpaceLock held = acquire("s");
  const auto held_file = file_id(held.path());
  for (const auto& [content, pid] : cases) {
    SCOPED_TRACE(testing::PrintToString(content));
    write_raw(held.path(), content);

    auto attempt = try_acquire("s");
    ASSERT_FALSE(attempt);
    ASSERT_NE(attempt.error().busy(), nullptr) << fmt::format("{:?}", attempt.error());
    EXPECT_EQ(attempt.error().busy()->pid, pid);

    auto engine_attempt = try_acquire_or_steal_dead("s");
    ASSERT_FALSE(engine_attempt);
    const auto* root = engine_attempt.error().root_as<LockError>();
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->busy(), nullptr);
    EXPECT_EQ(root->busy()->pid, pid);
    EXPECT_EQ(fmt::format("{}", engine_attempt.error()), root->message());

    EXPECT_EQ(file_id(held.path()), held_file) << "a held lock file must stay";
    EXPECT_EQ(read_text(held.path()), content);
  }
}

TEST_F(SpaceLockTest, ReleaseRemovesTheFileAndFreesTheSpace) {
  fs::path path;
  {
    SpaceLock lock = acquire("s");
    path = lock.path();
    SpaceLock moved = std::move(lock);  // the moved-from lock releases nothing
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(try_acquire("s"));
  }
  EXPECT_FALSE(fs::exists(path));
  SpaceLock again = acquire("s");

  // Assigning over a held lock releases it.
  SpaceLock other = acquire("t");
  const fs::path other_path = other.path();
  other = std::move(again);
  EXPECT_FALSE(fs::exists(other_path));
  EXPECT_TRUE(try_acquire("t"));
  EXPECT_FALSE(try_acquire("s"));
}

// A lock file left by a holder that died is not locked any more: it is reopened (not removed) and
// takes the new pid.
TEST_F(SpaceLockTest, StaleFileOfADeadHolderIsTakenOver) {
  fs::create_directories(run_dir_);
  const fs::path path = run_dir_ / "s.lock";
  write_raw(path, fmt::format("{}\n", dead_pid()));
  const auto stale_file = file_id(path);

  auto lock = try_acquire_or_steal_dead("s");
  ASSERT_TRUE(lock) << fmt::format("{:#}", lock.error());
  EXPECT_EQ(file_id(path), stale_file);
  EXPECT_EQ(read_text(path), fmt::format("{}\n", ::getpid()));
}

// The child holds the space; the parent must see it busy with the child's pid, and take it once the
// child is gone, whether the child let go or died holding it.
TEST_F(SpaceLockTest, TwoProcessesContendForOneSpace) {
  for (const bool child_dies : {false, true}) {
    SCOPED_TRACE(child_dies ? "child killed while holding" : "child releases");
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = spawn([&] {
      ::close(ready[0]);
      ::close(go[1]);
      auto lock = try_acquire("shared/space");
      const char result = lock ? 'L' : 'E';
      if (::write(ready[1], &result, 1) != 1 || !lock) return 2;
      char ignored = 0;
      while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      return 0;  // the lock is released on the way out
    });
    ::close(ready[1]);
    ::close(go[0]);
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, 'L');

    auto attempt = try_acquire_or_steal_dead("shared/space");
    ASSERT_FALSE(attempt);
    const auto* root = attempt.error().root_as<LockError>();
    ASSERT_TRUE(root && root->busy());
    EXPECT_EQ(root->busy()->pid, child);
    EXPECT_EQ(fmt::format("{}", attempt.error()), fmt::format("space lock ocupado por PID {}", child));

    if (child_dies) {
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
      EXPECT_EQ(read_text(run_dir_ / "shared_space.lock"), fmt::format("{}\n", child));
    } else {
      ::close(go[1]);
      EXPECT_EQ(wait_exit(child), 0);
      EXPECT_FALSE(fs::exists(run_dir_ / "shared_space.lock"));
    }
    ::close(ready[0]);
    if (child_dies) ::close(go[1]);

    auto mine = try_acquire_or_steal_dead("shared/space");
    ASSERT_TRUE(mine) << fmt::format("{:#}", mine.error());
    EXPECT_EQ(read_text(mine->path()), fmt::format("{}\n", ::getpid()));
  }
}

// Someone removed the held file from outside and a newcomer locked a new file at the path: the
// old holder's release must leave the newcomer's file alone, or a third process could lock yet
// another file while the newcomer still holds the space.
TEST_F(SpaceLockTest, ReleaseLeavesAFileThatIsNotItsOwn) {
  auto first = std::make_optional(acquire("s"));
  ASSERT_EQ(::unlink(first->path().c_str()), 0);
  SpaceLock newcomer = acquire("s");
  const auto newcomer_file = file_id(newcomer.path());
  first.reset();
  EXPECT_EQ(file_id(newcomer.path()), newcomer_file);
  auto third = try_acquire("s");
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().busy());
}

// Processes take and drop one space as fast as they can; each one, while it holds the lock, claims
// a marker with O_EXCL. Two holders at once, for instance one on a file that was just removed and
// one on its replacement, make a claim fail.
TEST_F(SpaceLockTest, ProcessesNeverHoldOneSpaceTogether) {
  ASSERT_TRUE(fs::create_directories(run_dir_));
  const fs::path marker = root_ / "inside";
  constexpr int kProcesses = 4;
  constexpr int kHoldsEach = 300;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(spawn([&] {
      for (int held = 0; held < kHoldsEach;) {
        auto lock = try_acquire("hot");
        if (!lock) {
          if (!lock.error().busy()) return 4;
          ::sched_yield();
          continue;
        }
        const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return 3;
        ::close(fd);
        ::sched_yield();
        ::unlink(marker.c_str());
        ++held;
      }
      return 0;
    }));
  }
  for (const pid_t child : children) EXPECT_EQ(wait_exit(child), 0) << "3: two holders at once, 4: I/O error";
}

TEST_F(SpaceLockTest, LinksAndOtherFilesAtTheLockPathAreRefused) {
  fs::create_directories(run_dir_);
  const fs::path victim = root_ / "victim";
  write_raw(victim, "precious");
  struct Case {
    const char* space;
    std::function<void(const fs::path&)> setup;
  };
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"dangling", [&](const fs::path& p) { fs::create_symlink(root_ / "created-through-link", p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space);
    c.setup(run_dir_ / (std::string(c.space) + ".lock"));
    auto attempt = try_acquire(c.space);
    ASSERT_FALSE(attempt);
    EXPECT_NE(attempt.error().io(), nullptr) << fmt::format("{:?}", attempt.error());
  }
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::exists(root_ / "created-through-link"));
  int fd = ::open(victim.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the link's target must not have been locked";
  ::close(fd);
}

TEST_F(SpaceLockTest, DirectoryThatCannotBeMadeIsAnIoError) {
  write_raw(root_ / "file", "x");
  ScopedEnv env("HALVEX_LOCK_DIR", (root_ / "file" / "run").c_str());
  auto attempt = try_acquire("s");
  ASSERT_FALSE(attempt);
  ASSERT_NE(attempt.error().io(), nullptr);
  EXPECT_TRUE(attempt.error().message().starts_with("space lock IO: ")) << attempt.error().message();

  auto engine_attempt = try_acquire_or_steal_dead("s");
  ASSERT_FALSE(engine_attempt);
  const auto* root = engine_attempt.error().root_as<LockError>();
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root->io(), nullptr);
  EXPECT_TRUE(fmt::format("{}", engine_attempt.error()).starts_with("space lock IO: "));
}

TEST(PidAliveTest, AnswersFromProc) {
  EXPECT_TRUE(is_pid_alive(static_cast<std::int32_t>(::getpid())));
  EXPECT_TRUE(is_pid_alive(1));
  EXPECT_FALSE(is_pid_alive(dead_pid()));
  EXPECT_FALSE(is_pid_alive(0));
  EXPECT_FALSE(is_pid_alive(-1));
}

}  // namespace
}  // namespace sync_core::space_lock
