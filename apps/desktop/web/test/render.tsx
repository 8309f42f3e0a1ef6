import type { ReactElement } from "react";
import { act, render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { vi } from "vitest";
import { createPageQueryClient } from "../src/app/queryClient";
import { daemonStatusStore } from "../src/features/daemon/daemonStatusStore";

// A fresh request cache per test and no strict mode, so every effect runs once and call logs are exact.
export function renderPage(ui: ReactElement) {
  const client = createPageQueryClient();
  const result = render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>);
  return { ...result, client };
}

// Lets pending promises settle and timers due within `ms` fire.
export async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Lets a frame pass, and what it scheduled: the progress store stores its events once per frame.
export const afterFrame = () => settle(20);

export function resetDaemonStore() {
  daemonStatusStore.lastStatus = null;
  daemonStatusStore.lastSuccess = 0;
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

export const hostSpace = (id: string, name = id) => ({ id, name, description: null, workspace_name: "Equipa", created_at: null });
export const hostState = (id: string, status = "idle", last_error: string | null = null) => ({
  space_id: id, status, started_at: null, last_error, total_files: null, synced_files: 0, current_path: null,
});
export const hostConfig = (id: string) => ({
  space_id: id, space_name: id, workspace_name: "Equipa", api_url: "https://api", sync_dir: "/home/u/notas", poll_interval_seconds: 30,
});
export const hostDaemon = (active: boolean) => ({
  installed: true, binary_path: "/usr/bin/halvex", version: "0.1.36", active, enabled: active, pid: active ? 7 : null, systemd_supported: true,
});
export const emptyHostSnapshot = (id: string) => ({
  space_id: id, manifest: [], statuses: {}, total_files: 0, synced_files: 0, current_path: null, dirs_created: 0,
});
