#pragma once
// Shared by the state-database suites: a fresh directory per test under the test's HOME, a raw
// SQLite connection (to build files as older versions or other processes would, and to look at
// what the store wrote), and a fixture that opens the store on a manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "sync_core/db.hpp"

namespace db_test {

namespace fs = std::filesystem;
namespace db = sync_core::db;
using namespace std::chrono_literals;

inline fs::path fresh_dir() {
  static int counter = 0;
  const char* home = std::getenv("HOME");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info != nullptr ? info->name() : "test") + "-" + std::to_string(++counter);
  std::replace(name.begin(), name.end(), '/', '_');  // parameterised test names hold "/"
  const fs::path dir = fs::path(home != nullptr ? home : "/tmp") / "db-tests" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection of our own through the plain C API, as another program would hold it.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(db_);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  int try_exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec failed: " << (message != nullptr ? message : "?") << "\n" << sql;
    }
    sqlite3_free(message);
  }

  // Each row's columns as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const auto* text = sqlite3_column_text(stmt, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto all = rows(sql);
    if (all.size() != 1) {
      ADD_FAILURE() << "expected one row, got " << all.size() << " from " << sql;
      return {};
    }
    return all.front();
  }
  std::int64_t user_version() { return std::stoll(one("PRAGMA user_version")); }

 private:
  sqlite3* db_ = nullptr;
};

// 2026-05-28T20:26:40.123456789Z: a fraction with all nine digits, so the stored form shows them.
inline platform::time::TimePoint start_time() {
  return platform::time::from_unix_seconds(1'780'000'000) + 123'456'789ns;
}

class DbFixture : public ::testing::Test {
 protected:
  db::OpenOptions options() const {
    db::OpenOptions opts;
    opts.busy_timeout = 100ms;
    opts.clock = &clock_;
    return opts;
  }
  db::StateDb open() {
    auto opened = db::open_with_recovery(path_, options());
    if (!opened) {
      ADD_FAILURE() << "open failed: " << fmt::format("{:#}", opened.error());
      std::abort();
    }
    return *opened;
  }
  db::StateDb& store() {
    if (!store_) store_.emplace(open());
    return *store_;
  }
  std::string now_text() const { return platform::time::to_rfc3339(clock_.now()); }

  fs::path dir_ = fresh_dir();
  fs::path path_ = dir_ / "space.sqlite";
  platform::time::ManualClock clock_{start_time()};
  std::optional<db::StateDb> store_;
};

}  // namespace db_test
