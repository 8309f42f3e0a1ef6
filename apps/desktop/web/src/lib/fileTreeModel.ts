import type { PathStatus } from "./desktopApi";

export interface FileTreeNode {
  path: string;
  name: string;
  isDir: boolean;
  size: number | null;
  children: FileTreeNode[];
}

const collator = new Intl.Collator("pt", { sensitivity: "base" });

export function normalisePath(path: string): string {
  return path.replace(/\\/g, "/").split("/").filter((s) => s !== "").join("/");
}

export function buildFileTree(entries: ReadonlyArray<{ path: string; size?: number | null }>): FileTreeNode {
  const root: FileTreeNode = { path: "", name: "", isDir: true, size: null, children: [] };
  const folders = new Map<string, FileTreeNode>([["", root]]);
  const folder = (path: string): FileTreeNode => {
    const found = folders.get(path);
    if (found) return found;
    const cut = path.lastIndexOf("/");
    const parent = folder(cut < 0 ? "" : path.slice(0, cut));
    const node: FileTreeNode = { path, name: path.slice(cut + 1), isDir: true, size: null, children: [] };
    folders.set(path, node);
    parent.children.push(node);
    return node;
  };
  for (const entry of entries) {
    const path = normalisePath(entry.path);
    if (path === "") continue;
    const cut = path.lastIndexOf("/");
    folder(cut < 0 ? "" : path.slice(0, cut)).children.push({
      path, name: path.slice(cut + 1), isDir: false, size: entry.size ?? null, children: [],
    });
  }
  const sort = (node: FileTreeNode) => {
    node.children.sort((p, q) => (p.isDir !== q.isDir ? (p.isDir ? -1 : 1) : collator.compare(p.name, q.name)));
    node.children.forEach(sort);
  };
  sort(root);
  return root;
}

export function folderStatus(node: FileTreeNode, statuses: Record<string, PathStatus>): PathStatus {
  if (!node.isDir) return statuses[node.path] ?? "pending";
  const children = node.children.map((c) => folderStatus(c, statuses));
  if (children.includes("syncing")) return "syncing";
  if (children.includes("failed")) return "failed";
  if (children.length > 0 && children.every((c) => c === "synced")) return "synced";
  return "pending";
}

// One decimal rounded half up; toFixed rounds binary fractions, so work in tenths.
const oneDecimal = (value: number) => (Math.floor(value * 10 + 0.5) / 10).toFixed(1);

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${oneDecimal(bytes / 1024)} KB`;
  return `${oneDecimal(bytes / 1_048_576)} MB`;
}
