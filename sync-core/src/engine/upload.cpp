// Local changes leaving the machine: the checks that come before any request, the plain and the
// streaming upload, and what each answer of the service does to the file state and the outbox.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decisions.hpp"
#include "engine_internal.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/paths.hpp"
#include "sync_core/progress.hpp"

namespace sync_core::engine {

namespace {

// What the path is before anything is read, and why it could not be looked at.
struct Probe {
  using Kind = decide::PathProbe;
  Kind kind = Kind::kUnreadable;
  std::optional<Error> error;  // kUnreadable
};

// Only these say that nothing is at the path. EACCES, ELOOP, EIO and the rest say that the path
// could not be looked at, which must never turn into a remote delete.
bool is_no_such_file(int error) { return error == ENOENT || error == ENOTDIR; }

Probe probe_now(const fs::path& full) {
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return Probe{Probe::Kind::kRegular, {}};
    return Probe{S_ISDIR(st.st_mode) ? Probe::Kind::kDirectory : Probe::Kind::kNotRegular, {}};
  }
  const int stat_error = errno;
  if (!is_no_such_file(stat_error)) return Probe{Probe::Kind::kUnreadable, Error::from_errno(stat_error)};
  // A link is still there and only its target is missing: often a drive that is not mounted
  // right now. The file was not deleted, so it is not deleted remotely either.
  if (::lstat(full.c_str(), &st) == 0) {
    return Probe{Probe::Kind::kUnreadable, Error::from_errno(stat_error).add_context("ligação simbólica sem destino")};
  }
  if (const int lstat_error = errno; !is_no_such_file(lstat_error)) {
    return Probe{Probe::Kind::kUnreadable, Error::from_errno(lstat_error)};
  }
  const fs::path parent = full.parent_path();
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0) return Probe{Probe::Kind::kParentMissing, {}};
  return Probe{Probe::Kind::kGone, {}};
}

// What sync_local_path learns about a path before it decides anything, gathered in one blocking
// job: a push makes one trip to the pool and back before its request instead of four, each a
// wake-up of another thread that a busy machine may serve late.
struct LocalLook {
  Result<fs::path> resolved = fs::path();
  bool own = false;  // in one of the app's own directories
  Probe probe;
  std::optional<EngineCore::NotedRead> read;  // when the probe leads to a read
  std::string hash;                           // of the text read
  bool cancelled = false;
  std::optional<db::FileState> state;
  // A regular file where the store knows live files below the path: a folder the file replaced.
  bool over_known_folder = false;
  // A directory: the live files the store knows below it that are not on disk.
  std::vector<std::string> missing_below;
};

// Nothing at the path, by the entry itself (a dangling link is there).
bool is_missing_now(const fs::path& sync_dir, std::string_view rel) {
  auto path = paths::resolve_in_sync_dir(sync_dir, rel);
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) != 0 && is_no_such_file(errno);
}

}  // namespace

Async<void> EngineCore::sync_local_path(std::string rel) {
  auto look_job = [rel, sync_dir = fs::path(config_.sync_dir), own_dirs = own_dirs_, ops = options_.file_ops,
                   limit = config_.max_file_size_bytes, store = db_] {
    LocalLook look;
    look.resolved = paths::resolve_in_sync_dir(sync_dir, rel);
    if (!look.resolved) return look;
    // Whatever the settings say and however the folder reaches it (a link, a bind mount), nothing
    // in the app's own directories leaves the machine.
    look.own = own_dirs->holds_entry(*look.resolved, /*follow_last=*/true);
    if (look.own) return look;
    look.probe = probe_now(*look.resolved);
    // A folder may stand where the service still holds a file: its state tells.
    if (look.probe.kind == Probe::Kind::kDirectory) {
      look.state = db::file_state(store, rel);
      // The folder may be one that vanished and was made again before its delete was handled (a
      // remote write into it re-creates it): what it lost is known from the store, not from
      // whether it exists now. Files already held wait for the user's decision.
      for (std::string& below : db::list_paths_with_prefix(store, rel + "/")) {
        if (db::is_pending_delete(store, below) || !is_missing_now(sync_dir, below)) continue;
        look.missing_below.push_back(std::move(below));
      }
      // A file still owed a download (a restore, a pull that failed) is missing because the
      // remote side has not written it yet, not because anyone deleted it.
      if (!look.missing_below.empty()) {
        for (const db::PendingPull& pull : db::list_pending_pulls(store, -1)) std::erase(look.missing_below, pull.path);
      }
    }
    if (decide::on_probe(look.probe.kind) != decide::ProbeAction::kRead) return look;
    look.read = read_noting_stat_now(*ops, *look.resolved, limit);
    if (!look.read->text) return look;
    look.hash = hash::hash_content(*look.read->text);
    look.cancelled = db::is_path_cancelled(store, rel);
    look.state = db::file_state(store, rel);
    // Files already held for the user's decision are not asked about again at every push.
    for (const std::string& below : db::list_paths_with_prefix(store, rel + "/")) {
      if (db::is_pending_delete(store, below)) continue;
      look.over_known_folder = true;
      break;
    }
    return look;
  };
  auto looking = platform::runtime::blocking(std::move(look_job));
  LocalLook look = co_await std::move(looking);

  if (!look.resolved) {
    if (!check_relative_path(rel)) {
      // No later attempt can do better: the text of the path itself is refused. Terminal rows are
      // shown to the user instead of being retried forever. A refusal that depends on the links
      // along the path can change, so it is only a read failure.
      detail::log().warn("[halvex] {} ⛔ {} não sincronizado: {}", label_, rel, look.resolved.error());
      auto marking = in_store([rel, error = look.resolved.error().outermost()](const db::StateDb& store) {
        db::mark_journal_terminal_for_path(store, rel, error);
      });
      co_await std::move(marking);
    } else {
      detail::log().warn("[halvex] {} ❌ ler local {}: {}", label_, rel, look.resolved.error());
    }
    co_return;
  }
  auto mark_processed = [this](std::string path) {
    return in_store([path = std::move(path)](const db::StateDb& store) { db::mark_journal_processed_for_path(store, path); });
  };

  if (look.own) {
    detail::log().warn("[halvex] {} ⛔ {} não enviado: fica numa pasta da própria Halvex", label_, rel);
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    co_return;
  }
  const Probe& probe = look.probe;
  switch (decide::on_probe(probe.kind, look.state)) {
    case decide::ProbeAction::kFileBecameFolder: {
      detail::log().info("[halvex] {} 🗑️ {} é agora uma pasta → delete do ficheiro remoto", label_, rel);
      auto deleting = delete_file_now_a_folder(rel);
      if (co_await std::move(deleting)) {
        auto marking = mark_processed(rel);
        co_await std::move(marking);
      }
      co_return;
    }
    case decide::ProbeAction::kLocalDelete: {
      detail::log().info("[halvex] {} 🗑️ local sumiu: {} → handle_local_delete", label_, rel);
      auto deleting = handle_local_delete(rel);
      if (co_await std::move(deleting)) {
        auto marking = mark_processed(rel);
        co_await std::move(marking);
      }
      co_return;
    }
    case decide::ProbeAction::kSettleWarning: {
      detail::log().warn("[halvex] {} ⚠️  pasta pai de {} indisponível — sync ignorado (safety)", label_, rel);
      ++rows_dropped_without_folder_;
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case decide::ProbeAction::kSettle: {
      if (!look.missing_below.empty()) {
        auto deleting = delete_vanished_below(rel, std::move(look.missing_below));
        if (!co_await std::move(deleting)) co_return;
      }
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case decide::ProbeAction::kLeaveDue:
      detail::log().warn("[halvex] {} ❌ ler local {}: {}", label_, rel, *probe.error);
      co_return;
    case decide::ProbeAction::kRead:
      break;
  }

  NotedRead& read = *look.read;
  Result<std::string>& text = read.text;
  if (!text) {
    detail::log().warn("[halvex] {} ❌ ler local {}: {}", label_, rel, text.error());
    if (text.error().outermost() == detail::kNotUtf8) {
      auto refusing = refuse_not_utf8(rel);
      co_await std::move(refusing);
    }
    co_return;
  }

  if (look.over_known_folder) {
    // The folder's files go first, so that the service never holds both; a delete to retry keeps
    // the rows due and the file waits with it.
    detail::log().info("[halvex] {} 🗑️ {} é agora um ficheiro → delete da pasta remota", label_, rel);
    auto deleting = delete_folder_now_a_file(rel);
    if (!co_await std::move(deleting)) {
      detail::log().info("[halvex] {} ⏳ envio de {} adiado até os deletes da pasta que substituiu serem aceites",
                         label_, rel);
      co_return;
    }
  }

  decide::UploadFacts facts;
  facts.hash = std::move(look.hash);
  facts.cancelled = look.cancelled;
  facts.state = std::move(look.state);
  // Consumes the echo entry: asked only when the answer can matter.
  facts.echo = !facts.cancelled && suppressed_->consume_if_match(rel, *text);

  const decide::UploadAction action = decide::before_upload(facts);
  switch (action.kind) {
    case decide::UploadAction::Kind::kCancelled: {
      detail::log().info("[halvex] {} 🚫 upload cancelado pelo utilizador: {}", label_, rel);
      emit(progress::FileCancelled{config_.space_id, rel, 0});
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case decide::UploadAction::Kind::kEcho: {
      detail::log().info("[halvex] {} 🪞 supressed (eco do remoto): {}", label_, rel);
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case decide::UploadAction::Kind::kUnchanged: {
      detail::log().info("[halvex] {} ✅ sem alterações de conteúdo: {}", label_, rel);
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case decide::UploadAction::Kind::kUpload:
      break;
  }

  const std::optional<std::string>& base = action.base;
  const std::string& hash = facts.hash;
  detail::log().info("[halvex] {} ⬆️ upload local: {} ({} bytes, base_v={})", label_, rel, text->size(),
                     base ? std::string_view(*base) : std::string_view("∅"));

  Result<api::UpsertResult> uploaded;
  if (text->size() < api::kStreamPieceBytes) {
    auto uploading = api::upsert_file(*client_, config_, token_, rel, *text, base, route_options());
    uploaded = co_await std::move(uploading);
  } else {
    // Both may run on the HTTP client's thread: they hold copies and shared handles only.
    api::ProgressCallback on_progress = [sender = progress_, space_id = config_.space_id, path = rel](
                                            std::uint64_t done, std::uint64_t total) {
      if (sender) (void)sender->try_send(progress::FileChunkProgress{space_id, path, done, total});
    };
    api::CancelledCallback is_cancelled = [store = db_, path = rel] { return db::is_path_cancelled(store, path); };
    auto uploading = api::upsert_file_chunked(*client_, config_, token_, rel, *text, base, std::move(on_progress),
                                              std::move(is_cancelled), route_options());
    uploaded = co_await std::move(uploading);
  }

  if (uploaded) {
    // The state is stored under the path we sent, whatever path the answer names.
    // What was sent is now the synced text: the next walk need not read it again while the file
    // keeps the metadata it had when it was read.
    std::optional<db::StatCacheEntry> seen;
    if (read.stat) seen = db::StatCacheEntry{rel, *read.stat, hash, read.read_at_ns};
    auto recording = in_store([rel, version = uploaded->version, hash, seen](const db::StateDb& store) {
      db::upsert_file_state(store, rel, version, hash);
      db::mark_journal_processed_for_path(store, rel);
      if (seen) db::record_stats(store, {*seen});
    });
    co_await std::move(recording);
    detail::log().info("[halvex] {} ✅ local enviado: {} v{}", label_, rel, uploaded->version);
    co_return;
  }

  const Error& error = uploaded.error();
  const decide::UploadFailureAction failure = decide::on_upload_failure(error);
  switch (failure.kind) {
    case decide::UploadFailureAction::Kind::kAuthFailed:
      // The rows stay due; the run ends on the flag and the upload is sent after the next sign-in.
      mark_auth_failed("sync_local_path/upsert");
      co_return;
    case decide::UploadFailureAction::Kind::kConflict: {
      auto settling = settle_upload_conflict(rel, std::move(*text), error);
      co_await std::move(settling);
      co_return;
    }
    case decide::UploadFailureAction::Kind::kTerminal: {
      detail::log().warn("[halvex] {} ❌ upsert {}: TERMINAL {:#} — não vai retry", label_, rel, error);
      auto marking = in_store([rel, message = error.outermost()](const db::StateDb& store) {
        db::mark_journal_terminal_for_path(store, rel, message);
      });
      co_await std::move(marking);
      // Shown as a failed file as well as a warning: the file stays unsent until the user acts.
      emit(progress::FileFailed{config_.space_id, rel, error.full()});
      emit(progress::Warning{fmt::format("Upload de '{}' rejeitado pelo servidor ({}). Resolução manual necessária.",
                                         rel, error.outermost())});
      co_return;
    }
    case decide::UploadFailureAction::Kind::kBackOff:
      break;
  }
  const std::optional<std::uint64_t> delay = failure.delay_ms;
  if (delay) {
    detail::log().warn("[halvex] {} ❌ upsert {}: {:#} — Retry-After {}ms (override)", label_, rel, error, *delay);
  } else {
    detail::log().warn("[halvex] {} ❌ upsert {}: {:#} — backoff exponencial", label_, rel, error);
  }
  const bool unexplained = decide::is_unexplained_failure(error);
  auto bumping = in_store([rel, message = error.outermost(), delay, unexplained](const db::StateDb& store) {
    // A push of the start-up's walk has no row of its own: without one, nothing would send it again.
    db::back_off_change(store, rel, message, delay);
    // How many times in a row the path has failed now; only wanted for a failure nothing explains.
    std::int64_t attempts = 0;
    if (unexplained) {
      for (const db::JournalRow& row : db::list_unprocessed_journal(store, -1)) {
        if (row.path == rel) attempts = std::max(attempts, row.attempts);
      }
    }
    return attempts;
  });
  const std::int64_t attempts = co_await std::move(bumping);
  if (attempts == decide::kUnexplainedFailuresBeforeNotice) {
    // Told once, as a warning only: the back-off keeps trying, further and further apart, and a
    // file shown as failed would stay so after a later attempt succeeds.
    emit(progress::Warning{fmt::format(
        "O envio de '{}' falhou {} vezes seguidas ({}). Continua a ser tentado, cada vez mais espaçado.", rel, attempts,
        error.outermost())});
  }
}

Async<void> EngineCore::refuse_not_utf8(std::string rel) {
  // Saved in another encoding (Latin-1, say): no retry reads it differently, so the rows are
  // settled among the given-up changes and the person is told, rather than waiting unseen for
  // good. The service keeps its copy; a save in UTF-8 is a new change and goes up as usual.
  auto marking = in_store([rel](const db::StateDb& store) { db::mark_journal_terminal_for_path(store, rel, detail::kNotUtf8); });
  co_await std::move(marking);
  emit(progress::FileFailed{config_.space_id, rel, std::string(detail::kNotUtf8)});
  emit(progress::Warning{fmt::format(
      "'{}' não é UTF-8 válido e não é sincronizado. Guarda-o de novo em UTF-8 para o enviar; a cópia do serviço "
      "mantém-se.",
      rel)});
}

Async<void> EngineCore::settle_upload_conflict(std::string rel, std::string text, Error error) {
  auto mark_processed = [this](std::string path) {
    return in_store([path = std::move(path)](const db::StateDb& store) { db::mark_journal_processed_for_path(store, path); });
  };

  decide::ConflictRename rename = decide::on_upload_conflict(error);
  if (rename.refused) detail::log().warn("[halvex] {} ⛔ 409 {}: renamed_to ignorado: {}", label_, rel, *rename.refused);

  if (rename.renamed_to) {
    const std::string& renamed_to = *rename.renamed_to;
    // The local edit is kept beside the file's new name; the file at `rel` is left alone and the
    // rename itself reaches the folder from the remote side.
    // The service's text under the new name reaches the folder with the rename.
    auto copying = write_conflict_copy(renamed_to, text, conflicts::CopyOrigin{});
    const std::optional<std::string> copy = co_await std::move(copying);
    if (!copy) {
      // The edit exists only in the local file: keep the rows due so that it is tried again.
      co_return;
    }
    emit(progress::Warning{fmt::format("'{}' foi renomeado para '{}' — sua edição local foi guardada em '{}'.", rel,
                                       renamed_to, *copy)});
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    detail::log().info("[halvex] {} 🏷️ rename-conflict {}→{}; cópia em {}", label_, rel, renamed_to, *copy);
    co_return;
  }

  auto fetching = api::get_file_content(*client_, config_, token_, rel, route_options());
  Result<api::FileContent> remote = co_await std::move(fetching);
  if (!remote) {
    // Nothing to merge with; the rows stay due for the next attempt.
    if (api::is_auth_error(remote.error())) mark_auth_failed("sync_local_path/conflict");
    co_return;
  }

  auto merging = merge_or_keep_both(rel, std::move(text), std::move(*remote));
  const MergeSettled merged = co_await std::move(merging);
  switch (merged.kind) {
    case MergeSettled::Kind::kLocalLeft:  // a refused token is marked on the engine; the rows wait
      if (merged.deferred) {
        auto deferring = defer_merge(rel, *merged.deferred);
        co_await std::move(deferring);
      }
      co_return;
    case MergeSettled::Kind::kCopyFailed:
      detail::log().warn("[halvex] {} ⚠️ 409 {}: cópia de conflito não escrita — ficheiro local mantido", label_, rel);
      co_return;
    case MergeSettled::Kind::kMerged:
    case MergeSettled::Kind::kBothKept:
      break;
  }
  if (!merged.written) {
    // The file still holds the local text. Recording the new version now would make the next
    // push send the local text over the server's (the merge, or the other side's text), dropping
    // the other side's edit; left as it is, the next push merges again and converges.
    if (merged.kind == MergeSettled::Kind::kMerged) {
      detail::log().warn("[halvex] {} ⚠️ 409 {}: merge v{} aceite mas não escrito localmente", label_, rel,
                         merged.version);
    }
    co_return;
  }
  auto recording = in_store([rel, version = merged.version, digest = hash::hash_content(merged.text)](
                                const db::StateDb& store) {
    db::upsert_file_state(store, rel, version, digest);
    db::mark_journal_processed_for_path(store, rel);
  });
  co_await std::move(recording);
  if (merged.kind == MergeSettled::Kind::kMerged) {
    detail::log().warn("[halvex] 409 {}: merge enviado v{}", rel, merged.version);
  } else {
    detail::log().warn("[halvex] 📋 409 merge esgotado — cópia local: {}", merged.copy);
  }
}

}  // namespace sync_core::engine
