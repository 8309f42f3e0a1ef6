/*
 * Checks a table that remembers which content was written to which path, so that the same content
 * met later at that path is recognised. A write enters as confirmed through register_write, or as
 * pending through register_pending, whose id is later settled by confirm or cancel. Paths are
 * normalised, so different spellings can share an entry. The fixture's hand-moved clock lets the
 * tests check both lifetimes, kTtl for confirmed entries and sixty seconds for pending ones, to
 * the millisecond.
 */
#include "sync_core/suppressed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sync_core::suppressed {
namespace {

using namespace std::chrono_literals;

// The steps in the tests are chosen around these 8 s, for example 5 s + 4 s to outlive one write
// but not the next, so a change here means reworking them.
constexpr std::chrono::milliseconds kTtl = 8000ms;

class SuppressedWritesTest : public testing::Test {
 protected:
  // Must stay above table_: members are initialised in order of declaration, and the table is
  // built from this clock.
  platform::time::ManualClock clock_{platform::time::from_unix_seconds(1'800'000'000)};
  SuppressedWrites table_{kTtl, clock_};
};

TEST(NormalisePathTest, OnlyBackslashesAndLeadingSlashesChange) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The third input is the text \\a\b: its backslashes turn into //a/b, then the leading slashes
  // go and a/b is left. Stripping first would find no slash in front and leave //a/b.
  const Case cases[] = {
      {"a\\b.md", "a/b.md"}, {"/a/b.md", "a/b.md"}, {"\\\\a\\b", "a/b"},   {"///", ""},
      {"", ""},              {"./a", "./a"},        {"a//b/", "a//b/"}, {"A/B.md", "A/B.md"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.in);
    EXPECT_EQ(SuppressedWrites::normalise_path(test.in), test.out);
  }
}

TEST_F(SuppressedWritesTest, ConfirmedWriteMatchesItsContentUnderEitherPathSpelling) {
  table_.register_write("a\\b.md", "hello");
  EXPECT_TRUE(table_.consume_if_match("/a/b.md", "hello"));
  EXPECT_TRUE(table_.consume_if_match("a/b.md", "hello"));  // a match removes nothing
  EXPECT_FALSE(table_.consume_if_match("/a/b.md", "hello!"));
  EXPECT_FALSE(table_.consume_if_match("a/B.md", "hello"));
  EXPECT_FALSE(table_.consume_if_match("./a/b.md", "hello"));
  EXPECT_FALSE(table_.consume_if_match("other.md", "hello"));
}

TEST_F(SuppressedWritesTest, NewerConfirmedWriteReplacesTheOlderOne) {
  table_.register_write("f.md", "one");
  table_.register_write("/f.md", "two");
  EXPECT_FALSE(table_.consume_if_match("f.md", "one"));
  EXPECT_TRUE(table_.consume_if_match("f.md", "two"));
  EXPECT_EQ(table_.confirmed_count(), 1u);
}

// The first write would expire at 8 s, the second, made at 5 s, at 13 s. The checks at 9 s and 13
// s show that the first write's expiry neither removes the newer content nor shortens its life.
TEST_F(SuppressedWritesTest, AnEntryWrittenAgainLivesFromItsLatestWrite) {
  table_.register_write("f.md", "one");
  clock_.advance(5s);
  table_.register_write("f.md", "two");
  clock_.advance(4s);  // past the first write's lifetime, within the second's
  table_.prune();
  EXPECT_TRUE(table_.consume_if_match("f.md", "two"));
  clock_.advance(4s);
  EXPECT_FALSE(table_.consume_if_match("f.md", "two"));
  EXPECT_EQ(table_.confirmed_count(), 0u);
}

// The age is checked at 7900, 7999 and 8000 ms: an entry matches while its age is below the ttl
// and stops once the two are equal.
TEST_F(SuppressedWritesTest, ConfirmedEntryLivesExactlyItsTtl) {
  table_.register_write("f.md", "x");
  clock_.advance(7900ms);
  EXPECT_TRUE(table_.consume_if_match("f.md", "x"));
  clock_.advance(99ms);
  EXPECT_TRUE(table_.consume_if_match("f.md", "x"));
  clock_.advance(1ms);  // 8000 ms: expired
  EXPECT_FALSE(table_.consume_if_match("f.md", "x"));
  EXPECT_EQ(table_.confirmed_count(), 0u);
}

TEST_F(SuppressedWritesTest, PendingWriteMatchesUntilCancelled) {
  const auto id = table_.register_pending("p.md", "body");
  EXPECT_TRUE(table_.consume_if_match("p.md", "body"));
  EXPECT_FALSE(table_.consume_if_match("p.md", "other"));
  table_.cancel(id);
  EXPECT_FALSE(table_.consume_if_match("p.md", "body"));
  EXPECT_EQ(table_.pending_count(), 0u);
  EXPECT_EQ(table_.confirmed_count(), 0u);
}

TEST_F(SuppressedWritesTest, UnconfirmedPendingWriteExpiresAfterSixtySeconds) {
  table_.register_pending("p.md", "body");
  clock_.advance(59'999ms);
  EXPECT_TRUE(table_.consume_if_match("p.md", "body"));
  clock_.advance(1ms);
  EXPECT_FALSE(table_.consume_if_match("p.md", "body"));
  EXPECT_EQ(table_.pending_count(), 0u);
  // The expired entry's index is gone too: a new pending write of the path is found on its own.
  const auto id = table_.register_pending("p.md", "again");
  EXPECT_TRUE(table_.consume_if_match("p.md", "again"));
  EXPECT_FALSE(table_.consume_if_match("p.md", "body"));
  table_.cancel(id);
  EXPECT_FALSE(table_.consume_if_match("p.md", "again"));
}

// Confirmed at 50 s, the entry matches at 57.999 s and stops at 58 s. Counted from the
// registration, its 8 s would have been over long before the confirmation.
TEST_F(SuppressedWritesTest, ConfirmStartsTheTtlAtConfirmation) {
  const auto id = table_.register_pending("p.md", "body");
  clock_.advance(50s);
  table_.confirm(id);
  EXPECT_EQ(table_.pending_count(), 0u);
  // Past the pending lifetime, but within ttl of the confirmation.
  clock_.advance(kTtl - 1ms);
  EXPECT_TRUE(table_.consume_if_match("p.md", "body"));
  clock_.advance(1ms);
  EXPECT_FALSE(table_.consume_if_match("p.md", "body"));
}

TEST_F(SuppressedWritesTest, ConfirmReplacesTheConfirmedEntryOfThePath) {
  table_.register_write("p.md", "old");
  const auto id = table_.register_pending("\\p.md", "new");
  table_.confirm(id);
  EXPECT_TRUE(table_.consume_if_match("p.md", "new"));
  EXPECT_FALSE(table_.consume_if_match("p.md", "old"));
}

// The lookup may not give up when the path's confirmed entry has different content; it must also
// look at the pending ones.
TEST_F(SuppressedWritesTest, ConfirmedEntryWithOtherHashDoesNotHideAPendingMatch) {
  table_.register_write("p.md", "confirmed");
  table_.register_pending("p.md", "pending");
  EXPECT_TRUE(table_.consume_if_match("p.md", "confirmed"));
  EXPECT_TRUE(table_.consume_if_match("p.md", "pending"));
}

TEST_F(SuppressedWritesTest, PendingWritesOfOnePathAreIndependent) {
  const auto first = table_.register_pending("p.md", "one");
  const auto second = table_.register_pending("/p.md", "two");
  EXPECT_TRUE(table_.consume_if_match("p.md", "one"));
  EXPECT_TRUE(table_.consume_if_match("p.md", "two"));
  table_.cancel(first);
  EXPECT_FALSE(table_.consume_if_match("p.md", "one"));
  EXPECT_TRUE(table_.consume_if_match("p.md", "two"));
  table_.confirm(second);
  EXPECT_TRUE(table_.consume_if_match("p.md", "two"));
  EXPECT_EQ(table_.pending_count(), 0u);
  EXPECT_EQ(table_.confirmed_count(), 1u);
}

TEST_F(SuppressedWritesTest, IdsStartAtOneAndAreNeverReused) {
  EXPECT_EQ(table_.register_pending("a", "1"), 1u);
  EXPECT_EQ(table_.register_pending("b", "2"), 2u);
  table_.cancel(2);
  // After the cancel one entry is left, so an id derived from the table's size would be 2 again; a
  // running counter gives 3.
  EXPECT_EQ(table_.register_pending("c", "3"), 3u);
}

TEST_F(SuppressedWritesTest, UnknownOrUsedIdsChangeNothing) {
  table_.register_write("c.md", "kept");
  const auto id = table_.register_pending("p.md", "body");
  table_.confirm(id);
  clock_.advance(1s);
  table_.confirm(id);  // a second confirm must not restart the lifetime
  table_.cancel(id);   // nor may a late cancel remove the confirmed entry
  table_.confirm(99);
  table_.cancel(99);
  EXPECT_EQ(table_.pending_count(), 0u);
  EXPECT_EQ(table_.confirmed_count(), 2u);
  EXPECT_TRUE(table_.consume_if_match("c.md", "kept"));
  // 1 s + 7 s is exactly kTtl after the first confirm. Had the second confirm restarted the
  // lifetime, the entry would match until 9 s.
  clock_.advance(kTtl - 1s);
  EXPECT_FALSE(table_.consume_if_match("p.md", "body"));

  // Once pruned, an expired pending write is gone for good: a late confirm brings nothing back.
  const auto late = table_.register_pending("late.md", "x");
  clock_.advance(kPendingLifetime);
  table_.prune();
  table_.confirm(late);
  EXPECT_FALSE(table_.consume_if_match("late.md", "x"));
}

TEST_F(SuppressedWritesTest, PruneDropsOnlyExpiredEntries) {
  table_.register_write("old.md", "x");
  table_.register_pending("pending-old.md", "x");
  clock_.advance(5s);
  table_.register_write("new.md", "x");
  clock_.advance(4s);  // old.md is 9 s old, new.md 4 s
  table_.prune();
  EXPECT_EQ(table_.confirmed_count(), 1u);
  // At 9 s the pending entry is past kTtl but within its own 60 s, so it outlives old.md of the
  // same age.
  EXPECT_EQ(table_.pending_count(), 1u);
  clock_.advance(kPendingLifetime);
  table_.prune();
  EXPECT_EQ(table_.confirmed_count(), 0u);
  EXPECT_EQ(table_.pending_count(), 0u);
}

TEST(SuppressedWritesConcurrencyTest, ConcurrentWritersAndReadersKeepTheTableConsistent) {
  SuppressedWrites table(kTtl);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // One slot per thread, written by that thread alone, so no lock is needed.
  std::vector<int> misses(kThreads, 0);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the threads and the
    // checks below see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&table, &misses, t] {
        const std::string path = "dir/file" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          const std::string content = std::to_string(i);
          const auto id = table.register_pending(path, content);
          if (!table.consume_if_match(path, content)) ++misses[t];
          // Even rounds confirm, odd ones cancel. The last round, 199, is cancelled, so each path
          // ends with the content 198 confirmed and nothing pending: four confirmed entries for
          // four threads.
          if (i % 2 == 0) {
            table.confirm(id);
          } else {
            table.cancel(id);
          }
        }
      });
    }
  }
  for (const int miss : misses) EXPECT_EQ(miss, 0);
  EXPECT_EQ(table.pending_count(), 0u);
  EXPECT_EQ(table.confirmed_count(), static_cast<std::size_t>(kThreads));
}

// What the user removed is no longer the engine's: the path and what lies below it are forgotten,
// a neighbour whose name only starts the same is not, and a write still under way keeps matching.
TEST_F(SuppressedWritesTest, ForgettingAPathDropsItsFinishedWritesAndThoseBelowIt) {
  // docsx/c.md begins with the letters docs but does not lie below it, which tells a plain prefix
  // comparison from one that respects the slash.
  for (const char* path : {"docs", "docs/a.md", "docs/deep/b.md", "docsx/c.md", "other.md"}) {
    table_.register_write(path, "text");
  }
  const auto pending = table_.register_pending("docs/late.md", "text");
  table_.forget_finished("docs");
  EXPECT_FALSE(table_.consume_if_match("docs", "text"));
  EXPECT_FALSE(table_.consume_if_match("docs/a.md", "text"));
  EXPECT_FALSE(table_.consume_if_match("docs/deep/b.md", "text"));
  EXPECT_TRUE(table_.consume_if_match("docsx/c.md", "text"));
  EXPECT_TRUE(table_.consume_if_match("other.md", "text"));
  EXPECT_TRUE(table_.consume_if_match("docs/late.md", "text"));
  // Forgetting docs must not void the id of the write under way: confirm() still turns it into a
  // finished entry.
  table_.confirm(pending);
  EXPECT_TRUE(table_.consume_if_match("docs/late.md", "text"));
  // A forgotten entry's old place in the expiry order does not take a newer write with it.
  table_.register_write("docs/a.md", "again");
  clock_.advance(kTtl - 1ms);
  EXPECT_TRUE(table_.consume_if_match("docs/a.md", "again"));
}

}  // namespace
}  // namespace sync_core::suppressed
