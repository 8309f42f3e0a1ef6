/*
 * Checks the inotify record decoder on hand-built bytes, and the watcher on real changes in a
 * temporary directory. The watcher's callbacks fill a locked recorder from another thread while
 * the test thread polls it until the expected event turns up. To show that something was not
 * reported, a test first makes a marker and waits for it, since events arrive in order. Hooks in
 * the options stand in for system calls where a failure, a delay or a lost read is wanted.
 * Counting the kernel's watches shows whether directories were picked up or dropped.
 */
#include "platform/watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inotify_watches.hpp"
#include "test_support/eventually.hpp"

namespace platform::watch {

// gtest finds this by argument-dependent lookup, so it stays outside the unnamed namespace. The
// names are indexed by the enum's value and must keep its order.
void PrintTo(const Event& event, std::ostream* out) {
  static constexpr const char* kNames[] = {"Create", "Modify", "Remove"};
  *out << kNames[static_cast<int>(event.kind)] << "(" << event.path << ")";
}

namespace {

namespace fs = std::filesystem;
using test_support::eventually;

// One inotify record as the kernel lays it out: the name NUL-padded to a multiple of the header.
std::string record(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
  std::uint32_t len = 0;
  if (!name.empty()) {
    // Rounds up so that at least one NUL always follows the name. With a 16-byte header, "a" gives
    // 17 / 16 * 16 = 16, a 16-character name gives 32, and one of 255 gives 256. An empty name
    // keeps length 0, as the kernel sends no name at all then.
    len = static_cast<std::uint32_t>((name.size() + sizeof(inotify_event)) / sizeof(inotify_event) * sizeof(inotify_event));
  }
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.cookie = cookie;
  header.len = len;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  std::string padded = name;
  padded.resize(len, '\0');
  return bytes + padded;
}

// Plays the part of read(): copies up to `piece` bytes into the decoder's free space, commits them
// and gathers whatever records that completed. The space is asked for afresh on each pass, and a
// piece must fit in it.
std::vector<RawEvent> feed(EventDecoder& decoder, const std::string& bytes, std::size_t piece) {
  std::vector<RawEvent> events;
  for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
    const std::size_t count = std::min(piece, bytes.size() - offset);
    std::memcpy(decoder.space().data(), bytes.data() + offset, count);
    for (auto& event : decoder.commit(count)) events.push_back(std::move(event));
  }
  return events;
}

TEST(EventDecoderTest, DecodesRecordsHoweverTheBytesAreSplit) {
  // The names cover the edge cases of the padding: one character, exactly one header's length,
  // none at all, and the longest the system allows.
  const std::string bytes = record(1, IN_CREATE, 0, "a") + record(2, IN_MOVED_FROM | IN_ISDIR, 7, "sixteen-chars-xx") +
                            record(-1, IN_Q_OVERFLOW, 0, "") + record(3, IN_DELETE_SELF, 0, "") +
                            record(4, IN_MOVED_TO, 7, std::string(NAME_MAX, 'n'));
  // The names come back without their padding, so they compare equal to the plain strings.
  const std::vector<RawEvent> expected = {
      {1, IN_CREATE, 0, "a"},
      {2, IN_MOVED_FROM | IN_ISDIR, 7, "sixteen-chars-xx"},
      {-1, IN_Q_OVERFLOW, 0, ""},
      {3, IN_DELETE_SELF, 0, ""},
      {4, IN_MOVED_TO, 7, std::string(NAME_MAX, 'n')},
  };
  // One header's size makes the first piece end between header and name; one byte more ends it
  // inside the name. Single bytes split every field, and 100 puts several records and a part of
  // one in the same piece.
  for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{3}, sizeof(inotify_event),
                                  sizeof(inotify_event) + 1, std::size_t{100}}) {
    SCOPED_TRACE(piece);
    EventDecoder decoder;
    EXPECT_EQ(feed(decoder, bytes, piece), expected);
  }
}

TEST(EventDecoderTest, AnImpossibleNameLengthBecomesAnOverflowAndDecodingResumes) {
  EventDecoder decoder;
  std::string corrupt = record(1, IN_CREATE, 0, "");
  // Larger than any real record can claim, since the longest name with its padding takes 256
  // bytes.
  const std::uint32_t huge = 4096;
  std::memcpy(corrupt.data() + offsetof(inotify_event, len), &huge, sizeof huge);
  // Both records, 48 bytes together, arrive in one commit. With a false length there is no telling
  // where the next record starts, so the second is given up too and a single overflow stands for
  // both.
  EXPECT_EQ(feed(decoder, corrupt + record(2, IN_CREATE, 0, "lost"), 1024),
            (std::vector<RawEvent>{{-1, IN_Q_OVERFLOW, 0, ""}}));
  EXPECT_EQ(feed(decoder, record(3, IN_MODIFY, 0, "next"), 1024), (std::vector<RawEvent>{{3, IN_MODIFY, 0, "next"}}));
}

// What the watcher reported, for the test thread to look at.
class Recorder {
 public:
  // Called on the watcher's thread while the test thread reads, which is why each method locks and
  // the getters hand out copies.
  void add(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  void add_problem(Problem problem, const Error& error) {
    std::lock_guard lock(mutex_);
    // The error is turned into text here, so that nothing refers to it once the callback has
    // returned.
    problems_.emplace_back(problem, fmt::format("{}", error));
  }
  bool has(const Event& event) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Every event at or below `path`.
  std::vector<Event> under(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const Event& event : events_) {
      // Compares whole path components, not characters: "root/d" covers "root/d/f" but not
      // "root/dx". Reaching the end of `path` means that all of it matched, which includes an
      // event at `path` itself.
      const auto [end, ignored] = std::mismatch(path.begin(), path.end(), event.path.begin(), event.path.end());
      if (end == path.end()) found.push_back(event);
    }
    return found;
  }
  // Gives the text of the first problem of that kind, or nothing if none has been reported.
  std::optional<std::string> problem(Problem wanted) const {
    std::lock_guard lock(mutex_);
    for (const auto& [problem, text] : problems_) {
      if (problem == wanted) return text;
    }
    return std::nullopt;
  }
  std::size_t problem_count() const {
    std::lock_guard lock(mutex_);
    return problems_.size();
  }
  // Forgets the events only; problems stay recorded.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::pair<Problem, std::string>> problems_;
};

// Opens for appending, so a new file gives a Create and then a Modify, and an existing one only a
// Modify. The stream closes on return, so the text has been written by then.
void write_file(const fs::path& path, const std::string& text = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

using watch_testing::watch_count;

class WatchTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "watch-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a buffer that can be changed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    // A sibling of the root under the same base: unwatched, yet normally on the same file system,
    // so that a plain rename can move things in and out.
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    // Goes first, so that deleting the tree below is not reported as a burst of removals.
    watcher_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  Callbacks recording() {
    // The callbacks hold `this`, so a watcher using them must not outlive the fixture. recorder_
    // is declared before watcher_ and is therefore destroyed after it.
    return Callbacks{[this](const Event& event) { recorder_.add(event); },
                     [this](Problem problem, const Error& error) { recorder_.add_problem(problem, error); }};
  }
  void start(Options options = {}) { start_with(recording(), std::move(options)); }
  void start_with(Callbacks callbacks, Options options = {}) {
    auto watcher = Watcher::start(root_, std::move(callbacks), std::move(options));
    ASSERT_TRUE(watcher) << fmt::format("{:#}", watcher.error());
    // Assigning destroys a watcher still held from before, but only once the new one runs; tests
    // that start several reset it themselves first.
    watcher_ = std::move(*watcher);
  }

  // Also true for an event recorded earlier, so a test waiting for a repeat has to clear the
  // recorder first.
  bool saw(EventKind kind, const fs::path& relative) {
    return eventually([&] { return recorder_.has(Event{kind, root_ / relative}); });
  }
  // Events come through one queue in order, so once a marker made now is reported, everything
  // done before it has been reported too. A symbolic link makes exactly one event.
  void settle() {
    // Each marker gets a new number: an old name would already exist, and its recorded event would
    // end the wait at once.
    const fs::path marker = root_ / fmt::format(".settle-{}", markers_++);
    fs::create_symlink("nowhere", marker);
    ASSERT_TRUE(eventually([&] { return recorder_.has(Event{EventKind::kCreate, marker}); }));
  }

  fs::path base_, root_, outside_;
  Recorder recorder_;
  std::unique_ptr<Watcher> watcher_;
  int markers_ = 0;
};

TEST_F(WatchTest, ReportsCreateModifyAndRemoveOfAFile) {
  start();
  write_file(root_ / "f", "a");
  EXPECT_TRUE(saw(EventKind::kCreate, "f"));
  EXPECT_TRUE(saw(EventKind::kModify, "f"));

  // Without this the first write's Modify could satisfy the wait below, or arrive only after the
  // clear.
  settle();
  recorder_.clear();
  write_file(root_ / "f", "b");
  EXPECT_TRUE(saw(EventKind::kModify, "f"));

  fs::remove(root_ / "f");
  EXPECT_TRUE(saw(EventKind::kRemove, "f"));
}

TEST_F(WatchTest, WatchesEveryDirectoryThatExistsAtStart) {
  fs::create_directories(root_ / "a/b/c");
  start();
  // The root, a, a/b and a/b/c, with one watch each.
  EXPECT_EQ(watch_count(), 4);
  write_file(root_ / "a/b/c/f");
  EXPECT_TRUE(saw(EventKind::kCreate, "a/b/c/f"));
  fs::create_directory(root_ / "a/b/d");
  EXPECT_TRUE(saw(EventKind::kCreate, "a/b/d"));
}

TEST_F(WatchTest, ReportsMovesAsRemoveAndCreate) {
  struct Case {
    const char* name;
    fs::path from, to;  // below the test's base directory
    std::vector<Event> expected;
  };
  const std::vector<Case> cases = {
      {"within the tree", "root/a", "root/sub/b",
       {{EventKind::kRemove, root_ / "a"}, {EventKind::kCreate, root_ / "sub/b"}}},
      {"into the tree", "outside/a", "root/a", {{EventKind::kCreate, root_ / "a"}}},
      {"out of the tree", "root/a", "outside/a", {{EventKind::kRemove, root_ / "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root_ / "sub");
    // Written before the watcher starts, so that the move is the first change it can report.
    write_file(base_ / c.from);
    recorder_.clear();
    start();
    fs::rename(base_ / c.from, base_ / c.to);
    for (const Event& event : c.expected) {
      EXPECT_TRUE(eventually([&] { return recorder_.has(event); })) << testing::PrintToString(event);
    }
    // Stopped before the clean-up, whose removals would otherwise be recorded; the next case
    // begins with a new watcher and an empty list.
    watcher_.reset();
    fs::remove_all(root_ / "sub");
    fs::remove(base_ / c.to);
  }
}

TEST_F(WatchTest, DirectoryMovedIntoTheTreeIsListedAndWatched) {
  fs::create_directories(outside_ / "d/e");
  write_file(outside_ / "d/e/f");
  start();
  // inotify names only the directory that moved. What it already held makes no event, so d/e and
  // d/e/f can be reported only by listing it.
  fs::rename(outside_ / "d", root_ / "d");
  EXPECT_TRUE(saw(EventKind::kCreate, "d"));
  EXPECT_TRUE(saw(EventKind::kCreate, "d/e"));
  EXPECT_TRUE(saw(EventKind::kCreate, "d/e/f"));
  // Shows that the nested directory was given a watch and not merely listed.
  write_file(root_ / "d/e/g");
  EXPECT_TRUE(saw(EventKind::kCreate, "d/e/g"));
}

TEST_F(WatchTest, DirectoryMovedOutOfTheTreeIsNoLongerReported) {
  fs::create_directories(root_ / "d/e");
  start();
  // A watch follows the directory itself and not its path, so the kernel goes on sending events
  // for the writes below although they are now outside the tree.
  fs::rename(root_ / "d", outside_ / "d");
  // Made at once, while the moved directory's watches still exist.
  write_file(outside_ / "d/f");
  write_file(outside_ / "d/e/g");
  EXPECT_TRUE(saw(EventKind::kRemove, "d"));
  settle();
  // An exact comparison: one Remove for the directory, none for d/e, and neither of the files
  // written outside.
  EXPECT_EQ(recorder_.under(root_ / "d"), (std::vector<Event>{{EventKind::kRemove, root_ / "d"}}));
  // Its watches go once nothing claims it.
  EXPECT_TRUE(eventually([] { return watch_count() == 1; })) << watch_count();
}

TEST_F(WatchTest, RenamedDirectoryReportsUnderItsNewName) {
  fs::create_directories(root_ / "d/sub");
  write_file(root_ / "d/sub/old");
  start();
  fs::rename(root_ / "d", root_ / "e");
  write_file(root_ / "e/f");
  write_file(root_ / "e/sub/g");
  EXPECT_TRUE(saw(EventKind::kRemove, "d"));
  EXPECT_TRUE(saw(EventKind::kCreate, "e"));
  // The Remove stands for the whole old subtree, so all of it comes back under the new name.
  EXPECT_TRUE(saw(EventKind::kCreate, "e/sub"));
  EXPECT_TRUE(saw(EventKind::kCreate, "e/sub/old"));
  EXPECT_TRUE(saw(EventKind::kCreate, "e/f"));
  EXPECT_TRUE(saw(EventKind::kCreate, "e/sub/g"));

  // Renamed again at once, and the old name taken by a new directory.
  fs::rename(root_ / "e", root_ / "x");
  write_file(root_ / "x/sub/h");
  fs::create_directory(root_ / "d");
  write_file(root_ / "d/k");
  EXPECT_TRUE(saw(EventKind::kCreate, "x/sub/h"));
  EXPECT_TRUE(saw(EventKind::kCreate, "d/k"));
  settle();
  // Only a stale name could produce these: f was written as e/f and h as x/sub/h. d/sub gets no
  // event of its own because the Remove of d covers it.
  for (const char* gone : {"d/sub", "d/f", "e/sub/h", "d/sub/h"}) {
    EXPECT_TRUE(recorder_.under(root_ / gone).empty()) << gone;
  }
  EXPECT_TRUE(eventually([] { return watch_count() == 4; })) << watch_count();  // root, x, x/sub, d
}

TEST_F(WatchTest, FindsFilesMadeBeforeANewDirectoryHadItsWatch) {
  // The watcher is usually quicker than mkdir -p; a slow watch makes sure it comes too late.
  Options options;
  options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
    // The delay is in the watcher's thread, so the test makes the inner directories and the file
    // before the outer one is watched. They then have to be found by listing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ::inotify_add_watch(fd, path, mask);
  };
  start(options);
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    const fs::path top = fmt::format("t{}", i);
    fs::create_directories(root_ / top / "a/b/c");
    write_file(root_ / top / "a/b/c/f");
  }
  std::vector<Event> expected;
  for (int i = 0; i < kRounds; ++i) {
    const fs::path top = root_ / fmt::format("t{}", i);
    // The top directory is left out, as the root's own watch reports it however late the others
    // come.
    for (const fs::path& path : {top / "a", top / "a/b", top / "a/b/c", top / "a/b/c/f"}) {
      expected.push_back(Event{EventKind::kCreate, path});
    }
  }
  EXPECT_TRUE(eventually([&] { return std::ranges::all_of(expected, [&](const Event& e) { return recorder_.has(e); }); }));
  // Checked again one by one, so that a failure names the events that are missing.
  for (const Event& event : expected) EXPECT_TRUE(recorder_.has(event)) << testing::PrintToString(event);
  write_file(root_ / "t0/a/b/c/g");
  EXPECT_TRUE(saw(EventKind::kCreate, "t0/a/b/c/g"));
  // The root and four directories per round, 1 + 4 * 20 = 81: finding a directory twice must not
  // leave an extra watch.
  EXPECT_EQ(watch_count(), 1 + 4 * kRounds);
}

TEST_F(WatchTest, RemovingATreeReportsEachEntryAndDropsItsWatches) {
  fs::create_directories(root_ / "a/b/c");
  for (const char* file : {"a/x", "a/b/x", "a/b/c/x"}) write_file(root_ / file);
  start();
  ASSERT_EQ(watch_count(), 4);
  fs::remove_all(root_ / "a");
  for (const char* gone : {"a/b/c/x", "a/b/c", "a/b/x", "a/b", "a/x", "a"}) {
    EXPECT_TRUE(saw(EventKind::kRemove, gone)) << gone;
  }
  EXPECT_TRUE(eventually([] { return watch_count() == 1; })) << watch_count();

  // The same name is now a different directory, which the old watch cannot serve; the file is seen
  // only if the new one is picked up.
  fs::create_directory(root_ / "a");
  write_file(root_ / "a/f");
  EXPECT_TRUE(saw(EventKind::kCreate, "a/f"));
}

TEST_F(WatchTest, RemovingTheRootIsReported) {
  start();
  fs::remove_all(root_);
  // Compared with root_ itself, since saw() with an empty name would append a separator and give a
  // path that is not equal.
  EXPECT_TRUE(eventually([&] { return recorder_.has(Event{EventKind::kRemove, root_}); }));
}

TEST_F(WatchTest, SymbolicLinksAreEntriesNotWatched) {
  fs::create_directory_symlink(outside_, root_ / "link");
  // Points back at the root, so following links would never come to an end.
  fs::create_directory_symlink(root_, root_ / "loop");
  start();
  EXPECT_EQ(watch_count(), 1);
  fs::create_directory_symlink(outside_, root_ / "late");
  EXPECT_TRUE(saw(EventKind::kCreate, "late"));
  write_file(outside_ / "f");
  settle();
  EXPECT_TRUE(recorder_.under(root_ / "link").empty());
  // Narrower than the line above because "late" itself was rightly reported; only what lies behind
  // the link must stay unseen.
  EXPECT_TRUE(recorder_.under(root_ / "late/f").empty());
  EXPECT_EQ(watch_count(), 1);
}

// The kernel's queue is not made to overflow (that would need a lower system limit): a read returns
// an overflow record in place of what it held, which is what a full queue does.
TEST_F(WatchTest, OverflowWatchesMissedDirectoriesBeforeReporting) {
  std::atomic<bool> lose_next{false};
  std::atomic<bool> changes_made{false};
  Options options;
  options.read_events = [&](int fd, std::span<std::byte> into) -> ssize_t {
    // Until the test arms it, this is the real read.
    if (!lose_next.load()) return ::read(fd, into.data(), into.size());
    // Everything the test changes lands in this one read, and is lost with it.
    EXPECT_TRUE(eventually([&] { return changes_made.load(); }));
    lose_next = false;
    // The real read takes the records off the queue, and the overflow record then overwrites them
    // in the buffer, so the watcher learns that something was lost but not what.
    if (::read(fd, into.data(), into.size()) < 0) return -1;
    const std::string overflow = record(-1, IN_Q_OVERFLOW, 0, "");
    std::memcpy(into.data(), overflow.data(), overflow.size());
    return static_cast<ssize_t>(overflow.size());
  };
  fs::create_directory(root_ / "deleted");
  fs::create_directory(root_ / "away");
  start(options);
  // The root, deleted and away.
  ASSERT_EQ(watch_count(), 3);

  // Armed before the first change, so that the read this change wakes already finds it set.
  // changes_made comes last, when the creation, the removal and the move are all queued.
  lose_next = true;
  fs::create_directories(root_ / "missed/deeper");
  fs::remove(root_ / "deleted");
  fs::rename(root_ / "away", outside_ / "away");
  changes_made = true;
  ASSERT_TRUE(eventually([&] { return recorder_.problem(Problem::kQueueOverflow).has_value(); }));
  // The lost changes are not made up afterwards: the overflow is reported as a problem and no
  // event is invented.
  EXPECT_TRUE(recorder_.under(root_).empty());

  // Written as soon as the overflow is known, so it is seen only if both missed directories were
  // watched before the report.
  write_file(root_ / "missed/deeper/f");
  write_file(outside_ / "away/g");
  EXPECT_TRUE(saw(EventKind::kCreate, "missed/deeper/f"));
  settle();
  // The directory that moved away must have been let go as well, or the file written outside would
  // show up under its old name.
  EXPECT_TRUE(recorder_.under(root_ / "away").empty());
  EXPECT_EQ(watch_count(), 3);  // root, missed, missed/deeper
}

TEST_F(WatchTest, WatchLimitIsReportedAndWatchingGoesOn) {
  struct Case {
    const char* name;
    bool exists_at_start;
  };
  for (const Case c : {Case{"found at start", true}, Case{"made later", false}}) {
    SCOPED_TRACE(c.name);
    // One for each case, because clear() keeps problems and the count below must start at zero.
    // Declared before the watcher, so it outlives the callbacks that use it.
    Recorder recorder;
    Options options;
    options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
      if (fs::path(path).filename() == "full") {
        // ENOSPC is what inotify_add_watch gives when the user's watch limit is reached. Only the
        // directory named "full" fails; the others go to the real call.
        errno = ENOSPC;
        return -1;
      }
      return ::inotify_add_watch(fd, path, mask);
    };
    // Moved in whole, so that its listing is sure to find what it holds.
    fs::create_directories((c.exists_at_start ? root_ : outside_) / "full/inner");
    auto watcher = Watcher::start(
        root_,
        Callbacks{[&](const Event& event) { recorder.add(event); },
                  [&](Problem problem, const Error& error) { recorder.add_problem(problem, error); }},
        options);
    ASSERT_TRUE(watcher) << fmt::format("{:#}", watcher.error());
    if (!c.exists_at_start) {
      fs::rename(outside_ / "full", root_ / "full");
      // A directory that can't be watched is still listed, so its contents at the time of the move
      // are reported.
      EXPECT_TRUE(eventually([&] { return recorder.has(Event{EventKind::kCreate, root_ / "full/inner"}); }));
    }
    ASSERT_TRUE(eventually([&] { return recorder.problem(Problem::kWatchLimitReached).has_value(); }));
    const std::string text = *recorder.problem(Problem::kWatchLimitReached);
    EXPECT_NE(text.find("fs.inotify.max_user_watches"), std::string::npos) << text;
    EXPECT_NE(text.find((root_ / "full").string()), std::string::npos) << text;

    fs::create_directory(root_ / "ok");
    write_file(root_ / "ok/f");
    EXPECT_TRUE(eventually([&] { return recorder.has(Event{EventKind::kCreate, root_ / "ok/f"}); }));
    // One refused directory makes one report, and the directories added after it make no more.
    EXPECT_EQ(recorder.problem_count(), 1u);
    watcher->reset();
    fs::remove_all(root_ / "full");
    fs::remove_all(root_ / "ok");
  }
}

TEST_F(WatchTest, StartFailsWhenTheRootCannotBeWatched) {
  write_file(base_ / "file");
  struct Case {
    const char* name;
    fs::path root;
    int add_watch_errno;  // 0: the real call
    const char* text;
  };
  // The first two roots fail with the real call; the limit is simulated on a root that is
  // otherwise fine. Each message must hold both the reason and the path.
  for (const Case& c : {Case{"missing", base_ / "missing", 0, "o ficheiro ou a pasta não existe"},
                        Case{"a file", base_ / "file", 0, "não é uma pasta"},
                        Case{"limit reached", root_, ENOSPC, "fs.inotify.max_user_watches"}}) {
    SCOPED_TRACE(c.name);
    Options options;
    if (c.add_watch_errno != 0) {
      options.add_watch = [err = c.add_watch_errno](int, const char*, std::uint32_t) {
        errno = err;
        return -1;
      };
    }
    // No callbacks are given, as no watcher should come to exist.
    const auto watcher = Watcher::start(c.root, {}, options);
    ASSERT_FALSE(watcher);
    const std::string text = fmt::format("{:#}", watcher.error());
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find(c.root.string()), std::string::npos) << text;
  }
}

TEST_F(WatchTest, StopIsPromptAndIdempotent) {
  start();
  write_file(root_ / "f");
  ASSERT_TRUE(saw(EventKind::kCreate, "f"));
  settle();  // back to waiting in poll
  const auto started = std::chrono::steady_clock::now();
  watcher_->stop();
  // An idle watcher has no event to wake it, so stop() must interrupt the wait itself and not sit
  // out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  // A second stop, and then the destructor of a watcher already stopped, must both return without
  // harm.
  watcher_->stop();
  watcher_.reset();
}

TEST_F(WatchTest, DestructorWaitsForARunningCallback) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  start_with(Callbacks{[&](const Event&) {
                         // Only the first event sleeps. The write makes a Create and a Modify, and
                         // the second must not prolong the test.
                         if (entered.exchange(true)) return;
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         finished = true;
                       },
                       {}});
  write_file(root_ / "f");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // Called while the first callback is still asleep: a destructor that did not wait would return
  // before `finished` is set.
  watcher_.reset();
  EXPECT_TRUE(finished.load());
}

TEST_F(WatchTest, NoEventAfterStop) {
  struct Case {
    const char* name;
    bool from_callback;
  };
  for (const Case c : {Case{"from another thread", false}, Case{"from its own callback", true}}) {
    SCOPED_TRACE(c.name);
    // Null until start has returned, since the callback may run before the test thread has the
    // pointer; it then leaves the stopping to a later event.
    std::atomic<Watcher*> self{nullptr};
    std::atomic<bool> stopped{false};
    std::atomic<int> events{0};
    std::atomic<int> late{0};
    start_with(Callbacks{[&](const Event&) {
                           if (stopped.load()) ++late;
                           ++events;
                           if (Watcher* watcher = self.load(); c.from_callback && watcher != nullptr) {
                             // Runs on the watcher's own thread, so stop() must not wait here for
                             // the running callback to finish, which would be waiting for itself.
                             // `stopped` is set only after it returns, and calls from then on
                             // count as late.
                             watcher->stop();
                             stopped = true;
                           }
                         },
                         {}});
    self = watcher_.get();
    if (c.from_callback) {
      // The first event is the directory's Create, and the Creates of its listing must not follow.
      fs::create_directory(outside_ / "full");
      // With the directory moved in whole, its listing yields up to 21 events in a row, and the
      // stop comes during the first of them.
      for (int i = 0; i < 20; ++i) write_file(outside_ / "full" / std::to_string(i));
      fs::rename(outside_ / "full", root_ / "full");
    }

    std::atomic<bool> writing{true};
    std::thread writer([&] {
      // The case is part of the name, so the second round's files are new and not left over from
      // the first. Names repeat after 50, which limits the files made.
      for (int i = 0; writing.load(); ++i) write_file(root_ / fmt::format("{}-{}", c.from_callback, i % 50));
    });
    // From another thread, the stop should fall while events are flowing, hence the wait for more
    // than ten.
    EXPECT_TRUE(eventually([&] { return events.load() > 10 || stopped.load(); }));
    if (!c.from_callback) {
      watcher_->stop();
      stopped = true;
    }
    // Keep the watched folder busy a little longer, giving a late event its chance.
    const int seen = events.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writing = false;
    // Joined first, as the thread uses variables of this round and must end before they do.
    writer.join();
    watcher_.reset();
    EXPECT_EQ(late.load(), 0);
    // Catches a callback that ran after the count was taken, whether or not it saw the flag.
    EXPECT_EQ(events.load(), seen);
  }
}

}  // namespace
}  // namespace platform::watch
