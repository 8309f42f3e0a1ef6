// Merged uploads that keep trying while the server keeps changing, and what the user is left with
// when they cannot succeed: a conflict copy of the local text and a marker file describing both.
#include <sys/stat.h>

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

Async<std::optional<std::string>> EngineCore::write_conflict_copy(std::string rel, std::string text) {
  // The job registers the echo itself once it knows which name is free; the table is shared, so
  // the job may finish after an aborted await.
  auto job = [sync_dir = fs::path(config_.sync_dir), rel, device_id = device_id_, now = clock_->now(),
              text = std::move(text), suppressed = suppressed_,
              ops = options_.file_ops]() -> Result<std::optional<std::string>> {
    HX_TRY_VOID(check_relative_path(rel));
    for (unsigned attempt = 1; attempt <= kMaxConflictAlternatives; ++attempt) {
      std::string copy_rel = conflict_path(rel, device_id, now, attempt);
      HX_TRY(const fs::path path, engine::resolve_in_sync_dir(sync_dir, copy_rel));
      // Copies made within one second share a name; the engine's writers of one path run one
      // after another, so the first free alternative stays free until it is written.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) continue;
      const auto id = suppressed->register_pending(copy_rel, text);
      if (!detail::write_file_now(*ops, path, text)) {
        suppressed->cancel(id);
        return std::optional<std::string>();
      }
      suppressed->confirm(id);
      return std::optional<std::string>(std::move(copy_rel));
    }
    return platform::fail(fmt::format("nenhum nome livre para a cópia de conflito de {}", detail::quoted(rel)));
  };
  auto writing = platform::runtime::blocking(std::move(job));
  Result<std::optional<std::string>> copy = co_await std::move(writing);
  if (!copy) {
    detail::log().warn("[halvex] {} ⛔ cópia de conflito não escrita: {}", label_, copy.error());
    co_return std::nullopt;
  }
  co_return std::move(*copy);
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
      // A failed fetch sends the same text against the same base again.
      if (fetched) {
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
      }
    } else if (!api::is_transient(error)) {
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
      auto copying = write_conflict_copy(rel, merged.local_text);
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

}  // namespace sync_core::engine
