import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { screen } from "@testing-library/react";
import { syncProgressStore } from "./syncProgressStore";
import { installMockHost } from "../../../test/mockHost";
import { afterFrame, deferred, emptyHostSnapshot, renderPage, settle } from "../../../test/render";

function Progress({ id, tag }: { id: string; tag: string }) {
  const p = syncProgressStore(id);
  return (
    <p data-testid={tag}>
      {p.syncedFiles}/{p.totalFiles} {p.progressPercent}% {p.currentPath ?? "-"} {JSON.stringify(p.statuses)}
    </p>
  );
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("syncProgressStore", () => {
  it("applies each event once to the space's entry, however many components watch it", async () => {
    const host = installMockHost(window, {
      space_sync_manifest_snapshot: (a) => emptyHostSnapshot(String(a.spaceId)),
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
    });
    renderPage(
      <>
        <Progress id="s1" tag="card" />
        <Progress id="s1" tag="tree" />
      </>,
    );
    await settle();
    expect(host.listenerCount("sync:progress")).toBe(2);
    const entries = ["a", "b", "c"].map((path) => ({ path, version: "1", size: 1, hash: null }));
    host.emit("sync:skeleton", { space_id: "s1", entries, dirs_created: 0 });
    host.emit("sync:progress", { space_id: "s1", kind: "file_started", path: "a" });
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: "a" });
    host.emit("sync:progress", { space_id: "s1", kind: "file_started", path: "b" });
    host.emit("sync:progress", { space_id: "other", kind: "file_done", path: "b" });
    await afterFrame();
    for (const tag of ["card", "tree"]) {
      expect(screen.getByTestId(tag)).toHaveTextContent('1/3 33% b {"a":"synced","b":"syncing","c":"pending"}');
    }
    host.emit("sync:progress", { space_id: "s1", kind: "file_chunk_progress", path: "b" });
    host.emit("sync:progress", { space_id: "s1", kind: "phase_done", phase: "live" });
    await afterFrame();
    expect(screen.getByTestId("card")).toHaveTextContent('2/3 67% - {"a":"synced","b":"syncing","c":"synced"}');
  });

  it("merges the fetch made after registering with what events already stored", async () => {
    const late = deferred<unknown>();
    let fetches = 0;
    const host = installMockHost(window, {
      space_sync_manifest_snapshot: () => (++fetches === 1 ? emptyHostSnapshot("s1") : late.promise),
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
    });
    renderPage(<Progress id="s1" tag="card" />);
    await settle();
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: "a" });
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: "c" });
    host.emit("sync:progress", { space_id: "s1", kind: "file_done", path: "d" });
    await afterFrame();
    late.resolve({ ...emptyHostSnapshot("s1"), statuses: { a: "syncing", b: "pending" }, synced_files: 2, total_files: 9 });
    await settle();
    expect(screen.getByTestId("card")).toHaveTextContent('3/9 33% - {"a":"synced","b":"pending","c":"synced","d":"synced"}');
  });
});
