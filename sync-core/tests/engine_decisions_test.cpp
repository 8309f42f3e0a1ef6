// The engine's decisions on their own: what to do with a remote change, a local path about to be
// uploaded, an upload's answer, a merge's outcome and a local delete, from what was observed. No
// folder, no service: hashes are plain labels ("S" the last synced text, "L" local, "R" remote).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../src/engine/decisions.hpp"
#include "platform/http.hpp"
#include "sync_core/api.hpp"

namespace {

namespace api = sync_core::api;
namespace db = sync_core::db;
namespace decide = sync_core::engine::decide;
using decide::LocalSide;
using sync_core::engine::MergeGiveUp;

// A typed empty value for the table cells that mean "no text was ever synced here".
const std::optional<std::string> kNoSync;

// A live state has its deleted flag off and carries the hash of the last synced text.
db::FileState live(std::string version, std::string hash) { return db::FileState{std::move(version), std::move(hash), false}; }
// A tombstone keeps the version of the delete but has an empty hash and the deleted flag on. The
// version still matters: stale checks compare with it, and a re-created file is uploaded on top of
// it.
db::FileState tombstone(std::string version) { return db::FileState{std::move(version), std::string(), true}; }

// The three builders differ in the fields that tell the kinds of row apart. A content row carries
// a text, a delete row the deleted flag, and a rename row neither of them but the old path in its
// last field.
api::ChangeRow content_row(std::string version) {
  return api::ChangeRow{"a.md", std::string("text\n"), std::move(version), std::nullopt, std::nullopt};
}
api::ChangeRow delete_row(std::string version) {
  return api::ChangeRow{"a.md", std::nullopt, std::move(version), true, std::nullopt};
}
// The row is filed under the new path, b.md, and names a.md as the old one, so checks about the
// old path have to read the last field.
api::ChangeRow rename_row(std::string version) {
  return api::ChangeRow{"b.md", std::nullopt, std::move(version), std::nullopt, std::string("a.md")};
}

// ---- Remote changes

TEST(RemoteRowDecisionTest, AHeldDeleteWaitsForTheUserWhateverRowArrives) {
  struct Case {
    const char* name;
    api::ChangeRow row;
    bool held;
    decide::RowRoute route;
  };
  // The hold is looked at before the kind of row. On a held path a delete settles what was held,
  // while a text or a rename is skipped so that neither undoes a choice still open to the user.
  const std::vector<Case> cases = {
      {"held, delete", delete_row("5"), true, decide::RowRoute::kResolveHeldDelete},
      {"held, content", content_row("5"), true, decide::RowRoute::kSkipHeldPath},
      {"held, rename onto it", rename_row("5"), true, decide::RowRoute::kSkipHeldPath},
      {"rename", rename_row("5"), false, decide::RowRoute::kRename},
      {"delete", delete_row("5"), false, decide::RowRoute::kDelete},
      {"content", content_row("5"), false, decide::RowRoute::kContent},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::route_row(c.row, c.held), c.route) << c.name;
}

TEST(RemoteRowDecisionTest, StaleRowsAreOlderOrAlreadyHeld) {
  struct Case {
    const char* name;
    api::ChangeRow row;
    std::optional<db::FileState> state;
    bool stale;
  };
  // An older version is stale for content and deletes alike; the kinds differ when versions are
  // equal. Content at version 7 is stale against a live 7 but not against a tombstone 7, a delete
  // at 3 the other way round, and a rename at 4 is stale against either. Versions that are not
  // numbers and differ have no order, so the row is applied.
  const std::vector<Case> cases = {
      {"content, no state", content_row("1"), std::nullopt, false},
      {"content, newer", content_row("10"), live("9", "S"), false},  // ranks, not texts: 10 > 9
      {"content, older", content_row("9"), live("10", "S"), true},
      {"content, same version", content_row("7"), live("7", "S"), true},
      {"content, same version as a tombstone", content_row("7"), tombstone("7"), false},
      {"content, non-numeric versions differ", content_row("abc"), live("abd", "S"), false},
      {"delete, no state", delete_row("3"), std::nullopt, false},
      {"delete, older", delete_row("2"), live("3", "S"), true},
      {"delete, same version of a live file", delete_row("3"), live("3", "S"), false},
      {"delete, same version as its tombstone", delete_row("3"), tombstone("3"), true},
      {"rename, same version as the old path", rename_row("4"), live("4", "S"), true},
      {"rename, applied: its tombstone at the old path", rename_row("4"), tombstone("4"), true},
      {"rename, after a delete of the old path", rename_row("5"), tombstone("4"), false},
      {"rename, newer", rename_row("5"), live("4", "S"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::is_stale(c.row, c.state), c.stale) << c.name;
}

TEST(RemoteRowDecisionTest, AFetchedTextKeepsTheVersionTheServiceAnsweredWith) {
  struct Case {
    const char* name;
    std::string row;
    std::string answered;
    std::string recorded;
  };
  // The higher number wins, so row 9 with answer 12 is recorded as 12, and row 10 with answer 9
  // stays at 10. An empty answer leaves the row's version, and where neither is a number the
  // answer is taken.
  const std::vector<Case> cases = {
      {"newer than the row", "9", "12", "12"},
      {"ranks, not texts", "9", "10", "10"},
      {"the row's own", "7", "7", "7"},
      {"none answered", "7", "", "7"},
      {"older than the row", "10", "9", "10"},
      {"neither a number: the answer", "abd", "abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::version_of_fetched(c.row, c.answered), c.recorded) << c.name;
}


TEST(RemoteRowDecisionTest, AFetchedPullIsOvertakenOnlyByAStateThatMovedOnToItsVersionOrPast) {
  // A pull is listed, fetched and then applied, and the state can change in between. The case
  // holds the state at listing time and the state now, next to the version that was fetched.
  struct Case {
    const char* name;
    std::optional<db::FileState> listed;
    std::optional<db::FileState> now;
    std::string fetched;
    bool overtaken;
  };
  // Two things must hold: the state changed since listing, and it now stands at the fetched
  // version or past it. From 3 to 7 with 5 fetched is overtaken, from 3 to 4 is not. A tombstone
  // that appeared meanwhile wins even with the older version 4, while a state that vanished does
  // not stop the pull.
  const std::vector<Case> cases = {
      {"unchanged, naming the fetched version (a missing file)", live("5", "S"), live("5", "S"), "5", false},
      {"unchanged, older", live("3", "S"), live("3", "S"), "5", false},
      {"moved on to a newer version", live("3", "S"), live("7", "N"), "5", true},
      {"moved on to the fetched version", live("3", "S"), live("5", "N"), "5", true},
      {"moved on, but still older", live("3", "S"), live("4", "N"), "5", false},
      {"first recorded meanwhile, newer", std::nullopt, live("6", "N"), "5", true},
      {"deleted meanwhile", live("3", "S"), tombstone("4"), "5", true},
      {"forgotten meanwhile", live("3", "S"), std::nullopt, "5", false},
      {"ranks, not texts", live("3", "S"), live("9", "N"), "10", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::is_overtaken_fetch(c.listed, c.now, c.fetched), c.overtaken) << c.name;
}
TEST(RemoteDeleteDecisionTest, OnlyTheLastSyncedTextIsRemoved) {
  struct Case {
    const char* name;
    LocalSide local;
    std::optional<std::string> synced;
    decide::RemoteDeleteAction action;
  };
  // The local text may go only if its hash equals the synced one. Any other text is kept and
  // uploaded. Something unreadable can be neither compared nor uploaded as a text, so it is kept
  // and nothing more.
  const std::vector<Case> cases = {
      {"nothing there", LocalSide::absent(), "S", decide::RemoteDeleteAction::kRemoveLocal},
      {"the synced text", LocalSide::text("S"), "S", decide::RemoteDeleteAction::kRemoveLocal},
      {"an edit not yet synced", LocalSide::text("L"), "S", decide::RemoteDeleteAction::kKeepLocalAndUpload},
      {"a text never synced", LocalSide::text("L"), kNoSync, decide::RemoteDeleteAction::kKeepLocalAndUpload},
      {"unreadable, synced before", LocalSide::unreadable(), "S", decide::RemoteDeleteAction::kKeepLocal},
      {"unreadable, never synced", LocalSide::unreadable(), kNoSync, decide::RemoteDeleteAction::kKeepLocal},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::on_remote_delete(c.local, c.synced), c.action) << c.name;
}

TEST(RemoteContentDecisionTest, ALocalEditIsNeverWrittenOver) {
  using Action = decide::RemoteContentAction;
  // Each case gives three hashes and whether the remote text was seen before, with the answers of
  // two functions: what to do, and whether the change could be a step back to an older text.
  struct Case {
    const char* name;
    std::optional<std::string> synced;
    LocalSide local;
    std::string remote;
    bool seen_before;
    Action action;
    bool may_regress;
  };
  // The choice follows from which side differs from the synced hash. S, S, R writes the remote
  // text, S, L, S keeps the local one, and S, L, R merges. Equal texts on both sides need no merge
  // even when never synced. A remote text seen before matters only over an untouched file, where
  // it is put aside instead of written.
  const std::vector<Case> cases = {
      {"no local file", "S", LocalSide::absent(), "R", false, Action::kWrite, false},
      {"unreadable local file", "S", LocalSide::unreadable(), "R", false, Action::kMoveAsideThenWrite, false},
      {"unreadable, remote equals synced", "S", LocalSide::unreadable(), "S", false, Action::kMoveAsideThenWrite,
       false},
      {"only the remote side changed", "S", LocalSide::text("S"), "R", false, Action::kWrite, true},
      {"an older text comes back over an untouched file", "S", LocalSide::text("S"), "R", true,
       Action::kKeepRemoteAside, true},
      {"only the local side changed", "S", LocalSide::text("L"), "S", false, Action::kKeepLocal, false},
      {"only the local side changed, remote seen before", "S", LocalSide::text("L"), "S", true, Action::kKeepLocal,
       false},
      {"both sides changed", "S", LocalSide::text("L"), "R", false, Action::kMerge, false},
      {"both sides changed, remote seen before", "S", LocalSide::text("L"), "R", true, Action::kMerge, false},
      {"both sides made the same edit", "S", LocalSide::text("X"), "X", false, Action::kWrite, false},
      {"never synced, texts differ", kNoSync, LocalSide::text("L"), "R", false, Action::kMerge, false},
      {"never synced, same text", kNoSync, LocalSide::text("X"), "X", false, Action::kWrite, false},
      {"nothing changed", "S", LocalSide::text("S"), "S", false, Action::kWrite, false},
  };
  for (const Case& c : cases) {
    decide::RemoteContentFacts facts;
    facts.synced = c.synced;
    facts.local = c.local;
    facts.remote_hash = c.remote;
    facts.remote_seen_before = c.seen_before;
    EXPECT_EQ(decide::on_remote_content(facts), c.action) << c.name;
    // This answer does not depend on whether the text was seen before: both rows with S, S and R
    // give true. It needs a readable local file that equals the synced text and a remote text that
    // differs.
    EXPECT_EQ(decide::may_be_regression(facts), c.may_regress) << c.name;
  }
}

// Without this rule a deleted file or one with no recorded hash would offer something to compare
// with, and a local text there could pass for already synced.
TEST(RemoteContentDecisionTest, ATombstoneOrAnEmptyHashCountsAsNeverSynced) {
  EXPECT_EQ(decide::synced_hash(std::nullopt), std::nullopt);
  EXPECT_EQ(decide::synced_hash(tombstone("3")), std::nullopt);
  // A live state can lack a hash too. Its version alone says nothing about the text, so it also
  // counts as never synced.
  EXPECT_EQ(decide::synced_hash(db::FileState{"3", std::nullopt, false}), std::nullopt);
  EXPECT_EQ(decide::synced_hash(live("3", "S")), "S");
}

TEST(RenameDecisionTest, UnsyncedContentAtTheNewPathIsKeptAside) {
  using Action = decide::RenameTargetAction;
  using Text = decide::TextAtRenameTarget;
  struct Case {
    const char* name;
    LocalSide existing;
    std::optional<std::string> synced_there;
    std::optional<std::string> synced_at_old_name;
    Action action;
    Text text;  // when nothing could move there
  };
  // What stands at the new path may be replaced if it is the text synced there or the text of the
  // old name, which a stopped run can have moved already. The hash "L" matches neither and is
  // moved aside. Something unreadable is moved aside too, even though both hashes are known.
  const std::vector<Case> cases = {
      {"nothing there", LocalSide::absent(), kNoSync, "O", Action::kReplace, Text::kUnknown},
      {"what was last synced there", LocalSide::text("S"), "S", "O", Action::kReplace, Text::kSyncedThere},
      {"the old name's text, moved by a stopped run", LocalSide::text("O"), kNoSync, "O", Action::kReplace,
       Text::kRenamedBefore},
      {"an edit of what was synced there", LocalSide::text("L"), "S", "O", Action::kMoveAside, Text::kUnknown},
      {"a text never synced", LocalSide::text("L"), kNoSync, kNoSync, Action::kMoveAside, Text::kUnknown},
      {"something that is no text", LocalSide::unreadable(), "S", "S", Action::kMoveAside, Text::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide::on_rename_target(c.existing, c.synced_there, c.synced_at_old_name), c.action) << c.name;
    // The same facts are put to a second function, which names whose text it is. kUnknown goes
    // with every move aside, but also with an empty path, where there is no text to name.
    EXPECT_EQ(decide::text_at_rename_target(c.existing, c.synced_there, c.synced_at_old_name), c.text) << c.name;
  }
}

// ---- Merges

TEST(MergeDecisionTest, BothSidesAreKeptUnlessNothingMayBeWritten) {
  using Settlement = decide::MergeSettlement;
  struct Case {
    const char* name;
    bool accepted;
    MergeGiveUp give_up;
    Settlement settlement;
  };
  // Three reasons end in both sides being kept, because retrying the same merge would not help:
  // one-sided, exhausted and rejected. The others leave the local file as it is. The last row has
  // no result and no reason, and it also leaves the file alone.
  const std::vector<Case> cases = {
      {"accepted", true, MergeGiveUp::kNone, Settlement::kWriteMerged},
      {"one-sided merge", false, MergeGiveUp::kOneSided, Settlement::kKeepBoth},
      {"exhausted", false, MergeGiveUp::kExhausted, Settlement::kKeepBoth},
      {"rejected for good", false, MergeGiveUp::kRejected, Settlement::kKeepBoth},
      {"token refused", false, MergeGiveUp::kAuthFailed, Settlement::kLeaveLocal},
      {"path refused", false, MergeGiveUp::kRefusedPath, Settlement::kLeaveLocal},
      {"put off by a passing failure", false, MergeGiveUp::kPassing, Settlement::kLeaveLocal},
      {"put off: the path is gone from the service", false, MergeGiveUp::kGone, Settlement::kLeaveLocal},
      {"nothing accepted, no reason", false, MergeGiveUp::kNone, Settlement::kLeaveLocal},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::settle_merge(c.accepted, c.give_up), c.settlement) << c.name;
}

// ---- The local side

TEST(LocalPathDecisionTest, OnlyAMissingPathWithItsParentIsADelete) {
  using Probe = decide::PathProbe;
  using Action = decide::ProbeAction;
  struct Case {
    Probe probe;
    Action action;
  };
  // A missing path counts as a delete only while its parent still exists. With the parent gone
  // too, the path is settled with a warning and no delete is sent. A path that cannot be read
  // stays due, so it is looked at again.
  const std::vector<Case> cases = {
      {Probe::kRegular, Action::kRead},
      {Probe::kNotRegular, Action::kSettle},
      {Probe::kGone, Action::kLocalDelete},
      {Probe::kParentMissing, Action::kSettleWarning},
      {Probe::kUnreadable, Action::kLeaveDue},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::on_probe(c.probe), c.action) << static_cast<int>(c.probe);
}

TEST(LocalPathDecisionTest, ChecksBeforeTheUploadComeInOrder) {
  using Kind = decide::UploadAction::Kind;
  struct Case {
    const char* name;
    bool cancelled;
    bool echo;
    std::optional<db::FileState> state;
    decide::UploadAction action;
  };
  // The first check that applies decides, in the order cancelled, echo, unchanged, upload. An
  // upload names the version of the state as its base, a tombstone's included, so a re-created
  // file goes up on 8. A tombstone with the same hash is still uploaded, since unchanged applies
  // to live files only.
  const std::vector<Case> cases = {
      {"cancelled beats an echo", true, true, live("3", "H"), {Kind::kCancelled, std::nullopt}},
      {"echo beats unchanged", false, true, live("3", "H"), {Kind::kEcho, std::nullopt}},
      {"unchanged", false, false, live("3", "H"), {Kind::kUnchanged, std::nullopt}},
      {"edited", false, false, live("3", "S"), {Kind::kUpload, "3"}},
      {"new file", false, false, std::nullopt, {Kind::kUpload, std::nullopt}},
      {"re-created over a tombstone", false, false, tombstone("8"), {Kind::kUpload, "8"}},
      // The deleted text written back where its removal was owed: the person's, not the leftover.
      {"deleted text over a tombstone that owes its removal", false, false, db::FileState{"8", "H", true},
       {Kind::kUpload, "8"}},
      {"state without a version", false, false, db::FileState{std::nullopt, "S", false}, {Kind::kUpload, std::nullopt}},
  };
  for (const Case& c : cases) {
    decide::UploadFacts facts;
    facts.cancelled = c.cancelled;
    facts.echo = c.echo;
    facts.state = c.state;
    // The local hash is the same in every row, so "H" in a state means an unchanged text and "S"
    // an edited one.
    facts.hash = "H";
    EXPECT_EQ(decide::before_upload(facts), c.action) << c.name;
  }
}

TEST(LocalPathDecisionTest, AFailedUploadIsSettledByItsClass) {
  using Kind = decide::UploadFailureAction::Kind;
  struct Case {
    const char* name;
    sync_core::engine::Error error;
    decide::UploadFailureAction action;
  };
  // Context is added on top of the HTTP error so that each row also shows that the status is found
  // beneath it.
  auto http = [](std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt) {
    return api::make_http_error(api::HttpError{status, "{}", retry_after}).add_context("upload PUT");
  };
  // Refused credentials and conflicts have their own outcomes. Other client errors such as 422 and
  // 404 are terminal, because the same request would be refused again. Server errors and a missing
  // answer back off, and a wait named by the service is passed on unchanged, 7000 in and 7000 out.
  const std::vector<Case> cases = {
      {"401", http(401), {Kind::kAuthFailed, std::nullopt}},
      {"403", http(403), {Kind::kAuthFailed, std::nullopt}},
      {"409", http(409), {Kind::kConflict, std::nullopt}},
      {"422", http(422), {Kind::kTerminal, std::nullopt}},
      {"404", http(404), {Kind::kTerminal, std::nullopt}},
      {"503 with Retry-After", http(503, 7000), {Kind::kBackOff, 7000}},
      {"500", http(500), {Kind::kBackOff, std::nullopt}},
      {"no answer at all", sync_core::engine::Error("connection reset"), {Kind::kBackOff, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::on_upload_failure(c.error), c.action) << c.name;
}

TEST(LocalPathDecisionTest, OnlyAFailureNeitherTheServiceNorTheNetworkExplainsIsUnexplained) {
  using sync_core::engine::Error;
  using platform::http::TransportError;
  struct Case {
    const char* name;
    Error error;
    bool unexplained;
  };
  // A failure is explained if its cause is an HTTP status, a transport error or the user's cancel,
  // even with context on top. An answer that arrived but cannot be used has none of these causes
  // and is the one unexplained row.
  const std::vector<Case> cases = {
      {"a status", api::make_http_error(api::HttpError{503, "{}", std::nullopt}).add_context("commit-put"), false},
      {"the network", Error::with_cause(TransportError{TransportError::Kind::kConnect}, "refused").add_context("send"),
       false},
      {"the user's cancel", Error::with_cause(api::UploadCancelled{}, std::string(api::kCancelledByUser)), false},
      {"an answer that cannot be used", Error("prepare-put resposta inesperada: {}").add_context("parse"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::is_unexplained_failure(c.error), c.unexplained) << c.name;
}

TEST(LocalPathDecisionTest, AFolderStandsForAFileOnlyWhereTheServiceHoldsALiveOne) {
  using Probe = decide::PathProbe;
  using Action = decide::ProbeAction;
  struct Case {
    const char* name;
    Probe probe;
    std::optional<db::FileState> state;
    Action action;
  };
  // A folder replaces a file only if the state is live and has a usable version. The version " "
  // is blank and counts as none, and a tombstone has no file left to replace. Other things that
  // are not regular files, such as a pipe, are settled even over a synced file.
  const std::vector<Case> cases = {
      {"folder over a synced file", Probe::kDirectory, db::FileState{"3", "H", false}, Action::kFileBecameFolder},
      {"folder over a tombstone", Probe::kDirectory, db::FileState{"4", "", true}, Action::kSettle},
      {"folder over a blank version", Probe::kDirectory, db::FileState{" ", "H", false}, Action::kSettle},
      {"folder never a file", Probe::kDirectory, std::nullopt, Action::kSettle},
      {"a pipe over a synced file", Probe::kNotRegular, db::FileState{"3", "H", false}, Action::kSettle},
      {"a file", Probe::kRegular, db::FileState{"3", "H", false}, Action::kRead},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::on_probe(c.probe, c.state), c.action) << c.name;
}

TEST(LocalPathDecisionTest, AConflictNamesARenameOnlyWithAUsablePath) {
  // Two results are checked apart, so that a rename to an unusable path is not mistaken for a
  // conflict without a rename.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> renamed_to;
    bool refused;
  };
  // A new path that climbs out of the folder or is absolute gives no target but is reported as
  // refused. A body without a rename, or one that is not JSON, gives neither, which leaves an
  // ordinary conflict.
  const std::vector<Case> cases = {
      {"renamed", R"({"message":"renamed","path":"a/old.md","renamed_to":"b/new.md"})", "b/new.md", false},
      {"renamed out of the folder", R"({"message":"renamed","renamed_to":"../x.md"})", std::nullopt, true},
      {"renamed to an absolute path", R"({"message":"renamed","renamed_to":"/etc/x"})", std::nullopt, true},
      {"no rename", R"({"message":"stale base","currentVersion":"4"})", std::nullopt, false},
      {"no readable body", "not json", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const decide::ConflictRename rename =
        decide::on_upload_conflict(api::make_http_error(api::HttpError{409, c.body, std::nullopt}));
    EXPECT_EQ(rename.renamed_to, c.renamed_to) << c.name;
    EXPECT_EQ(rename.refused.has_value(), c.refused) << c.name;
  }
}

// ---- Local deletes

TEST(LocalDeleteDecisionTest, NothingIsDeletedThatCouldNotBeSeenGone) {
  using decide::Presence;
  using Action = decide::LocalDeleteAction;
  struct Case {
    const char* name;
    Presence presence;
    bool paused;
    bool marker;
    Action action;
  };
  // Presence is decided first. A file that is back, or that could not be looked at, is never
  // deleted, whatever the other two flags say. The pause matters only for a missing file, and the
  // marker only for a missing file during a pause, where it turns the hold into a drain followed
  // by the delete.
  const std::vector<Case> cases = {
      {"back again", Presence::kPresent, false, false, Action::kBackAgain},
      {"back again while paused", Presence::kPresent, true, false, Action::kBackAgain},
      {"could not be looked at", Presence::kUnknown, false, false, Action::kPostpone},
      {"could not be looked at, marker present", Presence::kUnknown, true, true, Action::kPostpone},
      {"gone", Presence::kMissing, false, false, Action::kDelete},
      {"gone while paused", Presence::kMissing, true, false, Action::kHold},
      {"gone while paused, marker present", Presence::kMissing, true, true, Action::kDrainThenDelete},
  };
  for (const Case& c : cases) EXPECT_EQ(decide::on_local_delete(c.presence, c.paused, c.marker), c.action) << c.name;
}

TEST(LocalDeleteDecisionTest, AVanishedFolderAtTheThresholdIsHeld) {
  using Action = decide::VanishedFolderAction;
  struct Case {
    std::uint64_t known;
    bool marker;
    Action action;
  };
  // With a threshold of 10, nine known files are deleted one by one and ten are held together, so
  // the limit itself already holds. The marker lifts the hold at ten. A folder with no known files
  // needs no action at all.
  const std::vector<Case> cases = {
      {0, false, Action::kNothingKnown}, {1, false, Action::kDeleteEach}, {9, false, Action::kDeleteEach},
      {10, false, Action::kHoldAll},     {10, true, Action::kDeleteEach}, {5000, false, Action::kHoldAll},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide::on_vanished_folder(c.known, 10, c.marker), c.action) << fmt::format("{} {}", c.known, c.marker);
  }
}

TEST(LocalDeleteDecisionTest, AFolderMemberIsDeletedOnlyWhenMissingAndSignedIn) {
  using decide::Presence;
  using Action = decide::FolderMemberAction;
  EXPECT_EQ(decide::on_folder_member(false, Presence::kMissing), Action::kDelete);
  EXPECT_EQ(decide::on_folder_member(false, Presence::kPresent), Action::kSkip);
  // Doubt counts as presence here: a member that could not be looked at is skipped like one that
  // is still there.
  EXPECT_EQ(decide::on_folder_member(false, Presence::kUnknown), Action::kSkip);
  // With the first argument true, even a member known to be missing is not deleted, and the answer
  // covers the rest of the folder as well, not just this one.
  EXPECT_EQ(decide::on_folder_member(true, Presence::kMissing), Action::kHoldRest);
}

}  // namespace
