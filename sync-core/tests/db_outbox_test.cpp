// The outbox: recording, due lists, back-off, terminal and cancelled rows, health counters.

#include <fmt/format.h>

#include "db_test_support.hpp"

namespace db_test {
namespace {

using std::chrono::milliseconds;

// Drives the journal through the store and reads single rows back over a plain connection, since
// the lists do not show columns such as next_attempt_at. Each test starts with seq 1, so rows are
// named by number.
class OutboxTest : public DbFixture {
 protected:
  std::vector<std::int64_t> seqs(const std::vector<db::JournalRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.seq);
    return out;
  }
  // Uses the test clock's time, so advancing the clock is what makes a waiting row due. The limit
  // of 100 is far above what the tests append.
  std::vector<std::int64_t> due_now() { return seqs(db::list_due_journal(store(), 100, now_text())); }
  // attempts | last_error | last_attempt_at | next_attempt_at | terminal | cancelled | processed
  std::string raw_row(std::int64_t seq) {
    return RawDb(path_).one(fmt::format(
        "SELECT attempts, last_error, last_attempt_at, next_attempt_at, terminal, cancelled, processed "
        "FROM change_journal WHERE seq = {}",
        seq));
  }
  // The column text is spliced into the SELECT, so a whole SQL expression works too, such as
  // several columns joined with ||.
  std::string raw_column(std::int64_t seq, const char* column) {
    return RawDb(path_).one(fmt::format("SELECT {} FROM change_journal WHERE seq = {}", column, seq));
  }
  void append(std::string_view path, int times = 1) {
    for (int i = 0; i < times; ++i) db::append_change_journal(store(), path, db::kChangeEvent);
  }
};

TEST_F(OutboxTest, EachChangeIsOneDueRowUntilThePathIsProcessed) {
  append("a.md", 3);
  append("b.md");
  EXPECT_EQ(db::list_unprocessed_journal(store(), 10),
            (std::vector<db::JournalRow>{{1, "a.md", "change", 0, std::nullopt},
                                         {2, "a.md", "change", 0, std::nullopt},
                                         {3, "a.md", "change", 0, std::nullopt},
                                         {4, "b.md", "change", 0, std::nullopt}}));
  EXPECT_EQ(raw_column(1, "created_at"), now_text());
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // One call settles all three rows of the path, however often it changed.
  db::mark_journal_processed_for_path(store(), "a.md");
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(raw_column(1, "processed"), "1");
  // Processed rows stay, and their numbers are never reused.
  append("a.md");
  // The new row gets 5 and not a number used before, because the column is AUTOINCREMENT.
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{4, 5}));
}

TEST_F(OutboxTest, ListsHonourTheirLimitsLowestSeqFirst) {
  append("a.md", 5);
  EXPECT_EQ(seqs(db::list_due_journal(store(), 2, now_text())), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(seqs(db::list_unprocessed_journal(store(), 3)), (std::vector<std::int64_t>{1, 2, 3}));
  // A limit of 0 means no rows, not no limit.
  EXPECT_TRUE(db::list_due_journal(store(), 0, now_text()).empty());
}

TEST_F(OutboxTest, RowsOfUnexpectedShapeAreLeftOutOfLists) {
  append("a.md");
  // These become rows 2 and 3, with a blob where text is expected: one in path, one in last_error.
  // Each is skipped by itself, so the good rows 1 and 4 around them are still listed.
  RawDb(path_).exec(
      "INSERT INTO change_journal (path, event_type, created_at) VALUES (x'00', 'change', 't');"
      "INSERT INTO change_journal (path, event_type, created_at, last_error) VALUES ('c.md', 'change', 't', x'01');");
  append("b.md");
  EXPECT_EQ(seqs(db::list_unprocessed_journal(store(), 10)), (std::vector<std::int64_t>{1, 4}));
}

// ---- Back-off ----

TEST(BackoffDelay, FollowsTheScheduleWithClockJitter) {
  // When `known` is false the attempts value is ignored, and when `server` is set neither attempts
  // nor nanos matters.
  struct Case {
    std::int64_t attempts;
    bool known;
    std::optional<std::uint64_t> server;
    std::int64_t nanos;
    std::int64_t expected_ms;
  };
  // The base is 1000 ms doubled attempts + 1 times, capped at 300000. The delay is 80% of the base
  // plus nanos modulo 40% of it. For attempts 0 and 123456789 ns that is 1600 + (123456789 mod 800
  // = 789) = 2389.
  const Case cases[] = {
      {0, true, std::nullopt, 0, 1600},             // base 2000, lowest jitter
      {0, true, std::nullopt, 999'999'999, 2399},   // 999999999 mod 800 = 799
      {0, true, std::nullopt, 123'456'789, 2389},
      {1, true, std::nullopt, 0, 3200},             // base 4000
      {3, true, std::nullopt, 0, 12800},            // base 16000
      {7, true, std::nullopt, 0, 204800},           // base 256000
      {8, true, std::nullopt, 0, 240000},           // capped at 300000
      {8, true, std::nullopt, 999'999'999, 279999}, // mod 120000 = 39999
      {60, true, std::nullopt, 0, 240000},
      {-4, true, std::nullopt, 0, 800},             // exponent floored at 0: base 1000
      {7, false, std::nullopt, 0, 1600},            // attempts unknown: base 2000
      {0, true, 600'000, 999, 300000},              // the server's delay, capped, no jitter
      {8, true, 0, 999, 0},
      {8, true, 1234, 999, 1234},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::backoff_delay(c.attempts, c.known, c.server, c.nanos), milliseconds(c.expected_ms))
        << "attempts " << c.attempts << " nanos " << c.nanos;
  }
}

TEST(BackoffDelay, JitterStaysWithinTwentyPercent) {
  for (std::int64_t attempts = 0; attempts <= 12; ++attempts) {
    // Works out the base independently of the code under test. The shift stops at 10, which
    // already gives 1024000 and so lands on the cap.
    const std::int64_t base = std::min<std::int64_t>(1000LL << std::min<std::int64_t>(attempts + 1, 10), 300000);
    for (std::int64_t nanos : {0LL, 1LL, 399'999LL, 400'000'123LL, 999'999'999LL, 1'999'999'999LL}) {
      const auto delay = db::backoff_delay(attempts, true, std::nullopt, nanos).count();
      // Both sides are scaled by ten to stay in whole numbers: at least 0.8 of the base, and
      // strictly below 1.2 of it.
      EXPECT_GE(delay * 10, base * 8) << attempts << " " << nanos;
      EXPECT_LT(delay * 10, base * 12) << attempts << " " << nanos;
    }
  }
}

TEST_F(OutboxTest, FailureSchedulesTheRetryFromTheClock) {
  append("a.md", 2);
  db::bump_journal_attempt_with_backoff(store(), "a.md", "boom", std::nullopt);
  // The clock's nanoseconds (123456789) give 1600 + 789 ms.
  const std::string last = now_text();
  const std::string next = platform::time::to_rfc3339(clock_.now() + 2389ms);
  // The failure belongs to the path, so both of its rows get the same count, error and retry time.
  EXPECT_EQ(raw_row(1), "1|boom|" + last + "|" + next + "|0|0|0");
  EXPECT_EQ(raw_row(2), "1|boom|" + last + "|" + next + "|0|0|0");

  EXPECT_TRUE(due_now().empty());
  // The first number counts live rows whether due or waiting, and the second those of them that
  // are waiting, so two rows in back-off show up in both.
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{2, 2, 0, 0}));
  // One millisecond short of the 2389 ms wait. The row becomes due at exactly its scheduled time,
  // not after it.
  clock_.advance(2388ms);
  EXPECT_TRUE(due_now().empty());
  clock_.advance(1ms);
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{2, 0, 0, 0}));
}

TEST_F(OutboxTest, NinthAndLaterFailuresWaitFourToSixMinutes) {
  append("a.md");
  for (int failure = 1; failure <= 12; ++failure) {
    clock_.advance(std::chrono::nanoseconds(987'654'321LL * failure));  // vary the jitter
    db::bump_journal_attempt_with_backoff(store(), "a.md", "boom", std::nullopt);
    const auto last = platform::time::parse_rfc3339(raw_column(1, "last_attempt_at")).value();
    const auto next = platform::time::parse_rfc3339(raw_column(1, "next_attempt_at")).value();
    const auto wait = std::chrono::duration_cast<milliseconds>(next - last);
    // Exact equality needs the stored text to keep the clock's full precision.
    EXPECT_EQ(last, clock_.now());
    // The wait uses the attempts from before the failure. The ninth finds 8, whose base of 512000
    // ms is cut to 300000, and 20% either way gives 240 to 360 s.
    if (failure >= 9) {
      EXPECT_GE(wait, 240s) << failure;
      EXPECT_LT(wait, 360s) << failure;
    } else {
      // Failure 1 finds 0 attempts and has base 2000, failure 8 finds 7 and has base 256000, the
      // last one below the cap.
      const auto base = milliseconds(1000LL << failure);
      EXPECT_GE(wait * 10, base * 8) << failure;
      EXPECT_LT(wait * 10, base * 12) << failure;
    }
  }
  EXPECT_EQ(raw_column(1, "attempts"), "12");
}

TEST_F(OutboxTest, ServerDelayIsUsedCapped) {
  append("a.md");
  append("b.md");
  db::bump_journal_attempt_with_backoff(store(), "a.md", "slow down", 600'000);
  db::bump_journal_attempt_with_backoff(store(), "b.md", "now", 0);
  EXPECT_EQ(raw_column(1, "next_attempt_at"), platform::time::to_rfc3339(clock_.now() + 300s));
  EXPECT_EQ(raw_column(2, "next_attempt_at"), now_text());
  // A delay of 0 sets the retry to the present moment, which already counts as due.
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{2}));
}

TEST_F(OutboxTest, BackoffSkipsTerminalRowsButCountsCancelledOnes) {
  append("a.md", 3);
  db::mark_journal_terminal_for_path(store(), "a.md", "fatal");  // rows 1-3 terminal, attempts 1
  append("a.md");                                                // row 4 due
  append("a.md");                                                // row 5 cancelled
  ASSERT_TRUE(db::cancel_journal_for_seq(store(), 5));
  db::bump_journal_attempt_with_backoff(store(), "a.md", "boom", std::nullopt);
  // The highest attempts among the path's unprocessed rows (1, from the terminal ones) sets the
  // wait: base 4000.
  const auto wait = platform::time::parse_rfc3339(raw_column(4, "next_attempt_at")).value() - clock_.now();
  // From row 4's own 0 attempts the base would be 2000 and the wait under 2400 ms, so the lower
  // bound shows that the path's highest count was used.
  EXPECT_GE(wait, 3200ms);
  EXPECT_LT(wait, 4800ms);
  // quote() is needed because joining a NULL with || would turn the whole text into NULL.
  EXPECT_EQ(raw_column(1, "attempts || '|' || last_error || '|' || quote(next_attempt_at)"), "1|fatal|NULL");
  EXPECT_EQ(raw_column(4, "attempts || '|' || last_error"), "1|boom");
  EXPECT_EQ(raw_column(5, "attempts || '|' || last_error || '|' || cancelled"), "1|boom|1");
  EXPECT_FALSE(db::is_path_cancelled(store(), "b.md"));
  // A cancelled row is never due, whatever its schedule.
  clock_.advance(1h);
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{4}));
}

TEST_F(OutboxTest, StoredErrorsAreCutAtFiveHundredCharacters) {
  std::string e500;
  // Each é is two bytes in UTF-8, so this is 1000 bytes but 500 characters. The limit counts
  // characters and so cannot split one in the middle.
  for (int i = 0; i < 500; ++i) e500 += "é";
  struct Case {
    std::string error;
    std::string stored;
  };
  const Case cases[] = {
      {std::string(600, 'x'), std::string(500, 'x')},
      {std::string(500, 'x'), std::string(500, 'x')},
      {e500, e500},
      {e500 + "é", e500},
      {std::string(499, 'x') + "€€", std::string(499, 'x') + "€"},
      {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A path of its own for each case gives it rows 2i + 1 and 2i + 2; case 3 reads rows 7 and 8.
    const std::string path = fmt::format("{}.md", i);
    append(path);
    append(path);
    db::bump_journal_attempt_with_backoff(store(), path, cases[i].error, std::nullopt);
    EXPECT_EQ(raw_column(static_cast<std::int64_t>(2 * i + 1), "last_error"), cases[i].stored) << i;
    // The same cut must hold for the second way an error is stored. Row 2i + 2 is read after this
    // call has replaced the text.
    db::mark_journal_terminal_for_path(store(), path, cases[i].error);
    EXPECT_EQ(raw_column(static_cast<std::int64_t>(2 * i + 2), "last_error"), cases[i].stored) << i;
  }
}

// ---- Terminal, cancelled, retry, purge ----

TEST_F(OutboxTest, TerminalMarksEveryUnprocessedRowOfThePath) {
  append("a.md", 2);
  append("b.md");
  ASSERT_TRUE(db::cancel_journal_for_seq(store(), 2));
  db::mark_journal_terminal_for_path(store(), "a.md", "rejected");
  EXPECT_EQ(raw_row(1), "1|rejected|" + now_text() + "|NULL|1|0|0");
  // A row that was already cancelled turns terminal too, and keeps its cancelled mark.
  EXPECT_EQ(raw_row(2), "1|rejected|" + now_text() + "|NULL|1|1|0");
  EXPECT_EQ(seqs(db::list_terminal_journal(store())), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{3}));
}

TEST_F(OutboxTest, CancelByPathCountsOnlyRowsItChanged) {
  append("a.md", 3);
  // Gives rows 1 to 3 an error before the cancel, while row 4, appended afterwards, has none. That
  // is the difference the last_error checks look at.
  db::bump_journal_attempt_with_backoff(store(), "a.md", "boom", std::nullopt);
  append("a.md");
  db::mark_journal_processed_for_path(store(), "b.md");
  EXPECT_EQ(db::cancel_journal_for_path(store(), "a.md"), 4u);
  // Rows already cancelled are not counted again.
  EXPECT_EQ(db::cancel_journal_for_path(store(), "a.md"), 0u);
  EXPECT_EQ(raw_column(1, "last_error"), "boom");  // an existing error is kept
  EXPECT_EQ(raw_column(4, "last_error"), "cancelled by user");
  EXPECT_EQ(raw_column(4, "last_attempt_at"), now_text());
  EXPECT_TRUE(db::is_path_cancelled(store(), "a.md"));
  EXPECT_TRUE(due_now().empty());
}

TEST_F(OutboxTest, CancelBySeqAnswersWhetherItChangedARow) {
  append("a.md", 3);
  db::mark_journal_processed_for_path(store(), "a.md");
  append("b.md", 2);  // seq 4, 5
  ASSERT_TRUE(db::cancel_journal_for_seq(store(), 5));
  struct Case {
    std::int64_t seq;
    bool cancelled;
  };
  // Row 1 is processed, row 5 already cancelled, and 99 and -1 do not exist. Row 4 comes last, as
  // the one row that can still change.
  const Case cases[] = {{1, false}, {5, false}, {99, false}, {-1, false}, {4, true}};
  for (const auto& c : cases) EXPECT_EQ(db::cancel_journal_for_seq(store(), c.seq), c.cancelled) << c.seq;
}

TEST_F(OutboxTest, RetryResetsTerminalRowsOfOnePathOrAll) {
  // Run twice on the same database, so the second run adds rows 3 and 4 beside the first two.
  const auto setup = [&] {
    append("a.md");
    append("b.md");
    db::bump_journal_attempt_with_backoff(store(), "a.md", "boom", std::nullopt);
    db::mark_journal_terminal_for_path(store(), "a.md", "fatal a");
    db::mark_journal_terminal_for_path(store(), "b.md", "fatal b");
  };
  setup();
  EXPECT_EQ(db::retry_terminal_journal(store(), "a.md"), 1u);
  // A retry resets the attempts and the terminal mark, but the last error and its time stay as a
  // record.
  EXPECT_EQ(raw_row(1), "0|fatal a|" + now_text() + "|NULL|0|0|0");
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(db::retry_terminal_journal(store(), "a.md"), 0u);

  setup();  // rows 3 and 4; row 2 is still terminal
  // Row 1, live again after its retry, was made terminal once more by the second setup, so all
  // four rows are reset.
  EXPECT_EQ(db::retry_terminal_journal(store(), std::nullopt), 4u);
  EXPECT_EQ(due_now(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(db::list_terminal_journal(store()).empty());
}

TEST_F(OutboxTest, TerminalAndCancelledRowCountsInBothUntilRetried) {
  append("a.md");
  db::mark_journal_terminal_for_path(store(), "a.md", "fatal");
  ASSERT_TRUE(db::cancel_journal_for_seq(store(), 1));
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{0, 0, 1, 1}));
  EXPECT_EQ(db::retry_terminal_journal(store(), std::nullopt), 1u);
  // The retry lifts the terminal mark but not the cancellation, so the row leaves one count, stays
  // in the other and is still not due.
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{0, 0, 0, 1}));
  EXPECT_EQ(raw_column(1, "last_error"), "fatal");
  EXPECT_TRUE(due_now().empty());
}

TEST_F(OutboxTest, PurgeProcessesCancelledRows) {
  append("a.md", 2);
  append("b.md");
  EXPECT_EQ(db::cancel_journal_for_path(store(), "a.md"), 2u);
  // Purging marks the rows processed and does not delete them; from then on they drop out of the
  // cancelled checks and the counters.
  EXPECT_EQ(db::purge_cancelled_journal(store()), 2u);
  EXPECT_EQ(db::purge_cancelled_journal(store()), 0u);
  EXPECT_FALSE(db::is_path_cancelled(store(), "a.md"));
  EXPECT_EQ(seqs(db::list_unprocessed_journal(store(), 10)), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{1, 0, 0, 0}));
}

TEST_F(OutboxTest, HealthCountsEachState) {
  append("due.md", 2);
  append("backoff.md", 3);
  db::bump_journal_attempt_with_backoff(store(), "backoff.md", "boom", std::nullopt);
  append("terminal.md");
  db::mark_journal_terminal_for_path(store(), "terminal.md", "fatal");
  append("cancelled.md", 2);
  (void)db::cancel_journal_for_path(store(), "cancelled.md");
  append("done.md");
  db::mark_journal_processed_for_path(store(), "done.md");
  // Two due and three waiting rows make 5, of which 3 wait; then 1 terminal and 2 cancelled. The
  // processed row is in none of the counts.
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{5, 3, 1, 2}));
  EXPECT_EQ(db::journal_health(store()), (db::JournalHealth{5, 3, 1, 2}));
  // The unprocessed list also takes in terminal and cancelled rows: 5 + 1 + 2 = 8.
  EXPECT_EQ(db::list_unprocessed_journal(store(), 10000).size(), 8u);
}

}  // namespace
}  // namespace db_test
