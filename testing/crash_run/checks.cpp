#include "checks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "driver.hpp"
#include "sync_core/ignore.hpp"

namespace crash_run {

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool in_any_conflict_file(const Tree& tree, const std::string& token) {
  return std::any_of(tree.begin(), tree.end(), [&](const auto& entry) {
    return is_conflict_path(entry.first) && entry.second.find(token) != std::string::npos;
  });
}

std::string preview(const std::string& bytes) {
  std::string shown = bytes.substr(0, 60);
  std::replace(shown.begin(), shown.end(), '\n', '|');
  return bytes.size() > 60 ? shown + "..." : shown;
}

}  // namespace

Tree synced_part(const Tree& tree, std::span<const std::string> ignore) {
  Tree part;
  for (const auto& [path, bytes] : tree) {
    if (!is_conflict_path(path) && !sync_core::ignore::should_ignore(ignore, path)) part.emplace(path, bytes);
  }
  return part;
}

void check_marks(const Ledger& ledger, const Tree& local, const Tree& remote, Findings& findings) {
  for (const Ledger::Mark& mark : ledger.local_marks()) {
    if (ledger.excused(mark)) continue;
    std::size_t in_its_file = 0;
    std::string where;
    for (const std::string& path : ledger.paths_of(mark.file)) {
      if (auto found = remote.find(path); found != remote.end()) {
        const std::size_t count = count_of(found->second, mark.token);
        if (count > 0) where = path;
        in_its_file += count;
      }
    }
    if (in_its_file == 1) continue;
    if (in_its_file > 1) {
      findings.add(fmt::format("(a) local edit {} (written to {}) is {} times in {} on the service", mark.token,
                               mark.path, in_its_file, where));
      continue;
    }
    if (in_any_conflict_file(remote, mark.token) || in_any_conflict_file(local, mark.token)) continue;
    std::string elsewhere;
    for (const auto& [path, bytes] : remote) {
      if (bytes.find(mark.token) != std::string::npos) elsewhere += " " + path;
    }
    findings.add(elsewhere.empty()
                     ? fmt::format("(a) local edit {} (written to {}) was lost: on the service neither in its file "
                                   "nor in a conflict copy, and the file was not deleted",
                                   mark.token, mark.path)
                     : fmt::format("(a) local edit {} (written to {}) is on the service only in:{}", mark.token,
                                   mark.path, elsewhere));
  }
}

void check_same_files(const Tree& local, const Tree& remote, std::span<const std::string> ignore, Findings& findings) {
  const Tree here = synced_part(local, ignore);
  const Tree there = synced_part(remote, ignore);
  for (const auto& [path, bytes] : here) {
    auto other = there.find(path);
    if (other == there.end()) {
      findings.add(fmt::format("(b) {} is in the folder but not on the service", path));
    } else if (other->second != bytes) {
      findings.add(fmt::format("(b) {} differs: folder {} bytes \"{}\", service {} bytes \"{}\"", path, bytes.size(),
                               preview(bytes), other->second.size(), preview(other->second)));
    }
  }
  for (const auto& [path, bytes] : there) {
    if (!here.contains(path)) findings.add(fmt::format("(b) {} is on the service but not in the folder", path));
  }
}

void check_nothing_outside(const Sandbox& sandbox, Findings& findings) {
  for (const std::string& path : sandbox.foreign_paths()) {
    findings.add(fmt::format("(c) written outside the sync folder and the program's directories: {}", path));
  }
}

void check_no_stray_files(const Ledger& ledger, const Tree& local, const Tree& remote, Findings& findings) {
  for (const auto* tree : {&local, &remote}) {
    for (const auto& [path, bytes] : *tree) {
      if (!is_conflict_path(path) && !ledger.known_path(path)) {
        findings.add(fmt::format("(e) stray file {} {}", tree == &local ? "in the folder:" : "on the service:", path));
      }
    }
  }
}

std::string database_integrity(const std::vector<std::filesystem::path>& files, const std::filesystem::path& copy_dir) {
  namespace fs = std::filesystem;
  if (files.empty()) return "no database file";
  std::error_code ec;
  fs::create_directories(copy_dir, ec);
  for (const fs::path& file : files) {
    fs::copy_file(file, copy_dir / file.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return fmt::format("copying {}: {}", file.string(), ec.message());
  }
  const fs::path copy = copy_dir / files.front().filename();
  sqlite3* db = nullptr;
  std::string verdict;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    verdict = fmt::format("open: {}", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  } else {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
      verdict = fmt::format("prepare: {}", sqlite3_errmsg(db));
    } else {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        verdict += verdict.empty() ? "" : "; ";
        verdict += text != nullptr ? text : "(null)";
      }
      if (verdict.empty()) verdict = fmt::format("no answer: {}", sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  if (verdict == "ok") fs::remove_all(copy_dir, ec);
  return verdict;
}

}  // namespace crash_run
