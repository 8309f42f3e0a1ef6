// The host's commands as the page calls them: camelCase arguments in, page records out.
import { hostBridge } from "./bridge";
import { failureText } from "../shared/constants";
import type {
  WireDaemonStatus, WireDesktopInfo, WireProgressSnapshot, WireSession, WireSpace, WireSpaceConfig, WireSyncState,
  WireUpdateCheck, WireFileEntry, WireConflictPair, WireServiceProblem, WireSavedSpaceConfig, WireFolderCheck,
  ManifestEntry, PathStatus,
} from "./wire";

export type { ManifestEntry, PathStatus };

export interface AuthSession { apiUrl: string; uskToken: string; userId: string; email: string }
export interface DesktopInfo { version: string; platform: string; defaultApiUrl: string }
export interface UiSpace {
  id: string;
  name: string;
  description: string | null;
  workspaceName: string;
  createdAt: string | null;
}
export interface DesktopSpaceConfig {
  spaceId: string;
  spaceName: string;
  workspaceName: string;
  apiUrl: string;
  syncDir: string;
  pollIntervalSeconds: number;
}
// What a save stored, and what it did besides: the folder it made, the lowest interval it takes.
export interface SavedSpaceConfig extends DesktopSpaceConfig {
  folderCreated: boolean;
  minPollIntervalSeconds: number | null;
}
// Where the host would keep a typed folder, and whether saving would have to create it.
export interface FolderCheck { folderPath: string; exists: boolean; willCreate: boolean }
export type SyncStatus = "idle" | "running" | "failed" | string;
export interface SpaceSyncState {
  spaceId: string;
  status: SyncStatus;
  startedAt: number | null;
  lastError: string | null;
  totalFiles: number | null;
  syncedFiles: number;
  currentPath: string | null;
  // Set while the space's engine cannot reach the service or is refused by it.
  serviceProblem?: ServiceProblem | null;
}
export interface ServiceProblem { message: string; since: string }
export interface SpaceProgressSnapshot {
  spaceId: string;
  manifest: ManifestEntry[];
  statuses: Record<string, PathStatus>;
  totalFiles: number;
  syncedFiles: number;
  currentPath: string | null;
  dirsCreated: number;
}
export interface DaemonStatus {
  installed: boolean;
  binaryPath: string | null;
  version: string | null;
  active: boolean;
  enabled: boolean;
  pid: number | null;
  systemdSupported: boolean;
}
// How a file stands against the service: "modified" when its local text differs from the last
// synced one; "unknown" when the host cannot tell (not tracked yet, a folder).
export type FileSyncState = "synced" | "modified" | "unknown";
export interface FileEntry {
  path: string;
  size: number;
  modifiedUnix: number;
  isDir: boolean;
  isConflict: boolean;
  originalPath: string | null;
  syncState: FileSyncState;
}
export interface FileContent { path: string; size: number; isText: boolean; content: string | null }
// Whose text the conflict copy holds: a copy left by a revert on the service holds the service's
// text beside the unchanged local file; a copy left by edits on both sides holds the local text.
export type ConflictCopyHolds = "local" | "remote";
export type ConflictReason = "regression" | "both_edited";
export interface ConflictPair {
  originalPath: string;
  conflictPath: string;
  original: FileContent;
  conflict: FileContent;
  copyHolds: ConflictCopyHolds;
  reason: ConflictReason | null;
}
export interface PendingDeleteDto { path: string; detected_at: string; remote_version: string | null; reason: string }
export type ConflictAction = "keep_local" | "keep_remote" | "keep_both";
export type UpdateCheckResult = { available: boolean; version?: string } | { available: false; error: string };

// Unset keys are left out of the object that reaches the host; null is sent as null.
export function invokeCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args ?? {})) if (value !== undefined) sent[key] = value;
  return hostBridge().invoke(cmd, sent) as Promise<T>;
}

const toSession = (h: WireSession): AuthSession => ({ apiUrl: h.api_url, uskToken: h.usk_token, userId: h.user_id, email: h.email });
const toInfo = (h: WireDesktopInfo): DesktopInfo => ({ version: h.version, platform: h.platform, defaultApiUrl: h.default_api_url });
const toSpace = (h: WireSpace): UiSpace => ({
  id: h.id, name: h.name, description: h.description, workspaceName: h.workspace_name, createdAt: h.created_at,
});
const toConfig = (h: WireSpaceConfig): DesktopSpaceConfig => ({
  spaceId: h.space_id, spaceName: h.space_name, workspaceName: h.workspace_name, apiUrl: h.api_url,
  syncDir: h.sync_dir, pollIntervalSeconds: h.poll_interval_seconds,
});
const toSavedConfig = (h: WireSavedSpaceConfig): SavedSpaceConfig => ({
  ...toConfig(h),
  folderCreated: h.folder_created === true,
  minPollIntervalSeconds: typeof h.min_poll_interval_seconds === "number" ? h.min_poll_interval_seconds : null,
});
const toFolderCheck = (h: WireFolderCheck): FolderCheck => ({ folderPath: h.folder_path, exists: h.exists, willCreate: h.will_create });
export const toSyncState = (h: WireSyncState): SpaceSyncState => ({
  spaceId: h.space_id, status: h.status, startedAt: h.started_at, lastError: h.last_error,
  totalFiles: h.total_files, syncedFiles: h.synced_files, currentPath: h.current_path,
  serviceProblem: toServiceProblem(h.service_problem),
});
const toServiceProblem = (h: WireServiceProblem | null | undefined): ServiceProblem | null =>
  h && typeof h.message === "string" ? { message: h.message, since: String(h.since ?? "") } : null;
const fileSyncStates = new Set<string>(["synced", "modified", "unknown"]);
const toFileEntry = (h: WireFileEntry): FileEntry => {
  const state = h.sync_state ?? h.syncState;
  return {
    path: h.path, size: h.size, modifiedUnix: h.modifiedUnix, isDir: h.isDir, isConflict: h.isConflict,
    originalPath: h.originalPath,
    syncState: state !== undefined && fileSyncStates.has(state) ? (state as FileSyncState) : "unknown",
  };
};
// A pair that does not say whose text its copy holds is read as the older hosts meant it: the copy
// holds the local text.
const toConflictPair = (h: WireConflictPair): ConflictPair => {
  const holds = h.copy_holds ?? h.copyHolds;
  return {
    originalPath: h.originalPath, conflictPath: h.conflictPath, original: h.original, conflict: h.conflict,
    copyHolds: holds === "remote" ? "remote" : "local",
    reason: h.reason === "regression" || h.reason === "both_edited" ? h.reason : null,
  };
};
const toSnapshot = (h: WireProgressSnapshot): SpaceProgressSnapshot => ({
  spaceId: h.space_id, manifest: h.manifest, statuses: h.statuses, totalFiles: h.total_files,
  syncedFiles: h.synced_files, currentPath: h.current_path, dirsCreated: h.dirs_created,
});
const toDaemon = (h: WireDaemonStatus): DaemonStatus => ({
  installed: h.installed, binaryPath: h.binary_path, version: h.version, active: h.active, enabled: h.enabled,
  pid: h.pid, systemdSupported: h.systemd_supported,
});

const call = <T>(cmd: string, args?: Record<string, unknown>) => invokeCommand<T>(cmd, args);
const mapped = async <W, T>(cmd: string, map: (h: W) => T, args?: Record<string, unknown>) => map(await call<W>(cmd, args));
const nothing = async (cmd: string, args?: Record<string, unknown>) => { await call(cmd, args); };

export const desktopApi = {
  desktopInfo: () => mapped("desktop_info", toInfo),
  login: ({ uskToken, apiUrl }: { uskToken: string; apiUrl?: string }) =>
    mapped("auth_login", toSession, { uskToken, apiUrl }),
  logout: () => nothing("auth_logout"),
  currentSession: async (): Promise<AuthSession | null> => {
    const h = await call<WireSession | null>("auth_current");
    return h === null ? null : toSession(h);
  },
  webSpaceEditorUrl: ({ webOrigin, spaceId, spaceName }: { webOrigin: string; spaceId: string; spaceName?: string | null }) =>
    call<string>("web_space_editor_url", { webOrigin, spaceId, spaceName: spaceName ?? null }),
  listSpaces: async () => (await call<WireSpace[]>("spaces_list")).map(toSpace),
  createSpace: (name: string) => mapped("spaces_create", toSpace, { name }),
  getSpaceConfig: async (spaceId: string): Promise<DesktopSpaceConfig | null> => {
    const h = await call<WireSpaceConfig | null>("space_config_get", { spaceId });
    return h === null ? null : toConfig(h);
  },
  saveSpaceConfig: (c: { spaceId: string; spaceName: string; workspaceName: string; syncDir: string; pollIntervalSeconds: number }) =>
    mapped("space_config_save", toSavedConfig, {
      spaceId: c.spaceId, spaceName: c.spaceName, workspaceName: c.workspaceName, syncDir: c.syncDir,
      pollIntervalSeconds: c.pollIntervalSeconds,
    }),
  checkSpaceFolder: (syncDir: string) => mapped("space_folder_check", toFolderCheck, { syncDir }),
  deleteSpaceConfig: (spaceId: string) => nothing("space_config_delete", { spaceId }),
  startSync: (spaceId: string) => mapped("space_sync_start", toSyncState, { spaceId }),
  stopSync: (spaceId: string) => nothing("space_sync_stop", { spaceId }),
  getSyncState: (spaceId: string) => mapped("space_sync_state", toSyncState, { spaceId }),
  getAllSyncStates: async () => (await call<WireSyncState[]>("space_sync_state_all")).map(toSyncState),
  getSyncProgressSnapshot: (spaceId: string) => mapped("space_sync_manifest_snapshot", toSnapshot, { spaceId }),
  listFiles: async (spaceId: string, subPath?: string) =>
    (await call<WireFileEntry[]>("space_list_files", { spaceId, subPath })).map(toFileEntry),
  readFile: (spaceId: string, path: string) => call<FileContent>("space_read_file", { spaceId, path }),
  listConflicts: async (spaceId: string) =>
    (await call<WireConflictPair[]>("space_list_conflicts", { spaceId })).map(toConflictPair),
  resolveConflict: (spaceId: string, conflictPath: string, action: ConflictAction) =>
    nothing("space_resolve_conflict", { spaceId, conflictPath, action }),
  pendingDeletesList: (spaceId: string) => call<PendingDeleteDto[]>("pending_deletes_list", { spaceId }),
  pendingDeletesConfirm: (spaceId: string, paths?: string[] | null) =>
    call<number>("pending_deletes_confirm", { spaceId, paths: paths ?? null }),
  pendingDeletesCancel: (spaceId: string, paths?: string[] | null) =>
    call<number>("pending_deletes_cancel", { spaceId, paths: paths ?? null }),
  daemonStatus: () => mapped("daemon_status", toDaemon),
  daemonEnable: () => mapped("daemon_enable", toDaemon),
  daemonDisable: () => mapped("daemon_disable", toDaemon),
  daemonRestart: () => mapped("daemon_restart", toDaemon),
  daemonInstall: (version?: string | null) => mapped("daemon_install", toDaemon, { version: version ?? null }),
  daemonJournalTail: (lines?: number) => call<string>("daemon_journal_tail", { lines: lines ?? 200 }),
  windowHide: () => nothing("window_hide"),
  quitApp: () => nothing("quit_app"),
};

export async function checkDesktopUpdate(): Promise<UpdateCheckResult> {
  try {
    const h = await call<WireUpdateCheck>("desktop_check_update");
    const result: { available: boolean; version?: string } = { available: h.available };
    if (h.latest !== null && h.latest !== undefined) result.version = h.latest;
    return result;
  } catch (error) {
    return { available: false, error: failureText(error) };
  }
}

export async function runDesktopUpdate(): Promise<void> {
  await call("desktop_run_update");
}
