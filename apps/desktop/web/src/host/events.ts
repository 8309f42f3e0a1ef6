import { hostBridge, type HostEventEnvelope } from "./bridge";
import type { ManifestEntry, WireSyncState } from "./wire";

// The host's events the page listens to, each beside the payload it carries.
export const SYNC_STARTED = "sync:started";
export const SYNC_STOPPED = "sync:stopped";
export const SYNC_ERROR = "sync:error";
export const SYNC_WARNING = "sync:warning";
export const SYNC_PENDING_DELETES_CHANGED = "sync:pending_deletes_changed";
export const SYNC_SKELETON = "sync:skeleton";
export const SYNC_PROGRESS = "sync:progress";
// A space's engine wrote, uploaded, removed or moved a file, or wrote a conflict copy.
export const SYNC_FILES_CHANGED = "sync:files_changed";
export const SYNC_OUTBOX_CHANGED = "sync:outbox_changed";
// A space's engine began or stopped failing to reach the service; the payload is its whole state.
export const SYNC_SERVICE_PROBLEM = "sync:service_problem";
// The shell's, not the host's: a window the page asked for was closed.
export const WINDOW_CLOSED = "window:closed";

// started, stopped, warning and pending-deletes changes name only their space; an error adds its text.
export interface SpaceEventPayload { space_id: string }
export interface SyncErrorPayload extends SpaceEventPayload { message?: string }
export interface SkeletonPayload { space_id: string; entries: ManifestEntry[]; dirs_created: number }
export interface ProgressPayload { space_id: string; kind: string; path?: string; phase?: string }
export interface WindowClosedPayload { label?: string }

export interface HostEventPayloads {
  [SYNC_STARTED]: SpaceEventPayload;
  [SYNC_STOPPED]: SpaceEventPayload;
  [SYNC_ERROR]: SyncErrorPayload;
  [SYNC_WARNING]: SpaceEventPayload;
  [SYNC_PENDING_DELETES_CHANGED]: SpaceEventPayload;
  [SYNC_SKELETON]: SkeletonPayload;
  [SYNC_PROGRESS]: ProgressPayload;
  [SYNC_FILES_CHANGED]: SpaceEventPayload;
  [SYNC_OUTBOX_CHANGED]: SpaceEventPayload;
  [SYNC_SERVICE_PROBLEM]: WireSyncState;
  [WINDOW_CLOSED]: WindowClosedPayload;
}
export type HostEventName = keyof HostEventPayloads;

export type HostEventHandler<P> = (envelope: HostEventEnvelope<P>) => void;

export async function subscribeHostEvent<E extends HostEventName>(
  event: E,
  handler: HostEventHandler<HostEventPayloads[E]>,
): Promise<() => void> {
  const bridge = hostBridge();
  const id = await bridge.listen(event, handler as HostEventHandler<unknown>);
  return () => { void bridge.unlisten(event, id).catch(() => {}); };
}
