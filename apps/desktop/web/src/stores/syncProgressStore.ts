import { useEffect } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { desktopApi, subscribeHostEvent, type ManifestEntry, type PathStatus, type SpaceProgressSnapshot } from "../lib/desktopApi";
import {
  applyProgress, applySkeleton, emptySnapshot, initialMerge, progressPercent,
  type ProgressPayload, type SkeletonPayload,
} from "./progressRules";

export const progressKey = (spaceId?: string) => (spaceId ? ["space-sync-progress", spaceId] : ["space-sync-progress"]);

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
  });

  useEffect(() => {
    if (!spaceId) return;
    let ended = false;
    const unsubscribers: Array<() => void> = [];
    const key = progressKey(spaceId);
    const update = (rule: (s: SpaceProgressSnapshot) => SpaceProgressSnapshot | null) => {
      const cached = client.getQueryData<SpaceProgressSnapshot>(key) ?? emptySnapshot(spaceId);
      const next = rule(cached);
      if (next !== null) client.setQueryData(key, next);
    };
    void (async () => {
      try {
        const offSkeleton = await subscribeHostEvent<SkeletonPayload>("sync:skeleton", (e) => {
          if (ended || e.payload.space_id !== spaceId) return;
          update((s) => applySkeleton(s, e.payload));
        });
        if (ended) offSkeleton(); else unsubscribers.push(offSkeleton);
        const offProgress = await subscribeHostEvent<ProgressPayload>("sync:progress", (e) => {
          if (ended || e.payload.space_id !== spaceId) return;
          update((s) => applyProgress(s, e.payload));
        });
        if (ended) offProgress(); else unsubscribers.push(offProgress);
        if (ended) return;
        const fetched = await desktopApi.getSyncProgressSnapshot(spaceId);
        if (ended) return;
        update((cached) => initialMerge(cached, fetched));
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
