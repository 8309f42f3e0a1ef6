import type { PathStatus, SpaceProgressSnapshot } from "../../host/commands";
import type { ProgressPayload, SkeletonPayload } from "../../host/events";

export type { ProgressPayload, SkeletonPayload };

export function emptySnapshot(spaceId: string): SpaceProgressSnapshot {
  return { spaceId, manifest: [], statuses: {}, totalFiles: 0, syncedFiles: 0, currentPath: null, dirsCreated: 0 };
}

// A snapshot being changed by a run of events. The first change copies the base once; every later
// event of the run costs only what it touches, and an event that changes nothing copies nothing.
// The base, like every stored snapshot, is never modified.
export class WorkingCopy {
  private draft: SpaceProgressSnapshot | null = null;
  // Paths whose status the run wrote; null once a rule has rewritten statuses wholesale.
  private touched: Set<string> | null = new Set();

  constructor(readonly base: SpaceProgressSnapshot) {}

  get current(): SpaceProgressSnapshot { return this.draft ?? this.base; }
  get changed(): boolean { return this.draft !== null; }
  // The snapshot after the run: the base itself when nothing changed.
  get result(): SpaceProgressSnapshot { return this.draft ?? this.base; }
  get touchedPaths(): ReadonlySet<string> | null { return this.touched; }

  // Milliseconds the copy of the base took: what storing the run cost beyond its events.
  copyMs = 0;

  writable(): SpaceProgressSnapshot {
    if (!this.draft) {
      const started = performance.now();
      this.draft = { ...this.base, statuses: { ...this.base.statuses } };
      this.copyMs = performance.now() - started;
    }
    return this.draft;
  }

  setStatus(path: string, status: PathStatus) {
    if (this.current.statuses[path] === status) return;
    this.writable().statuses[path] = status;
    this.touched?.add(path);
  }

  touchedEverything() { this.touched = null; }
}

export function applySkeletonTo(w: WorkingCopy, p: SkeletonPayload): void {
  const d = w.writable();
  for (const entry of p.entries) if (!(entry.path in d.statuses)) w.setStatus(entry.path, "pending");
  d.manifest = p.entries;
  d.totalFiles = p.entries.length;
  d.dirsCreated = p.dirs_created;
}

const RULED = new Set(["file_started", "file_done", "file_failed", "phase_done"]);

// false: the event's kind has no rule, and nothing may be stored for it.
export function hasProgressRule(p: ProgressPayload): boolean {
  return RULED.has(p.kind);
}

// Applies the event's rule; only what differs is written.
export function applyProgressTo(w: WorkingCopy, p: ProgressPayload): void {
  const path = p.path ?? "";
  const setCurrent = (value: string | null) => { if (w.current.currentPath !== value) w.writable().currentPath = value; };
  const clearCurrentIf = (value: string) => { if (w.current.currentPath === value) w.writable().currentPath = null; };
  switch (p.kind) {
    case "file_started":
      w.setStatus(path, "syncing");
      setCurrent(path);
      return;
    case "file_done":
      if (w.current.statuses[path] !== "synced") {
        w.writable().syncedFiles += 1;
        w.setStatus(path, "synced");
      }
      clearCurrentIf(path);
      return;
    case "file_failed":
      w.setStatus(path, "failed");
      clearCurrentIf(path);
      return;
    case "phase_done": {
      if (p.phase !== "live") return;
      const statuses = w.current.statuses;
      let synced = 0;
      let pending = false;
      for (const key in statuses) {
        if (statuses[key] === "pending") pending = true;
        if (statuses[key] === "synced" || statuses[key] === "pending") synced += 1;
      }
      if (pending) {
        const d = w.writable();
        for (const key in d.statuses) if (d.statuses[key] === "pending") d.statuses[key] = "synced";
        w.touchedEverything();
      }
      const count = Math.max(w.current.syncedFiles, synced);
      if (count !== w.current.syncedFiles) w.writable().syncedFiles = count;
      setCurrent(null);
      return;
    }
  }
}

export function applySkeleton(s: SpaceProgressSnapshot, p: SkeletonPayload): SpaceProgressSnapshot {
  const w = new WorkingCopy(s);
  applySkeletonTo(w, p);
  return w.result;
}

// The snapshot after one progress event: the same object when the event changes nothing, null when
// its kind has no rule.
export function applyProgress(s: SpaceProgressSnapshot, p: ProgressPayload): SpaceProgressSnapshot | null {
  if (!hasProgressRule(p)) return null;
  const w = new WorkingCopy(s);
  applyProgressTo(w, p);
  return w.result;
}

export function initialMerge(cached: SpaceProgressSnapshot, fetched: SpaceProgressSnapshot): SpaceProgressSnapshot {
  return {
    ...fetched,
    syncedFiles: Math.max(cached.syncedFiles, fetched.syncedFiles),
    statuses: { ...fetched.statuses, ...cached.statuses },
  };
}

export function progressPercent(s: SpaceProgressSnapshot | undefined): number {
  return s ? percentOf(s.syncedFiles, s.totalFiles) : 0;
}

export function percentOf(synced: number, total: number): number {
  if (total === 0) return 0;
  // Integer arithmetic: 199 of 200 must round up to 100, which floating point can miss.
  return Math.min(100, Math.floor((200 * synced + total) / (2 * total)));
}
