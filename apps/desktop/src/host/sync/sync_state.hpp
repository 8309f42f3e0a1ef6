#pragma once
// What the page reads of a started space: its run state and its progress snapshot, with their
// JSON forms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "sync_core/manifest.hpp"

namespace halvex_desktop::sync_manager {

enum class SyncStatus { kIdle, kRunning, kFailed };

// "idle", "running", "failed".
std::string_view json_name(SyncStatus status);
// "Idle", "Running", "Failed", as the runner's log line writes them.
std::string_view debug_name(SyncStatus status);

// The engine cannot reach the service, or the service refuses it: what the card says beside its
// badge while it lasts.
struct ServiceProblem {
  std::string message;  // a Portuguese sentence with the cause
  std::string since;    // RFC 3339 UTC, "YYYY-MM-DDTHH:MM:SSZ": when it began

  bool operator==(const ServiceProblem&) const = default;
};

// The two causes the host can tell apart.
inline constexpr std::string_view kServiceUnreachableMessage =
    "Sem ligação ao serviço: não foi possível ler as alterações remotas. As alterações locais ficam guardadas e "
    "são enviadas quando o serviço voltar a responder.";
inline constexpr std::string_view kServiceRefusedMessage =
    "O serviço recusou o token de sincronização deste space. Guarda de novo a configuração do space (Editar → "
    "Guardar) para obter um token novo.";

struct SpaceSyncState {
  std::string space_id;
  SyncStatus status = SyncStatus::kIdle;
  std::optional<std::uint64_t> started_at;  // Unix seconds of the start of the current run
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> total_files;
  std::uint64_t synced_files = 0;  // "file_done" records of the current run
  std::optional<std::string> current_path;
  std::optional<ServiceProblem> service_problem;

  bool operator==(const SpaceSyncState&) const = default;
};

// A space never started: idle, nothing known.
SpaceSyncState default_state(std::string space_id);
// Eight keys in field order, absent values as null; "service_problem" as {"message","since"}.
platform::json::Json to_json(const SpaceSyncState& state);

enum class PathStatus { kPending, kSyncing, kSynced, kFailed };

// "pending", "syncing", "synced", "failed".
std::string_view json_name(PathStatus status);

struct SpaceProgressSnapshot {
  std::string space_id;
  std::vector<sync_core::manifest::Entry> manifest;
  std::map<std::string, PathStatus> statuses;
  std::uint64_t total_files = 0;
  std::uint64_t synced_files = 0;  // distinct paths whose status is synced
  std::optional<std::string> current_path;
  std::uint64_t dirs_created = 0;

  bool operator==(const SpaceProgressSnapshot&) const = default;
};

SpaceProgressSnapshot empty_snapshot(std::string space_id);
// Seven keys in field order; manifest entries as {"path","version","size","hash"}.
platform::json::Json to_json(const SpaceProgressSnapshot& snapshot);

}  // namespace halvex_desktop::sync_manager
