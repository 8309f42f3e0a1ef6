import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DaemonStatusStore } from "./daemonStatusStore";
import { installMockHost } from "../../../test/mockHost";
import { hostDaemon, settle } from "../../../test/render";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("daemonStatusStore", () => {
  it("shares one request, polls while watched and fetches at mount only when stale", async () => {
    const host = installMockHost(window, { daemon_status: () => hostDaemon(true) });
    const store = new DaemonStatusStore();
    const seen: boolean[] = [];
    const offA = store.subscribe((s) => seen.push(s.active));
    const offB = store.subscribe((s) => seen.push(s.active));
    await settle();
    expect(host.callsOf("daemon_status")).toHaveLength(1);
    expect(seen).toEqual([true, true]);
    await settle(15_000);
    expect(host.callsOf("daemon_status")).toHaveLength(2);
    offA();
    offB();
    await settle(60_000);
    expect(host.callsOf("daemon_status")).toHaveLength(2);
    const offC = store.subscribe(() => {});
    await settle();
    expect(host.callsOf("daemon_status")).toHaveLength(3);
    offC();
    vi.setSystemTime(Date.now());
    const offD = store.subscribe(() => {});
    await settle();
    expect(host.callsOf("daemon_status")).toHaveLength(3);
    offD();
  });
});
