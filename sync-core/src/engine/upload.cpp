// Local changes leaving the machine: the checks that come before any request, the plain and the
// streaming upload, and what each answer of the service does to the file state and the outbox.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine_internal.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/progress.hpp"

namespace sync_core::engine {

namespace {

// What the path is before anything is read.
struct Probe {
  enum class Kind : std::uint8_t {
    kRegular,        // a regular file (links followed)
    kNotRegular,     // a directory, device, socket, pipe, or a link to one
    kGone,           // nothing there, and the parent is there: a local delete
    kParentMissing,  // nothing there, nor a readable parent: the parent's own event deletes
    kUnreadable,     // the metadata query failed for another reason than "no such file"
  };
  Kind kind = Kind::kUnreadable;
  std::optional<Error> error;  // kUnreadable
};

// Only these say that nothing is at the path. EACCES, ELOOP, EIO and the rest say that the path
// could not be looked at, which must never turn into a remote delete.
bool is_no_such_file(int error) { return error == ENOENT || error == ENOTDIR; }

Probe probe_now(const fs::path& full) {
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) return Probe{S_ISREG(st.st_mode) ? Probe::Kind::kRegular : Probe::Kind::kNotRegular, {}};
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

struct Recorded {
  bool cancelled = false;
  std::optional<db::FileState> state;
};

}  // namespace

Async<void> EngineCore::sync_local_path(std::string rel) {
  auto resolving = resolve_local(rel);
  Result<fs::path> resolved = co_await std::move(resolving);
  if (!resolved) {
    if (!check_relative_path(rel)) {
      // No later attempt can do better: the text of the path itself is refused. Terminal rows are
      // shown to the user instead of being retried forever. A refusal that depends on the links
      // along the path can change, so it is only a read failure.
      detail::log().warn("[halvex] {} ⛔ {} não sincronizado: {}", label_, rel, resolved.error());
      auto marking = in_store([rel, error = resolved.error().outermost()](const db::StateDb& store) {
        db::mark_journal_terminal_for_path(store, rel, error);
      });
      co_await std::move(marking);
    } else {
      detail::log().warn("[halvex] {} ❌ ler local {}: {}", label_, rel, resolved.error());
    }
    co_return;
  }
  const fs::path full = std::move(*resolved);
  auto mark_processed = [this](std::string path) {
    return in_store([path = std::move(path)](const db::StateDb& store) { db::mark_journal_processed_for_path(store, path); });
  };

  auto probe_job = [full] { return probe_now(full); };
  auto probing = platform::runtime::blocking(std::move(probe_job));
  const Probe probe = co_await std::move(probing);
  switch (probe.kind) {
    case Probe::Kind::kGone: {
      detail::log().info("[halvex] {} 🗑️ local sumiu: {} → handle_local_delete", label_, rel);
      auto deleting = handle_local_delete(rel);
      if (co_await std::move(deleting)) {
        auto marking = mark_processed(rel);
        co_await std::move(marking);
      }
      co_return;
    }
    case Probe::Kind::kParentMissing: {
      detail::log().warn("[halvex] {} ⚠️  pasta pai de {} indisponível — sync ignorado (safety)", label_, rel);
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case Probe::Kind::kNotRegular: {
      auto marking = mark_processed(rel);
      co_await std::move(marking);
      co_return;
    }
    case Probe::Kind::kUnreadable:
      detail::log().warn("[halvex] {} ❌ ler local {}: {}", label_, rel, *probe.error);
      co_return;
    case Probe::Kind::kRegular:
      break;
  }

  auto reading = read_local_file(full, config_.max_file_size_bytes);
  Result<std::string> text = co_await std::move(reading);
  if (!text) {
    detail::log().warn("[halvex] {} ❌ ler local {}: {}", label_, rel, text.error());
    co_return;
  }
  const std::string hash = hash::hash_content(*text);

  auto looking = in_store([rel](const db::StateDb& store) {
    return Recorded{db::is_path_cancelled(store, rel), db::file_state(store, rel)};
  });
  const Recorded recorded = co_await std::move(looking);

  if (recorded.cancelled) {
    detail::log().info("[halvex] {} 🚫 upload cancelado pelo utilizador: {}", label_, rel);
    emit(progress::FileCancelled{config_.space_id, rel, 0});
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    co_return;
  }
  if (suppressed_->consume_if_match(rel, *text)) {
    detail::log().info("[halvex] {} 🪞 supressed (eco do remoto): {}", label_, rel);
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    co_return;
  }
  if (recorded.state && recorded.state->last_synced_hash == hash) {
    detail::log().info("[halvex] {} ✅ sem alterações de conteúdo: {}", label_, rel);
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    co_return;
  }

  // The deleted flag is not looked at: a file re-created over a tombstone is uploaded against the
  // tombstone's version.
  const std::optional<std::string> base = recorded.state ? recorded.state->remote_version : std::nullopt;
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
    auto recording = in_store([rel, version = uploaded->version, hash](const db::StateDb& store) {
      db::upsert_file_state(store, rel, version, hash);
      db::mark_journal_processed_for_path(store, rel);
    });
    co_await std::move(recording);
    detail::log().info("[halvex] {} ✅ local enviado: {} v{}", label_, rel, uploaded->version);
    co_return;
  }

  const Error& error = uploaded.error();
  if (api::is_auth_error(error)) {
    // The rows stay due; the run ends on the flag and the upload is sent after the next sign-in.
    mark_auth_failed("sync_local_path/upsert");
    co_return;
  }
  if (api::is_conflict(error)) {
    auto settling = settle_upload_conflict(rel, std::move(*text), error);
    co_await std::move(settling);
    co_return;
  }
  if (api::is_terminal_client_error(error)) {
    detail::log().warn("[halvex] {} ❌ upsert {}: TERMINAL {:#} — não vai retry", label_, rel, error);
    auto marking = in_store([rel, message = error.outermost()](const db::StateDb& store) {
      db::mark_journal_terminal_for_path(store, rel, message);
    });
    co_await std::move(marking);
    emit(progress::Warning{fmt::format("Upload de '{}' rejeitado pelo servidor ({}). Resolução manual necessária.",
                                       rel, error.outermost())});
    co_return;
  }
  const std::optional<std::uint64_t> delay = api::retry_after_ms(error);
  if (delay) {
    detail::log().warn("[halvex] {} ❌ upsert {}: {:#} — Retry-After {}ms (override)", label_, rel, error, *delay);
  } else {
    detail::log().warn("[halvex] {} ❌ upsert {}: {:#} — backoff exponencial", label_, rel, error);
  }
  auto bumping = in_store([rel, message = error.outermost(), delay](const db::StateDb& store) {
    db::bump_journal_attempt_with_backoff(store, rel, message, delay);
  });
  co_await std::move(bumping);
}

Async<void> EngineCore::settle_upload_conflict(std::string rel, std::string text, Error error) {
  auto mark_processed = [this](std::string path) {
    return in_store([path = std::move(path)](const db::StateDb& store) { db::mark_journal_processed_for_path(store, path); });
  };

  std::optional<std::string> renamed_to;
  if (auto info = api::parse_conflict_info(error); info && info->renamed_to) {
    // The service's path goes through the same lexical check as every other path it sends; a
    // refused one counts as no rename at all (the merge below keeps both texts anyway).
    if (const Status valid = check_relative_path(*info->renamed_to); valid) {
      renamed_to = std::move(info->renamed_to);
    } else {
      detail::log().warn("[halvex] {} ⛔ 409 {}: renamed_to ignorado: {}", label_, rel, valid.error());
    }
  }

  if (renamed_to) {
    // The local edit is kept beside the file's new name; the file at `rel` is left alone and the
    // rename itself reaches the folder from the remote side.
    auto copying = write_conflict_copy(*renamed_to, text);
    const std::optional<std::string> copy = co_await std::move(copying);
    if (!copy) {
      // The edit exists only in the local file: keep the rows due so that it is tried again.
      co_return;
    }
    emit(progress::Warning{fmt::format("'{}' foi renomeado para '{}' — sua edição local foi guardada em '{}'.", rel,
                                       *renamed_to, *copy)});
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    detail::log().info("[halvex] {} 🏷️ rename-conflict {}→{}; cópia em {}", label_, rel, *renamed_to, *copy);
    co_return;
  }

  auto fetching = api::get_file_content(*client_, config_, token_, rel, route_options());
  Result<api::FileContent> remote = co_await std::move(fetching);
  if (!remote) {
    // Nothing to merge with; the rows stay due for the next attempt.
    if (api::is_auth_error(remote.error())) mark_auth_failed("sync_local_path/conflict");
    co_return;
  }

  auto merging = upsert_merged_with_retry(rel, std::move(text), std::move(*remote));
  MergeUploadResult merged = co_await std::move(merging);

  if (merged.accepted) {
    const std::string final_hash = hash::hash_content(merged.accepted->text);
    auto unqueueing = in_store([rel](const db::StateDb& store) { db::remove_pending_merge_push(store, rel); });
    co_await std::move(unqueueing);
    auto writing = write_remote_text(rel, merged.accepted->text);
    if (!co_await std::move(writing)) {
      // The service holds the merge but the file still holds the local text. Recording the new
      // version now would make the next push send the local text over the merge, dropping the
      // other side's edit; left as it is, the next push merges again and converges.
      detail::log().warn("[halvex] {} ⚠️ 409 {}: merge v{} aceite mas não escrito localmente", label_, rel,
                         merged.accepted->version);
      co_return;
    }
    auto recording = in_store([rel, version = merged.accepted->version, final_hash](const db::StateDb& store) {
      db::upsert_file_state(store, rel, version, final_hash);
    });
    co_await std::move(recording);
    detail::log().warn("[halvex] 409 {}: merge enviado v{}", rel, merged.accepted->version);
    auto marking = mark_processed(rel);
    co_await std::move(marking);
    co_return;
  }

  switch (merged.give_up) {
    case MergeGiveUp::kAuthFailed:  // marked on the engine; the rows wait for the next sign-in
    case MergeGiveUp::kRefusedPath:  // logged; nothing was sent or written
    case MergeGiveUp::kNone:
      co_return;
    case MergeGiveUp::kOneSided:
    case MergeGiveUp::kExhausted:
    case MergeGiveUp::kRejected:
      break;
  }

  // Both sides are kept: the newest local text in a conflict copy, and only once that copy is
  // written, the server's text under the file's own name.
  auto copying = write_conflict_copy(rel, merged.local_text);
  const std::optional<std::string> copy = co_await std::move(copying);
  if (!copy) {
    detail::log().warn("[halvex] {} ⚠️ 409 {}: cópia de conflito não escrita — ficheiro local mantido", label_, rel);
    co_return;
  }
  auto writing = write_remote_text(rel, merged.server.content);
  if (!co_await std::move(writing)) {
    // The file still holds the local text: recording the server's version would let the next push
    // replace the server's text with it.
    co_return;
  }
  auto recording = in_store([rel, server = merged.server](const db::StateDb& store) {
    db::upsert_file_state(store, rel, server.version, hash::hash_content(server.content));
    db::remove_pending_merge_push(store, rel);
  });
  co_await std::move(recording);
  detail::log().warn("[halvex] 📋 409 merge esgotado — cópia local: {}", *copy);
  auto marking = mark_processed(rel);
  co_await std::move(marking);
}

}  // namespace sync_core::engine
