import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SYNC_ERROR, SYNC_WARNING } from "./events";
import { useHostEvents } from "./useHostEvents";
import { installMockHost } from "../../test/mockHost";
import { deferred, renderPage, settle } from "../../test/render";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const NAMES = [SYNC_WARNING, SYNC_ERROR] as const;

function Listener({ heard, checks }: { heard: string[]; checks: Array<() => boolean> }) {
  useHostEvents(NAMES, (e, current) => {
    heard.push(`${e.event}:${e.payload.space_id}`);
    checks.push(current);
  }, []);
  return null;
}

describe("useHostEvents", () => {
  it("listens in the names' order, hears until unmounted, and tells late work the effect ended", async () => {
    const host = installMockHost(window, { "plugin:event|listen": () => null, "plugin:event|unlisten": () => null });
    const heard: string[] = [];
    const checks: Array<() => boolean> = [];
    const { unmount } = renderPage(<Listener heard={heard} checks={checks} />);
    await settle();
    host.emit(SYNC_ERROR, { space_id: "a" });
    host.emit(SYNC_WARNING, { space_id: "b" });
    expect(heard).toEqual(["sync:error:a", "sync:warning:b"]);
    expect(checks.every((current) => current())).toBe(true);
    unmount();
    await settle();
    host.emit(SYNC_WARNING, { space_id: "c" });
    expect(heard).toHaveLength(2);
    expect(checks.some((current) => current())).toBe(false);
    expect(host.calls.map((c) => `${c.cmd} ${c.args.event}`)).toEqual([
      "plugin:event|listen sync:warning", "plugin:event|listen sync:error",
      "plugin:event|unlisten sync:warning", "plugin:event|unlisten sync:error",
    ]);
  });

  it("releases a subscription that completes after the component left", async () => {
    const answer = deferred<null>();
    const host = installMockHost(window, { "plugin:event|listen": () => answer.promise, "plugin:event|unlisten": () => null });
    const { unmount } = renderPage(<Listener heard={[]} checks={[]} />);
    await settle();
    unmount();
    answer.resolve(null);
    await settle();
    expect(host.callsOf("plugin:event|unlisten").map((a) => a.event)).toEqual([SYNC_WARNING, SYNC_ERROR]);
    expect(host.listenerCount(SYNC_WARNING) + host.listenerCount(SYNC_ERROR)).toBe(0);
  });
});
