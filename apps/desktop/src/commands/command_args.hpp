#pragma once
// The argument structs of the commands whose bodies take their arguments one by one (the others
// declare theirs beside the body: SpaceConfigSaveArgs, JournalTailArgs, InstallArgs).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/arguments.hpp"

namespace halvex_desktop::commands {

struct AuthLoginArgs {
  std::optional<std::string> api_url;
  std::string usk_token;
  static constexpr auto fields() {
    return std::tuple{field("apiUrl", &AuthLoginArgs::api_url), field("uskToken", &AuthLoginArgs::usk_token)};
  }
};

struct SpacesCreateArgs {
  std::string name;
  static constexpr auto fields() { return std::tuple{field("name", &SpacesCreateArgs::name)}; }
};

struct ListFilesArgs {
  std::string space_id;
  std::optional<std::string> sub_path;
  static constexpr auto fields() {
    return std::tuple{field("spaceId", &ListFilesArgs::space_id), field("subPath", &ListFilesArgs::sub_path)};
  }
};

// A space and one path in it: space_read_file, outbox_cancel_path.
struct SpacePathArgs {
  std::string space_id;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("spaceId", &SpacePathArgs::space_id), field("path", &SpacePathArgs::path)};
  }
};

struct ResolveConflictArgs {
  std::string space_id;
  std::string conflict_path;
  std::string action;
  static constexpr auto fields() {
    using A = ResolveConflictArgs;
    return std::tuple{field("spaceId", &A::space_id), field("conflictPath", &A::conflict_path),
                      field("action", &A::action)};
  }
};

struct RetryTerminalArgs {
  std::string space_id;
  std::optional<std::string> path;  // none: every terminal row
  static constexpr auto fields() {
    return std::tuple{field("spaceId", &RetryTerminalArgs::space_id), field("path", &RetryTerminalArgs::path)};
  }
};

struct CancelSeqArgs {
  std::string space_id;
  std::int64_t seq = 0;
  static constexpr auto fields() {
    return std::tuple{field("spaceId", &CancelSeqArgs::space_id), field("seq", &CancelSeqArgs::seq)};
  }
};

// pending_deletes_confirm and pending_deletes_cancel; no paths: every pending delete.
struct PendingPathsArgs {
  std::string space_id;
  std::optional<std::vector<std::string>> paths;
  static constexpr auto fields() {
    return std::tuple{field("spaceId", &PendingPathsArgs::space_id), field("paths", &PendingPathsArgs::paths)};
  }
};

struct EditorUrlArgs {
  std::string web_origin;
  std::string space_id;
  std::optional<std::string> space_name;
  static constexpr auto fields() {
    return std::tuple{field("webOrigin", &EditorUrlArgs::web_origin), field("spaceId", &EditorUrlArgs::space_id),
                      field("spaceName", &EditorUrlArgs::space_name)};
  }
};

}  // namespace halvex_desktop::commands
