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

describe("the tree after a pull", () => {
  const entry = (path: string, size: number, sync_state: string) => ({ path, size, modifiedUnix: 0, isDir: false, isConflict: false, originalPath: null, sync_state });
  const manifestFile = (path: string) => ({ path, version: "1", size: 31, hash: null });
  // What the folder holds once the pull is over: a.md edited here, b.md as synced, c.md new from the service.
  const onDiskLater = [entry("a.md", 61, "modified"), entry("b.md", 31, "synced"), entry("c.md", 7, "synced")];
  const rowOf = (container: HTMLElement, name: string) =>
    [...container.querySelectorAll("button")].find((b) => b.querySelector(".font-mono")?.textContent === name);

  function folderHost(snapshot: object, disk: { entries: object[] }) {
    return installMockHost(window, {
      space_sync_manifest_snapshot: () => snapshot,
      space_list_files: () => disk.entries,
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
    });
  }

  it.each([
    ["a change of the folder is heard", (host: MockHost) => host.emit("sync:files_changed", { space_id: "s1" })],
    ["the refresh button is pressed", (_: MockHost, container: HTMLElement) => (container.querySelector('[title="Atualizar"]') as HTMLElement).click()],
  ])("shows the folder as it is once %s: new files, new sizes, and a tick only for a synced text", async (_, trigger) => {
    const disk = { entries: [entry("a.md", 31, "synced"), entry("b.md", 31, "synced")] };
    const host = folderHost(emptyHostSnapshot("s1"), disk);
    const { container } = renderPage(<FileTree spaceId="s1" />);
    await settle();
    host.emit("sync:skeleton", { space_id: "s1", entries: ["a.md", "b.md"].map(manifestFile), dirs_created: 0 });
    await afterFrame();
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: "a.md" });
    host.emit("sync:progress", { space_id: "s1", kind: "phase_done", phase: "live" });
    await afterFrame();
    expect(container.textContent).toContain("Ficheiros2/2 (100%)");
    disk.entries = onDiskLater;
    await settle(2_000);
    trigger(host, container);
    await settle();
    expect(rowOf(container, "c.md")).toBeDefined();
    expect(rowOf(container, "a.md")?.textContent).toContain("61 B");
    expect(rowOf(container, "a.md")?.querySelector('[aria-label="Sincronizado"]')).toBeNull();
    expect(rowOf(container, "a.md")?.querySelector('[aria-label="Alterado desde a última sincronização"]')).not.toBeNull();
    expect(rowOf(container, "b.md")?.querySelector('[aria-label="Sincronizado"]')).not.toBeNull();
  });

  it("keeps showing the pull while a file of it is still on its way", async () => {
    const host = folderHost(emptyHostSnapshot("s1"), { entries: onDiskLater });
    const { container } = renderPage(<FileTree spaceId="s1" />);
    await settle();
    host.emit("sync:skeleton", { space_id: "s1", entries: ["a.md", "b.md"].map(manifestFile), dirs_created: 0 });
    await afterFrame();
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: "a.md" });
    host.emit("sync:progress", { space_id: "s1", kind: "file_started", path: "b.md" });
    await afterFrame();
    await settle(2_000);
    host.emit("sync:files_changed", { space_id: "s1" });
    await settle();
    expect(container.textContent).toContain("Ficheiros1/2 (50%)");
    expect(rowOf(container, "c.md")).toBeUndefined();
  });

  it("opened after a finished pull, shows the folder on disk rather than the pull's list", async () => {
    const finished = { ...emptyHostSnapshot("s1"), manifest: ["a.md", "b.md"].map(manifestFile), statuses: { "a.md": "synced", "b.md": "synced" }, total_files: 2, synced_files: 2 };
    folderHost(finished, { entries: onDiskLater });
    const { container } = renderPage(<FileTree spaceId="s1" />);
    await settle();
    expect(rowOf(container, "c.md")).toBeDefined();
    expect(rowOf(container, "a.md")?.querySelector('[aria-label="Sincronizado"]')).toBeNull();
  });

  it("lists again at once on the space's first change and at most once a second after it", async () => {
    const host = folderHost(emptyHostSnapshot("s1"), { entries: [entry("a.md", 1, "synced")] });
    renderPage(<FileTree spaceId="s1" />);
    await settle();
    const listings = () => host.callsOf("space_list_files").length;
    expect(listings()).toBe(1);
    host.emit("sync:files_changed", { space_id: "other" });
    host.emit("sync:progress", { space_id: "s1", kind: "file_started", path: "a.md" });
    await settle(2_000);
    expect(listings()).toBe(1);
    for (let i = 0; i < 50; i++) host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: `f${i}.md` });
    await settle();
    expect(listings()).toBe(2);
    host.emit("sync:outbox_changed", { space_id: "s1" });
    await settle(999);
    expect(listings()).toBe(2);
    await settle(1);
    expect(listings()).toBe(3);
    await settle(5_000);
    expect(listings()).toBe(3);
  });
});
