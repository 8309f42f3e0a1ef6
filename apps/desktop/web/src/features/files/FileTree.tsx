import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Check, ChevronDown, ChevronRight, CircleDot, File, Folder, LoaderCircle, RefreshCcw, TriangleAlert } from "lucide-react";
import { desktopApi, type FileEntry, type FileSyncState, type ManifestEntry, type PathStatus } from "../../host/commands";
import { failureText } from "../../shared/constants";
import { buildFileTree, formatFileSize, TreeStatuses, type FileTreeNode } from "./fileTreeModel";
import { mergeClasses } from "../../ui/mergeClasses";
import { percentOf } from "../sync-progress/progressRules";
import { statusChangeOf, syncProgressStore } from "../sync-progress/syncProgressStore";
import { Button } from "../../ui/primitives";
import { useAlive } from "../../shared/useAlive";
import { useSpaceFilesChanged } from "./useSpaceFilesChanged";

interface DirectoryState { loaded: boolean; loading: boolean; expanded: boolean; entries: FileEntry[]; error: string | null }

export interface FileTreeProps {
  spaceId: string;
  className?: string;
  onConflictDetected?: (count: number) => void;
}

const rowClass = "flex w-full items-center gap-1 rounded px-1 py-0.5 text-left text-[11px] transition-colors hover:bg-muted";
const indent = (depth: number) => ({ paddingLeft: `${depth * 12 + 4}px` });
const lastSegment = (path: string) => path.split("/").pop() ?? path;

const statusText: Record<PathStatus, string> = {
  syncing: "text-primary",
  synced: "",
  failed: "text-destructive",
  pending: "",
};

function StatusIcon({ status }: { status: PathStatus }) {
  if (status === "syncing") return <LoaderCircle className="size-3 shrink-0 animate-spin text-primary" />;
  if (status === "synced") return <Check className="size-3 shrink-0 text-emerald-500" />;
  if (status === "failed") return <TriangleAlert className="size-3 shrink-0 text-destructive" />;
  return <span className="inline-block size-3 shrink-0" aria-hidden="true" />;
}

// How a file of the folder on disk stands against the service; only a file whose text is the one
// last synced carries the tick.
function DiskSyncIcon({ state }: { state: FileSyncState }) {
  if (state === "synced") return <Check className="size-3 shrink-0 text-emerald-500" aria-label="Sincronizado" />;
  if (state === "modified") {
    return (
      <span className="inline-flex shrink-0" title="Alterado desde a última sincronização">
        <CircleDot className="size-3 text-amber-600" aria-label="Alterado desde a última sincronização" />
      </span>
    );
  }
  return <span className="inline-block size-3 shrink-0" aria-hidden="true" />;
}

// The paths that changed from `from` to `to`, when the store recorded the steps between them.
function changedPaths(from: Record<string, PathStatus>, to: Record<string, PathStatus>): Set<string> | null {
  const paths = new Set<string>();
  for (let at = to, steps = 0; at !== from; steps++) {
    const change = statusChangeOf(at);
    if (!change || change.paths === null || steps === 16) return null;
    for (const path of change.paths) paths.add(path);
    at = change.previous;
  }
  return paths;
}

// The statuses of the tree's nodes for the store's latest statuses: followed path by path from the
// last render, worked out anew only for a new tree or an untraceable change.
function useTreeStatuses(tree: FileTreeNode, statuses: Record<string, PathStatus>): TreeStatuses {
  const kept = useRef<TreeStatuses | null>(null);
  return useMemo(() => {
    let index = kept.current;
    if (!index || index.root !== tree) index = new TreeStatuses(tree, statuses);
    else if (index.current !== statuses) index.update(statuses, changedPaths(index.current, statuses));
    kept.current = index;
    return index;
  }, [tree, statuses]);
}

interface ProgressRowProps {
  node: FileTreeNode;
  depth: number;
  status: PathStatus;
  open: boolean;
  current: boolean;
  onToggle: (path: string) => void;
}

// One row of the progress view; during a sync only the rows whose status changed draw again.
const ProgressRow = memo(function ProgressRow({ node, depth, status, open, current, onToggle }: ProgressRowProps) {
  return (
    <button
      type="button"
      className={mergeClasses(rowClass, statusText[status])}
      style={indent(depth)}
      data-path={node.path}
      data-status={status}
      onClick={node.isDir ? () => onToggle(node.path) : undefined}
    >
      {node.isDir ? (
        open ? <ChevronDown className="size-3 shrink-0 text-muted-foreground" /> : <ChevronRight className="size-3 shrink-0 text-muted-foreground" />
      ) : (
        <span className="inline-block w-3 shrink-0" />
      )}
      {node.isDir ? <Folder className="size-3 shrink-0 text-primary" /> : <File className="size-3 shrink-0 text-muted-foreground" />}
      <span className={mergeClasses("min-w-0 flex-1 truncate font-mono", status === "pending" && "text-muted-foreground/80")}>
        {node.name}
        {current && <span className="ml-1 text-primary">•</span>}
      </span>
      <StatusIcon status={status} />
      {!node.isDir && node.size !== null && <span className="text-[10px] text-muted-foreground">{formatFileSize(node.size)}</span>}
    </button>
  );
});

export const FileTree = memo(function FileTree({ spaceId, className, onConflictDetected }: FileTreeProps) {
  const progress = syncProgressStore(spaceId);
  const tree = useMemo(() => buildFileTree(progress.manifest), [progress.manifest]);
  const treeStatuses = useTreeStatuses(tree, progress.statuses);
  const [openFolders, setOpenFolders] = useState<Set<string>>(() => new Set([""]));
  const [dirs, setDirs] = useState<Record<string, DirectoryState>>({});
  const [refreshing, setRefreshing] = useState(false);
  const alive = useAlive();

  const load = useCallback(
    async (path: string) => {
      setDirs((m) => ({
        ...m,
        [path]: { ...(m[path] ?? { loaded: false, expanded: true, entries: [], error: null, loading: false }), loading: true, error: null },
      }));
      try {
        const entries = await desktopApi.listFiles(spaceId, path === "" ? undefined : path);
        if (!alive.current) return;
        setDirs((m) => ({ ...m, [path]: { loaded: true, loading: false, expanded: m[path]?.expanded ?? true, entries, error: null } }));
        if (path === "") onConflictDetected?.(entries.filter((e) => e.isConflict).length);
      } catch (failure) {
        if (!alive.current) return;
        setDirs((m) => ({
          ...m,
          [path]: { ...(m[path] ?? { loaded: false, expanded: true, entries: [] }), loading: false, error: failureText(failure) } as DirectoryState,
        }));
      }
    },
    [spaceId, onConflictDetected],
  );

  useEffect(() => {
    void load("");
  }, [load]);

  // The manifest is the service's list at the start of a run, and it does not change with the
  // files written after it: it shows a pull while files of it are still to come or on their way. A
  // manifest with none of those when the tree first sees it, or a change of the folder heard once
  // there are none, hands over to the folder on disk, which follows every change.
  const [view, setView] = useState<{ manifest: ManifestEntry[] | null; disk: boolean }>({ manifest: null, disk: false });
  if (view.manifest !== progress.manifest) {
    setView({ manifest: progress.manifest, disk: progress.manifest.length > 0 && treeStatuses.unsettledFileCount === 0 });
  }
  const unsettledNow = useRef(0);
  unsettledNow.current = treeStatuses.unsettledFileCount;

  // The folder on disk changes under the tree while the space syncs: every open folder is listed
  // again, keeping its rows until the answer; a closed one is forgotten, so that opening it lists
  // it anew.
  const dirsNow = useRef(dirs);
  dirsNow.current = dirs;
  useSpaceFilesChanged(spaceId, () => {
    if (unsettledNow.current === 0) setView((v) => (v.disk ? v : { ...v, disk: true }));
    const open = Object.entries(dirsNow.current).filter(([path, state]) => path === "" || state.expanded).map(([path]) => path);
    setDirs((m) => Object.fromEntries(Object.entries(m).filter(([path, state]) => path === "" || state.expanded)));
    if (!open.includes("")) open.unshift("");
    for (const path of open) void load(path);
  });

  const refresh = async () => {
    setRefreshing(true);
    if (unsettledNow.current === 0) setView((v) => (v.disk ? v : { ...v, disk: true }));
    setDirs({});
    try {
      await load("");
    } finally {
      if (alive.current) setRefreshing(false);
    }
  };

  const clickDiskFolder = (path: string) => {
    const state = dirs[path];
    if (!state || !state.loaded) {
      setDirs((m) => ({ ...m, [path]: { loaded: false, loading: false, expanded: true, entries: [], error: null } }));
      void load(path);
    } else {
      setDirs((m) => ({ ...m, [path]: { ...state, expanded: !state.expanded } }));
    }
  };

  const toggleProgressFolder = useCallback(
    (path: string) =>
      setOpenFolders((set) => {
        const next = new Set(set);
        if (next.has(path)) next.delete(path); else next.add(path);
        return next;
      }),
    [],
  );

  const renderProgressNode = (node: FileTreeNode, depth: number): React.ReactNode => {
    const open = openFolders.has(node.path);
    return (
      <div key={node.path}>
        <ProgressRow
          node={node}
          depth={depth}
          status={treeStatuses.statusOf(node)}
          open={open}
          current={!node.isDir && node.path === progress.currentPath}
          onToggle={toggleProgressFolder}
        />
        {node.isDir && open && node.children.map((c) => renderProgressNode(c, depth + 1))}
      </div>
    );
  };

  const renderDiskFolder = (path: string, depth: number): React.ReactNode => {
    const state = dirs[path];
    if (!state) return null;
    if (state.error) return <p className="text-[11px] text-destructive" style={indent(depth)}>{state.error}</p>;
    if (state.loading && !state.loaded) {
      return (
        <p className="text-[11px] text-muted-foreground" style={indent(depth)}>
          <LoaderCircle className="mr-1 inline size-3 animate-spin" />A carregar…
        </p>
      );
    }
    if (state.loaded && state.entries.length === 0 && path === "") {
      return <p className="text-[11px] text-muted-foreground">Pasta vazia ou ainda sem ficheiros sincronizados.</p>;
    }
    return state.entries.map((entry) => {
      const sub = dirs[entry.path];
      const open = !!sub && sub.expanded;
      return (
        <div key={entry.path}>
          <button
            type="button"
            className={mergeClasses(rowClass, entry.isConflict && "text-amber-700 dark:text-amber-400")}
            style={indent(depth)}
            onClick={entry.isDir ? () => clickDiskFolder(entry.path) : undefined}
          >
            {entry.isDir ? (
              open ? <ChevronDown className="size-3 shrink-0 text-muted-foreground" /> : <ChevronRight className="size-3 shrink-0 text-muted-foreground" />
            ) : (
              <span className="inline-block w-3 shrink-0" />
            )}
            {entry.isDir ? (
              <Folder className="size-3 shrink-0 text-primary" />
            ) : entry.isConflict ? (
              <TriangleAlert className="size-3 shrink-0 text-amber-600" />
            ) : (
              <File className="size-3 shrink-0 text-muted-foreground" />
            )}
            <span className="min-w-0 flex-1 truncate font-mono">{lastSegment(entry.path)}</span>
            {!entry.isDir && <DiskSyncIcon state={entry.syncState} />}
            {!entry.isDir && <span className="text-[10px] text-muted-foreground">{formatFileSize(entry.size)}</span>}
          </button>
          {entry.isDir && open && renderDiskFolder(entry.path, depth + 1)}
        </div>
      );
    });
  };

  const progressView = progress.manifest.length > 0 && !view.disk;
  return (
    <div className={mergeClasses("flex flex-col", className)}>
      <div className="mb-1 flex items-center justify-between">
        <span className="text-[11px] font-medium tracking-wide text-muted-foreground uppercase">
          Ficheiros
          {progressView && treeStatuses.fileCount > 0 && (
            <span className="ml-2 normal-case text-muted-foreground/70">
              {treeStatuses.syncedFileCount}/{treeStatuses.fileCount} ({percentOf(treeStatuses.syncedFileCount, treeStatuses.fileCount)}%)
            </span>
          )}
        </span>
        <Button variant="ghost" size="sm" title="Atualizar" disabled={refreshing} onClick={() => void refresh()}>
          <RefreshCcw className={mergeClasses("size-3", refreshing && "animate-spin")} />
        </Button>
      </div>
      <div className="max-h-72 overflow-y-auto rounded-md border border-border bg-muted/20 p-1">
        {progressView ? (
          tree.children.length === 0 ? (
            <p className="text-[11px] text-muted-foreground">A esperar o manifest do servidor…</p>
          ) : (
            tree.children.map((c) => renderProgressNode(c, 0))
          )
        ) : (
          renderDiskFolder("", 0)
        )}
      </div>
    </div>
  );
});
