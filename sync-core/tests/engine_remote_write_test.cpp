// Writes from the remote side: the file routine and its temporary names, the marks and echo
// entries around a write, directory pruning and version ranks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "sync_core/ignore.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names created in or moved into one directory, as the file watcher would see them.
class DirectoryEvents {
 public:
  explicit DirectoryEvents(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~DirectoryEvents() { ::close(fd_); }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;

  // (event, name) pairs: "create" or "moved_to".
  std::vector<std::pair<std::string, std::string>> take() {
    std::vector<std::pair<std::string, std::string>> out;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        out.emplace_back((event->mask & IN_CREATE) != 0 ? "create" : "moved_to", event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return out;
  }

 private:
  int fd_;
};

class EngineRemoteWriteTest : public EngineTest {};

TEST_F(EngineRemoteWriteTest, WriteGoesThroughAnIgnoredTemporaryAndLeavesOnlyTheFile) {
  const auto dir = sync_dir_ / "docs";
  fs::create_directories(dir);
  write_bytes(dir / "plan.md", "an older and much longer text\nwith two lines\n");
  fs::permissions(dir / "plan.md", fs::perms(0750));
  DirectoryEvents events(dir);

  EXPECT_TRUE(run(engine::write_file(dir / "plan.md", "new\n")));

  EXPECT_EQ(read_bytes(dir / "plan.md"), "new\n");
  EXPECT_EQ(mode_of(dir / "plan.md"), 0750u);  // the user's mode stays
  EXPECT_THAT(tree(dir), ElementsAre("plan.md"));
  const auto seen = events.take();
  ASSERT_THAT(seen, SizeIs(2));
  // The watcher sees a temporary that the ignore rules skip (even with no ignore list at all),
  // and then the finished file arriving under its name.
  EXPECT_EQ(seen[0].first, "create");
  EXPECT_NE(seen[0].second, "plan.md");
  EXPECT_TRUE(sync_core::ignore::should_ignore({}, "docs/" + seen[0].second)) << seen[0].second;
  EXPECT_TRUE(sync_core::ignore::should_ignore(config_.ignore, "docs/" + seen[0].second)) << seen[0].second;
  EXPECT_EQ(seen[1], std::make_pair(std::string("moved_to"), std::string("plan.md")));
}

TEST_F(EngineRemoteWriteTest, NewFilesGetTheirParentsAndTheUsualMode) {
  const mode_t old_umask = ::umask(027);
  EXPECT_TRUE(run(engine::write_file(sync_dir_ / "a/b/c/new.md", "hello\n")));
  ::umask(old_umask);
  EXPECT_EQ(read_bytes(sync_dir_ / "a/b/c/new.md"), "hello\n");
  EXPECT_EQ(mode_of(sync_dir_ / "a/b/c/new.md"), 0640u);
  EXPECT_THAT(tree(sync_dir_), ElementsAre("a", "a/b", "a/b/c", "a/b/c/new.md"));
}

TEST_F(EngineRemoteWriteTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  write_bytes(outside_ / "target.md", "outside\n");
  fs::create_symlink(outside_ / "target.md", sync_dir_ / "link.md");
  EXPECT_TRUE(run(engine::write_file(sync_dir_ / "link.md", "inside\n")));
  EXPECT_EQ(read_bytes(outside_ / "target.md"), "outside\n");
  EXPECT_FALSE(fs::is_symlink(sync_dir_ / "link.md"));
  EXPECT_EQ(read_bytes(sync_dir_ / "link.md"), "inside\n");
}

TEST_F(EngineRemoteWriteTest, AParentThatIsAFileFailsWithTheFolderLine) {
  LogCapture log;
  write_bytes(sync_dir_ / "blocker", "I am a file\n");
  EXPECT_FALSE(run(engine::write_file(sync_dir_ / "blocker/inner/x.md", "x\n")));
  EXPECT_EQ(read_bytes(sync_dir_ / "blocker"), "I am a file\n");
  const auto lines = log.matching("[halvex] falha ao criar pasta");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr((sync_dir_ / "blocker/inner").string()));
}

TEST_F(EngineRemoteWriteTest, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
  LogCapture log;
  const std::string old_text(10000, 'o');
  write_bytes(sync_dir_ / "big.md", old_text);
  // A file-size limit makes the write stop part of the way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 16384;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = run(engine::write_file(sync_dir_ / "big.md", std::string(100000, 'n')));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_FALSE(written);
  EXPECT_EQ(read_bytes(sync_dir_ / "big.md"), old_text);
  EXPECT_THAT(tree(sync_dir_), ElementsAre("big.md"));  // no temporary left behind
  const auto lines = log.matching("[halvex] falha ao escrever ficheiro");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr((sync_dir_ / "big.md").string()));
}

TEST_F(EngineRemoteWriteTest, RemoteWriteMarksThePathAndRegistersItsEcho) {
  use_manual_clock();
  auto& engine = make_engine();
  EXPECT_TRUE(run(engine.write_remote_text("notes/a.md", "remote text\n")));
  EXPECT_EQ(read_local("notes/a.md"), "remote text\n");
  EXPECT_TRUE(engine.is_remote_writing("notes/a.md"));
  EXPECT_EQ(engine.suppressed().pending_count(), 0u);
  EXPECT_TRUE(engine.suppressed().consume_if_match("notes/a.md", "remote text\n"));  // the watcher's echo
  EXPECT_FALSE(engine.suppressed().consume_if_match("notes/a.md", "a user's edit\n"));
  clock_.advance(4s);
  EXPECT_FALSE(engine.is_remote_writing("notes/a.md"));  // the mark is left to expire

  // A write that fails leaves no echo entry that could swallow a real edit later.
  write_bytes(sync_dir_ / "file", "x");
  EXPECT_FALSE(run(engine.write_remote_text("file/b.md", "never\n")));
  EXPECT_FALSE(engine.suppressed().consume_if_match("file/b.md", "never\n"));
  EXPECT_EQ(engine.suppressed().pending_count(), 0u);
}

TEST(RemoteWritingTest, MarksCountForUnderFourSeconds) {
  platform::time::ManualClock clock(platform::time::from_unix_seconds(0));
  engine::RemoteWriting marks(4s, clock);
  EXPECT_FALSE(marks.contains("a.md"));
  marks.add("a.md");
  EXPECT_TRUE(marks.contains("a.md"));
  EXPECT_FALSE(marks.contains("/a.md"));  // exactly as given, no normalisation
  clock.advance(3999ms);
  EXPECT_TRUE(marks.contains("a.md"));
  marks.add("b");
  clock.advance(1ms);
  EXPECT_FALSE(marks.contains("a.md"));
  EXPECT_EQ(marks.size(), 1u);  // expired marks are dropped by the lookup
  marks.add("a.md");            // a new mark starts a new 4 s
  clock.advance(3s);
  EXPECT_TRUE(marks.contains("a.md"));
  marks.remove("a.md");
  marks.remove("never-marked");
  EXPECT_FALSE(marks.contains("a.md"));
  EXPECT_TRUE(marks.contains("b"));
}

TEST_F(EngineRemoteWriteTest, PruningRemovesOnlyEmptiedDirectoriesAndStopsAtTheFirstOther) {
  struct Case {
    std::vector<std::string> dirs;   // made before pruning
    std::vector<std::string> files;  // made before pruning
    std::string pruned;
    std::vector<std::string> left;   // the folder's tree afterwards
  };
  const Case cases[] = {
      {{"a/b"}, {"a/keep.md"}, "a/b/c.txt", {"a", "a/keep.md"}},
      {{"a/b"}, {"a/b/other.md"}, "a/b/c.txt", {"a", "a/b", "a/b/other.md"}},
      {{"x/y/z"}, {}, "x/y/z/f.md", {}},  // the sync folder itself stays, empty
      {{"p/q"}, {"p/keep.md"}, "p/q/r/s.md", {"p", "p/keep.md", "p/q"}},  // a missing one stops the walk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pruned);
    fs::remove_all(sync_dir_);
    fs::create_directories(sync_dir_);
    for (const auto& d : c.dirs) fs::create_directories(local(d));
    for (const auto& f : c.files) write_local(f, "x\n");
    auto& engine = make_engine();
    run(engine.prune_empty_dirs_upward(c.pruned));
    EXPECT_EQ(tree(sync_dir_), c.left);
    EXPECT_TRUE(fs::is_directory(sync_dir_));
  }
}

TEST_F(EngineRemoteWriteTest, PruningMarksEachDirectoryItTries) {
  auto& engine = make_engine();
  fs::create_directories(local("a/b"));
  write_local("a/keep.md", "x\n");
  run(engine.prune_empty_dirs_upward("a/b/c.txt"));
  EXPECT_TRUE(engine.is_remote_writing("a/b"));
  EXPECT_TRUE(engine.is_remote_writing("a"));
  EXPECT_FALSE(engine.is_remote_writing("a/b/c.txt"));
}

TEST(VersionRankTest, UnsignedDecimalOrZero) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {"42", 42},
      {" +7\t", 7},
      {"\u00a07\u3000", 7},
      {"007", 7},
      {"10", 10},
      {"9", 9},
      {"-3", 0},
      {"a1", 0},
      {"1a", 0},
      {"+", 0},
      {"-", 0},
      {"++1", 0},
      {"1 2", 0},
      {"", 0},
      {"   ", 0},
      {std::nullopt, 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"٣", 0},  // a digit, but not an ASCII one
  };
  for (const auto& [version, rank] : cases) EXPECT_EQ(engine::version_rank(version), rank) << version.value_or("<absent>");
}

}  // namespace
}  // namespace engine_test
