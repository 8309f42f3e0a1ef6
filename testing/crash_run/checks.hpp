#pragma once
// What must hold after a trial, each check answering the faults it found as readable lines:
//   (a) every local mark, made in any device's folder, is on the service in its file (at a path
//       the file had) or in a conflict copy, exactly once in its file, unless a delete excuses it;
//   (b) every device's sync folder and the service hold the same paths and bytes, conflict files
//       and ignored names aside;
//   (c) nothing was written outside the sync folder and the program's own directories;
//   (d) every device's state database passes PRAGMA integrity_check (on a copy, taken after every
//       kill);
//   (e) no stray file: every path in a folder or on the service is one the driver made, a
//       rename's or a folder move's target, or a conflict file;
//   (f) a file edited only on the service holds, everywhere, exactly the text the driver last
//       wrote there, and held it whenever the driver read it for an edit (nothing merged into it);
//   (g) a delete in a folder or on the service stays: no later pull, replay or upload brings the
//       path back anywhere (a delete made while the folder's runner was down is not taken in, and
//       the next start rightly brings the file back);
//   (h) a file deleted in a folder or on the service and written back there stays, in every folder
//       and on the service.
// Each of (f) to (h) leaves out the races where the runner may rightly decide otherwise; the
// checks say which.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ledger.hpp"
#include "runner.hpp"
#include "sandbox.hpp"

namespace crash_run {

using Tree = std::map<std::string, std::string>;

struct Findings {
  std::vector<std::string> faults;
  void add(std::string fault) { faults.push_back(std::move(fault)); }
  bool ok() const { return faults.empty(); }
};

// One device's folder as its last run left it, with what its runner's log told of deletes; the
// ledger's device index is the folder's place in the list the checks get.
struct FolderEnd {
  std::string name;  // "A", "B", ...
  Tree files;
  DeleteSightings sightings;
};

// The files the comparison (b) covers: no conflict files, nothing the ignore rules skip.
Tree synced_part(const Tree& tree, std::span<const std::string> ignore);

void check_marks(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote, Findings& findings);
void check_same_files(const FolderEnd& folder, const Tree& remote, std::span<const std::string> ignore,
                      Findings& findings);
void check_nothing_outside(const Sandbox& sandbox, Findings& findings);
void check_no_stray_files(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote,
                          Findings& findings);
// Each of the three answers how many cases it held to account (for the action list).
std::size_t check_remote_edits(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote,
                               Findings& findings);
std::size_t check_deletes_stay(const Ledger& ledger, std::span<const FolderEnd> folders, const Tree& remote,
                               Findings& findings);
// `deleted_rows`: by path, the delete rows of the service's feed.
std::size_t check_restores_stay(const Ledger& ledger, std::span<const FolderEnd> folders,
                                const std::map<std::string, std::size_t>& deleted_rows, const Tree& remote,
                                Findings& findings);

// Copies the database files into `copy_dir` and runs the integrity check there; the copy stays
// only when the check fails. Answers "ok" or what the check (or the copy) reported.
std::string database_integrity(const std::vector<std::filesystem::path>& files, const std::filesystem::path& copy_dir);

}  // namespace crash_run
