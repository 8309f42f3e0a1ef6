import { describe, expect, it } from "vitest";
import type { SpaceProgressSnapshot } from "../../host/commands";
import { applyProgress, applySkeleton, emptySnapshot, initialMerge, progressPercent } from "./progressRules";

const snap = (over: Partial<SpaceProgressSnapshot>): SpaceProgressSnapshot => ({ ...emptySnapshot("s"), ...over });

describe("progress rules", () => {
  it("counts a file once and leaves the current path to the file that started", () => {
    let s = snap({ statuses: { a: "pending", b: "failed" } });
    s = applyProgress(s, { space_id: "s", kind: "file_started", path: "a" })!;
    s = applyProgress(s, { space_id: "s", kind: "file_done", path: "b" })!;
    expect(s).toMatchObject({ currentPath: "a", syncedFiles: 1, statuses: { a: "syncing", b: "synced" } });
    s = applyProgress(s, { space_id: "s", kind: "file_done", path: "b" })!;
    expect(s.syncedFiles).toBe(1);
    s = applyProgress(s, { space_id: "s", kind: "file_failed", path: "a" })!;
    expect(s.currentPath).toBeNull();
    s = applyProgress(s, { space_id: "s", kind: "file_failed", path: "b" })!;
    expect(s).toMatchObject({ syncedFiles: 1, statuses: { b: "failed" } });
  });

  it("live phase turns pending into synced and recounts", () => {
    const s = applyProgress(snap({ statuses: { a: "synced", b: "pending", c: "failed" }, syncedFiles: 1, currentPath: "c" }), {
      space_id: "s", kind: "phase_done", phase: "live",
    })!;
    expect(s).toMatchObject({ statuses: { a: "synced", b: "synced", c: "failed" }, syncedFiles: 2, currentPath: null });
  });

  it.each(["file_chunk_progress", "file_cancelled", "whatever"])("%s gives no result", (kind) => {
    expect(applyProgress(snap({}), { space_id: "s", kind, path: "a" })).toBeNull();
  });

  it("another phase gives the snapshot back unchanged", () => {
    const s = snap({ syncedFiles: 3 });
    expect(applyProgress(s, { space_id: "s", kind: "phase_done", phase: "poll_remote" })).toBe(s);
  });

  it("a skeleton keeps old statuses and sets the total", () => {
    const s = applySkeleton(snap({ statuses: { gone: "synced", a: "syncing" }, syncedFiles: 1 }), {
      space_id: "s", entries: [{ path: "a", version: "1", size: 1, hash: null }, { path: "b", version: "1", size: 2, hash: null }], dirs_created: 4,
    });
    expect(s).toMatchObject({ totalFiles: 2, dirsCreated: 4, syncedFiles: 1, statuses: { gone: "synced", a: "syncing", b: "pending" } });
  });

  it("the initial merge keeps cached statuses and the larger count", () => {
    const merged = initialMerge(snap({ statuses: { a: "synced" }, syncedFiles: 3 }), snap({ statuses: { a: "syncing", b: "pending" }, syncedFiles: 2, totalFiles: 9 }));
    expect(merged).toMatchObject({ statuses: { a: "synced", b: "pending" }, syncedFiles: 3, totalFiles: 9 });
  });

  it.each([[199, 200, 100], [1, 200, 1], [1, 3, 33], [2, 3, 67], [5, 2, 100], [0, 0, 0]])("%d of %d is %d%%", (synced, total, pct) => {
    expect(progressPercent(snap({ syncedFiles: synced, totalFiles: total }))).toBe(pct);
  });
});
