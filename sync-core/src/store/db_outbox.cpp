// The outbox: one change_journal row per local change still to push, with retry back-off,
// terminal and cancelled states, and the health counters.

#include <algorithm>

#include "db_internal.hpp"

namespace sync_core::db {

using detail::execute;
using detail::query_count;
using detail::query_rows;
using detail::read_or;
using detail::Session;
using detail::write;
using detail::write_or;

namespace {

constexpr std::string_view kRowColumns = "SELECT seq, path, event_type, attempts, last_error FROM change_journal ";

std::optional<JournalRow> read_journal_row(const sqlite::Statement& stmt) {
  auto seq = stmt.integer(0);
  auto path = stmt.text(1);
  auto event_type = stmt.text(2);
  auto attempts = stmt.integer(3);
  if (!seq || !path || !event_type || !attempts) return std::nullopt;
  JournalRow row{*seq, std::move(*path), std::move(*event_type), *attempts, std::nullopt};
  if (!stmt.is_null(4)) {
    row.last_error = stmt.text(4);
    if (!row.last_error) return std::nullopt;
  }
  return row;
}

std::vector<JournalRow> list_journal(const StateDb& db, std::string_view operation, const std::string& sql,
                                     auto... args) {
  return read_or(db, operation, std::vector<JournalRow>(), [&](Session& session) {
    return query_rows<JournalRow>(session.conn(), sql, read_journal_row, args...);
  });
}

std::string stored_error(std::string_view error) {
  return std::string(detail::truncate_chars(error, kMaxLastErrorChars));
}

std::int64_t nanos_of_second(platform::time::TimePoint t) {
  const std::int64_t n = t.time_since_epoch().count() % 1'000'000'000;
  return n < 0 ? n + 1'000'000'000 : n;
}

}  // namespace

void append_change_journal(const StateDb& db, std::string_view path, std::string_view event_type) {
  write(db, "append_change_journal", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO change_journal (path, event_type, created_at, processed) VALUES (?1, ?2, ?3, 0)",
                        path, event_type, session.now()));
    return {};
  });
}

std::vector<JournalRow> list_due_journal(const StateDb& db, std::int64_t limit, std::string_view now) {
  return list_journal(db, "list_due_journal",
                      std::string(kRowColumns) +
                          "WHERE processed = 0 AND terminal = 0 AND cancelled = 0 "
                          "AND (next_attempt_at IS NULL OR next_attempt_at <= ?1) ORDER BY seq LIMIT ?2",
                      now, limit);
}

std::vector<JournalRow> list_unprocessed_journal(const StateDb& db, std::int64_t limit) {
  return list_journal(db, "list_unprocessed_journal",
                      std::string(kRowColumns) + "WHERE processed = 0 ORDER BY seq LIMIT ?1", limit);
}

std::vector<JournalRow> list_terminal_journal(const StateDb& db) {
  return list_journal(db, "list_terminal_journal",
                      std::string(kRowColumns) + "WHERE processed = 0 AND terminal = 1 ORDER BY seq");
}

void mark_journal_processed_for_path(const StateDb& db, std::string_view path) {
  write(db, "mark_journal_processed_for_path", [&](Session& session) -> Status {
    HX_TRY_VOID(
        execute(session.conn(), "UPDATE change_journal SET processed = 1 WHERE path = ?1 AND processed = 0", path));
    return {};
  });
}

void mark_journal_terminal_for_path(const StateDb& db, std::string_view path, std::string_view error) {
  write(db, "mark_journal_terminal_for_path", [&](Session& session) -> Status {
    HX_TRY_VOID(execute(session.conn(),
                        "UPDATE change_journal SET terminal = 1, last_error = ?2, last_attempt_at = ?3, "
                        "attempts = attempts + 1 WHERE path = ?1 AND processed = 0",
                        path, stored_error(error), session.now()));
    return {};
  });
}

std::chrono::milliseconds backoff_delay(std::int64_t attempts, bool attempts_known,
                                        std::optional<std::uint64_t> server_delay_ms, std::int64_t jitter_nanos) {
  if (server_delay_ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*server_delay_ms, kMaxBackoffMillis)));
  }
  std::int64_t base = 2000;
  if (attempts_known) {
    const std::int64_t exponent = std::clamp<std::int64_t>(attempts, -1, 9) + 1;  // e = A + 1 within [0, 10]
    base = std::min<std::int64_t>(std::int64_t{1000} << exponent, static_cast<std::int64_t>(kMaxBackoffMillis));
  }
  // ±20 % from the clock's nanoseconds: spread enough that many paths failing together do not
  // retry in lockstep.
  const std::int64_t fifth = base / 5;
  const std::int64_t n = jitter_nanos < 0 ? -jitter_nanos : jitter_nanos;
  return std::chrono::milliseconds(base - fifth + n % (2 * fifth));
}

namespace {

Status bump_in(Session& session, std::string_view path, std::string_view error,
               std::optional<std::uint64_t> server_delay_ms) {
  auto& conn = session.conn();
  const auto t0 = session.now_point();
  auto attempts = query_count(conn, "SELECT coalesce(max(attempts), 0) FROM change_journal "
                                    "WHERE path = ?1 AND processed = 0", path);
  // A failed query still schedules a retry (with the first back-off step) rather than none.
  const std::int64_t jitter = server_delay_ms ? 0 : nanos_of_second(session.now_point());
  const auto delay = backoff_delay(attempts.value_or(0), attempts.has_value(), server_delay_ms, jitter);
  const std::string last = platform::time::to_rfc3339(t0);
  const std::string next = platform::time::to_rfc3339(t0 + delay);
  HX_TRY_VOID(execute(conn,
                      "UPDATE change_journal SET attempts = attempts + 1, last_error = ?2, last_attempt_at = ?3, "
                      "next_attempt_at = ?4 WHERE path = ?1 AND processed = 0 AND terminal = 0",
                      path, stored_error(error), last, next));
  return {};
}

}  // namespace

void bump_journal_attempt_with_backoff(const StateDb& db, std::string_view path, std::string_view error,
                                       std::optional<std::uint64_t> server_delay_ms) {
  write(db, "bump_journal_attempt_with_backoff",
        [&](Session& session) -> Status { return bump_in(session, path, error, server_delay_ms); });
}

void back_off_change(const StateDb& db, std::string_view path, std::string_view error,
                     std::optional<std::uint64_t> server_delay_ms) {
  write(db, "back_off_change", [&](Session& session) -> Status {
    // A cancelled row counts as one: the cancel stands, and the next push settles it.
    HX_TRY_VOID(execute(session.conn(),
                        "INSERT INTO change_journal (path, event_type, created_at, processed) "
                        "SELECT ?1, ?2, ?3, 0 WHERE NOT EXISTS (SELECT 1 FROM change_journal "
                        "WHERE path = ?1 AND processed = 0 AND terminal = 0)",
                        path, kChangeEvent, session.now()));
    return bump_in(session, path, error, server_delay_ms);
  });
}

std::uint64_t cancel_journal_for_path(const StateDb& db, std::string_view path) {
  return detail::to_count(write_or(db, "cancel_journal_for_path", std::int64_t{0}, [&](Session& session) {
    return execute(session.conn(),
                   "UPDATE change_journal SET cancelled = 1, last_error = coalesce(last_error, ?2), "
                   "last_attempt_at = ?3 WHERE path = ?1 AND processed = 0 AND cancelled = 0",
                   path, kCancelledByUser, session.now());
  }));
}

bool cancel_journal_for_seq(const StateDb& db, std::int64_t seq) {
  return write_or(db, "cancel_journal_for_seq", std::int64_t{0}, [&](Session& session) {
           return execute(session.conn(),
                          "UPDATE change_journal SET cancelled = 1, last_error = coalesce(last_error, ?2), "
                          "last_attempt_at = ?3 WHERE seq = ?1 AND processed = 0 AND cancelled = 0",
                          seq, kCancelledByUser, session.now());
         }) > 0;
}

std::uint64_t retry_terminal_journal(const StateDb& db, std::optional<std::string_view> path) {
  return detail::to_count(write_or(db, "retry_terminal_journal", std::int64_t{0}, [&](Session& session) {
    constexpr std::string_view kReset =
        "UPDATE change_journal SET terminal = 0, next_attempt_at = NULL, attempts = 0 "
        "WHERE processed = 0 AND terminal = 1";
    if (path) return execute(session.conn(), std::string(kReset) + " AND path = ?1", *path);
    return execute(session.conn(), kReset);
  }));
}

std::uint64_t purge_cancelled_journal(const StateDb& db) {
  return detail::to_count(write_or(db, "purge_cancelled_journal", std::int64_t{0}, [&](Session& session) {
    return execute(session.conn(), "UPDATE change_journal SET processed = 1 WHERE processed = 0 AND cancelled = 1");
  }));
}

bool is_path_cancelled(const StateDb& db, std::string_view path) {
  return read_or(db, "is_path_cancelled", false, [&](Session& session) -> Result<bool> {
    HX_TRY(const std::int64_t found,
           query_count(session.conn(),
                       "SELECT EXISTS (SELECT 1 FROM change_journal "
                       "WHERE path = ?1 AND processed = 0 AND cancelled = 1)",
                       path));
    return found != 0;
  });
}

JournalHealth journal_health(const StateDb& db) {
  Session session(db);
  auto& conn = session.conn();
  const std::string now = session.now();
  // Each counter on its own: one failed query zeroes only itself.
  const auto count = [&](std::string_view operation, std::string_view sql, auto... args) {
    auto value = query_count(conn, sql, args...);
    if (value) return *value;
    session.log_ignored_failure(operation, value.error());
    return std::int64_t{0};
  };
  JournalHealth health;
  health.pending = count("journal_health pending",
                         "SELECT count(*) FROM change_journal WHERE processed = 0 AND terminal = 0 AND cancelled = 0");
  health.backoff = count("journal_health backoff",
                         "SELECT count(*) FROM change_journal WHERE processed = 0 AND terminal = 0 AND cancelled = 0 "
                         "AND next_attempt_at IS NOT NULL AND next_attempt_at > ?1",
                         now);
  health.terminal =
      count("journal_health terminal", "SELECT count(*) FROM change_journal WHERE processed = 0 AND terminal = 1");
  health.cancelled =
      count("journal_health cancelled", "SELECT count(*) FROM change_journal WHERE processed = 0 AND cancelled = 1");
  return health;
}

}  // namespace sync_core::db
