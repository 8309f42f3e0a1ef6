#include "db_internal.hpp"
#include "statement_faults.hpp"

#include <algorithm>
#include <functional>

#include "platform/log.hpp"

namespace sync_core::db {

StateDb::~StateDb() = default;

const fs::path& StateDb::path() const { return shared_->path; }

std::uint64_t StateDb::dropped_writes() const { return shared_->dropped_writes.load(); }

namespace detail {

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("sync_core::db"); }

const platform::time::Clock& clock_of(const OpenOptions& options) {
  if (options.clock != nullptr) return *options.clock;
  return platform::time::SystemClock::instance();
}

Status Session::open_batch_transaction() {
  if (conn().in_transaction()) return {};
  note_lost_batch_transaction();
  note_batch_closed();
  HX_TRY_VOID(conn().exec("BEGIN IMMEDIATE"));
  shared_.batch.opened_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
  return {};
}

void Session::undo_batch_savepoint() {
  if (conn().in_transaction()) {
    // A savepoint that cannot be undone leaves its part in the transaction: the whole batch
    // must go then, or a half-made write would be committed with it.
    if (conn().exec("ROLLBACK TO hx_write") && conn().exec("RELEASE hx_write")) return;
    (void)conn().exec("ROLLBACK");
  }
  drop_batch_transaction();
}

void Session::note_lost_batch_transaction() {
  if (shared_.batch.opened_at.load() == 0 || conn().in_transaction()) return;
  drop_batch_transaction();
}

void Session::drop_batch_transaction() {
  auto& batch = shared_.batch;
  if (batch.writes > 0) {
    logger()->warn("[halvex] a base de dados desfez a transacção do lote: {} escrita(s) perdidas", batch.writes);
    batch.lost = true;
  }
  shared_.dropped_writes.fetch_add(batch.writes);
  note_batch_closed();
}

void Session::log_ignored_failure(std::string_view operation, const Error& error) {
  shared_.ignored_failures.record(*logger(), operation, error, shared_.clock.steady_now());
}

sqlite::StatementFaults& statement_faults(const StateDb& db) { return Access::shared(db).conn.faults(); }

namespace {

// Commits the batch's open transaction after `before_commit`; a failure of either rolls it back
// and counts its writes as dropped.
Status commit_batch(Session& session, const std::function<Status()>& before_commit) {
  auto& conn = session.conn();
  auto& batch = session.shared().batch;
  session.note_lost_batch_transaction();
  if (batch.lost) {
    // Writes of this batch never reached the file. Whatever came after them goes too: it may be
    // the record of progress (a feed cursor) that the lost writes belong to.
    batch.lost = false;
    if (conn.in_transaction()) {
      (void)conn.exec("ROLLBACK");
      session.shared().dropped_writes.fetch_add(batch.writes);
    }
    session.note_batch_closed();
    Error error("a base de dados desfez sozinha a transacção do lote");
    session.log_ignored_failure("commit_write_batch", error);
    return platform::fail(std::move(error));
  }
  if (!conn.in_transaction()) {
    session.note_batch_closed();
    return {};
  }
  Status done = before_commit ? before_commit() : Status{};
  if (done) done = conn.exec("COMMIT");
  if (done) {
    session.note_batch_closed();
    return {};
  }
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  session.log_ignored_failure("commit_write_batch", done.error());
  session.shared().dropped_writes.fetch_add(std::max<std::uint64_t>(batch.writes, 1));
  session.note_batch_closed();
  return done;
}

}  // namespace

}  // namespace detail

void begin_write_batch(const StateDb& db) {
  detail::Session session(db);
  session.shared().batch.wanted = true;
}

std::chrono::nanoseconds write_batch_held_for(const StateDb& db) {
  const std::int64_t opened = detail::Access::shared(db).batch.opened_at.load();
  if (opened == 0) return std::chrono::nanoseconds(0);
  return std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(opened);
}

Status commit_write_batch(const StateDb& db, const std::function<Status()>& before_commit) {
  detail::Session session(db);
  return detail::commit_batch(session, before_commit);
}

Status end_write_batch(const StateDb& db, const std::function<Status()>& before_commit) {
  detail::Session session(db);
  session.shared().batch.wanted = false;
  return detail::commit_batch(session, before_commit);
}

void abandon_write_batch(const StateDb& db) {
  detail::Session session(db);
  auto& batch = session.shared().batch;
  batch.wanted = false;
  batch.lost = false;
  if (session.conn().in_transaction()) {
    (void)session.conn().exec("ROLLBACK");
    session.shared().dropped_writes.fetch_add(batch.writes);
  }
  session.note_batch_closed();
}

namespace detail {

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace detail
}  // namespace sync_core::db
