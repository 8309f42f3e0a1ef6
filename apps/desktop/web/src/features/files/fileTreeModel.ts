import type { PathStatus } from "../../host/commands";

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

const unsettled = (status: PathStatus) => status === "pending" || status === "syncing";

interface FolderCounts { syncing: number; failed: number; synced: number; status: PathStatus }

const fromCounts = (c: FolderCounts, children: number): PathStatus =>
  c.syncing > 0 ? "syncing" : c.failed > 0 ? "failed" : children > 0 && c.synced === children ? "synced" : "pending";

// The status of every node of a tree, kept as `folderStatus` gives it while statuses change: each
// folder counts its children by status, so a changed path costs a walk up its own folders, not a
// walk over the whole tree.
export class TreeStatuses {
  private readonly parent = new Map<FileTreeNode, FileTreeNode>();
  private readonly files = new Map<string, FileTreeNode[]>();
  private readonly counts = new Map<FileTreeNode, FolderCounts>();
  private statuses: Record<string, PathStatus> = {};
  // Distinct files of the tree that are synced. Counted against the tree's own files, so a path
  // outside the manifest (a conflict copy, say) never lifts the count above the total.
  private synced = 0;
  // Distinct files of the tree still to come: not reached yet, or on their way.
  private unsettled = 0;

  constructor(readonly root: FileTreeNode, statuses: Record<string, PathStatus>) {
    const index = (node: FileTreeNode) => {
      if (!node.isDir) {
        const same = this.files.get(node.path);
        if (same) same.push(node); else this.files.set(node.path, [node]);
        return;
      }
      this.counts.set(node, { syncing: 0, failed: 0, synced: 0, status: "pending" });
      for (const child of node.children) {
        this.parent.set(child, node);
        index(child);
      }
    };
    index(root);
    this.rebuild(statuses);
  }

  get current(): Record<string, PathStatus> { return this.statuses; }

  // Each path once, however often the manifest lists it.
  get fileCount(): number { return this.files.size; }
  get syncedFileCount(): number { return this.synced; }
  get unsettledFileCount(): number { return this.unsettled; }

  statusOf(node: FileTreeNode): PathStatus {
    return node.isDir ? (this.counts.get(node)?.status ?? "pending") : (this.statuses[node.path] ?? "pending");
  }

  // Follows a change of statuses; `changed` names the paths that may differ (null: any of them).
  update(statuses: Record<string, PathStatus>, changed: Iterable<string> | null) {
    if (changed === null) return this.rebuild(statuses);
    const before = this.statuses;
    this.statuses = statuses;
    for (const path of changed) {
      const old = before[path] ?? "pending";
      const now = statuses[path] ?? "pending";
      if (old === now) continue;
      const nodes = this.files.get(path);
      if (nodes) {
        this.synced += (now === "synced" ? 1 : 0) - (old === "synced" ? 1 : 0);
        this.unsettled += (unsettled(now) ? 1 : 0) - (unsettled(old) ? 1 : 0);
      }
      for (const file of nodes ?? []) this.moved(file, old, now);
    }
  }

  private rebuild(statuses: Record<string, PathStatus>) {
    this.statuses = statuses;
    this.synced = 0;
    this.unsettled = 0;
    for (const path of this.files.keys()) {
      const status = statuses[path] ?? "pending";
      if (status === "synced") this.synced += 1;
      else if (unsettled(status)) this.unsettled += 1;
    }
    const count = (node: FileTreeNode): PathStatus => {
      if (!node.isDir) return statuses[node.path] ?? "pending";
      const c = this.counts.get(node)!;
      c.syncing = c.failed = c.synced = 0;
      for (const child of node.children) this.add(c, count(child), 1);
      c.status = fromCounts(c, node.children.length);
      return c.status;
    };
    count(this.root);
  }

  private add(c: FolderCounts, status: PathStatus, by: number) {
    if (status === "syncing") c.syncing += by;
    else if (status === "failed") c.failed += by;
    else if (status === "synced") c.synced += by;
  }

  // A child of a folder went from `old` to `now`: the folder's counts follow, and so do its own
  // folders' while its status changes with them.
  private moved(child: FileTreeNode, old: PathStatus, now: PathStatus) {
    let node = child;
    for (let folder = this.parent.get(node); folder; folder = this.parent.get(node)) {
      const c = this.counts.get(folder)!;
      this.add(c, old, -1);
      this.add(c, now, 1);
      const before = c.status;
      c.status = fromCounts(c, folder.children.length);
      if (c.status === before) return;
      old = before;
      now = c.status;
      node = folder;
    }
  }
}

// One decimal rounded half up; toFixed rounds binary fractions, so work in tenths.
const oneDecimal = (value: number) => (Math.floor(value * 10 + 0.5) / 10).toFixed(1);

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${oneDecimal(bytes / 1024)} KB`;
  return `${oneDecimal(bytes / 1_048_576)} MB`;
}
