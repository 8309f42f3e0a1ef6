#include "sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

namespace sync_core::sqlite {

namespace {

Error make_error(int rc, std::string message) {
  return Error::with_cause(SqliteError{rc}, std::move(message));
}

}  // namespace

std::optional<int> primary_code(const Error& error) {
  if (const auto* cause = error.root_as<SqliteError>()) return cause->primary();
  return std::nullopt;
}

bool is_corruption(const Error& error) {
  const auto code = primary_code(error);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool is_busy(const Error& error) {
  const auto code = primary_code(error);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// ---- StatementFaults ----

void StatementFaults::arm(StatementFault fault) {
  std::lock_guard lock(mutex_);
  armed_ = std::move(fault);
  seen_ = 0;
}

void StatementFaults::clear() {
  std::lock_guard lock(mutex_);
  armed_.reset();
}

std::uint64_t StatementFaults::struck() const {
  std::lock_guard lock(mutex_);
  return struck_;
}

StatementFaults::Strike StatementFaults::take(std::string_view sql) {
  std::lock_guard lock(mutex_);
  if (!armed_) return {};
  if (!armed_->sql_contains.empty() && sql.find(armed_->sql_contains) == std::string_view::npos) return {};
  ++seen_;
  if (seen_ < armed_->nth) return {};
  const Strike strike{armed_->code, armed_->rolls_back};
  ++struck_;
  if (seen_ + 1 >= armed_->nth + armed_->count) armed_.reset();
  return strike;
}

// ---- StatementCache ----

namespace {
// Two of one text cover a statement stepped while another of its kind is still being read.
constexpr std::size_t kIdlePerText = 2;
}  // namespace

StatementCache::~StatementCache() { clear(); }

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  const auto it = idle_.find(sql);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  return stmt;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
  // A reset statement ends its read snapshot; a stale error from its last step does not matter here.
  (void)sqlite3_reset(stmt);
  (void)sqlite3_clear_bindings(stmt);
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  auto it = idle_.find(std::string_view(sql));
  if (it == idle_.end()) it = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  if (it->second.size() >= kIdlePerText) {
    sqlite3_finalize(stmt);
    return;
  }
  it->second.push_back(stmt);
}

void StatementCache::clear() {
  for (auto& [sql, stmts] : idle_) {
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
  }
  idle_.clear();
}

// ---- Connection ----

namespace {

constexpr mode_t kPrivateFile = 0600;

// The database names every file its space holds (and their hashes): readable by its owner only,
// whatever the umask. SQLite gives its -wal and -shm files the mode of the database file, so a
// database made here first, empty and 0600, keeps all three private. Files an earlier version
// left open to others are narrowed. Best effort: a failure here is SQLite's to report.
void make_private(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::fchmod(fd, kPrivateFile);
    ::close(fd);
  }
  for (const std::string_view suffix : std::array<std::string_view, 3>{"", "-wal", "-shm"}) {
    const std::string file = path.native() + std::string(suffix);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 0077) != 0) ::chmod(file.c_str(), kPrivateFile);
  }
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, bool create) {
  if (path.native().find('\0') != std::string::npos) {
    return platform::fail(make_error(SQLITE_CANTOPEN, "the path holds a NUL character"));
  }
  if (create) make_private(path);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite hands back a connection even when the open fails; it must be closed all the same.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return platform::fail(make_error(rc, sqlite3_errstr(rc)));
    return platform::fail(conn.error(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (cache_) cache_->clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    faults_ = std::move(other.faults_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement is finalised, so a stray statement cannot
  // leave the file open forever.
  if (cache_) cache_->clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  sqlite3_busy_timeout(db_, static_cast<int>(ms < 0 ? 0 : (ms > INT_MAX ? INT_MAX : ms)));
}

void Connection::set_persist_wal(bool persist) {
  int flag = persist ? 1 : 0;
  (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &flag);
}

Error Connection::error(int rc) const {
  const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // The connection's last error may belong to another call when `rc` came from elsewhere.
  if ((code & 0xff) != (rc & 0xff)) return make_error(rc, sqlite3_errstr(rc));
  return make_error(code, message);
}

Error Connection::strike(const StatementFaults::Strike& strike) const {
  // Straight to SQLite: the rollback is part of the failure, not a statement the hook could strike.
  if (strike.rolls_back && in_transaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return make_error(strike.code, sqlite3_errstr(strike.code));
}

Status Connection::exec(const char* sql) {
  if (faults_) {
    if (const StatementFaults::Strike struck = faults_->take(sql); struck.code != SQLITE_OK) {
      return platform::fail(strike(struck));
    }
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return platform::fail(make_error(sqlite3_extended_errcode(db_), std::move(text)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(kept, this, cache_.get());
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return platform::fail(error(rc));
  }
  if (stmt == nullptr) return platform::fail(make_error(SQLITE_MISUSE, "empty SQL statement"));
  // A statement whose text was cut short (SQL after the first statement) is not kept: its text
  // would not name what the caller asked for.
  const char* kept_sql = sqlite3_sql(stmt);
  const bool whole = kept_sql != nullptr && std::string_view(kept_sql) == sql;
  return Statement(stmt, this, whole ? cache_.get() : nullptr);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Status Statement::bind(int index, std::string_view text) {
  // A view's data may be null when it is empty; SQLite reads a null pointer as NULL, not "".
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return platform::fail(conn_->error(rc));
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return platform::fail(conn_->error(rc));
  return {};
}

Status Statement::bind(int index, std::nullopt_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return platform::fail(conn_->error(rc));
  return {};
}

Result<bool> Statement::step() {
  if (const StatementFaults::Strike struck = conn_->faults().take(sqlite3_sql(stmt_)); struck.code != SQLITE_OK) {
    // As a real failure would, the statement ends here (its read snapshot too).
    (void)sqlite3_reset(stmt_);
    return platform::fail(conn_->strike(struck));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return platform::fail(conn_->error(rc));
}

Status Statement::run() {
  for (;;) {
    HX_TRY(const bool row, step());
    if (!row) return {};
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  HX_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // After some failures (I/O, full disk) SQLite has already rolled back by itself. A destructor
  // has no one to tell of a failed rollback; SQLite rolls back when the connection closes.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || !conn->in_transaction()) {
    return platform::fail(make_error(SQLITE_ABORT, "the transaction was rolled back"));
  }
  auto status = conn->exec("COMMIT");
  // The commit's own failure is what the caller hears; a rollback that fails as well leaves
  // SQLite to roll back when the connection closes.
  if (!status && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return status;
}

// ---- Helpers ----

Result<std::optional<std::string>> query_text(Connection& conn, const char* sql) {
  HX_TRY(auto stmt, conn.prepare(sql));
  HX_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return stmt.text(0);
}

Result<std::optional<std::int64_t>> query_integer(Connection& conn, const char* sql) {
  HX_TRY(auto stmt, conn.prepare(sql));
  HX_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>();
  return stmt.integer(0);
}

}  // namespace sync_core::sqlite
