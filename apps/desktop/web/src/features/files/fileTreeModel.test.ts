import { describe, expect, it } from "vitest";
import { buildFileTree, folderStatus, formatFileSize, type FileTreeNode } from "./fileTreeModel";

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
