#pragma once
// A thin RAII layer over the SQLite C API: a connection, a prepared statement and an
// `BEGIN IMMEDIATE` transaction. A connection keeps the statements it prepared for reuse: the
// store runs the same few dozen constant statements thousands of times, and parsing them again
// on every call cost more than running them. Failures come back as error values whose root cause is a
// `SqliteError` carrying SQLite's extended result code, so callers can tell a busy database from
// a corrupt one. Values only ever reach SQL through bound parameters.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sync_core::sqlite {

using platform::Error;
using platform::Result;
using platform::Status;

// Root cause of every error this layer makes: SQLite's extended result code.
struct SqliteError {
  int code = 0;
  int primary() const { return code & 0xff; }
};

// The SQLite result code at the root of an error, if it has one.
std::optional<int> primary_code(const Error& error);
// SQLITE_CORRUPT or SQLITE_NOTADB: the file's content cannot be trusted.
bool is_corruption(const Error& error);
// SQLITE_BUSY or SQLITE_LOCKED: another connection holds a lock.
bool is_busy(const Error& error);

class Statement;

// A test hook for the failures a test cannot cause on a real file as root (a full disk, an I/O
// error): the n-th statement step or exec from now whose SQL holds `sql_contains` (any statement
// when empty) fails with `code`, and so do the `count` - 1 matching ones after it. Inert until
// armed; each connection has its own.
struct StatementFault {
  std::uint64_t nth = 1;
  int code = 0;  // an SQLite result code, e.g. SQLITE_IOERR or SQLITE_FULL
  std::uint64_t count = 1;
  std::string sql_contains;
  // Each failure also ends the open transaction, as SQLite does by itself after some failures (an
  // I/O error, a full disk, no memory): the writes made in it are gone.
  bool rolls_back = false;
};

class StatementFaults {
 public:
  // What a statement meets: 0 to run it, else the code it fails with.
  struct Strike {
    int code = 0;
    bool rolls_back = false;
  };

  void arm(StatementFault fault);
  void clear();
  // How many armed failures have struck so far.
  std::uint64_t struck() const;
  // What the statement `sql` meets now.
  Strike take(std::string_view sql);

 private:
  mutable std::mutex mutex_;
  std::optional<StatementFault> armed_;
  std::uint64_t seen_ = 0;  // matching statements since arm()
  std::uint64_t struck_ = 0;
};

// Idle prepared statements of one connection, by their SQL text. A statement comes back here
// reset and with its parameters cleared, so it holds no read snapshot and no bound text.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // An idle statement for exactly `sql`, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps `stmt` for the next take (or finalises it when enough are kept for its text).
  void give_back(sqlite3_stmt* stmt);
  // Finalises every idle statement (before the connection closes).
  void clear();

 private:
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle_;
};

class Connection {
 public:
  // Opens (and with `create`, creates) a database file for reading and writing. File names are
  // never read as URIs. The connection is not serialised by SQLite: its owner must.
  static Result<Connection> open(const std::filesystem::path& path, bool create);

  Connection() = default;
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        faults_(std::move(other.faults_)),
        cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Whether the last connection to close keeps the "-wal" and "-shm" files instead of deleting
  // them (SQLite deletes them even when it could not read the database).
  void set_persist_wal(bool persist);
  // Runs a batch of constant SQL statements (never text built from values).
  Status exec(const char* sql);
  // A statement for `sql`, reused from an earlier prepare of the same text when one is idle. The
  // text must be constant SQL (values go through bind), so the kept statements stay few.
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether an explicit transaction is open (SQLite may roll one back by itself after some errors).
  bool in_transaction() const;
  // A struck statement fault: its error, after the transaction's rollback when the fault asks for
  // one.
  Error strike(const StatementFaults::Strike& strike) const;

  // An error for the connection's last failure with result code `rc`.
  Error error(int rc) const;

  StatementFaults& faults() const { return *faults_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementFaults> faults_ = std::make_unique<StatementFaults>();
  // Stable across moves: statements hand themselves back to it.
  std::unique_ptr<StatementCache> cache_ = std::make_unique<StatementCache>();
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), conn_(other.conn_), cache_(other.cache_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is bound without copying: it must outlive the step.
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::nullopt_t);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds each argument to the next parameter, starting at 1.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Status run();

  bool is_null(int column) const;
  // The column's value when its storage class is the one asked for, else nullopt.
  std::optional<std::string> text(int column) const;
  std::optional<std::int64_t> integer(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, const Connection* conn, StatementCache* cache)
      : stmt_(stmt), conn_(conn), cache_(cache) {}
  sqlite3_stmt* stmt_ = nullptr;
  const Connection* conn_ = nullptr;
  StatementCache* cache_ = nullptr;  // where the statement goes back to; finalised when null
};

// `BEGIN IMMEDIATE` on construction: the write lock is taken up front, so two writers never
// deadlock upgrading read transactions. Rolled back when destroyed without commit().
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

// The first column of the first row of a constant query, if it is text / an integer.
Result<std::optional<std::string>> query_text(Connection& conn, const char* sql);
Result<std::optional<std::int64_t>> query_integer(Connection& conn, const char* sql);

}  // namespace sync_core::sqlite
