import { useEffect } from "react";
import { desktopApi, subscribeHostEvent, type ManifestEntry, type PathStatus, type SpaceProgressSnapshot } from "../lib/desktopApi";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import {
  applyProgressTo, applySkeletonTo, draftOf, emptySnapshot, initialMerge, progressPercent,
  type ProgressPayload, type SkeletonPayload,
} from "./progressRules";

export const progressKey = (spaceId?: string) => (spaceId ? ["space-sync-progress", spaceId] : ["space-sync-progress"]);

type QueuedEvent = { skeleton: SkeletonPayload } | { progress: ProgressPayload };

// Events that arrive in one burst are applied together, in order, to one draft of the cached
// snapshot before anything renders: one copy of the statuses per burst instead of one per event
// (a 10,000-file skeleton followed by its progress would otherwise copy 10,000 keys per event).
// Every use of a space hears the same payload object; it is queued once, so a burst is applied
// once however many components watch the space.
const bursts = new WeakMap<QueryClient, Map<string, { events: QueuedEvent[]; seen: Set<object> }>>();

function queueEvent(client: QueryClient, spaceId: string, payload: object, event: QueuedEvent) {
  let spaces = bursts.get(client);
  if (!spaces) bursts.set(client, (spaces = new Map()));
  let burst = spaces.get(spaceId);
  if (!burst) {
    const fresh = { events: [] as QueuedEvent[], seen: new Set<object>() };
    spaces.set(spaceId, fresh);
    burst = fresh;
    queueMicrotask(() => {
      spaces.delete(spaceId);
      applyBurst(client, spaceId, fresh.events);
    });
  }
  if (burst.seen.has(payload)) return;
  burst.seen.add(payload);
  burst.events.push(event);
}

function applyBurst(client: QueryClient, spaceId: string, events: QueuedEvent[]) {
  const key = progressKey(spaceId);
  const draft = draftOf(client.getQueryData<SpaceProgressSnapshot>(key) ?? emptySnapshot(spaceId));
  let changed = false;
  for (const event of events) {
    if ("skeleton" in event) {
      applySkeletonTo(draft, event.skeleton);
      changed = true;
    } else if (applyProgressTo(draft, event.progress)) {
      changed = true;
    }
  }
  if (changed) client.setQueryData(key, draft);
}

export interface SyncProgress {
  statuses: Record<string, PathStatus>;
  progressPercent: number;
  currentPath: string | null;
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
        const offSkeleton = await subscribeHostEvent<SkeletonPayload>("sync:skeleton", (e) => {
          if (ended || e.payload.space_id !== spaceId) return;
          queueEvent(client, spaceId, e.payload, { skeleton: e.payload });
        });
        if (ended) offSkeleton(); else unsubscribers.push(offSkeleton);
        const offProgress = await subscribeHostEvent<ProgressPayload>("sync:progress", (e) => {
          if (ended || e.payload.space_id !== spaceId) return;
          queueEvent(client, spaceId, e.payload, { progress: e.payload });
        });
        if (ended) offProgress(); else unsubscribers.push(offProgress);
        if (ended) return;
        const fetched = await desktopApi.getSyncProgressSnapshot(spaceId);
        if (ended) return;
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
    manifest: s?.manifest ?? NO_MANIFEST,
    totalFiles: s?.totalFiles ?? 0,
    syncedFiles: s?.syncedFiles ?? 0,
  };
}
