import type { ManifestEntry, SpaceProgressSnapshot } from "../lib/desktopApi";

export interface SkeletonPayload { space_id: string; entries: ManifestEntry[]; dirs_created: number }
export interface ProgressPayload { space_id: string; kind: string; path?: string; phase?: string }

export function emptySnapshot(spaceId: string): SpaceProgressSnapshot {
  return { spaceId, manifest: [], statuses: {}, totalFiles: 0, syncedFiles: 0, currentPath: null, dirsCreated: 0 };
}

// The rules work on a draft whose `statuses` the caller owns, so a run of events costs one copy.
export type ProgressDraft = SpaceProgressSnapshot;

export function applySkeletonTo(d: ProgressDraft, p: SkeletonPayload): void {
  for (const entry of p.entries) if (!(entry.path in d.statuses)) d.statuses[entry.path] = "pending";
  d.manifest = p.entries;
  d.totalFiles = p.entries.length;
  d.dirsCreated = p.dirs_created;
}

// false: the event has no rule, and nothing may be stored for it.
export function applyProgressTo(d: ProgressDraft, p: ProgressPayload): boolean {
  const path = p.path ?? "";
  switch (p.kind) {
    case "file_started":
      d.statuses[path] = "syncing";
      d.currentPath = path;
      return true;
    case "file_done":
      if (d.statuses[path] !== "synced") d.syncedFiles += 1;
      d.statuses[path] = "synced";
      if (d.currentPath === path) d.currentPath = null;
      return true;
    case "file_failed":
      d.statuses[path] = "failed";
      if (d.currentPath === path) d.currentPath = null;
      return true;
    case "phase_done": {
      if (p.phase !== "live") return true;
      let synced = 0;
      for (const key of Object.keys(d.statuses)) {
        if (d.statuses[key] === "pending") d.statuses[key] = "synced";
        if (d.statuses[key] === "synced") synced += 1;
      }
      d.syncedFiles = Math.max(d.syncedFiles, synced);
      d.currentPath = null;
      return true;
    }
    default:
      return false;
  }
}

export const draftOf = (s: SpaceProgressSnapshot): ProgressDraft => ({ ...s, statuses: { ...s.statuses } });

export function applySkeleton(s: SpaceProgressSnapshot, p: SkeletonPayload): SpaceProgressSnapshot {
  const d = draftOf(s);
  applySkeletonTo(d, p);
  return d;
}

// The snapshot after one progress event, or null when the event changes nothing.
export function applyProgress(s: SpaceProgressSnapshot, p: ProgressPayload): SpaceProgressSnapshot | null {
  if (p.kind === "phase_done" && p.phase !== "live") return s;
  const d = draftOf(s);
  return applyProgressTo(d, p) ? d : null;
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
