// Local deletes reaching the service, and the mass-delete guard that holds a folder's deletes back
// until the user confirms or cancels them.
//
// Every decision here errs on the side of not deleting: a path that cannot be looked at counts as
// still there, a pause that cannot be read counts as paused, and a delete the service refused for
// the token stays due until the next sign-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decisions.hpp"
#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"
#include "sync_core/config.hpp"
#include "sync_core/db.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/progress.hpp"

namespace sync_core::engine {

namespace {

using detail::kRestoreReason;

using decide::Presence;

// What stands at the path's last component: the entry itself, so that a link counts as there, or
// what a link leads to, so that a dangling link counts as missing.
enum class Looking { kAtTheEntry, kThroughLinks };

Presence presence_now(const fs::path& sync_dir, std::string_view rel, Looking looking = Looking::kAtTheEntry) {
  auto path = engine::resolve_in_sync_dir(sync_dir, rel);
  if (!path) return Presence::kUnknown;
  struct stat st {};
  const int looked = looking == Looking::kThroughLinks ? ::stat(path->c_str(), &st) : ::lstat(path->c_str(), &st);
  if (looked == 0) return Presence::kPresent;
  return errno == ENOENT || errno == ENOTDIR ? Presence::kMissing : Presence::kUnknown;
}

Async<Presence> presence_of(fs::path sync_dir, std::string rel, Looking looking = Looking::kAtTheEntry) {
  auto job = [sync_dir = std::move(sync_dir), rel = std::move(rel), looking] {
    return presence_now(sync_dir, rel, looking);
  };
  auto checking = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(checking);
}

// A directory, links followed, at `rel`.
bool is_directory_now(const fs::path& sync_dir, std::string_view rel) {
  auto path = engine::resolve_in_sync_dir(sync_dir, rel);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Async<bool> directory_exists(fs::path path) {
  auto job = [path = std::move(path)] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto checking = platform::runtime::blocking(std::move(job));
  co_return co_await std::move(checking);
}

// `rel` without its trailing "/", then one "/": what the known files below a folder begin with.
std::string folder_prefix(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  return fmt::format("{}/", rel);
}

std::uint32_t clamp_count(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Where a file at `rel` could go in the folder right now, for the remote text of a delete the
// service refused because the file changed there.
struct RoomForFile {
  enum class Kind : std::uint8_t {
    kFree,      // nothing at the path, and nothing but folders (or nothing) above it
    kOccupied,  // something that is no folder is at the path: made here since the delete
    kBlocked,   // a folder at the path, or a file where one of its folders should be: `blocker`
    kUnknown,   // the path or a folder above it could not be looked at
  };
  Kind kind = Kind::kUnknown;
  std::string blocker;
};

RoomForFile room_for_file_now(const fs::path& sync_dir, std::string_view rel) {
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder(rel.substr(0, slash));
    auto path = engine::resolve_in_sync_dir(sync_dir, folder);
    if (!path) return {RoomForFile::Kind::kUnknown, {}};
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) return {RoomForFile::Kind::kFree, {}};
      return {RoomForFile::Kind::kUnknown, {}};
    }
    if (!S_ISDIR(st.st_mode)) return {RoomForFile::Kind::kBlocked, folder};
  }
  switch (presence_now(sync_dir, rel)) {
    case Presence::kMissing:
      return {RoomForFile::Kind::kFree, {}};
    case Presence::kUnknown:
      return {RoomForFile::Kind::kUnknown, {}};
    case Presence::kPresent:
      break;
  }
  if (is_directory_now(sync_dir, rel)) return {RoomForFile::Kind::kBlocked, std::string(rel)};
  return {RoomForFile::Kind::kOccupied, {}};
}

// A delete the service answers 409 has met an edit made elsewhere: it is handled again at most
// this many times in one go (each newer edit is kept), then it backs off like any failure.
constexpr int kDeleteConflictRounds = 3;

// Queues the paths, in order, with one reason; answers how many deletes are held now.
std::uint64_t hold_now(const db::StateDb& store, const std::vector<std::string>& paths, std::string_view reason) {
  for (const std::string& path : paths) db::add_pending_delete(store, path, reason);
  return db::count_pending_deletes(store);
}

}  // namespace

Async<bool> EngineCore::handle_local_delete(std::string rel) {
  const fs::path sync_dir(config_.sync_dir);
  auto checking = presence_of(sync_dir, rel);
  const Presence presence = co_await std::move(checking);

  PauseLook pause;
  if (presence == Presence::kMissing) {
    suppressed_->forget_finished(rel);
    auto looking = look_at_pause();
    pause = co_await std::move(looking);
  }

  const std::string prefix = folder_prefix(rel);
  switch (decide::on_local_delete(presence, pause.paused, pause.marker_present)) {
    case decide::LocalDeleteAction::kBackAgain:
      detail::log().info("[halvex] {} ↩️ delete cancelado para {} — voltou a existir", label_, rel);
      co_return true;
    case decide::LocalDeleteAction::kPostpone:
      detail::log().warn("[halvex] {} ⚠️  delete de {} adiado — não foi possível confirmar que desapareceu", label_,
                         rel);
      co_return false;
    case decide::LocalDeleteAction::kHold: {
      struct Held {
        std::uint64_t total = 0;
        bool held = false;
      };
      auto holding = in_store([rel, prefix](const db::StateDb& store) {
        std::vector<std::string> paths{rel};
        for (std::string& known : db::list_paths_with_prefix(store, prefix)) paths.push_back(std::move(known));
        const std::uint64_t total = hold_now(store, paths, db::kReasonMassDeletePause);
        return Held{total, db::is_pending_delete(store, rel)};
      });
      const Held held = co_await std::move(holding);
      announce_delete_held(rel, held.total);
      // Rows are settled only once the delete is really held; a store that failed to queue it
      // leaves them due.
      co_return held.held;
    }
    case decide::LocalDeleteAction::kDrainThenDelete: {
      auto resuming = resume_deletes_by_marker();
      co_await std::move(resuming);
      break;
    }
    case decide::LocalDeleteAction::kDelete:
      break;
  }

  // A folder normally has no file state of its own; for a file this is the whole delete.
  auto deleting = delete_remote_one(rel);
  // A refused delete leaves its rows terminal: marked processed they would vanish from the list of
  // given-up changes, and the file would stay on the service without a word.
  const bool first = co_await std::move(deleting) == RemoteDelete::kSettled;
  auto below = delete_known_below(rel, first);
  co_return co_await std::move(below);
}

Async<bool> EngineCore::delete_known_below(std::string rel, bool first) {
  auto listing = in_store([prefix = folder_prefix(rel)](const db::StateDb& store) {
    return db::list_paths_with_prefix(store, prefix);
  });
  std::vector<std::string> known = co_await std::move(listing);
  auto deleting = delete_listed_below(std::move(rel), first, std::move(known));
  co_return co_await std::move(deleting);
}

Async<std::optional<bool>> EngineCore::pause_gate_below(std::string prefix, HeldPaths held) {
  auto looking = look_at_pause();
  const PauseLook pause = co_await std::move(looking);
  switch (decide::on_local_delete(Presence::kMissing, pause.paused, pause.marker_present)) {
    case decide::LocalDeleteAction::kBackAgain:
    case decide::LocalDeleteAction::kPostpone:
      co_return false;
    case decide::LocalDeleteAction::kHold: {
      auto holding = in_store([held = std::move(held)](const db::StateDb& store) {
        return hold_now(store, held(store), db::kReasonMassDeletePause);
      });
      const std::uint64_t total = co_await std::move(holding);
      announce_delete_held(prefix, total);
      co_return true;
    }
    case decide::LocalDeleteAction::kDrainThenDelete: {
      auto resuming = resume_deletes_by_marker();
      co_await std::move(resuming);
      break;
    }
    case decide::LocalDeleteAction::kDelete:
      break;
  }
  co_return std::nullopt;
}

Async<bool> EngineCore::delete_vanished_below(std::string rel, std::vector<std::string> missing) {
  detail::log().info("[halvex] {} 🗑️ {} voltou a existir, mas {} ficheiro(s) dela já não existem → delete remoto",
                     label_, rel, missing.size());
  // The folder itself is there again: only its missing files are held.
  auto gating = pause_gate_below(folder_prefix(rel), [missing](const db::StateDb&) { return missing; });
  if (const std::optional<bool> waits = co_await std::move(gating)) co_return *waits;
  auto deleting = delete_listed_below(rel, true, std::move(missing));
  const bool done = co_await std::move(deleting);
  // The guard holds a vanished folder's own entry with its files; this folder is there.
  auto clearing = in_store([rel](const db::StateDb& store) { db::remove_pending_delete(store, rel); });
  co_await std::move(clearing);
  co_return done;
}

Async<bool> EngineCore::delete_listed_below(std::string rel, bool first, std::vector<std::string> known) {
  const fs::path sync_dir(config_.sync_dir);
  const std::string prefix = folder_prefix(rel);
  // An unmounted or removed sync folder makes every file look deleted.
  auto finding = directory_exists(sync_dir);
  if (!co_await std::move(finding)) {
    detail::log().warn("[halvex] {} ⚠️  syncDir desapareceu — delete recursivo cancelado (safety)", label_);
    co_return first;
  }

  const std::uint64_t n = known.size();
  std::uint32_t threshold = 0;
  bool marker_lets_through = false;
  if (n > 0) {
    auto counting = in_store([](const db::StateDb& store) { return db::count_active_files(store); });
    const std::uint64_t active = co_await std::move(counting);
    threshold = config::effective_mass_delete_threshold(config_, clamp_count(active));
    if (n >= threshold) {
      auto looking = mass_delete_confirm_marker_present();
      marker_lets_through = co_await std::move(looking);
    }
  }

  switch (decide::on_vanished_folder(n, threshold, marker_lets_through)) {
    case decide::VanishedFolderAction::kNothingKnown:
      co_return first;
    case decide::VanishedFolderAction::kHoldAll: {
      mass_delete_paused_.store(true);
      auto holding = in_store([known, rel](const db::StateDb& store) {
        db::set_mass_delete_paused(store, true);
        std::vector<std::string> paths = known;
        paths.push_back(rel);
        return hold_now(store, paths, db::kReasonMassDeletePause);
      });
      const std::uint64_t total = co_await std::move(holding);
      detail::log().warn(
          "[halvex] {} ⏸️  DELETE EM MASSA detectado em {}: {} ficheiros. Pause persistida; {} item(s) na fila. UI "
          "tem de confirmar para propagar.",
          label_, prefix, n, total);
      emit(progress::Warning{fmt::format(
          "Detectados {} ficheiros apagados em '{}'. Sync pausado: {} pendente(s). Confirma na UI ou cria "
          ".halvex-confirm-mass-delete.",
          n, prefix, total)});
      co_return first;
    }
    case decide::VanishedFolderAction::kDeleteEach:
      break;
  }

  detail::log().info("[halvex] {} 🗑️ delete recursivo em {} ({} ficheiros)", label_, prefix, n);
  bool ok = first;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < known.size(); ++i) {
    // One request at a time, so that a refused token stops the folder at the path that met it.
    std::optional<std::size_t> held_from;
    const bool refused = auth_failed();
    Presence member = Presence::kUnknown;
    if (!refused) {
      auto probing = presence_of(sync_dir, known[i]);
      member = co_await std::move(probing);
      // As for a file's own delete: a text written back at the path from now on is the person's,
      // not the echo of a write of the engine's before the delete.
      if (member == Presence::kMissing) suppressed_->forget_finished(known[i]);
    }
    switch (decide::on_folder_member(refused, member)) {
      case decide::FolderMemberAction::kSkip:
        continue;
      case decide::FolderMemberAction::kHoldRest:
        held_from = i;
        break;
      case decide::FolderMemberAction::kDelete: {
        // Only the first back-off of the pass moves the folder's rows on: each further one would
        // double the wait again.
        auto sending = delete_remote_one(known[i], ok ? std::optional<std::string>(rel) : std::nullopt);
        const bool sent = co_await std::move(sending) != RemoteDelete::kLater;
        ok = ok && sent;
        if (auth_failed()) held_from = sent ? i + 1 : i;
        break;
      }
    }
    if (held_from) {
      const std::vector<std::string> rest(known.begin() + static_cast<std::ptrdiff_t>(*held_from), known.end());
      mass_delete_paused_.store(true);
      auto holding = in_store([rest](const db::StateDb& store) {
        (void)hold_now(store, rest, db::kReasonAuthFailurePartial);
        db::set_mass_delete_paused(store, true);
      });
      co_await std::move(holding);
      detail::log().warn(
          "[halvex] {} ⚠️ auth falhou a meio do delete recursivo em {}: {}/{} concluídos. {} restantes movidos para "
          "pending_deletes (auth_failure_partial).",
          label_, prefix, done, n, rest.size());
      emit(progress::Warning{fmt::format(
          "Sessão expirada durante delete em massa em '{}'. {}/{} concluídos; {} aguardam confirmação após "
          "reautenticação.",
          prefix, done, n, rest.size())});
      co_return true;
    }
    ++done;
  }
  co_return ok;
}

Async<EngineCore::PauseLook> EngineCore::look_at_pause() {
  // Several engines share the store, each with its own flag: the store decides.
  auto reading = in_store([](const db::StateDb& store) { return db::try_is_mass_delete_paused(store); });
  const Result<bool> stored = co_await std::move(reading);
  PauseLook pause;
  pause.paused = true;
  if (stored) {
    pause.paused = *stored;
  } else {
    detail::log().warn("[halvex] {} ⚠️  estado da pausa de deletes ilegível ({:#}) — a tratar como pausado", label_,
                       stored.error());
  }
  if (mass_delete_paused_.load() != pause.paused) mass_delete_paused_.store(pause.paused);
  if (pause.paused) {
    auto looking = mass_delete_confirm_marker_present();
    pause.marker_present = co_await std::move(looking);
  }
  co_return pause;
}

Async<bool> EngineCore::delete_folder_now_a_file(std::string rel) {
  const std::string prefix = folder_prefix(rel);
  // The folder's files are held; the path itself is the new file's and goes up.
  auto gating = pause_gate_below(prefix, [prefix](const db::StateDb& store) {
    return db::list_paths_with_prefix(store, prefix);
  });
  if (const std::optional<bool> waits = co_await std::move(gating)) co_return *waits;
  auto deleting = delete_known_below(rel, true);
  const bool done = co_await std::move(deleting);
  // The path itself is not held (the guard holds a vanished folder's own entry with its files;
  // here the path is the new file's), and downloads of the folder's files that could not be
  // written, the file standing where their folder was, are moot once the files are deleted.
  auto clearing = in_store([rel, prefix](const db::StateDb& store) {
    db::remove_pending_delete(store, rel);
    for (const db::PendingPull& pull : db::list_pending_pulls(store, -1)) {
      if (!pull.path.starts_with(prefix)) continue;
      const auto state = db::file_state(store, pull.path);
      if (state && state->is_deleted) db::clear_pending_pull(store, pull.path);
    }
  });
  co_await std::move(clearing);
  co_return done;
}

Async<bool> EngineCore::delete_file_now_a_folder(std::string rel) {
  auto looking = look_at_pause();
  const PauseLook pause = co_await std::move(looking);
  // The file is gone whatever the folder holds, so it is judged as a missing path. Only the path
  // itself is held or deleted: what lies below it is the new folder's.
  switch (decide::on_local_delete(Presence::kMissing, pause.paused, pause.marker_present)) {
    case decide::LocalDeleteAction::kBackAgain:
    case decide::LocalDeleteAction::kPostpone:
      co_return false;
    case decide::LocalDeleteAction::kHold: {
      auto holding = in_store([rel](const db::StateDb& store) {
        const std::uint64_t total = hold_now(store, {rel}, db::kReasonMassDeletePause);
        return std::pair{total, db::is_pending_delete(store, rel)};
      });
      const auto [total, held] = co_await std::move(holding);
      announce_delete_held(rel, total);
      co_return held;
    }
    case decide::LocalDeleteAction::kDrainThenDelete: {
      auto resuming = resume_deletes_by_marker();
      co_await std::move(resuming);
      break;
    }
    case decide::LocalDeleteAction::kDelete:
      break;
  }
  auto deleting = delete_remote_one(rel);
  // A refusal keeps its rows terminal, to be shown among the given-up changes.
  co_return co_await std::move(deleting) == RemoteDelete::kSettled;
}

namespace {

// The change that asked for the delete (the folder's, for a member of a folder) stays queued with
// its back-off, also when a walk of the folder sent it without a row of its own. The member's own
// rows are usually settled by the "pasta pai" rule right after; the folder's stay, and only a
// back-off makes them due again in the running engine.
void back_off_delete_rows(const db::StateDb& store, const std::string& path, const std::optional<std::string>& folder,
                          const std::string& message, std::optional<std::uint64_t> delay) {
  if (!folder) {
    db::back_off_change(store, path, message, delay);
    return;
  }
  db::bump_journal_attempt_with_backoff(store, path, message, delay);
  db::back_off_change(store, *folder, fmt::format("{}: {}", path, message), delay);
}

}  // namespace

Async<EngineCore::RemoteDelete> EngineCore::delete_remote_one(std::string path, std::optional<std::string> folder) {
  auto reading = in_store([path](const db::StateDb& store) { return db::try_file_state(store, path); });
  const Result<std::optional<db::FileState>> state = co_await std::move(reading);
  if (!state) {
    // "No row" would drop the delete for good; a failed read only postpones it.
    detail::log().warn("[halvex] {} delete {}: {} — backoff", label_, path, state.error());
    auto bumping = back_off_delete(path, folder, state.error().outermost(), std::nullopt);
    co_await std::move(bumping);
    co_return RemoteDelete::kLater;
  }
  if (*state && (*state)->is_deleted) {
    // The service deleted it already. A removal still owed here is done now, by the person: a file
    // written at the path from now on is theirs, and goes up on top of the delete.
    if (decide::synced_hash(*state)) {
      auto clearing = in_store([path, owed = **state](const db::StateDb& store) {
        if (db::file_state(store, path) == owed) db::mark_remote_deleted(store, path, owed.remote_version.value_or(""));
      });
      co_await std::move(clearing);
    }
    co_return RemoteDelete::kSettled;
  }
  if (!*state || !(*state)->remote_version) co_return RemoteDelete::kSettled;
  std::string base(platform::unicode::trim(*(*state)->remote_version));
  if (base.empty()) co_return RemoteDelete::kSettled;

  for (int round = 0;; ++round) {
    auto deleting = api::delete_file(*client_, config_, token_, path, base, route_options());
    const Result<api::DeleteResult> deleted = co_await std::move(deleting);
    if (deleted) {
      auto recording = in_store([path, version = deleted->version, kept = round > 0](const db::StateDb& store) {
        db::set_deleted_with_remote_version(store, path, version);
        // A download of the edit that was kept aside is older than this delete.
        if (kept) db::clear_pending_pull(store, path);
      });
      co_await std::move(recording);
      detail::log().info("[halvex] {} 🗑️ remoto delete OK: {}", label_, path);
      co_return RemoteDelete::kSettled;
    }

    const Error& error = deleted.error();
    if (api::is_conflict(error) && round < kDeleteConflictRounds) {
      // The service moved on: the file was changed elsewhere since it was last synced here.
      auto keeping = keep_edit_over_delete(path, folder, base);
      const DeleteConflict kept = co_await std::move(keeping);
      if (kept.outcome != DeleteConflict::Outcome::kResend) {
        co_return kept.outcome == DeleteConflict::Outcome::kSettled ? RemoteDelete::kSettled : RemoteDelete::kLater;
      }
      base = kept.base;
      continue;
    }
    if (api::is_auth_error(error)) {
      // Not done: the file is still on the service. The rows stay due and the delete goes out once
      // the space is signed in again.
      mark_auth_failed("delete_remote_one");
      co_return RemoteDelete::kLater;
    }
    if (api::is_terminal_client_error(error)) {
      detail::log().warn("[halvex] {} delete {}: TERMINAL {:#}", label_, path, error);
      auto marking = in_store([path, message = error.outermost()](const db::StateDb& store) {
        db::mark_journal_terminal_for_path(store, path, message);
      });
      co_await std::move(marking);
      co_return RemoteDelete::kRefused;
    }
    const std::optional<std::uint64_t> delay = api::retry_after_ms(error);
    if (delay) {
      detail::log().warn("[halvex] {} delete {}: {} — Retry-After {}ms", label_, path, error, *delay);
    } else {
      detail::log().warn("[halvex] {} delete {}: {} — backoff", label_, path, error);
    }
    auto bumping = back_off_delete(path, folder, error.outermost(), delay);
    co_await std::move(bumping);
    co_return RemoteDelete::kLater;
  }
}

Async<void> EngineCore::back_off_delete(std::string path, std::optional<std::string> folder, std::string message,
                                        std::optional<std::uint64_t> delay) {
  auto bumping = in_store([path, folder, message, delay](const db::StateDb& store) {
    back_off_delete_rows(store, path, folder, message, delay);
  });
  co_await std::move(bumping);
}

Async<EngineCore::DeleteConflict> EngineCore::keep_edit_over_delete(std::string path, std::optional<std::string> folder,
                                                                     std::string base) {
  auto fetching = fetch_remote_content(path);
  Result<api::FileContent> fetched = co_await std::move(fetching);
  if (!fetched) {
    const Error& error = fetched.error();
    if (api::is_auth_error(error)) {
      mark_auth_failed("delete_remote_one");
      co_return DeleteConflict{};
    }
    if (api::is_terminal_client_error(error)) {
      // Gone from the service since the conflict: nothing is left to delete there, and the feed
      // brings what became of it (a rename, a delete).
      detail::log().info("[halvex] {} 🗑️ delete {}: já não existe no serviço ({})", label_, path, error.root_message());
      auto recording = in_store([path](const db::StateDb& store) {
        const auto state = db::file_state(store, path);
        db::mark_remote_deleted(store, path, state && state->remote_version ? *state->remote_version : "");
      });
      co_await std::move(recording);
      co_return DeleteConflict{DeleteConflict::Outcome::kSettled, {}};
    }
    detail::log().warn("[halvex] {} delete {}: 409, e o texto remoto não veio: {} — backoff", label_, path, error);
    auto bumping = back_off_delete(path, folder, error.outermost(), api::retry_after_ms(error));
    co_await std::move(bumping);
    co_return DeleteConflict{};
  }
  api::FileContent remote = std::move(*fetched);
  // No newer version to keep (a replica behind the one that answered): the delete is sent again.
  if (remote.version == base) co_return DeleteConflict{DeleteConflict::Outcome::kResend, std::move(base)};
  const std::string digest = hash::hash_content(remote.content);

  auto looking = platform::runtime::blocking(
      [sync_dir = fs::path(config_.sync_dir), path] { return room_for_file_now(sync_dir, path); });
  const RoomForFile room = co_await std::move(looking);
  switch (room.kind) {
    case RoomForFile::Kind::kFree: {
      // The edit wins over the delete, as a remote edit does over a file deleted here: it comes
      // back under its own name, and the delete is not sent.
      auto writing = write_remote_text(path, remote.content, detail::ExpectedLocal{std::nullopt, config_.max_file_size_bytes});
      if (!co_await std::move(writing)) break;  // something was made there meanwhile
      auto recording = in_store([path, version = remote.version, digest](const db::StateDb& store) {
        db::upsert_file_state(store, path, version, digest);
        db::clear_pending_pull(store, path);
      });
      co_await std::move(recording);
      detail::log().warn("[halvex] {} ↩️ delete de {} não enviado: foi alterado noutro dispositivo (v{}) — reposto",
                         label_, path, remote.version);
      emit(progress::Warning{fmt::format(
          "'{}' foi alterado noutro dispositivo depois de ser apagado aqui; a versão alterada foi reposta.", path)});
      co_return DeleteConflict{DeleteConflict::Outcome::kSettled, {}};
    }
    case RoomForFile::Kind::kBlocked: {
      // A folder or a file of this side stands where the edited file would go: the edit is kept
      // beside it, and the service then follows the folder.
      auto copying = write_conflict_copy(room.blocker, remote.content);
      const std::optional<std::string> copy = co_await std::move(copying);
      if (!copy) {
        auto bumping = back_off_delete(path, folder, "cópia de conflito não escrita", std::nullopt);
        co_await std::move(bumping);
        co_return DeleteConflict{};
      }
      // The kept version is the one the delete now goes against, also when it has to wait.
      auto recording = in_store([path, version = remote.version, digest](const db::StateDb& store) {
        db::upsert_file_state(store, path, version, digest);
      });
      co_await std::move(recording);
      detail::log().warn(
          "[halvex] {} 📋 {} foi alterado noutro dispositivo (v{}), mas {} ocupa o seu lugar aqui — texto remoto guardado "
          "em {}",
          label_, path, remote.version, room.blocker, *copy);
      emit(progress::Warning{fmt::format(
          "'{}' foi alterado noutro dispositivo, mas aqui '{}' ocupa o seu lugar; a versão alterada foi guardada em '{}'.",
          path, room.blocker, *copy)});
      co_return DeleteConflict{DeleteConflict::Outcome::kResend, remote.version};
    }
    case RoomForFile::Kind::kOccupied:
      break;
    case RoomForFile::Kind::kUnknown: {
      detail::log().warn("[halvex] {} delete {}: 409, e o caminho não pôde ser examinado — backoff", label_, path);
      auto bumping = back_off_delete(path, folder, "409: caminho local ilegível", std::nullopt);
      co_await std::move(bumping);
      co_return DeleteConflict{};
    }
  }
  // A file was made at the path since the delete: it is the user's, and its upload meets the
  // newer version (a merge) as any edit does. The delete is moot.
  detail::log().info("[halvex] {} ↩️ delete de {} não enviado: alterado noutro dispositivo e recriado aqui", label_,
                     path);
  co_return DeleteConflict{DeleteConflict::Outcome::kSettled, {}};
}

Async<std::uint32_t> EngineCore::confirm_pending_deletes_public(std::optional<std::vector<std::string>> paths) {
  std::vector<std::string> targets;
  if (paths && !paths->empty()) {
    targets = std::move(*paths);
  } else {
    auto listing = in_store([](const db::StateDb& store) {
      std::vector<std::string> held;
      for (db::PendingDelete& pending : db::list_pending_deletes(store)) held.push_back(std::move(pending.path));
      return held;
    });
    targets = co_await std::move(listing);
  }
  if (targets.empty()) co_return 0;

  detail::log().info("[halvex] {} ✅ a confirmar {} delete(s) pendente(s)", label_, targets.size());
  // Deepest paths first, so a folder's files go before the folder; equal depths keep their order.
  std::stable_sort(targets.begin(), targets.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  const fs::path sync_dir(config_.sync_dir);
  std::uint32_t count = 0;
  for (const std::string& target : targets) {
    // A link left where the file was is not the file back unless it leads to one: dropping the
    // delete for a dangling link would leave the file on the service for good.
    auto probing = presence_of(sync_dir, target, Looking::kThroughLinks);
    Presence presence = co_await std::move(probing);
    if (presence == Presence::kPresent) {
      // A folder made where a held file was is not the file back.
      auto asking = in_store([sync_dir, target](const db::StateDb& store) {
        return is_directory_now(sync_dir, target) && decide::names_remote_file(db::file_state(store, target));
      });
      if (co_await std::move(asking)) presence = Presence::kMissing;
    }
    if (presence == Presence::kPresent) {
      auto removing = in_store([target](const db::StateDb& store) { db::remove_pending_delete(store, target); });
      co_await std::move(removing);
      continue;
    }
    // Impossible to look at: neither sent nor dropped.
    if (presence == Presence::kUnknown) continue;

    auto deleting = delete_remote_one(target);
    co_await std::move(deleting);
    auto settling = in_store([target](const db::StateDb& store) {
      const auto state = db::try_file_state(store, target);
      const bool gone = state && (!*state || (*state)->is_deleted);
      if (gone) db::remove_pending_delete(store, target);
      return gone;
    });
    if (co_await std::move(settling)) ++count;

    if (auth_failed()) {
      detail::log().warn("[halvex] {} ⚠️ confirm pending: auth falhou — {}/{} processados", label_, count,
                         targets.size());
      co_return count;
    }
  }

  auto lifting = in_store([](const db::StateDb& store) {
    const auto held = db::try_count_pending_deletes(store);
    if (!held || *held != 0) return false;
    db::set_mass_delete_paused(store, false);
    return true;
  });
  if (co_await std::move(lifting)) {
    mass_delete_paused_.store(false);
    detail::log().info("[halvex] {} 🟢 fila vazia, mass-delete pause limpa", label_);
  }
  co_return count;
}

std::uint32_t EngineCore::cancel_pending_deletes_public(const std::optional<std::vector<std::string>>& paths) {
  const bool subset = paths && !paths->empty();
  const std::set<std::string, std::less<>> wanted = subset ? std::set<std::string, std::less<>>(paths->begin(), paths->end())
                                                           : std::set<std::string, std::less<>>();

  // Only entries that had been synced can be brought back; a folder's own entry or a file never
  // synced is only removed.
  std::vector<std::pair<std::string, std::string>> restore;
  for (const db::PendingDelete& row : db::list_pending_deletes(db_)) {
    if (subset && !wanted.contains(row.path)) continue;
    if (row.remote_version && !row.remote_version->empty()) restore.emplace_back(row.path, *row.remote_version);
  }

  std::uint64_t cancelled = 0;
  if (subset) {
    for (const std::string& path : *paths) {
      if (!db::is_pending_delete(db_, path)) continue;
      db::remove_pending_delete(db_, path);
      ++cancelled;
    }
  } else {
    cancelled = db::clear_all_pending_deletes(db_);
  }
  if (const auto held = db::try_count_pending_deletes(db_); held && *held == 0) {
    mass_delete_paused_.store(false);
    db::set_mass_delete_paused(db_, false);
  }

  const fs::path sync_dir(config_.sync_dir);
  std::uint64_t restored = 0;
  std::uint64_t preserved = 0;
  for (const auto& [path, version] : restore) {
    bool pull = false;
    switch (presence_now(sync_dir, path)) {
      case Presence::kMissing:
        pull = true;
        break;
      case Presence::kPresent: {
        // Brought back only when it still holds what was last synced; anything else is an edit
        // that the upload will send.
        auto full = resolve_in_sync_dir(path);
        auto bytes = full ? platform::files::read_file(*full) : Result<std::string>(std::unexpected(full.error()));
        if (bytes) {
          const std::string hash = hash::hash_content(platform::unicode::decode_lossy(*bytes));
          const auto state = db::file_state(db_, path);
          pull = state && state->last_synced_hash == hash;
        }
        break;
      }
      case Presence::kUnknown:
        break;
    }
    if (pull) {
      db::add_pending_pull(db_, path, version, kRestoreReason);
      ++restored;
    } else {
      detail::log().info("[halvex] {} 🛡️ cancel_pending_delete preserva local {} (edição não sincronizada)", label_,
                         path);
      ++preserved;
    }
  }
  detail::log().info(
      "[halvex] {} ❌ {} delete(s) cancelado(s); {} re-enfileirados em pending_pulls; {} preservados (edit local)", label_,
      cancelled, restored, preserved);
  // The engine running the space (in this process or another) brings them back at once.
  if (restored > 0) {
    if (const Status kicked = status::request_kick(config_.space_id); !kicked) {
      detail::log().warn("[halvex] {} ⚠️ restauro fica para o próximo retry: {}", label_, kicked.error());
    }
  }
  return clamp_count(cancelled);
}

void EngineCore::announce_delete_held(std::string_view path, std::uint64_t total) {
  detail::log().warn("[halvex] {} ⏸️  delete pausado — enfileirado {} (total pendentes: {})", label_, path, total);
  emit(progress::Warning{fmt::format(
      "Delete em massa pausado. {} ficheiro(s) em fila — confirma na UI para propagar ou cancela para restaurar.",
      total)});
}

Async<void> EngineCore::resume_deletes_by_marker() {
  detail::log().info("[halvex] {} ▶️  marker de confirmação detectado — retomando deletes", label_);
  auto draining = clear_mass_delete_pause_and_drain();
  co_await std::move(draining);
  auto removing = remove_mass_delete_marker();
  co_await std::move(removing);
}

Async<void> EngineCore::clear_mass_delete_pause_and_drain() {
  mass_delete_paused_.store(false);
  auto draining = in_store([](const db::StateDb& store) {
    db::set_mass_delete_paused(store, false);
    return db::clear_all_pending_deletes(store);
  });
  const std::uint64_t removed = co_await std::move(draining);
  if (removed >= 1) {
    detail::log().info("[halvex] {} 🧹 pending_deletes limpa ({} item(s)) após confirmação via marker", label_,
                       removed);
  }
}

Async<void> EngineCore::remove_mass_delete_marker() {
  auto job = [marker = fs::path(config_.sync_dir) / kMassDeleteConfirmMarker] { (void)::unlink(marker.c_str()); };
  auto removing = platform::runtime::blocking(std::move(job));
  co_await std::move(removing);
}

}  // namespace sync_core::engine
