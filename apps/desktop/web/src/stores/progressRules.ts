import type { ManifestEntry, PathStatus, SpaceProgressSnapshot } from "../lib/desktopApi";

export interface SkeletonPayload { space_id: string; entries: ManifestEntry[]; dirs_created: number }
export interface ProgressPayload { space_id: string; kind: string; path?: string; phase?: string }

export function emptySnapshot(spaceId: string): SpaceProgressSnapshot {
  return { spaceId, manifest: [], statuses: {}, totalFiles: 0, syncedFiles: 0, currentPath: null, dirsCreated: 0 };
}

export function applySkeleton(s: SpaceProgressSnapshot, p: SkeletonPayload): SpaceProgressSnapshot {
  const statuses = { ...s.statuses };
  for (const entry of p.entries) if (!(entry.path in statuses)) statuses[entry.path] = "pending";
  return { ...s, manifest: p.entries, statuses, totalFiles: p.entries.length, dirsCreated: p.dirs_created };
}

// The snapshot after one progress event, or null when the event changes nothing.
export function applyProgress(s: SpaceProgressSnapshot, p: ProgressPayload): SpaceProgressSnapshot | null {
  const path = p.path ?? "";
  const set = (status: PathStatus) => ({ ...s.statuses, [path]: status });
  switch (p.kind) {
    case "file_started":
      return { ...s, statuses: set("syncing"), currentPath: path };
    case "file_done":
      return {
        ...s,
        statuses: set("synced"),
        syncedFiles: s.statuses[path] === "synced" ? s.syncedFiles : s.syncedFiles + 1,
        currentPath: s.currentPath === path ? null : s.currentPath,
      };
    case "file_failed":
      return { ...s, statuses: set("failed"), currentPath: s.currentPath === path ? null : s.currentPath };
    case "phase_done": {
      if (p.phase !== "live") return s;
      const statuses: Record<string, PathStatus> = {};
      let synced = 0;
      for (const [key, status] of Object.entries(s.statuses)) {
        statuses[key] = status === "pending" ? "synced" : status;
        if (statuses[key] === "synced") synced += 1;
      }
      return { ...s, statuses, syncedFiles: Math.max(s.syncedFiles, synced), currentPath: null };
    }
    default:
      return null;
  }
}

export function initialMerge(cached: SpaceProgressSnapshot, fetched: SpaceProgressSnapshot): SpaceProgressSnapshot {
  return {
    ...fetched,
    syncedFiles: Math.max(cached.syncedFiles, fetched.syncedFiles),
    statuses: { ...fetched.statuses, ...cached.statuses },
  };
}

export function progressPercent(s: SpaceProgressSnapshot | undefined): number {
  if (!s || s.totalFiles === 0) return 0;
  // Integer arithmetic: 199 of 200 must round up to 100, which floating point can miss.
  return Math.min(100, Math.floor((200 * s.syncedFiles + s.totalFiles) / (2 * s.totalFiles)));
}
