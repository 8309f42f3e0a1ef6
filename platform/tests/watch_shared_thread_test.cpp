// Many watchers, one watch thread: what each watcher sees must not depend on the others.

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/watch.hpp"
#include "inotify_watches.hpp"
#include "test_support/eventually.hpp"

namespace platform::watch {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;

void write_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << "x";
}

// The process's threads, and those of them named `name`.
struct Threads {
  int total = 0;
  int named = 0;
};
Threads count_threads(const std::string& name) {
  Threads threads;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    ++threads.total;
    if (line == name) ++threads.named;
  }
  return threads;
}

using watch_testing::watch_count;

// What one watcher reported. Kept past its watcher's destructor, so that a callback made after it
// is counted as late; freed a little later, so that (under ASan) a yet later one is caught.
struct Seen {
  std::mutex mutex;
  std::vector<fs::path> created;
  std::vector<std::string> problems;
  std::atomic<int> events{0};
  std::atomic<bool> gone{false};  // its watcher's destructor has returned
  std::atomic<int> late{0};

  bool created_path(const fs::path& path) {
    std::lock_guard lock(mutex);
    return std::find(created.begin(), created.end(), path) != created.end();
  }
  std::size_t problem_count() {
    std::lock_guard lock(mutex);
    return problems.size();
  }
};

Callbacks recording(Seen& seen) {
  return Callbacks{[&seen](const Event& event) {
                     if (seen.gone.load()) ++seen.late;
                     ++seen.events;
                     if (event.kind != EventKind::kCreate) return;
                     std::lock_guard lock(seen.mutex);
                     seen.created.push_back(event.path);
                   },
                   [&seen](Problem, const Error& error) {
                     if (seen.gone.load()) ++seen.late;
                     std::lock_guard lock(seen.mutex);
                     seen.problems.push_back(fmt::format("{:#}", error));
                   }};
}

class SharedWatchThreadTest : public testing::Test {
 protected:
  static constexpr int kWatchers = 6;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "watch-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    for (int i = 0; i < kWatchers; ++i) fs::create_directories(root(i));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  fs::path root(int i) const { return base_ / fmt::format("space-{}", i); }

  std::unique_ptr<Watcher> start(int i, Callbacks callbacks, Options options = {}) {
    auto watcher = Watcher::start(root(i), std::move(callbacks), std::move(options));
    EXPECT_TRUE(watcher) << fmt::format("{:#}", watcher.error());
    return watcher ? std::move(*watcher) : nullptr;
  }

  fs::path base_;
};

TEST_F(SharedWatchThreadTest, ManyWatchersShareOneThreadAndEachSeesOnlyItsOwnFolder) {
  std::array<Seen, kWatchers> seen;
  std::vector<std::unique_ptr<Watcher>> watchers;
  watchers.push_back(start(0, recording(seen[0])));
  const Threads with_one = count_threads("hx-watch");
  for (int i = 1; i < kWatchers; ++i) watchers.push_back(start(i, recording(seen[i])));
  ASSERT_TRUE(std::ranges::all_of(watchers, [](const auto& w) { return w != nullptr; }));

  const Threads with_all = count_threads("hx-watch");
  EXPECT_EQ(with_one.named, 1);
  EXPECT_EQ(with_all.named, 1);
  EXPECT_LE(with_all.total, with_one.total);

  for (int i = 0; i < kWatchers; ++i) write_file(root(i) / "f");
  for (int i = 0; i < kWatchers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(eventually([&] { return seen[i].created_path(root(i) / "f"); }));
  }
  // A second round, so that anything misrouted from the first has had time to arrive.
  for (int i = 0; i < kWatchers; ++i) fs::create_symlink("nowhere", root(i) / "marker");
  for (int i = 0; i < kWatchers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(eventually([&] { return seen[i].created_path(root(i) / "marker"); }));
    std::lock_guard lock(seen[i].mutex);
    EXPECT_EQ(seen[i].created, (std::vector<fs::path>{root(i) / "f", root(i) / "marker"}));
  }
}

// A pending move's deadline belongs to one watcher; the shared thread must wake for it while the
// other watchers are idle, and whichever watcher holds it.
TEST_F(SharedWatchThreadTest, EachWatchersMoveDeadlineIsKeptWhileTheOthersIdle) {
  for (const int mover : {0, kWatchers - 1}) {
    SCOPED_TRACE(mover);
    std::array<Seen, kWatchers> seen;
    std::vector<std::unique_ptr<Watcher>> watchers;
    fs::create_directories(root(mover) / "d/e");
    const int before = watch_count();
    for (int i = 0; i < kWatchers; ++i) watchers.push_back(start(i, recording(seen[i])));
    ASSERT_EQ(watch_count(), before + kWatchers + 2);
    fs::rename(root(mover) / "d", base_ / "moved-out");
    EXPECT_TRUE(eventually([&] { return watch_count() == before + kWatchers; })) << watch_count();
    watchers.clear();
    fs::remove_all(base_ / "moved-out");
  }
}

// Destroyed in any order while every folder is busy, from another thread, from inside the
// watcher's own callback and from inside another watcher's: no callback after the destructor,
// and (under ASan) none touching the state freed right after it.
TEST_F(SharedWatchThreadTest, WatchersDestroyedInAnyOrderWhileEventsFlow) {
  enum class How { kFromTest, kFromOwnCallback, kFromOthersCallback };
  struct Case {
    const char* name;
    std::array<int, kWatchers> order;  // the test thread destroys them in this order
    How how_of_2;                      // watcher 2 instead goes like this
  };
  const Case cases[] = {
      {"first to last", {0, 1, 2, 3, 4, 5}, How::kFromTest},
      {"last to first, 2 by its own callback", {5, 4, 3, 2, 1, 0}, How::kFromOwnCallback},
      {"interleaved, 2 by watcher 4's callback", {3, 0, 5, 2, 4, 1}, How::kFromOthersCallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::unique_ptr<Seen>, kWatchers> seen;
    for (auto& s : seen) s = std::make_unique<Seen>();
    std::mutex slots_mutex;
    std::array<std::unique_ptr<Watcher>, kWatchers> slots;
    std::atomic<bool> two_done{false};
    Seen& seen_of_2 = *seen[2];

    // Takes watcher 2 out of its slot and destroys it, wherever that happens.
    auto destroy_2 = [&] {
      std::unique_ptr<Watcher> taken;
      {
        std::lock_guard lock(slots_mutex);
        taken = std::move(slots[2]);
      }
      if (!taken) return;
      taken.reset();
      seen_of_2.gone = true;
      two_done = true;
    };
    for (int i = 0; i < kWatchers; ++i) {
      Callbacks callbacks = recording(*seen[i]);
      const bool destroys_2 = (i == 2 && c.how_of_2 == How::kFromOwnCallback) ||
                              (i == 4 && c.how_of_2 == How::kFromOthersCallback);
      if (destroys_2) {
        callbacks.on_event = [record = std::move(callbacks.on_event), destroy_2,
                              calls = std::make_shared<int>(0)](const Event& event) {
          record(event);
          // Enough events that the folders are known to be busy.
          if (++*calls > 20) destroy_2();
        };
      }
      auto watcher = start(i, std::move(callbacks));
      ASSERT_NE(watcher, nullptr);
      std::lock_guard lock(slots_mutex);
      slots[i] = std::move(watcher);
    }

    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWatchers; ++i) {
      writers.emplace_back([&, i] {
        for (int n = 0; writing.load(); ++n) write_file(root(i) / std::to_string(n % 20));
      });
    }
    EXPECT_TRUE(eventually([&] {
      // Watcher 2 may be gone already when a callback destroyed it.
      return std::ranges::all_of(seen, [](const auto& s) { return s->events.load() > 20 || s->gone.load(); });
    }));

    for (const int i : c.order) {
      if (i == 2 && c.how_of_2 != How::kFromTest) {
        ASSERT_TRUE(eventually([&] { return two_done.load(); }));
      } else {
        std::unique_ptr<Watcher> taken;
        {
          std::lock_guard lock(slots_mutex);
          taken = std::move(slots[i]);
        }
        taken.reset();
        seen[i]->gone = true;
      }
      const int at_destruction = seen[i]->events.load();
      // The others keep hearing of their folders.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(seen[i]->events.load(), at_destruction) << i;
      EXPECT_EQ(seen[i]->late.load(), 0) << i;
      // A callback that still ran would now use freed memory.
      seen[i].reset();
    }
    writing = false;
    for (auto& writer : writers) writer.join();
    for (int i = 0; i < kWatchers; ++i) {
      for (const auto& entry : fs::directory_iterator(root(i))) fs::remove(entry.path());
    }
  }
}

TEST_F(SharedWatchThreadTest, OneWatchersFailureLeavesTheOthersWorking) {
  std::array<Seen, 4> seen;
  Options broken;
  broken.read_events = [](int, std::span<std::byte>) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto first = start(0, recording(seen[0]));
  auto failing = start(1, recording(seen[1]), broken);
  auto last = start(2, recording(seen[2]));
  ASSERT_TRUE(first && failing && last);

  write_file(root(1) / "f");
  ASSERT_TRUE(eventually([&] { return seen[1].problem_count() > 0; }));
  {
    std::lock_guard lock(seen[1].mutex);
    ASSERT_EQ(seen[1].problems.size(), 1u);
    EXPECT_NE(seen[1].problems[0].find("watching stopped"), std::string::npos) << seen[1].problems[0];
    EXPECT_NE(seen[1].problems[0].find("reading inotify events"), std::string::npos) << seen[1].problems[0];
  }

  // The others, on either side of it and one started after it failed, still hear of their folders.
  auto later = start(3, recording(seen[3]));
  ASSERT_NE(later, nullptr);
  for (const int i : {0, 2, 3}) {
    SCOPED_TRACE(i);
    write_file(root(i) / "g");
    EXPECT_TRUE(eventually([&] { return seen[static_cast<std::size_t>(i)].created_path(root(i) / "g"); }));
  }
  write_file(root(1) / "g");
  fs::create_symlink("nowhere", root(0) / "marker");
  EXPECT_TRUE(eventually([&] { return seen[0].created_path(root(0) / "marker"); }));
  EXPECT_EQ(seen[1].problem_count(), 1u);
  EXPECT_EQ(seen[1].events.load(), 0);
  failing.reset();
}

}  // namespace
}  // namespace platform::watch
