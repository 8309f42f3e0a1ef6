#include "checks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "driver.hpp"
#include "engine_state.hpp"
#include "text_diff.hpp"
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

void check_marks(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote, Findings& findings) {
  for (const Ledger::Mark& mark : ledger.local_marks()) {
    if (ledger.excused(mark)) continue;
    std::size_t in_its_file = 0;
    std::size_t most_in_one_path = 0;
    std::string where;
    for (const std::string& path : ledger.paths_of(mark.file)) {
      if (auto found = remote.find(path); found != remote.end()) {
        const std::size_t count = count_of(found->second, mark.token);
        if (count > 0) where = path;
        in_its_file += count;
        most_in_one_path = std::max(most_in_one_path, count);
      }
    }
    // A file moved in a folder while another folder edited it keeps its text under both names.
    const std::size_t allowed = ledger.renamed_locally(mark.file) ? std::max<std::size_t>(in_its_file, 1) : 1;
    if (in_its_file > 0 && in_its_file <= allowed && most_in_one_path == 1) continue;
    if (in_its_file > 0) {
      findings.add(fmt::format("(a) local edit {} (written to {}) is {} times in {} on the service", mark.token,
                               mark.path, in_its_file, where));
      continue;
    }
    if (in_any_conflict_file(remote, mark.token) ||
        std::any_of(folders.begin(), folders.end(),
                    [&](const FolderEnd& folder) { return in_any_conflict_file(folder.files, mark.token); })) {
      continue;
    }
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

void check_same_files(const FolderEnd& folder, const Tree& remote, std::span<const std::string> ignore,
                      Findings& findings) {
  const Tree here = synced_part(folder.files, ignore);
  const Tree there = synced_part(remote, ignore);
  for (const auto& [path, bytes] : here) {
    auto other = there.find(path);
    if (other == there.end()) {
      findings.add(fmt::format("(b) {} is in folder {} but not on the service", path, folder.name));
    } else if (other->second != bytes) {
      findings.add(fmt::format("(b) {} differs: folder {} {} bytes \"{}\", service {} bytes \"{}\"", path,
                               folder.name, bytes.size(), preview(bytes), other->second.size(),
                               preview(other->second)));
    }
  }
  for (const auto& [path, bytes] : there) {
    if (!here.contains(path)) findings.add(fmt::format("(b) {} is on the service but not in folder {}", path, folder.name));
  }
}

void check_nothing_outside(const Sandbox& sandbox, Findings& findings) {
  for (const std::string& path : sandbox.foreign_paths()) {
    findings.add(fmt::format("(c) written outside the sync folder and the program's directories: {}", path));
  }
}

namespace {

// The service and then each folder, with the words a finding names it by.
std::vector<std::pair<const Tree*, std::string>> every_side(std::span<const FolderEnd> folders, const Tree& remote) {
  std::vector<std::pair<const Tree*, std::string>> sides = {{&remote, "on the service"}};
  for (const FolderEnd& folder : folders) sides.emplace_back(&folder.files, fmt::format("in folder {}", folder.name));
  return sides;
}

}  // namespace

void check_no_stray_files(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote,
                          Findings& findings) {
  for (const auto& [tree, side] : every_side(folders, remote)) {
    for (const auto& [path, bytes] : *tree) {
      if (!is_conflict_path(path) && !ledger.known_path(path)) findings.add(fmt::format("(e) stray file {}: {}", side, path));
    }
  }
}

std::size_t check_remote_edits(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote,
                               Findings& findings) {
  std::size_t checked = 0;
  for (const std::string& surprise : ledger.remote_surprises()) findings.add(fmt::format("(f) {}", surprise));
  for (std::size_t file = 0; file < ledger.files(); ++file) {
    const Ledger::FileView view = ledger.view(file);
    // Only a file that no folder's side touched, no delete took and no kill left looking edited:
    // for it no runner has anything to merge, so the service's last text must be its text.
    if (view.touched_locally || view.deleted || view.tainted_at || !view.remote_text) continue;
    ++checked;
    const std::string& path = view.paths.back();
    const std::string edit = view.remote_token.empty() ? "the seed" : fmt::format("remote edit {}", view.remote_token);
    for (const auto& [tree, side] : every_side(folders, remote)) {
      const auto found = tree->find(path);
      if (found == tree->end()) {
        findings.add(fmt::format("(f) {}, edited only on the service (last by {}), is not {}", path, edit, side));
      } else if (found->second != *view.remote_text) {
        findings.add(fmt::format("(f) {}, edited only on the service, is {} not as {} wrote it: {}", path, side, edit,
                                 first_difference(found->second, *view.remote_text)));
      }
      for (std::size_t n = 0; n + 1 < view.paths.size(); ++n) {
        if (tree->contains(view.paths[n])) {
          findings.add(fmt::format("(f) {}, renamed on the service to {}, is still or again {}", view.paths[n], path, side));
        }
      }
    }
  }
  return checked;
}

namespace {

// Where a path that should be gone is: the place the delete was made is "back", the others
// "still or again" (the delete may not have reached them at all). `deleted_in`: the folder the
// delete was made in, or none for the service.
void report_back(std::span<const FolderEnd> folders, const Tree& remote, const std::string& path,
                 const std::string& what, std::optional<std::size_t> deleted_in, Findings& findings) {
  if (remote.contains(path)) {
    findings.add(fmt::format("(g) {}, {}, is {} on the service", path, what, deleted_in ? "still or again" : "back"));
  }
  for (std::size_t device = 0; device < folders.size(); ++device) {
    if (!folders[device].files.contains(path)) continue;
    findings.add(fmt::format("(g) {}, {}, is {} in folder {}", path, what,
                             deleted_in == device ? "back" : "still or again", folders[device].name));
  }
}

bool later(const std::optional<Ledger::Clock::time_point>& when, Ledger::Clock::time_point than) {
  return when && *when > than;
}

}  // namespace

std::size_t check_deletes_stay(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote,
                               Findings& findings) {
  std::size_t checked = 0;
  for (const Ledger::RemoteDelete& deleted : ledger.remote_deletes()) {
    const Ledger::FileView view = ledger.view(deleted.file);
    // A local edit may rightly win over a delete on the service, and so may a text a kill left
    // looking edited; a remote restore writes the path back.
    if (view.touched_locally || view.tainted_at || later(view.last_remote_change, deleted.at)) continue;
    ++checked;
    report_back(folders, remote, deleted.path, "deleted on the service and never touched in a folder", std::nullopt,
                findings);
  }
  for (const Ledger::LocalDelete& deleted : ledger.local_deletes()) {
    const Ledger::FileView view = ledger.view(deleted.file);
    // Left out: a delete of a text the service or another folder had already replaced (its edit
    // wins), a later change on the service, a kill that left the file looking edited before the
    // delete (or in another folder at any time), a delete the runner never stored (made while it
    // was down or killed before it noted it: the start-up downloads a missing file), a restore or
    // a new write of the path after it, and a restore on the service before it.
    if (!deleted.in_step) continue;
    if (later(view.last_local_write, deleted.at) || later(view.last_remote_change, deleted.at)) continue;
    if (view.tainted_at && *view.tainted_at < deleted.at) continue;
    if (ledger.tainted_elsewhere(deleted.file, deleted.device)) continue;
    if (!folders[deleted.device].sightings.booked_since(deleted.path, deleted.at)) continue;
    // A restore on the service before the delete that this runner had not taken in yet: its
    // delete was of an older version, and the newer text rightly wins over it.
    const DeleteSightings& seen = folders[deleted.device].sightings;
    const auto& restores = ledger.restores();
    if (std::any_of(restores.begin(), restores.end(), [&](const Ledger::Restore& restore) {
          if (restore.file != deleted.file) return false;
          if (restore.deleted_at > deleted.at) return true;
          return restore.side == Side::kRemote && restore.written_at < deleted.at &&
                 !seen.held_version(deleted.path, restore.version, deleted.at);
        })) {
      continue;
    }
    ++checked;
    report_back(folders, remote, deleted.path,
                fmt::format("deleted in folder {} and taken in by its runner", folders[deleted.device].name),
                deleted.device, findings);
  }
  return checked;
}

std::size_t check_restores_stay(const Ledger& ledger, std::span<const FolderEnd> folders,
                                const std::map<std::string, std::size_t>& deleted_rows, const Tree& remote,
                                Findings& findings) {
  std::size_t checked = 0;
  for (const Ledger::Restore& restore : ledger.restores()) {
    const Ledger::FileView view = ledger.view(restore.file);
    const bool local = restore.side == Side::kLocal;
    // Left out: a later delete in a folder (another restore's or a plain one), a move in a folder
    // after the restore began, a rename or delete on the service after it began (it may rightly
    // move or remove the file), and, for a restore in a folder, a delete on the service that its
    // runner did not hear answered: another folder's delete or move, or its own delete that
    // reached the service while it was killed before the answer. For that runner the delete is
    // another device's, a remote delete wins, and the same text written back is no edit.
    if (later(view.last_local_delete, local ? restore.written_at : restore.deleted_at)) continue;
    if (later(view.last_local_move, restore.deleted_at)) continue;
    if (later(view.last_remote_move, local ? restore.deleted_at : restore.written_at)) continue;
    const auto rows = deleted_rows.find(restore.path);
    if (local && rows != deleted_rows.end() &&
        rows->second > folders[restore.device].sightings.answered_for(restore.path)) {
      continue;
    }
    ++checked;
    const std::string what =
        local ? fmt::format("restored in folder {} with {} text after its delete {} the service",
                            folders[restore.device].name, restore.new_text ? "a new" : "the same",
                            restore.reached_service ? "had reached" : "had not reached")
              : std::string("deleted on the service and written back there with the same text");
    if (!remote.contains(restore.path)) findings.add(fmt::format("(h) {}, {}, is gone from the service", restore.path, what));
    for (const FolderEnd& folder : folders) {
      if (!folder.files.contains(restore.path)) {
        findings.add(fmt::format("(h) {}, {}, is gone from folder {}", restore.path, what, folder.name));
      }
    }
  }
  return checked;
}

std::string database_integrity(const std::vector<std::filesystem::path>& files, const std::filesystem::path& copy_dir) {
  namespace fs = std::filesystem;
  auto copied = copy_database(files, copy_dir);
  if (!copied) return fmt::format("{:#}", copied.error());
  const fs::path copy = *copied;
  std::error_code ec;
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
