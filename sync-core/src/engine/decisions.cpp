// The engine's decisions, each from what was observed to what to do (see decisions.hpp).
#include "decisions.hpp"

#include <utility>

#include "platform/http.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"

namespace sync_core::engine::decide {

namespace {

// "Older" is a strictly smaller rank; equal ranks leave the decision to the exact texts.
bool is_older(std::string_view version, const std::optional<std::string>& than) {
  return version_rank(version) < version_rank(than);
}

}  // namespace

std::optional<std::string> synced_hash(const std::optional<db::FileState>& state) {
  if (!state || !state->last_synced_hash || state->last_synced_hash->empty()) return std::nullopt;
  return state->last_synced_hash;
}

bool holds_unsynced_text(const LocalSide& local, const std::optional<std::string>& synced) {
  return local.kind == LocalSide::Kind::kText && (!synced || local.hash != *synced);
}

// ---- Remote changes

RowRoute route_row(const api::ChangeRow& row, bool held_for_delete) {
  // A held delete waits for the user, whatever kind of row arrives: a write or a rename onto the
  // path would bring back what the user may still confirm as deleted.
  if (held_for_delete) return row.is_delete() ? RowRoute::kResolveHeldDelete : RowRoute::kSkipHeldPath;
  if (row.rename_from) return RowRoute::kRename;
  return row.is_delete() ? RowRoute::kDelete : RowRoute::kContent;
}

bool is_stale(const api::ChangeRow& row, const std::optional<db::FileState>& state) {
  if (!state) return false;
  if (is_older(row.version, state->remote_version)) return true;
  if (state->remote_version != row.version) return false;
  // A rename leaves its version on the old path's tombstone; a delete row is known once the
  // tombstone has its version; any other row once the live file has.
  if (row.rename_from) return true;
  return row.is_delete() ? state->is_deleted : !state->is_deleted;
}

bool is_overtaken_rename(const api::ChangeRow& row, const std::optional<db::FileState>& new_path_state) {
  if (!row.rename_from || *row.rename_from == row.path || !new_path_state) return false;
  return is_older(row.version, new_path_state->remote_version);
}

std::string version_of_fetched(const std::string& row_version, const std::string& answered_version) {
  if (answered_version.empty() || is_older(answered_version, row_version)) return row_version;
  return answered_version;
}

RemoteDeleteAction on_remote_delete(const LocalSide& local, const std::optional<std::string>& synced) {
  // Only the text that was last synced is the file the other side deleted.
  if (local.kind == LocalSide::Kind::kUnreadable) return RemoteDeleteAction::kKeepLocal;
  if (holds_unsynced_text(local, synced)) return RemoteDeleteAction::kKeepLocalAndUpload;
  return RemoteDeleteAction::kRemoveLocal;
}

bool may_be_regression(const RemoteContentFacts& facts) {
  return facts.local.kind == LocalSide::Kind::kText && facts.synced && facts.remote_hash != *facts.synced &&
         facts.local.hash == *facts.synced;
}

RemoteContentAction on_remote_content(const RemoteContentFacts& facts) {
  switch (facts.local.kind) {
    case LocalSide::Kind::kAbsent:
      return RemoteContentAction::kWrite;
    case LocalSide::Kind::kUnreadable:
      return RemoteContentAction::kMoveAsideThenWrite;
    case LocalSide::Kind::kText:
      break;
  }
  const std::string& local = facts.local.hash;
  const std::string& remote = facts.remote_hash;
  // An older text coming back over an untouched file is more likely a mistake elsewhere than an
  // edit: the local file stays and the remote text is put beside it for review.
  if (may_be_regression(facts) && facts.remote_seen_before) return RemoteContentAction::kKeepRemoteAside;
  if (!facts.synced) return remote != local ? RemoteContentAction::kMerge : RemoteContentAction::kWrite;
  const std::string& synced = *facts.synced;
  if (remote == synced && local != remote) return RemoteContentAction::kKeepLocal;
  if (local != synced && remote != local) return RemoteContentAction::kMerge;
  return RemoteContentAction::kWrite;
}

bool is_overtaken_fetch(const std::optional<db::FileState>& listed, const std::optional<db::FileState>& now,
                        std::string_view fetched_version) {
  if (!now || now == listed) return false;
  return now->is_deleted || !is_older(now->remote_version.value_or(std::string()), std::string(fetched_version));
}

TextAtRenameTarget text_at_rename_target(const LocalSide& at_target, const std::optional<std::string>& synced_there,
                                         const std::optional<std::string>& synced_at_old_name) {
  if (at_target.kind != LocalSide::Kind::kText) return TextAtRenameTarget::kUnknown;
  if (synced_there && at_target.hash == *synced_there) return TextAtRenameTarget::kSyncedThere;
  if (synced_at_old_name && at_target.hash == *synced_at_old_name) {
    return TextAtRenameTarget::kRenamedBefore;
  }
  return TextAtRenameTarget::kUnknown;
}

RenameTargetAction on_rename_target(const LocalSide& existing, const std::optional<std::string>& synced_there,
                                    const std::optional<std::string>& synced_at_old_name) {
  const bool replaceable = existing.kind == LocalSide::Kind::kAbsent ||
                           text_at_rename_target(existing, synced_there, synced_at_old_name) !=
                               TextAtRenameTarget::kUnknown;
  return replaceable ? RenameTargetAction::kReplace : RenameTargetAction::kMoveAside;
}

// ---- Merges

MergeSettlement settle_merge(bool accepted, MergeGiveUp give_up) {
  if (accepted) return MergeSettlement::kWriteMerged;
  switch (give_up) {
    case MergeGiveUp::kOneSided:
    case MergeGiveUp::kExhausted:
    case MergeGiveUp::kRejected:
      return MergeSettlement::kKeepBoth;
    case MergeGiveUp::kAuthFailed:
    case MergeGiveUp::kRefusedPath:
    case MergeGiveUp::kPassing:
    case MergeGiveUp::kGone:
    case MergeGiveUp::kNone:  // nothing accepted and no reason given: touch nothing
      break;
  }
  return MergeSettlement::kLeaveLocal;
}

// ---- The local side

ProbeAction on_probe(PathProbe probe) {
  switch (probe) {
    case PathProbe::kRegular:
      return ProbeAction::kRead;
    case PathProbe::kNotRegular:
    case PathProbe::kDirectory:
      return ProbeAction::kSettle;
    case PathProbe::kGone:
      return ProbeAction::kLocalDelete;
    case PathProbe::kParentMissing:
      // A file inside a folder that is itself gone is never a delete of its own.
      return ProbeAction::kSettleWarning;
    case PathProbe::kUnreadable:
      break;
  }
  return ProbeAction::kLeaveDue;
}

ProbeAction on_probe(PathProbe probe, const std::optional<db::FileState>& state) {
  if (probe == PathProbe::kDirectory && names_remote_file(state)) return ProbeAction::kFileBecameFolder;
  return on_probe(probe);
}

bool names_remote_file(const std::optional<db::FileState>& state) {
  if (!state || state->is_deleted || !state->remote_version) return false;
  return !platform::unicode::trim(*state->remote_version).empty();
}

UploadAction before_upload(const UploadFacts& facts) {
  if (facts.cancelled) return {UploadAction::Kind::kCancelled, std::nullopt};
  if (facts.echo) return {UploadAction::Kind::kEcho, std::nullopt};
  // A file at a tombstoned path is always sent, on top of the delete. Most tombstones have no hash
  // at all; one whose local removal is still owed keeps the deleted text's hash, and a file the
  // person wrote back with that very text (a checkout, an undo) is theirs, not the leftover: the
  // tombstone step would otherwise remove it once its rows were settled here as unchanged.
  if (facts.state && !facts.state->is_deleted && facts.state->last_synced_hash == facts.hash) {
    return {UploadAction::Kind::kUnchanged, std::nullopt};
  }
  return {UploadAction::Kind::kUpload, facts.state ? facts.state->remote_version : std::nullopt};
}

UploadFailureAction on_upload_failure(const Error& error) {
  if (api::is_auth_error(error)) return {UploadFailureAction::Kind::kAuthFailed, std::nullopt};
  if (api::is_conflict(error)) return {UploadFailureAction::Kind::kConflict, std::nullopt};
  if (api::is_terminal_client_error(error)) return {UploadFailureAction::Kind::kTerminal, std::nullopt};
  return {UploadFailureAction::Kind::kBackOff, api::retry_after_ms(error)};
}

bool is_unexplained_failure(const Error& error) {
  return error.root_as<api::HttpError>() == nullptr && !platform::http::transport_error_kind(error) &&
         error.root_as<api::UploadCancelled>() == nullptr;
}

ConflictRename on_upload_conflict(const Error& error) {
  ConflictRename out;
  auto info = api::parse_conflict_info(error);
  if (!info || !info->renamed_to) return out;
  // The service's path goes through the same lexical check as every other path it sends; a
  // refused one counts as no rename at all (the merge keeps both texts anyway).
  if (const Status valid = check_relative_path(*info->renamed_to); !valid) {
    out.refused = valid.error();
    return out;
  }
  out.renamed_to = std::move(info->renamed_to);
  return out;
}

// ---- Local deletes

LocalDeleteAction on_local_delete(Presence presence, bool paused, bool marker_present) {
  if (presence == Presence::kPresent) return LocalDeleteAction::kBackAgain;
  if (presence == Presence::kUnknown) return LocalDeleteAction::kPostpone;
  if (!paused) return LocalDeleteAction::kDelete;
  return marker_present ? LocalDeleteAction::kDrainThenDelete : LocalDeleteAction::kHold;
}

VanishedFolderAction on_vanished_folder(std::uint64_t known, std::uint32_t threshold, bool marker_present) {
  if (known == 0) return VanishedFolderAction::kNothingKnown;
  // Outside a pause the marker only lets this folder through; it confirms nothing held.
  if (known < threshold || marker_present) return VanishedFolderAction::kDeleteEach;
  return VanishedFolderAction::kHoldAll;
}

FolderMemberAction on_folder_member(bool auth_failed, Presence presence) {
  if (auth_failed) return FolderMemberAction::kHoldRest;
  return presence == Presence::kMissing ? FolderMemberAction::kDelete : FolderMemberAction::kSkip;
}

}  // namespace sync_core::engine::decide
