#include "db_internal.hpp"
#include "statement_faults.hpp"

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

void Session::log_ignored_failure(std::string_view operation, const Error& error) {
  shared_.ignored_failures.record(*logger(), operation, error, shared_.clock.steady_now());
}

sqlite::StatementFaults& statement_faults(const StateDb& db) { return Access::shared(db).conn.faults(); }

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
