import { useEffect, useState } from "react";
import { desktopApi, type DaemonStatus } from "../../host/commands";

const POLL_MS = 15_000;

// One copy of the daemon's status for the whole page, polled while anybody reads it.
export class DaemonStatusStore {
  lastStatus: DaemonStatus | null = null;
  lastSuccess = 0;
  private inFlight: Promise<DaemonStatus> | null = null;
  private readonly subscribers = new Set<(s: DaemonStatus) => void>();
  private timer: ReturnType<typeof setInterval> | null = null;

  fetch(): Promise<DaemonStatus> {
    if (this.inFlight) return this.inFlight;
    const request = desktopApi.daemonStatus().then((status) => {
      this.lastStatus = status;
      this.lastSuccess = Date.now();
      for (const s of this.subscribers) s(status);
      return status;
    });
    this.inFlight = request;
    const clear = () => { this.inFlight = null; };
    request.then(clear, clear);
    return request;
  }

  subscribe(callback: (s: DaemonStatus) => void): () => void {
    this.subscribers.add(callback);
    if (this.timer === null) {
      this.timer = setInterval(() => {
        if (this.subscribers.size > 0) this.fetch().catch(() => {});
      }, POLL_MS);
    }
    if (this.lastStatus === null || Date.now() - this.lastSuccess > POLL_MS) this.fetch().catch(() => {});
    return () => {
      this.subscribers.delete(callback);
      if (this.subscribers.size === 0 && this.timer !== null) {
        clearInterval(this.timer);
        this.timer = null;
      }
    };
  }
}

export const daemonStatusStore = new DaemonStatusStore();

export function useDaemonStatus(store: DaemonStatusStore = daemonStatusStore): { status: DaemonStatus | null } {
  const [status, setStatus] = useState<DaemonStatus | null>(store.lastStatus);
  useEffect(() => store.subscribe(setStatus), [store]);
  return { status };
}
