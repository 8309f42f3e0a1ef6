#pragma once
// What the state database's source files share: the handle's shared state, the per-operation
// lock hold, and the helpers that turn a failed operation into the store's empty answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/logger.h>

#include "platform/error.hpp"
#include "ignored_failures.hpp"
#include "platform/time.hpp"
#include "sqlite.hpp"
#include "sync_core/db.hpp"

struct sync_core::db::StateDb::Shared {
  Shared(sqlite::Connection connection, const platform::time::Clock& clock_in, fs::path path_in)
      : conn(std::move(connection)), clock(clock_in), path(std::move(path_in)) {}

  // The write batch (begin_write_batch), guarded by `mutex` but for `batch_opened_at`, which
  // write_batch_held_for reads without it.
  struct Batch {
    bool wanted = false;
    std::uint64_t writes = 0;  // savepoints released into the open transaction
    std::atomic<std::int64_t> opened_at{0};  // steady-clock nanoseconds of its BEGIN; 0 when none is open
    // SQLite rolled the open transaction back by itself, with writes in it, since the last commit:
    // the next commit answers failure, so its owner never records progress past them.
    bool lost = false;
  };

  std::mutex mutex;
  sqlite::Connection conn;
  Batch batch;
  const platform::time::Clock& clock;
  fs::path path;
  detail::IgnoredFailures ignored_failures;
  std::atomic<std::uint64_t> dropped_writes{0};
};

namespace sync_core::db {

using platform::Error;
using platform::Status;

namespace detail {

struct Access {
  using Shared = StateDb::Shared;
  static StateDb make(std::shared_ptr<Shared> shared) { return StateDb(std::move(shared)); }
  static Shared& shared(const StateDb& db) { return *db.shared_; }
};

std::shared_ptr<spdlog::logger> logger();
const platform::time::Clock& clock_of(const OpenOptions& options);

// One hold of the handle's lock, for the statements of one operation.
class Session {
 public:
  explicit Session(const StateDb& db) : shared_(Access::shared(db)), lock_(shared_.mutex) {}

  sqlite::Connection& conn() { return shared_.conn; }
  platform::time::TimePoint now_point() const { return shared_.clock.now(); }
  // Traces a failure the operation answers with its empty value (see IgnoredFailures).
  void log_ignored_failure(std::string_view operation, const Error& error);
  // The same for a write that is dropped, which is also counted (StateDb::dropped_writes).
  void log_dropped_write(std::string_view operation, const Error& error) {
    shared_.dropped_writes.fetch_add(1);
    log_ignored_failure(operation, error);
  }
  // "Now" in the store's text form.
  std::string now() const { return platform::time::to_rfc3339(shared_.clock.now()); }

  // Whether writes join the write batch's transaction.
  bool batch_wanted() const { return shared_.batch.wanted; }
  // Opens the batch's transaction unless it is open already.
  Status open_batch_transaction();
  // A write's savepoint was released into the batch.
  void count_batch_write() { ++shared_.batch.writes; }
  // Undoes a failed write's savepoint; when SQLite has rolled the whole transaction back by
  // itself, the batch's earlier writes are gone too and are counted as dropped.
  void undo_batch_savepoint();
  // After a failed statement: when the batch's transaction is gone though none of ours ended it
  // (SQLite rolls back by itself after an I/O error or a full disk), its writes are counted as
  // dropped and the batch remembers the loss for its next commit.
  void note_lost_batch_transaction();
  // The batch's transaction is gone (committed or rolled back).
  void note_batch_closed() {
    shared_.batch.writes = 0;
    shared_.batch.opened_at.store(0);
  }
  Access::Shared& shared() { return shared_; }

 private:
  // The batch's transaction is gone: its writes count as dropped, and as lost when there were any.
  void drop_batch_transaction();

  Access::Shared& shared_;
  std::lock_guard<std::mutex> lock_;
};

// A read under one hold of the lock; a failure answers `fallback`.
template <class T, class Body>
T read_or(const StateDb& db, std::string_view operation, T fallback, Body&& body) {
  Session session(db);
  Result<T> result = std::forward<Body>(body)(session);
  if (result) return std::move(result).value();
  session.note_lost_batch_transaction();
  session.log_ignored_failure(operation, result.error());
  return fallback;
}

inline constexpr const char* kWriteSavepoint = "SAVEPOINT hx_write";
inline constexpr const char* kReleaseWriteSavepoint = "RELEASE hx_write";

// A write inside the write batch's transaction, in a savepoint of its own: all of it or nothing,
// the batch's other writes untouched either way.
template <class T, class Body>
Result<T> write_in_batch(Session& session, Body&& body) {
  HX_TRY_VOID(session.open_batch_transaction());
  HX_TRY_VOID(session.conn().exec(kWriteSavepoint));
  Result<T> result = [&]() -> Result<T> {
    if constexpr (std::is_void_v<T>) {
      HX_TRY_VOID(std::forward<Body>(body)(session));
      HX_TRY_VOID(session.conn().exec(kReleaseWriteSavepoint));
      return {};
    } else {
      HX_TRY(T value, std::forward<Body>(body)(session));
      HX_TRY_VOID(session.conn().exec(kReleaseWriteSavepoint));
      return value;
    }
  }();
  if (result) {
    session.count_batch_write();
  } else {
    session.undo_batch_savepoint();
  }
  return result;
}

// A write under one hold of the lock, in one BEGIN IMMEDIATE transaction (or a savepoint of the
// write batch's transaction): all of it or nothing.
template <class T, class Body>
Result<T> write_transaction(Session& session, Body&& body) {
  if (session.batch_wanted()) return write_in_batch<T>(session, std::forward<Body>(body));
  HX_TRY(auto tx, sqlite::Transaction::begin_immediate(session.conn()));
  if constexpr (std::is_void_v<T>) {
    HX_TRY_VOID(std::forward<Body>(body)(session));
    HX_TRY_VOID(tx.commit());
    return {};
  } else {
    HX_TRY(T value, std::forward<Body>(body)(session));
    HX_TRY_VOID(tx.commit());
    return value;
  }
}

// A write whose failure has no effect and answers `fallback`.
template <class T, class Body>
T write_or(const StateDb& db, std::string_view operation, T fallback, Body&& body) {
  Session session(db);
  Result<T> result = write_transaction<T>(session, std::forward<Body>(body));
  if (result) return std::move(result).value();
  session.log_dropped_write(operation, result.error());
  return fallback;
}

template <class Body>
void write(const StateDb& db, std::string_view operation, Body&& body) {
  Session session(db);
  Status result = write_transaction<void>(session, std::forward<Body>(body));
  if (!result) session.log_dropped_write(operation, result.error());
}

// One statement with bound arguments, stepped to the end; answers the rows it changed.
template <class... Args>
Result<std::int64_t> execute(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  HX_TRY(auto stmt, conn.prepare(sql));
  HX_TRY_VOID(stmt.bind_all(args...));
  HX_TRY_VOID(stmt.run());
  return conn.changes();
}

// Reads every row of a query through `read_row(stmt) -> std::optional<Row>`; rows it cannot read
// are left out.
template <class Row, class ReadRow, class... Args>
Result<std::vector<Row>> query_rows(sqlite::Connection& conn, std::string_view sql, ReadRow&& read_row,
                                    const Args&... args) {
  HX_TRY(auto stmt, conn.prepare(sql));
  HX_TRY_VOID(stmt.bind_all(args...));
  std::vector<Row> rows;
  for (;;) {
    HX_TRY(const bool more, stmt.step());
    if (!more) return rows;
    if (auto row = read_row(stmt)) rows.push_back(std::move(*row));
  }
}

// The first column of a one-row query as an integer (a count, a flag).
template <class... Args>
Result<std::int64_t> query_count(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  HX_TRY(auto stmt, conn.prepare(sql));
  HX_TRY_VOID(stmt.bind_all(args...));
  HX_TRY(const bool row, stmt.step());
  if (!row) return std::int64_t{0};
  if (auto value = stmt.integer(0)) return *value;
  return platform::fail("the count is not an integer");
}

inline std::uint64_t to_count(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The first `max_chars` characters (Unicode scalar values, not bytes) of a text.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace detail
}  // namespace sync_core::db
