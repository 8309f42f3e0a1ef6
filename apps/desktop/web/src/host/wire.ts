// The records the host's commands answer, as the host spells them. Only the client in commands.ts
// reads these; the rest of the page sees the records it maps them to.
// A manifest entry and a path status reach the page as they are.
export interface ManifestEntry { path: string; version: string; size: number | null; hash: string | null }
export type PathStatus = "pending" | "syncing" | "synced" | "failed";

export interface WireSession { api_url: string; usk_token: string; user_id: string; email: string }
export interface WireDesktopInfo { version: string; platform: string; default_api_url: string }
export interface WireSpace {
  id: string;
  name: string;
  description: string | null;
  workspace_name: string;
  created_at: string | null;
}
export interface WireSpaceConfig {
  space_id: string;
  space_name: string;
  workspace_name: string;
  api_url: string;
  sync_dir: string;
  poll_interval_seconds: number;
}
// The reply of a save: the stored configuration, and what the save did beyond it.
export interface WireSavedSpaceConfig extends WireSpaceConfig {
  folder_created?: boolean;
  folder_path?: string | null;
  poll_interval_requested?: number | null;
  min_poll_interval_seconds?: number | null;
}
export interface WireFolderCheck { folder_path: string; exists: boolean; will_create: boolean }
export interface WireSyncState {
  space_id: string;
  status: string;
  started_at: number | null;
  last_error: string | null;
  total_files: number | null;
  synced_files: number;
  current_path: string | null;
  service_problem?: WireServiceProblem | null;
}
// Why the engine of a space cannot read from or write to the service, since when (RFC 3339, UTC).
export interface WireServiceProblem { message: string; since: string }
export interface WireProgressSnapshot {
  space_id: string;
  manifest: ManifestEntry[];
  statuses: Record<string, PathStatus>;
  total_files: number;
  synced_files: number;
  current_path: string | null;
  dirs_created: number;
}
export interface WireDaemonStatus {
  installed: boolean;
  binary_path: string | null;
  version: string | null;
  active: boolean;
  enabled: boolean;
  pid: number | null;
  systemd_supported: boolean;
}
export interface WireUpdateCheck { available: boolean; current?: string; latest?: string | null }
// A folder entry and a conflict pair come with the host's camelCase keys; what was added to them
// later is spelled the host's usual way, snake_case (the camelCase spelling is read as well).
export interface WireFileEntry {
  path: string;
  size: number;
  modifiedUnix: number;
  isDir: boolean;
  isConflict: boolean;
  originalPath: string | null;
  sync_state?: string;
  syncState?: string;
}
export interface WireConflictPair {
  originalPath: string;
  conflictPath: string;
  original: { path: string; size: number; isText: boolean; content: string | null };
  conflict: { path: string; size: number; isText: boolean; content: string | null };
  copy_holds?: string;
  copyHolds?: string;
  reason?: string | null;
}
