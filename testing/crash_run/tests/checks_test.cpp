// The crash trials' checks on small made-up trials with two devices: what they must report and
// the races between two folders that they must let through.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "checks.hpp"
#include "ledger.hpp"
#include "runner.hpp"

namespace {

using namespace std::chrono_literals;
using crash_run::FolderEnd;
using crash_run::Ledger;
using crash_run::Side;
using crash_run::Tree;

constexpr const char* kConflictCopy = "b.conflict-1b1552c7-0761-44b8-beea-fc92b8f3-20261217T232108Z.md";

// A seeded file "a.md" that both folders and the service hold; the cases add to it.
class TwoDevices {
 public:
  TwoDevices() {
    ledger.created(Side::kRemote, "a.md");
    ledger.remote_written("a.md", "", std::nullopt, "seed\n");
  }

  std::vector<FolderEnd> folders(const Tree& a, const Tree& b) const {
    return {FolderEnd{"A", a, sightings[0]}, FolderEnd{"B", b, sightings[1]}};
  }

  // The runner of `device` stored the delete of `path` and heard the service's answer to it.
  void delete_taken_in(std::size_t device, const std::string& path, bool answered) {
    sightings[device].booked[path].push_back(Ledger::Clock::now() + 1h);
    if (answered) ++sightings[device].answered[path];
  }

  Ledger ledger{"t"};
  crash_run::DeleteSightings sightings[2];
};

std::string joined(const crash_run::Findings& findings) { return fmt::format("{}", fmt::join(findings.faults, "\n")); }

struct MarkCase {
  const char* name;
  Side renamed_on;                  // a.md became b.md there, after the edit
  std::optional<std::string> at_a;  // the service's a.md, if it has one
  std::string at_b;                 // the service's b.md
  bool copy_in_folder_b;            // folder B keeps a conflict copy holding the edit
  const char* reported;             // what the one finding says, or "" for none
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class LocalEditChecks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(LocalEditChecks, TraceTheEditThroughRenamesAndConflictCopies) {
  const MarkCase& c = GetParam();
  TwoDevices trial;
  const std::string line = trial.ledger.next_local_mark("a.md");
  trial.ledger.renamed(c.renamed_on, "a.md", "b.md");
  const auto with_edit = [&](const std::string& text) {
    std::string out = text;
    for (std::size_t at = out.find("EDIT"); at != std::string::npos; at = out.find("EDIT")) out.replace(at, 4, line);
    return out;
  };
  Tree service{{"b.md", with_edit(c.at_b)}};
  if (c.at_a) service.emplace("a.md", with_edit(*c.at_a));
  Tree folder_b = service;
  if (c.copy_in_folder_b) folder_b.emplace(kConflictCopy, line);

  crash_run::Findings findings;
  crash_run::check_marks(trial.ledger, trial.folders(service, folder_b), service, findings);

  if (std::string(c.reported).empty()) {
    EXPECT_TRUE(findings.ok()) << joined(findings);
  } else {
    ASSERT_EQ(findings.faults.size(), 1u) << joined(findings);
    EXPECT_NE(findings.faults[0].find(c.reported), std::string::npos) << findings.faults[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoFolders, LocalEditChecks,
    ::testing::Values(
        // A folder moved the file while the other folder's edit kept the old name alive.
        MarkCase{"moved_in_a_folder_kept_under_both_names", Side::kLocal, "seed\nEDIT", "seed\nEDIT", false, ""},
        MarkCase{"renamed_on_the_service_kept_under_both_names", Side::kRemote, "seed\nEDIT", "seed\nEDIT", false,
                 "2 times"},
        MarkCase{"moved_in_a_folder_twice_in_one_name", Side::kLocal, std::nullopt, "seed\nEDITEDIT", false, "2 times"},
        MarkCase{"kept_in_the_other_folders_conflict_copy", Side::kLocal, std::nullopt, "seed\n", true, ""},
        MarkCase{"lost", Side::kLocal, std::nullopt, "seed\n", false, "was lost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalEditChecks, AnEditWhoseConflictCopyWentWithARemovedFolderIsExcused) {
  TwoDevices trial;
  const std::string line = trial.ledger.next_local_mark("a.md");
  const std::string other = trial.ledger.next_local_mark("a.md");
  // The runner kept the first edit aside in a copy, and the folder was removed with the copy in it.
  trial.ledger.conflict_copy_removed(kConflictCopy, "seed\n" + line);
  const Tree service{{"a.md", "seed\n" + other}};

  crash_run::Findings findings;
  crash_run::check_marks(trial.ledger, trial.folders(service, service), service, findings);

  EXPECT_TRUE(findings.ok()) << joined(findings);
  // The other edit is still held to account.
  crash_run::check_marks(trial.ledger, trial.folders(Tree{{"a.md", "seed\n"}}, Tree{}), Tree{{"a.md", "seed\n"}},
                         findings);
  ASSERT_EQ(findings.faults.size(), 1u) << joined(findings);
  EXPECT_NE(findings.faults[0].find("was lost"), std::string::npos) << findings.faults[0];
}

// A restore (the file deleted and written back) that is gone at the end.
struct RestoreCase {
  const char* name;
  bool moved_away_in_folder_a;  // folder A had moved a.md away just before folder B's restore
  bool own_delete_answered;     // folder B's runner heard the service take its delete
  std::size_t reports;          // findings: one for each place that lacks the file
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class RestoreChecks : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreChecks, OnlyARestoreOverItsOwnDeleteMustStay) {
  const RestoreCase& c = GetParam();
  TwoDevices trial;
  std::map<std::string, std::size_t> deleted_rows;
  if (c.moved_away_in_folder_a) {
    trial.ledger.acting_in(0);
    trial.ledger.renamed(Side::kLocal, "a.md", "c.md");
    trial.delete_taken_in(0, "a.md", true);  // the move's delete of the old name
    ++deleted_rows["a.md"];
  }
  const auto deleted_at = Ledger::Clock::now() + 1ms;
  trial.ledger.deleted(Side::kLocal, "a.md");
  if (c.own_delete_answered) {
    trial.delete_taken_in(1, "a.md", true);
    ++deleted_rows["a.md"];
  }
  trial.ledger.restored(Side::kLocal, "a.md", 1, deleted_at, false, true);
  const Tree service{{"c.md", "seed\n"}};

  crash_run::Findings findings;
  crash_run::check_restores_stay(trial.ledger, trial.folders(service, service), deleted_rows, service, findings);

  EXPECT_EQ(findings.faults.size(), c.reports) << joined(findings);
}

INSTANTIATE_TEST_SUITE_P(
    TwoFolders, RestoreChecks,
    ::testing::Values(
        // For folder B the other folder's move is a remote delete, which wins over the same text.
        RestoreCase{"over_the_other_folders_move", true, false, 0},
        RestoreCase{"over_its_own_delete", false, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreChecks, ARemoteRestoreMustReachEveryFolder) {
  TwoDevices trial;
  const auto deleted_at = Ledger::Clock::now();
  trial.ledger.deleted(Side::kRemote, "a.md");
  trial.ledger.remote_written("a.md", "", std::nullopt, "seed\n");
  trial.ledger.restored(Side::kRemote, "a.md", 0, deleted_at, false, true);
  const Tree service{{"a.md", "seed\n"}};
  const std::map<std::string, std::size_t> deleted_rows{{"a.md", 1}};

  crash_run::Findings findings;
  crash_run::check_restores_stay(trial.ledger, trial.folders(service, Tree{}), deleted_rows, service, findings);
  // Nor may the restore's own delete stay on the service or in a folder.
  crash_run::check_deletes_stay(trial.ledger, trial.folders(service, Tree{}), service, findings);

  ASSERT_EQ(findings.faults.size(), 1u) << joined(findings);
  EXPECT_NE(findings.faults[0].find("is gone from folder B"), std::string::npos) << findings.faults[0];
}

// A delete in folder A that its runner took in, of a file every folder held as the service did.
// When the service had deleted the file and written it back just before, the delete stays only if
// A's runner held the restored version (v3) before it deleted; otherwise it deleted an older
// version and the restore rightly wins.
struct DeleteCase {
  const char* name;
  bool tainted_in_b;  // a later kill left folder B's copy looking edited: its runner may send it back
  bool restored_on_the_service_before = false;
  std::optional<std::chrono::milliseconds> held;  // when A's runner held a version, from the delete
  std::uint64_t held_version = 0;
  std::size_t reports = 0;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteChecks : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteChecks, ADeleteTakenInStaysUnlessAnotherFolderOrANewerVersionMayRightlyUndoIt) {
  const DeleteCase& c = GetParam();
  TwoDevices trial;
  if (c.restored_on_the_service_before) {
    const auto remote_deleted_at = Ledger::Clock::now() - 2s;
    trial.ledger.deleted(Side::kRemote, "a.md");
    trial.ledger.remote_written("a.md", "", std::nullopt, "seed\n");
    trial.ledger.restored(Side::kRemote, "a.md", 0, remote_deleted_at, false, true, 3);
    std::this_thread::sleep_for(2ms);
  }
  const auto local_deleted_at = Ledger::Clock::now();
  trial.ledger.deleted_locally("a.md", 0, true);
  if (c.tainted_in_b) trial.ledger.tainted("a.md", 1);
  trial.delete_taken_in(0, "a.md", true);
  if (c.held) trial.sightings[0].versions["a.md"].emplace_back(local_deleted_at + *c.held, c.held_version);
  const Tree service{{"a.md", "seed\n"}};

  crash_run::Findings findings;
  crash_run::check_deletes_stay(trial.ledger, trial.folders(Tree{}, service), service, findings);

  EXPECT_EQ(findings.faults.size(), c.reports) << joined(findings);
  if (c.reports > 0) {
    EXPECT_NE(joined(findings).find("still or again in folder B"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoFolders, DeleteChecks,
    ::testing::Values(DeleteCase{"undone_by_the_service_and_the_other_folder", false, false, std::nullopt, 0, 2},
                      DeleteCase{"the_other_folder_held_an_unsynced_text", true, false, std::nullopt, 0, 0},
                      DeleteCase{"after_a_restore_held_before_the_delete", false, true, -1ms, 3, 2},
                      DeleteCase{"after_a_restore_whose_later_version_was_held", false, true, -1ms, 5, 2},
                      DeleteCase{"after_a_restore_never_held", false, true, std::nullopt, 0, 0},
                      DeleteCase{"after_a_restore_when_only_an_older_version_was_held", false, true, -1ms, 2, 0},
                      DeleteCase{"after_a_restore_held_only_after_the_delete", false, true, 1s, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineLog, VersionsTheRunnerHolds) {
  struct Line {
    const char* text;
    std::optional<std::pair<std::string, std::uint64_t>> held;
  };
  const Line lines[] = {
      {"INFO [halvex] notes ⬇️ remoto aplicado: d/a.md v12", std::pair<std::string, std::uint64_t>{"d/a.md", 12}},
      {"INFO [halvex] notes ✅ local enviado: my file.md v3\r", std::pair<std::string, std::uint64_t>{"my file.md", 3}},
      {"INFO [halvex] remoto rename a.md → d/b.md v7 (materialized=true)",
       std::pair<std::string, std::uint64_t>{"d/b.md", 7}},
      {"INFO [halvex] remoto rename a.md → d/b.md v7 (materialized=false)", std::nullopt},
      {"INFO [halvex] notes remoto rename a.md → b.md v7: b.md já tem o texto sincronizado (v7)", std::nullopt},
      {"INFO [halvex] notes ⬇️ remoto aplicado: a.md", std::nullopt},
      {"INFO [halvex] notes 🗑️ remoto delete OK: a.md", std::nullopt},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(crash_run::version_held_after(line.text), line.held) << line.text;
  }
}

}  // namespace
