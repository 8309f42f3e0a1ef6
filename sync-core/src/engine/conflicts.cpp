// Merged uploads that keep trying while the server keeps changing, and what the user is left with
// when they cannot succeed: a conflict copy of the local text and a marker file describing both.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "decisions.hpp"
#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "sync_core/api.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/merge.hpp"

namespace sync_core::engine {

namespace {

constexpr unsigned kMaxConflictAlternatives = 1000;
constexpr std::size_t kMergeUploads = 4;

}  // namespace

std::string conflict_marker_text(std::string_view rel, std::string_view local_text,
                                 const std::optional<std::string>& server_text, std::string_view base_version,
                                 platform::time::TimePoint now) {
  std::string text;
  text += fmt::format("# Conflito não resolvido em `{}`\n\n", rel);
  text += fmt::format("- Detectado em: {}\n", platform::time::format_utc_z(now));
  text += fmt::format("- Versão base remota observada: {}\n", base_version);
  text += "- Tentámos merge automático várias vezes mas o servidor continuou a divergir.\n";
  text += "\n## Próximos passos\n";
  text += fmt::format("1. Abre `{}` localmente, vê o conteúdo, e decide qual versão queres preservar.\n", rel);
  text += "2. Edita o ficheiro local com a versão final desejada.\n";
  text += "3. Apaga este marker (`.halvex-conflicts/...`) — o sync retoma na próxima ronda.\n\n";
  text += "## Versão local actual\n\n```\n";
  text += local_text;
  text += "\n```\n\n";
  if (server_text) {
    text += "## Versão remota observada\n\n```\n";
    text += *server_text;
    text += "\n```\n";
  } else {
    text += "## Versão remota\n\nNão foi possível obter o conteúdo remoto durante a tentativa.\n";
  }
  return text;
}

Async<void> EngineCore::write_conflict_marker(std::string rel, std::string local_text,
                                              std::optional<std::string> server_text, std::string base_version) {
  struct Outcome {
    fs::path path;
    std::optional<Error> mkdir_error;
    std::optional<Error> write_error;
  };
  auto job = [sync_dir = fs::path(config_.sync_dir),
              marker_rel = fmt::format("{}/{}", kConflictMarkerDir, conflict_marker_name(rel)),
              text = conflict_marker_text(rel, local_text, server_text, base_version, clock_->now())] {
    Outcome outcome;
    auto path = engine::resolve_in_sync_dir(sync_dir, marker_rel);
    if (!path) {
      outcome.mkdir_error = std::move(path.error());
      return outcome;
    }
    outcome.path = std::move(*path);
    std::error_code ec;
    fs::create_directories(outcome.path.parent_path(), ec);
    if (ec) {
      outcome.mkdir_error = Error::from_error_code(ec);
      return outcome;
    }
    if (const Status written = platform::files::write_durable(outcome.path, text, detail::default_file_mode());
        !written) {
      outcome.write_error = written.error();
    }
    return outcome;
  };
  auto writing = platform::runtime::blocking(std::move(job));
  const Outcome outcome = co_await std::move(writing);
  if (outcome.mkdir_error) {
    detail::log().warn("[halvex] {} marker: mkdir conflicts dir falhou: {}", label_, *outcome.mkdir_error);
    co_return;
  }
  const std::string shown = platform::files::display(outcome.path);
  if (outcome.write_error) {
    detail::log().warn("[halvex] {} marker: write {} falhou: {}", label_, shown, *outcome.write_error);
    co_return;
  }
  detail::log().warn("[halvex] {} 🚧 conflito não resolvido em {} — marker em {}", label_, rel, shown);
  emit(progress::Warning{fmt::format(
      "Conflito em '{}' não foi resolvido após várias tentativas. Vê .halvex-conflicts/ no syncDir.", rel)});
}

Async<std::optional<std::string>> EngineCore::write_conflict_copy(std::string rel, std::string text,
                                                                  conflicts::CopyOrigin origin) {
  // First the name and the record, so that no listing meets the copy without it: whose text the
  // copy holds is the engine's knowledge, not something a reader could tell from the file.
  auto naming = [sync_dir = fs::path(config_.sync_dir), rel, device_id = device_id_, now = clock_->now(),
                 text, store = db_, origin = std::move(origin)]() -> Result<std::pair<std::string, fs::path>> {
    HX_TRY_VOID(check_relative_path(rel));
    std::string original = rel;
    std::replace(original.begin(), original.end(), '\\', '/');
    for (unsigned attempt = 1; attempt <= kMaxConflictAlternatives; ++attempt) {
      std::string copy_rel = conflict_path(rel, device_id, now, attempt);
      HX_TRY(fs::path path, engine::resolve_in_sync_dir(sync_dir, copy_rel));
      // Copies made within one second share a name; the engine's writers of one path run one
      // after another, so the first free alternative stays free until it is written.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) continue;
      conflicts::record_copy(store, conflicts::make_record(copy_rel, original, text, origin));
      return std::pair(std::move(copy_rel), std::move(path));
    }
    return platform::fail(fmt::format("nenhum nome livre para a cópia de conflito de {}", detail::quoted(rel)));
  };
  auto finding = platform::runtime::blocking(std::move(naming));
  Result<std::pair<std::string, fs::path>> named = co_await std::move(finding);
  if (!named) {
    detail::log().warn("[halvex] {} ⛔ cópia de conflito não escrita: {}", label_, named.error());
    co_return std::nullopt;
  }
  // Inside the feed's write batch the record would be seen only at the batch's commit.
  auto settling = settle_feed_batch();
  co_await std::move(settling);

  // The job registers the echo itself; the table is shared, so the job may finish after an
  // aborted await.
  auto writing_job = [copy_rel = named->first, path = named->second, text = std::move(text), suppressed = suppressed_,
                      ops = options_.file_ops, store = db_]() -> bool {
    const auto id = suppressed->register_pending(copy_rel, text);
    if (!detail::write_file_now(*ops, path, text)) {
      suppressed->cancel(id);
      conflicts::forget_copy(store, copy_rel);
      return false;
    }
    suppressed->confirm(id);
    return true;
  };
  auto writing = platform::runtime::blocking(std::move(writing_job));
  if (!co_await std::move(writing)) co_return std::nullopt;
  co_return std::move(named->first);
}

Async<MergeUploadResult> EngineCore::upsert_merged_with_retry(std::string rel, std::string local_text,
                                                              api::FileContent server) {
  MergeUploadResult result;
  result.local_text = local_text;
  result.server = server;

  auto resolving = resolve_local(rel);
  const Result<fs::path> path = co_await std::move(resolving);
  if (!path) {
    detail::log().warn("[halvex] {} ⛔ merge recusado: {}", label_, path.error());
    result.give_up = MergeGiveUp::kRefusedPath;
    co_return result;
  }

  // A merge that had to drop one side is no merge: uploading it would replace the server's edits
  // with the local text (or the reverse) and nobody would know.
  merge::MergeResult merged = merge::merge_text_preserve_both(local_text, server.content);
  if (!merged.both_kept) {
    auto marking = write_conflict_marker(rel, local_text, server.content, server.version);
    co_await std::move(marking);
    result.give_up = MergeGiveUp::kOneSided;
    co_return result;
  }

  std::string current = std::move(merged.text);
  std::string base = server.version;
  std::optional<std::string> last_server;
  const api::RouteOptions route = route_options();

  for (std::size_t attempt = 0; attempt < kMergeUploads; ++attempt) {
    auto uploading = api::upsert_file(*client_, config_, token_, rel, current, base, route);
    Result<api::UpsertResult> uploaded = co_await std::move(uploading);
    if (uploaded) {
      result.accepted = MergeAccepted{std::move(uploaded->version), std::move(current)};
      co_return result;
    }
    const Error& error = uploaded.error();
    if (api::is_auth_error(error)) {
      mark_auth_failed("upsert_merged_with_retry");
      result.give_up = MergeGiveUp::kAuthFailed;
      co_return result;
    }
    if (api::is_conflict(error)) {
      auto fetching = api::get_file_content(*client_, config_, token_, rel, route);
      Result<api::FileContent> fetched = co_await std::move(fetching);
      if (!fetched) {
        // The same text against the same base would only meet the same 409 again, so the merge
        // is put off: a path gone from the service is the delete's to decide (the feed's row,
        // or the next upload as a new file), anything else is tried again once the service
        // answers.
        if (api::is_auth_error(fetched.error())) {
          mark_auth_failed("upsert_merged_with_retry");
          result.give_up = MergeGiveUp::kAuthFailed;
          co_return result;
        }
        result.give_up = detail::is_gone(fetched.error()) ? MergeGiveUp::kGone : MergeGiveUp::kPassing;
        result.deferred = MergeDeferred{fetched.error().outermost(), api::retry_after_ms(fetched.error())};
        co_return result;
      }
      last_server = fetched->content;
      auto reading = read_local_file(*path, config_.max_file_size_bytes);
      Result<std::string> local = co_await std::move(reading);
      std::string local_side = local ? std::move(*local) : current;
      merge::MergeResult again = merge::merge_text_preserve_both(local_side, fetched->content);
      result.local_text = local_side;
      result.server = *fetched;
      if (!again.both_kept) {
        auto marking = write_conflict_marker(rel, std::move(local_side), fetched->content, fetched->version);
        co_await std::move(marking);
        result.give_up = MergeGiveUp::kOneSided;
        co_return result;
      }
      current = std::move(again.text);
      base = fetched->version;
    } else if (api::is_transient(error)) {
      // Waiting here would hold the loop's turn for as long as the service is out, and end in a
      // conflict copy made only of the outage. The outbox tries the edit again, after the
      // service's Retry-After.
      result.give_up = MergeGiveUp::kPassing;
      result.deferred = MergeDeferred{error.outermost(), api::retry_after_ms(error)};
      co_return result;
    } else {
      result.give_up = MergeGiveUp::kRejected;
      co_return result;
    }
    if (attempt < options_.timings.merge_retry_waits.size()) {
      auto waiting = platform::runtime::sleep_for(options_.timings.merge_retry_waits[attempt]);
      co_await std::move(waiting);
    }
  }

  auto reading = read_local_file(*path, config_.max_file_size_bytes);
  Result<std::string> local = co_await std::move(reading);
  std::string local_side = local ? std::move(*local) : current;
  result.local_text = local_side;
  auto marking = write_conflict_marker(rel, std::move(local_side), last_server, base);
  co_await std::move(marking);
  result.give_up = MergeGiveUp::kExhausted;
  co_return result;
}

Async<EngineCore::MergeSettled> EngineCore::merge_or_keep_both(std::string rel, std::string local_text,
                                                               api::FileContent server) {
  auto merging = upsert_merged_with_retry(rel, std::move(local_text), std::move(server));
  MergeUploadResult merged = co_await std::move(merging);

  MergeSettled settled;
  settled.give_up = merged.give_up;
  settled.deferred = merged.deferred;
  switch (decide::settle_merge(merged.accepted.has_value(), merged.give_up)) {
    case decide::MergeSettlement::kLeaveLocal:
      settled.kind = MergeSettled::Kind::kLocalLeft;
      co_return settled;
    case decide::MergeSettlement::kWriteMerged:
      settled.kind = MergeSettled::Kind::kMerged;
      settled.text = std::move(merged.accepted->text);
      settled.version = std::move(merged.accepted->version);
      break;
    case decide::MergeSettlement::kKeepBoth: {
      conflicts::CopyOrigin origin{conflicts::CopyHolds::kLocal, conflicts::CopyReason::kBothEdited,
                                   merged.server.version, hash::hash_content(merged.server.content)};
      auto copying = write_conflict_copy(rel, merged.local_text, std::move(origin));
      std::optional<std::string> copy = co_await std::move(copying);
      if (!copy) {
        // The local text exists nowhere else: the file keeps it, whatever the server holds.
        settled.kind = MergeSettled::Kind::kCopyFailed;
        co_return settled;
      }
      settled.kind = MergeSettled::Kind::kBothKept;
      settled.copy = std::move(*copy);
      settled.text = std::move(merged.server.content);
      settled.version = std::move(merged.server.version);
      break;
    }
  }

  auto clearing = in_store([rel](const db::StateDb& store) { db::remove_pending_merge_push(store, rel); });
  co_await std::move(clearing);
  // Over the local text the merge used (or that went to the copy), and nothing newer.
  detail::ExpectedLocal expected{merged.local_text, config_.max_file_size_bytes};
  auto writing = write_remote_text(rel, settled.text, std::move(expected));
  settled.written = co_await std::move(writing);
  co_return settled;
}

Async<void> EngineCore::defer_merge(std::string rel, MergeDeferred deferred) {
  if (deferred.delay_ms) {
    detail::log().warn("[halvex] {} ⏳ merge de {} adiado: {} — Retry-After {}ms", label_, rel, deferred.reason,
                       *deferred.delay_ms);
  } else {
    detail::log().warn("[halvex] {} ⏳ merge de {} adiado: {} — backoff exponencial", label_, rel, deferred.reason);
  }
  // The row may be the start-up walk's only record of the edit: without one nothing sends it.
  auto backing_off = in_store([rel = std::move(rel), deferred = std::move(deferred)](const db::StateDb& store) {
    db::back_off_change(store, rel, deferred.reason, deferred.delay_ms);
  });
  co_await std::move(backing_off);
}

// ---- Resolving a copy

namespace {

Status refused(std::string message) { return platform::fail(std::move(message)); }

}  // namespace

Async<Status> EngineCore::resolve_conflict_copy(std::string copy_rel, conflicts::Choice choice) {
  struct Found {
    std::optional<conflicts::CopyRecord> record;
    std::optional<db::FileState> state;
  };
  auto describing = in_store([copy_rel](const db::StateDb& store) {
    Found found;
    found.record = conflicts::describe_copy(store, copy_rel);
    if (found.record) found.state = db::file_state(store, found.record->original);
    return found;
  });
  Found found = co_await std::move(describing);
  if (!found.record) co_return refused("não é um conflict file");
  const conflicts::CopyRecord record = std::move(*found.record);
  const std::optional<db::FileState> state = std::move(found.state);

  auto resolving_copy = resolve_local(copy_rel);
  const Result<fs::path> copy_path = co_await std::move(resolving_copy);
  auto resolving_original = resolve_local(record.original);
  const Result<fs::path> original_path = co_await std::move(resolving_original);
  if (!copy_path) co_return platform::fail(copy_path.error());
  if (!original_path) co_return platform::fail(original_path.error());

  auto reading = read_local_file(*copy_path, config_.max_file_size_bytes);
  Result<std::string> copy_text = co_await std::move(reading);
  if (!copy_text) co_return platform::fail(std::move(copy_text.error()).add_context("ler " + copy_rel));
  auto inspecting = inspect_local(*original_path);
  const LocalFile original = co_await std::move(inspecting);
  if (original.kind == LocalFile::Kind::kUnreadable) {
    co_return refused(fmt::format("'{}' não é um texto legível; nada foi alterado.", record.original));
  }

  Status outcome;
  if (choice == conflicts::Choice::kKeepRemote) {
    if (record.holds == conflicts::CopyHolds::kLocal) {
      // The file holds the service's text already: only the local text in the copy goes.
      outcome = Status{};
    } else {
      auto keeping = keep_service_text(record, state, *copy_text, original, *original_path);
      outcome = co_await std::move(keeping);
    }
  } else {
    if (record.holds == conflicts::CopyHolds::kRemote && original.kind == LocalFile::Kind::kAbsent) {
      co_return refused(fmt::format("'{}' já não existe aqui; não há texto local para manter. Nada foi alterado.",
                                    record.original));
    }
    std::string local_text = record.holds == conflicts::CopyHolds::kLocal ? *copy_text : original.text;
    auto keeping = keep_local_text(record, state, std::move(local_text), original, *original_path);
    outcome = co_await std::move(keeping);
  }
  if (!outcome) co_return outcome;

  auto removing = platform::runtime::blocking([ops = options_.file_ops, path = *copy_path, store = db_, copy_rel] {
    conflicts::forget_copy(store, copy_rel);
    return ops->unlink(path);
  });
  const Status removed = co_await std::move(removing);
  if (!removed && removed.error().os_errno() != ENOENT) {
    co_return platform::fail(Error(removed.error()).add_context("remove " + platform::files::display(*copy_path)));
  }
  detail::log().info("[halvex] {} ✅ conflito resolvido: {} ({})", label_, record.original,
                     choice == conflicts::Choice::kKeepLocal ? "local" : "remoto");
  co_return Status{};
}

Async<Status> EngineCore::keep_service_text(conflicts::CopyRecord record, std::optional<db::FileState> state,
                                            std::string copy_text, LocalFile original, fs::path original_path) {
  auto fetching = fetch_remote_content(record.original);
  Result<api::FileContent> fetched = co_await std::move(fetching);
  api::FileContent current;
  if (fetched) {
    current = std::move(*fetched);
  } else {
    if (api::is_auth_error(fetched.error())) {
      mark_auth_failed("resolve_conflict/content");
      co_return refused("O serviço recusou o token deste space; nada foi alterado.");
    }
    // The copy stands for the service's text only while the service has not moved on from it.
    const bool copy_is_current = record.service_version && state && !state->is_deleted &&
                                 state->remote_version == record.service_version;
    if (!copy_is_current) {
      co_return refused(fmt::format(
          "A versão do serviço de '{}' mudou desde esta cópia e não foi possível obtê-la ({}). Nada foi alterado; "
          "tenta de novo quando o serviço responder.",
          record.original, fetched.error().outermost()));
    }
    current = api::FileContent{std::move(copy_text), *record.service_version};
  }
  const std::string digest = hash::hash_content(current.content);
  if (fetched && record.holds == conflicts::CopyHolds::kRemote && record.reason == conflicts::CopyReason::kRegression &&
      !record.local_hash.empty() &&
      digest == record.local_hash && digest != hash::hash_content(copy_text)) {
    // The service holds the newer text this engine kept over the copy's and sent up again: the
    // service's text the person reviewed is the one in the copy, and it goes up over that.
    record.service_version = current.version;
    auto keeping = keep_local_text(std::move(record), std::move(state), std::move(copy_text), std::move(original),
                                   std::move(original_path));
    co_return co_await std::move(keeping);
  }
  auto writing = write_and_record(record.original, std::move(original_path), expected_of(original), current.content,
                                  current.version, digest);
  if (!co_await std::move(writing)) {
    co_return refused(fmt::format("Não foi possível escrever o texto do serviço em '{}' (o ficheiro mudou entretanto?). "
                                  "A cópia fica como está.",
                                  record.original));
  }
  co_return Status{};
}

Async<Status> EngineCore::keep_local_text(conflicts::CopyRecord record, std::optional<db::FileState> state,
                                          std::string local_text, LocalFile original, fs::path original_path) {
  const std::string rel = record.original;
  // The service's side as the copy saw it, not whatever the state has moved on to since: an edit
  // on the service that nobody here has seen must meet a conflict, not be replaced.
  std::optional<std::string> base = record.service_version;
  if (!base && state && !state->is_deleted) base = state->remote_version;

  // The chosen text goes into the file before it goes up: the feed may bring the service's answer
  // to the upload before this records it, and it must find the file holding that text already,
  // not the text it replaces (which would read as an older text coming back over the file).
  std::optional<std::string> replaced =
      original.kind == LocalFile::Kind::kText && original.text != local_text ? std::optional(original.text)
                                                                              : std::nullopt;
  if (replaced) {
    auto placing = write_remote_text(rel, local_text, expected_of(original));
    bool placed = co_await std::move(placing);
    if (!placed) {
      // The feed (of this engine or of the one running the space) may have written the file
      // meanwhile: the text the service holds now can be replaced, as it is kept there; anything
      // else is the person's edit.
      auto inspecting = inspect_local(original_path);
      const LocalFile now = co_await std::move(inspecting);
      if (now.kind == LocalFile::Kind::kText && now.text == local_text) {
        placed = true;
      } else if (now.kind == LocalFile::Kind::kText) {
        auto fetching = fetch_remote_content(rel);
        const Result<api::FileContent> current = co_await std::move(fetching);
        if (current && current->content == now.text) {
          auto again = write_remote_text(rel, local_text, expected_of(now));
          placed = co_await std::move(again);
          replaced = now.text;
        }
      }
    }
    if (!placed) {
      co_return refused(fmt::format("Não foi possível escrever o texto local em '{}'. A cópia fica como está.", rel));
    }
    original.text = local_text;
  }
  // When nothing went up, the file gets back the text it had (unless it was edited meanwhile).
  const auto refused_unchanged = [&](std::string message) -> Async<Status> {
    if (replaced) {
      auto restoring =
          write_remote_text(rel, *replaced, detail::ExpectedLocal{local_text, config_.max_file_size_bytes});
      co_await std::move(restoring);
    }
    co_return refused(std::move(message));
  };

  auto uploading = api::upsert_file(*client_, config_, token_, rel, local_text, base, route_options());
  Result<api::UpsertResult> uploaded = co_await std::move(uploading);
  std::optional<std::string> accepted_version;
  if (uploaded) {
    accepted_version = uploaded->version;
  } else {
    const Error& error = uploaded.error();
    if (api::is_auth_error(error)) {
      mark_auth_failed("resolve_conflict/upsert");
      auto refusing = refused_unchanged("O serviço recusou o token deste space; nada foi alterado.");
      co_return co_await std::move(refusing);
    }
    if (!api::is_conflict(error)) {
      auto refusing = refused_unchanged(fmt::format(
          "Não foi possível enviar o texto local de '{}' ({}). Nada foi alterado; tenta de novo.", rel,
          error.outermost()));
      co_return co_await std::move(refusing);
    }
    auto fetching = fetch_remote_content(rel);
    Result<api::FileContent> server = co_await std::move(fetching);
    if (!server) {
      auto refusing = refused_unchanged(fmt::format(
          "O texto do serviço de '{}' mudou e não foi possível obtê-lo ({}). Nada foi alterado; tenta de novo.", rel,
          server.error().outermost()));
      co_return co_await std::move(refusing);
    }
    if (hash::hash_content(server->content) == hash::hash_content(local_text)) {
      accepted_version = server->version;  // the service holds the local text already
    } else {
      if (original.kind != LocalFile::Kind::kText || original.text != local_text) {
        // The merge reads and replaces the file's own text: the chosen local text goes there first
        // (the service's text it replaces is on the service).
        auto placing = write_remote_text(rel, local_text, expected_of(original));
        if (!co_await std::move(placing)) {
          co_return refused(fmt::format("Não foi possível escrever o texto local em '{}'. A cópia fica como está.", rel));
        }
      }
      auto merging = merge_or_keep_both(rel, local_text, std::move(*server));
      const MergeSettled merged = co_await std::move(merging);
      if ((merged.kind == MergeSettled::Kind::kMerged || merged.kind == MergeSettled::Kind::kBothKept) &&
          merged.written) {
        auto recording = in_store([rel, version = merged.version, digest = hash::hash_content(merged.text)](
                                      const db::StateDb& store) { db::upsert_file_state(store, rel, version, digest); });
        co_await std::move(recording);
      }
      switch (merged.kind) {
        case MergeSettled::Kind::kMerged:
          detail::log().warn("[halvex] {} resolução de {}: o serviço mudou — merge enviado v{}", label_, rel,
                             merged.version);
          co_return Status{};
        case MergeSettled::Kind::kBothKept:
          // The local text is in a new copy of its own, beside the service's newer text.
          co_return Status{};
        case MergeSettled::Kind::kCopyFailed:
        case MergeSettled::Kind::kLocalLeft:
          co_return refused(fmt::format(
              "O texto do serviço de '{}' mudou e não foi possível juntá-lo ao texto local, que fica no ficheiro; a "
              "cópia fica como está.",
              rel));
      }
    }
  }

  const std::string digest = hash::hash_content(local_text);
  if (original.kind == LocalFile::Kind::kText && original.text == local_text) {
    auto recording = in_store([rel, version = *accepted_version, digest](const db::StateDb& store) {
      db::upsert_file_state(store, rel, version, digest);
    });
    co_await std::move(recording);
    co_return Status{};
  }
  auto writing = write_and_record(rel, std::move(original_path), expected_of(original), std::move(local_text),
                                  *accepted_version, digest);
  if (!co_await std::move(writing)) {
    co_return refused(fmt::format("O texto local foi enviado mas não pôde ser escrito em '{}'. A cópia fica como está.",
                                  rel));
  }
  co_return Status{};
}

}  // namespace sync_core::engine
