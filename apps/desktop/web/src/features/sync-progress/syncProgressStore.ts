import { useEffect } from "react";
import { desktopApi, type ManifestEntry, type PathStatus, type SpaceProgressSnapshot } from "../../host/commands";
import { SYNC_PROGRESS, SYNC_SKELETON, subscribeHostEvent } from "../../host/events";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import {
  applyProgressTo, applySkeletonTo, emptySnapshot, hasProgressRule, initialMerge, progressPercent, WorkingCopy,
  type ProgressPayload, type SkeletonPayload,
} from "./progressRules";

export const progressKey = (spaceId?: string) => (spaceId ? ["space-sync-progress", spaceId] : ["space-sync-progress"]);

type QueuedEvent = { skeleton: SkeletonPayload } | { progress: ProgressPayload };

// The progress events of a space are applied as they arrive to one working copy of its cached
// snapshot, and the result is stored at most once per frame: a burst of 20,000 events costs one
// copy of the statuses and one render of each reader, not one per event. An event that changes
// nothing stores nothing, so the cached snapshot stays the same object.
//
// Every use of a space hears the same payload object; it is applied once, however many components
// watch the space.
interface Run {
  cached: SpaceProgressSnapshot | undefined; // what the cache held when the run began
  work: WorkingCopy;
  events: QueuedEvent[]; // the run's ruled events, replayed should the cache change under the run
  seen: Set<object>;
  lastFile: string | null; // the run's latest started or done file, until a live phase ends the pull
  cancel: () => void;
}

const runs = new WeakMap<QueryClient, Map<string, Run>>();
// Per space, the earliest moment of its next store: copying a large space's statuses costs
// milliseconds, so such a space stores less often than every frame, keeping that copy to about a
// tenth of the page's time.
const nextStore = new WeakMap<QueryClient, Map<string, number>>();
const COPY_SHARE = 10;
const COPY_WORTH_SPACING_MS = 2;

// Of a stored `statuses` object: the one it replaced and the paths written between them (null:
// any path may have changed), so that a reader can follow the change instead of walking them all.
export interface StatusChange {
  previous: Record<string, PathStatus>;
  paths: ReadonlySet<string> | null;
}
const statusChanges = new WeakMap<Record<string, PathStatus>, StatusChange>();
export const statusChangeOf = (statuses: Record<string, PathStatus>) => statusChanges.get(statuses);

// Of a stored snapshot whose `currentPath` is null: the file its run started or finished last. A
// pull of the remote feed reports each file only when done ("file_done", no "file_started"), and a
// small file starts and ends between two frames, so `currentPath` is null at nearly every store;
// the card names this file instead of showing none all pull long.
const recentFiles = new WeakMap<SpaceProgressSnapshot, string>();

// A frame when the page is drawn; the timer stands in while it is not (a hidden window draws none).
const PUBLISH_FALLBACK_MS = 100;
function onNextFrame(work: () => void, notBefore: number): () => void {
  let done = false;
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const once = () => {
    if (done) return;
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
    work();
  };
  const arm = () => {
    if (done) return;
    frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(once) : null;
    timer = setTimeout(once, PUBLISH_FALLBACK_MS);
  };
  const wait = notBefore - performance.now();
  if (wait > 0) timer = setTimeout(arm, wait); else arm();
  return () => {
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

function apply(work: WorkingCopy, event: QueuedEvent) {
  if ("skeleton" in event) applySkeletonTo(work, event.skeleton);
  else applyProgressTo(work, event.progress);
}

function queueEvent(client: QueryClient, spaceId: string, payload: object, event: QueuedEvent) {
  if ("progress" in event && !hasProgressRule(event.progress)) return;
  let spaces = runs.get(client);
  if (!spaces) runs.set(client, (spaces = new Map()));
  let run = spaces.get(spaceId);
  if (!run) {
    const cached = client.getQueryData<SpaceProgressSnapshot>(progressKey(spaceId));
    const fresh: Run = {
      cached, work: new WorkingCopy(cached ?? emptySnapshot(spaceId)), events: [], seen: new Set(), lastFile: null,
      cancel: () => {},
    };
    fresh.cancel = onNextFrame(() => publishProgress(client, spaceId), nextStore.get(client)?.get(spaceId) ?? 0);
    spaces.set(spaceId, fresh);
    run = fresh;
  }
  if (run.seen.has(payload)) return;
  run.seen.add(payload);
  run.events.push(event);
  apply(run.work, event);
  if ("progress" in event) {
    const { kind, path, phase } = event.progress;
    if ((kind === "file_started" || kind === "file_done") && path) run.lastFile = path;
    if (kind === "phase_done" && phase === "live") run.lastFile = null;
  }
}

// Stores what the space's events changed since the last time, at once.
export function publishProgress(client: QueryClient, spaceId: string) {
  const run = runs.get(client)?.get(spaceId);
  if (!run) return;
  run.cancel();
  runs.get(client)!.delete(spaceId);
  const key = progressKey(spaceId);
  const cached = client.getQueryData<SpaceProgressSnapshot>(key);
  let work = run.work;
  if (cached !== run.cached) {
    // A fetch stored a snapshot meanwhile: the events come after it.
    work = new WorkingCopy(cached ?? emptySnapshot(spaceId));
    for (const event of run.events) apply(work, event);
  }
  if (!work.changed) return;
  const result = work.result;
  if (result.statuses !== work.base.statuses) {
    statusChanges.set(result.statuses, { previous: work.base.statuses, paths: work.touchedPaths });
  }
  if (result.currentPath === null && run.lastFile) recentFiles.set(result, run.lastFile);
  client.setQueryData(key, result);
  let spacing = nextStore.get(client);
  if (!spacing) nextStore.set(client, (spacing = new Map()));
  if (work.copyMs > COPY_WORTH_SPACING_MS) spacing.set(spaceId, performance.now() + COPY_SHARE * work.copyMs);
  else spacing.delete(spaceId);
}

export interface SyncProgress {
  statuses: Record<string, PathStatus>;
  progressPercent: number;
  currentPath: string | null;
  // The file to name as being synced: `currentPath`, or else the last file of the last stored run.
  shownPath: string | null;
  manifest: ManifestEntry[];
  totalFiles: number;
  syncedFiles: number;
}

const NO_STATUSES: Record<string, PathStatus> = {};
const NO_MANIFEST: ManifestEntry[] = [];

export function syncProgressStore(spaceId: string | undefined): SyncProgress {
  const client = useQueryClient();
  const query = useQuery({
    queryKey: progressKey(spaceId),
    queryFn: () => desktopApi.getSyncProgressSnapshot(spaceId as string),
    enabled: Boolean(spaceId),
    staleTime: 60_000,
    // Every stored snapshot is a new object already; comparing it deeply with the last one on
    // each progress event would cost a walk over the whole manifest per event.
    structuralSharing: false,
  });

  useEffect(() => {
    if (!spaceId) return;
    let ended = false;
    const unsubscribers: Array<() => void> = [];
    const key = progressKey(spaceId);
    void (async () => {
      try {
        const offSkeleton = await subscribeHostEvent(SYNC_SKELETON, (e) => {
          if (ended || e.payload.space_id !== spaceId) return;
          queueEvent(client, spaceId, e.payload, { skeleton: e.payload });
        });
        if (ended) offSkeleton(); else unsubscribers.push(offSkeleton);
        const offProgress = await subscribeHostEvent(SYNC_PROGRESS, (e) => {
          if (ended || e.payload.space_id !== spaceId) return;
          queueEvent(client, spaceId, e.payload, { progress: e.payload });
        });
        if (ended) offProgress(); else unsubscribers.push(offProgress);
        if (ended) return;
        const fetched = await desktopApi.getSyncProgressSnapshot(spaceId);
        if (ended) return;
        publishProgress(client, spaceId);
        client.setQueryData(key, initialMerge(client.getQueryData<SpaceProgressSnapshot>(key) ?? emptySnapshot(spaceId), fetched));
      } catch {
        // A failed registration or fetch leaves the cache as it is.
      }
    })();
    return () => {
      ended = true;
      for (const off of unsubscribers) off();
    };
  }, [client, spaceId]);

  const s = spaceId ? query.data : undefined;
  return {
    statuses: s?.statuses ?? NO_STATUSES,
    progressPercent: progressPercent(s),
    currentPath: s?.currentPath ?? null,
    shownPath: s ? (s.currentPath ?? recentFiles.get(s) ?? null) : null,
    manifest: s?.manifest ?? NO_MANIFEST,
    totalFiles: s?.totalFiles ?? 0,
    syncedFiles: s?.syncedFiles ?? 0,
  };
}
