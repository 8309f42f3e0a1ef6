import { describe, expect, it } from "vitest";
import { mergeClasses } from "../src/lib/mergeClasses";
import { lineDiff, MAX_DIFF_CELLS } from "../src/lib/lineDiff";
import { buildFileTree, folderStatus, formatFileSize, type FileTreeNode } from "../src/lib/fileTreeModel";
import { isAuthError, readCachedSpaces, SPACES_CACHE_KEY, writeCachedSpaces } from "../src/lib/spacesCache";
import { applyProgress, applySkeleton, emptySnapshot, initialMerge, progressPercent } from "../src/stores/progressRules";
import { editorWindowLabel, hasLockError } from "../src/screens/openSpaceEditor";
import { shortPath, statusBadge } from "../src/screens/SpaceCard";
import type { SpaceProgressSnapshot } from "../src/host/commands";

describe("mergeClasses", () => {
  it.each([
    [["", false, null, undefined, 0], ""],
    [["p-4", "p-2"], "p-2"],
    [["text-base font-semibold leading-none", "text-sm"], "font-semibold leading-none text-sm"],
    [["rounded-lg border border-border", "border-destructive/40"], "rounded-lg border border-destructive/40"],
    [["lucide", "size-4", ["lucide", { "size-3": true, hidden: false }]], "lucide lucide size-3"],
    [["h-9 px-3", "h-11 w-full gap-2"], "px-3 h-11 w-full gap-2"],
  ])("%j -> %s", (inputs, expected) => {
    expect(mergeClasses(...(inputs as never[]))).toBe(expected);
  });
});

const rows = (side: { kind: string; text: string }[]) => side.map((r) => `${r.kind[0]}:${r.text}`);

describe("lineDiff", () => {
  it.each([
    ["equal", "a\nb", "a\nb", ["e:a", "e:b"], ["e:a", "e:b"]],
    ["one line changed", "a\nb\nc", "a\nx\nc", ["e:a", "r:b", "e:", "e:c"], ["e:a", "e:", "a:x", "e:c"]],
    ["removed before added", "x", "y", ["r:x", "e:"], ["e:", "a:y"]],
    ["trailing newline on the left", "a\n", "a", ["e:a", "r:"], ["e:a", "e:"]],
    ["both empty", "", "", ["e:"], ["e:"]],
  ])("%s", (_name, a, b, left, right) => {
    const diff = lineDiff(a, b)!;
    expect(rows(diff.left)).toEqual(left);
    expect(rows(diff.right)).toEqual(right);
    expect(diff.left.length).toBe(diff.right.length);
  });

  it("pairs the empty line after a final break when line ends differ", () => {
    const diff = lineDiff("a\r\nb\r\n", "a\nb\n")!;
    expect(diff.left.at(-1)).toEqual({ kind: "equal", text: "" });
    expect(diff.right.at(-1)).toEqual({ kind: "equal", text: "" });
    expect(diff.left.filter((r) => r.kind === "removed").map((r) => r.text)).toEqual(["a\r", "b\r"]);
    expect(diff.right.filter((r) => r.kind === "added").map((r) => r.text)).toEqual(["a", "b"]);
  });

  it("refuses texts whose table would pass the cell limit", () => {
    const lines = Math.ceil(Math.sqrt(MAX_DIFF_CELLS));
    const big = Array.from({ length: lines }, (_, i) => `l${i}`).join("\n");
    expect(lineDiff(big, big)).toBeNull();
    expect(lineDiff("a", "b")).not.toBeNull();
  });
});

const names = (node: FileTreeNode): string[] => node.children.map((c) => c.name);

describe("buildFileTree and folderStatus", () => {
  it("puts folders first and sorts names in Portuguese without case", () => {
    const root = buildFileTree([{ path: "docs/b.md" }, { path: "Zeta.md" }, { path: "docs/A.md" }, { path: "alpha/x.md" }]);
    expect(names(root)).toEqual(["alpha", "docs", "Zeta.md"]);
    expect(names(root.children[1])).toEqual(["A.md", "b.md"]);
  });

  it("keeps manifest order for names equal but for case or accents, and sorts without numbers", () => {
    const root = buildFileTree([{ path: "read.md" }, { path: "Read.md" }, { path: "é.txt" }, { path: "e.txt" }, { path: "file2" }, { path: "file10" }]);
    expect(names(root)).toEqual(["é.txt", "e.txt", "file10", "file2", "read.md", "Read.md"]);
  });

  it.each(["a\\b.txt", "/a/b.txt", "a//b.txt"])("normalises %s to a/b.txt", (path) => {
    const root = buildFileTree([{ path, size: 3 }]);
    expect(root.children[0]).toMatchObject({ path: "a", isDir: true });
    expect(root.children[0].children[0]).toMatchObject({ path: "a/b.txt", name: "b.txt", size: 3 });
  });

  it.each([
    [{ "d/a": "syncing", "d/b": "failed" }, "syncing"],
    [{ "d/a": "failed", "d/b": "synced" }, "failed"],
    [{ "d/a": "synced", "d/b": "synced" }, "synced"],
    [{ "d/a": "synced", "d/b": "pending" }, "pending"],
    [{ "d/a": "synced" }, "pending"],
  ] as const)("folder of %j is %s", (statuses, expected) => {
    const root = buildFileTree([{ path: "d/a" }, { path: "d/b" }]);
    expect(folderStatus(root.children[0], statuses as never)).toBe(expected);
  });

  it("an empty folder is pending", () => {
    expect(folderStatus({ path: "x", name: "x", isDir: true, size: null, children: [] }, {})).toBe("pending");
  });

  it.each([
    [512, "512 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1280, "1.3 KB"], [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"], [5 * 1024 ** 3, "5120.0 MB"],
  ])("formatFileSize(%d) = %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("isAuthError", () => {
  it.each([
    ["status 401", true], ["erro 4010", false], ["x401", false], ["Unauthorized", true],
    ["Token Inválido", true], ["o token foi revogado", true], ["token expirou", false], ["token\ninválido", false],
    ["Não autenticado", false], ["", false],
  ])("%j -> %s", (text, expected) => expect(isAuthError(text)).toBe(expected));
});

describe("spaces cache", () => {
  it.each([
    ["no value", null, []],
    ["not JSON", "{oops", []],
    ["an object", '{"id":"1"}', []],
    ["a null element", "[null]", []],
    ["a good and a bad element", '[{"id":"1","name":"n"},{"id":2},"x"]', [{ id: "1", name: "n" }]],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(SPACES_CACHE_KEY, stored);
    expect(readCachedSpaces()).toEqual(expected);
  });

  it("writes the displayed records in their key order with nulls", () => {
    writeCachedSpaces([{ id: "1", name: "n", description: null, workspaceName: "w", createdAt: null }]);
    expect(window.localStorage.getItem(SPACES_CACHE_KEY)).toBe('[{"id":"1","name":"n","description":null,"workspaceName":"w","createdAt":null}]');
  });
});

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

describe("space card helpers", () => {
  it.each([["ab/c.d", "editor-ab_c_d"], ["Ab-9_x:y", "editor-Ab-9_x:y"], ["é", "editor-_"]])("label of %s", (id, label) => {
    expect(editorWindowLabel(id)).toBe(label);
  });
  it.each([["outro processo segura", true], ["LockBusy", true], ["já sincroniza", true], ["lockbusy", false], [null, false]])(
    "lock error %j -> %s",
    (text, expected) => expect(hasLockError(text)).toBe(expected),
  );
  it.each([
    [true, true, "failed", "Background ativo"], [false, false, "running", "A sincronizar"], [true, false, "failed", "Falha"],
    [true, false, "idle", "Pronto"], [false, true, "idle", "Não configurado"],
  ])("badge configured=%s daemon=%s %s -> %s", (configured, daemon, status, text) => {
    expect(statusBadge(configured, daemon, status).text).toBe(text);
  });
  it.each([["a/b/c.md", "b/c.md"], ["c.md", "c.md"], ["", null], [null, null]])("short path of %j", (path, short) => {
    expect(shortPath(path)).toBe(short);
  });
});
