import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FileTree } from "./FileTree";
import type { ProgressPayload } from "../../host/events";
import { installMockHost, type MockHost } from "../../../test/mockHost";
import { afterFrame, emptyHostSnapshot, renderPage, settle } from "../../../test/render";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function progressHost(): MockHost {
  return installMockHost(window, {
    space_sync_manifest_snapshot: (a) => emptyHostSnapshot(String(a.spaceId)),
    space_list_files: () => [],
    "plugin:event|listen": () => null,
    "plugin:event|unlisten": () => null,
  });
}

describe("the tree's header count", () => {
  const file = (path: string) => ({ path, version: "1", size: 1, hash: null });
  const done = (path: string): ProgressPayload => ({ space_id: "s1", kind: "file_done", path });
  const live: ProgressPayload = { space_id: "s1", kind: "phase_done", phase: "live" };
  it.each([
    ["a conflict copy uploaded beside its file", ["a.md", "b.md", "c.md"], [done("a.md"), done("b.md"), done("c.md"), done("a (conflito).md"), live], "3/3 (100%)"],
    ["a copy while others still wait", ["a.md", "b.md", "c.md"], [done("a.md"), done("a (conflito).md")], "1/3 (33%)"],
    ["a path the manifest lists twice", ["a.md", "b.md", "a.md"], [done("a.md"), done("b.md")], "2/2 (100%)"],
  ])("counts each of the tree's files once: %s", async (_, paths, events, header) => {
    const host = progressHost();
    const { container } = renderPage(<FileTree spaceId="s1" />);
    await settle();
    host.emit("sync:skeleton", { space_id: "s1", entries: paths.map(file), dirs_created: 0 });
    await afterFrame();
    for (const e of events) host.emit("sync:progress", e);
    await afterFrame();
    expect(container.textContent).toContain(`Ficheiros${header}`);
  });
});
