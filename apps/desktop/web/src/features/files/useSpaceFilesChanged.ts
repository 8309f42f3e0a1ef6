import { useEffect, useRef } from "react";
import { SYNC_FILES_CHANGED, SYNC_OUTBOX_CHANGED, SYNC_PROGRESS } from "../../host/events";
import { useHostEvents } from "../../host/useHostEvents";

// During a pull a file is done every few milliseconds, and each listing makes the host walk a
// folder: the first change is followed at once, the rest at most once per this interval.
export const FILES_REFRESH_MS = 1_000;

const CHANGE_EVENTS = [SYNC_FILES_CHANGED, SYNC_PROGRESS, SYNC_OUTBOX_CHANGED] as const;

// Calls `onChange` when what lies in the space's folder, or how it stands against the service, may
// have changed: the engine wrote, uploaded, removed or moved a file, a transfer ended, or the
// outbox changed. Inactive (`enabled` false), it hears nothing.
export function useSpaceFilesChanged(spaceId: string, onChange: () => void, enabled = true): void {
  const latest = useRef(onChange);
  latest.current = onChange;
  const cooling = useRef<{ timer: ReturnType<typeof setTimeout>; again: boolean } | null>(null);

  useEffect(() => () => {
    if (cooling.current) clearTimeout(cooling.current.timer);
    cooling.current = null;
  }, [spaceId, enabled]);

  const changed = () => {
    if (cooling.current) {
      cooling.current.again = true;
      return;
    }
    const cool = () => {
      const state = {
        again: false,
        timer: setTimeout(() => {
          cooling.current = null;
          if (state.again) {
            latest.current();
            cool();
          }
        }, FILES_REFRESH_MS),
      };
      cooling.current = state;
    };
    latest.current();
    cool();
  };

  useHostEvents(enabled ? CHANGE_EVENTS : [], (envelope) => {
    const payload = envelope.payload as { space_id?: string; kind?: string };
    if (payload?.space_id !== spaceId) return;
    if (envelope.event === SYNC_PROGRESS && payload.kind !== "file_done") return;
    changed();
  }, [spaceId, enabled]);
}
