import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent } from "@testing-library/react";
import type { SpaceProgressSnapshot } from "../../host/commands";
import { buildFileTree, folderStatus, type FileTreeNode } from "../files/fileTreeModel";
import { FileTree } from "../files/FileTree";
import { applyProgress, applySkeleton, emptySnapshot, type ProgressPayload, type SkeletonPayload } from "./progressRules";
import { progressKey, syncProgressStore } from "./syncProgressStore";
import { installMockHost, type MockHost } from "../../../test/mockHost";
import { afterFrame, emptyHostSnapshot, renderPage, settle } from "../../../test/render";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function Watch({ id }: { id: string }) {
  syncProgressStore(id);
  return null;
}

function progressHost(): MockHost {
  return installMockHost(window, {
    space_sync_manifest_snapshot: (a) => emptyHostSnapshot(String(a.spaceId)),
    space_list_files: () => [],
    "plugin:event|listen": () => null,
    "plugin:event|unlisten": () => null,
  });
}

// A sync of FILES files in nested folders with every kind of event, some for paths outside the
// manifest, some repeated, and the live phase now and then.
const FILES = 200;

const entries = Array.from({ length: FILES }, (_, i) => ({
  path: i % 7 === 0 ? `d${i % 12}/sub${i % 3}/f${i}.md` : `d${i % 12}/f${i}.md`, version: "1", size: i, hash: null,
}));

const skeleton: SkeletonPayload = { space_id: "s1", entries, dirs_created: 48 };

function burst(count: number, seed: number, files = FILES, live = true): ProgressPayload[] {
  let state = seed;
  const next = (n: number) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state % n;
  };
  const kinds = ["file_started", "file_started", "file_done", "file_done", "file_done", "file_failed", "file_chunk_progress", "file_cancelled"];
  return Array.from({ length: count }, () => {
    if (next(2000) === 0) return { space_id: "s1", kind: "phase_done", phase: live && next(2) === 0 ? "live" : "poll_remote" };
    const path = next(50) === 0 ? `outside/x${next(20)}.md` : entries[next(files)].path;
    return { space_id: "s1", kind: kinds[next(kinds.length)], path };
  });
}

function oneByOne(events: ProgressPayload[], start: SpaceProgressSnapshot = applySkeleton(emptySnapshot("s1"), skeleton)) {
  let s = start;
  for (const e of events) s = applyProgress(s, e) ?? s;
  return s;
}

function folders(node: FileTreeNode): FileTreeNode[] {
  return node.children.filter((c) => c.isDir).flatMap((c) => [c, ...folders(c)]);
}

describe("a burst of progress events", () => {
  it("ends where applying the events one by one ends, storing at most one snapshot per frame", async () => {
    const host = progressHost();
    const { client } = renderPage(<><Watch id="s1" /><Watch id="s1" /></>);
    await settle();
    let stored = 0;
    const unsubscribe = client.getQueryCache().subscribe((e) => {
      if (e.type === "updated" && e.action.type === "success" && e.query.queryKey[1] === "s1") stored++;
    });
    const events = burst(20_000, 7);
    host.emit("sync:skeleton", skeleton);
    // The burst comes in many deliveries within one frame, as several turns of the shell's loop.
    for (let i = 0; i < events.length; i += 1_000) {
      for (const e of events.slice(i, i + 1_000)) host.emit("sync:progress", e);
      await Promise.resolve();
    }
    await afterFrame();
    unsubscribe();
    expect(client.getQueryData(progressKey("s1"))).toEqual(oneByOne(events));
    expect(stored).toBe(1);
  }, 120_000);

  it("leaves the stored snapshot the same object when no event changes anything", async () => {
    const host = progressHost();
    const { client } = renderPage(<Watch id="s1" />);
    await settle();
    host.emit("sync:skeleton", { space_id: "s1", entries: entries.slice(0, 3), dirs_created: 0 });
    const [a, b, c] = entries.map((e) => e.path);
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: a });
    host.emit("sync:progress", { space_id: "s1", kind: "file_failed", path: b });
    host.emit("sync:progress", { space_id: "s1", kind: "file_started", path: c });
    await afterFrame();
    const before = client.getQueryData(progressKey("s1"));
    const idle: ProgressPayload[] = [
      { space_id: "s1", kind: "file_done", path: a },
      { space_id: "s1", kind: "file_failed", path: b },
      { space_id: "s1", kind: "file_started", path: c },
      { space_id: "s1", kind: "file_chunk_progress", path: c },
      { space_id: "s1", kind: "file_cancelled", path: a },
      { space_id: "s1", kind: "phase_done", phase: "poll_remote" },
      { space_id: "s1", kind: "warning" },
      { space_id: "other", kind: "file_done", path: c },
    ];
    for (const e of idle) {
      host.emit("sync:progress", e);
      await afterFrame();
      expect(client.getQueryData(progressKey("s1")), JSON.stringify(e)).toBe(before);
    }
    host.emit("sync:progress", { space_id: "s1", kind: "phase_done", phase: "live" });
    await afterFrame();
    const live = client.getQueryData(progressKey("s1"));
    expect(live).not.toBe(before);
    host.emit("sync:progress", { space_id: "s1", kind: "phase_done", phase: "live" });
    await afterFrame();
    expect(client.getQueryData(progressKey("s1"))).toBe(live);
  });

  it("leaves an open tree with the folder statuses of the final statuses", async () => {
    const host = progressHost();
    const { container, client } = renderPage(<FileTree spaceId="s1" />);
    await settle();
    host.emit("sync:skeleton", skeleton);
    await afterFrame();
    const row = (path: string) => container.querySelector<HTMLElement>(`[data-path="${path}"]`);
    const tree = buildFileTree(entries);
    // The top-level folders open, so that their subfolders' rows show too.
    for (const folder of tree.children.filter((c) => c.isDir)) fireEvent.click(row(folder.path)!);
    // Frame after frame, each with its share of the burst, the tree follows every step: events on
    // the first half of the files (no live phase, which would settle the pending ones), then every
    // file finished in order, some failing, so that folders pass through every status.
    const finish = entries.flatMap((e, i): ProgressPayload[] => [
      { space_id: "s1", kind: "file_started", path: e.path },
      { space_id: "s1", kind: i % 37 === 0 ? "file_failed" : "file_done", path: e.path },
    ]);
    const pieces = (list: ProgressPayload[], size: number) =>
      Array.from({ length: Math.ceil(list.length / size) }, (_, k) => list.slice(k * size, (k + 1) * size));
    const shares = [...pieces(burst(20_000 - finish.length, 11, FILES / 2, false), 2_000), ...pieces(finish, 40)];
    const shown = new Set<string>();
    for (const [k, share] of shares.entries()) {
      for (const e of share) host.emit("sync:progress", e);
      await afterFrame();
      // The statuses the store holds, worked out from scratch for every folder.
      const { statuses } = client.getQueryData<SpaceProgressSnapshot>(progressKey("s1"))!;
      const rows = new Map([...container.querySelectorAll<HTMLElement>("[data-path]")].map((r) => [r.dataset.path, r.dataset.status]));
      for (const node of folders(tree)) {
        expect(rows.get(node.path), `${node.path} after share ${k}`).toBe(folderStatus(node, statuses));
        shown.add(rows.get(node.path)!);
      }
      // The header follows the same statuses, each manifest file once and nothing outside it.
      const synced = entries.filter((e) => statuses[e.path] === "synced").length;
      expect(container.textContent, `header after share ${k}`).toContain(`Ficheiros${synced}/${FILES} (`);
    }
    expect([...shown].sort()).toEqual(["failed", "pending", "synced", "syncing"]);
  }, 120_000);
});
