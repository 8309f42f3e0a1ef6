import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { LoaderCircle, Trash2, TriangleAlert, Undo2 } from "lucide-react";
import { desktopApi, type PendingDeleteDto } from "../../host/commands";
import { SYNC_PENDING_DELETES_CHANGED, SYNC_WARNING } from "../../host/events";
import { useHostEvents } from "../../host/useHostEvents";
import { useAlive } from "../../shared/useAlive";
import { failureText } from "../../shared/constants";
import { Button } from "../../ui/primitives";
import { mergeClasses } from "../../ui/mergeClasses";

export const PENDING_POLL_MS = 4_000;
const SHOWN = 6;
const ASK_FROM = 5;
const PENDING_EVENTS = [SYNC_WARNING, SYNC_PENDING_DELETES_CHANGED] as const;

// The host holds the delete of a folder beside those of the files in it: a held path that another
// one lies under is a folder, the rest are files.
export function countHeld(paths: readonly string[]): { files: number; folders: number; filesInFolders: number } {
  const trimmed = paths.map((p) => p.replace(/\/+$/, ""));
  const above = new Set<string>();
  for (const path of trimmed) {
    for (let cut = path.lastIndexOf("/"); cut > 0; cut = path.lastIndexOf("/", cut - 1)) above.add(path.slice(0, cut));
  }
  const held = new Set(trimmed);
  let folders = 0;
  let files = 0;
  let filesInFolders = 0;
  for (const path of held) {
    if (above.has(path)) {
      folders += 1;
      continue;
    }
    files += 1;
    for (let cut = path.lastIndexOf("/"); cut > 0; cut = path.lastIndexOf("/", cut - 1)) {
      if (held.has(path.slice(0, cut))) {
        filesInFolders += 1;
        break;
      }
    }
  }
  return { files, folders, filesInFolders };
}

// "N <files>", then the folders apart: "em F pasta(s)" when every file lies in one of them, else
// "e F pasta(s)".
function withFolders(counts: HeldCounts, files: string): string {
  const { folders, filesInFolders } = counts;
  if (folders === 0) return files;
  return `${files} ${filesInFolders === counts.files ? "em" : "e"} ${folders} pasta(s)`;
}

export function confirmQuestion(paths: readonly string[]): string {
  const counts = countHeld(paths);
  const what = withFolders(counts, `${counts.files} ficheiro(s)`);
  return `Confirmar a apagar ${what} no remoto? Esta acção é irreversível — o conteúdo vai para o trash do servidor durante 30 dias.`;
}

export type HeldCounts = ReturnType<typeof countHeld>;

export function bannerTitle(counts: HeldCounts): string {
  return `${withFolders(counts, `${counts.files} delete(s)`)} pendentes — confirma ou cancela`;
}

export function confirmLabel({ files }: HeldCounts): string {
  return `Confirmar ${files} delete${files === 1 ? "" : "s"}`;
}

export function PendingDeletesBanner({ spaceId, onChanged }: { spaceId: string; onChanged?: () => void }) {
  const [entries, setEntries] = useState<PendingDeleteDto[]>([]);
  const [action, setAction] = useState<"confirm" | "cancel" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const alive = useAlive();
  // The title and the button count files apart from the folders held with them, as the question does.
  const counts = useMemo(() => countHeld(entries.map((e) => e.path)), [entries]);

  // The paths of the hold on show: a listing that shares none of them is a new hold, which starts
  // with its short list.
  const heldPaths = useRef<Set<string>>(new Set());
  const reload = useCallback(async () => {
    try {
      const answer = await desktopApi.pendingDeletesList(spaceId);
      if (!alive.current) return;
      if (!answer.some((e) => heldPaths.current.has(e.path))) setExpanded(false);
      heldPaths.current = new Set(answer.map((e) => e.path));
      setEntries(answer);
      // With nothing held there is nothing left to act on, so an earlier failure no longer applies.
      if (answer.length === 0) setError(null);
    } catch (failure) {
      if (alive.current) setError(failureText(failure));
    }
  }, [spaceId]);

  useEffect(() => {
    void reload();
    const timer = setInterval(() => void reload(), PENDING_POLL_MS);
    return () => clearInterval(timer);
  }, [spaceId, reload]);
  useHostEvents(PENDING_EVENTS, (e) => {
    if (e.payload.space_id === spaceId) void reload();
  }, [spaceId, reload]);

  const run = async (kind: "confirm" | "cancel") => {
    setAction(kind);
    setError(null);
    try {
      if (kind === "confirm") {
        // Only the paths the user was shown: a null list would also delete, irreversibly,
        // anything held after the last listing.
        await desktopApi.pendingDeletesConfirm(spaceId, entries.map((e) => e.path));
      } else {
        // Cancelling restores, so it may cover everything held, shown or not.
        await desktopApi.pendingDeletesCancel(spaceId, null);
      }
      await reload();
      onChanged?.();
    } catch (failure) {
      if (alive.current) setError(failureText(failure));
    } finally {
      if (alive.current) setAction(null);
    }
  };

  const confirmAll = () => {
    if (entries.length === 0) return;
    if (entries.length >= ASK_FROM) {
      if (!window.confirm(confirmQuestion(entries.map((e) => e.path)))) return;
    }
    void run("confirm");
  };

  if (entries.length === 0) {
    // A listing that fails (a damaged state database, say) may be hiding held deletes: say so
    // rather than drawing nothing.
    if (!error) return null;
    return (
      <div className="flex items-start gap-2 rounded-md border border-destructive/30 bg-destructive/10 p-3" data-testid="pending-deletes" role="alert">
        <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0 text-destructive" />
        <p className="text-xs text-destructive">{error}</p>
      </div>
    );
  }
  const n = entries.length;
  const listed = expanded ? entries : entries.slice(0, SHOWN);
  return (
    <div className="flex flex-col gap-2 rounded-md border border-amber-500/50 bg-amber-50 p-3 dark:bg-amber-950/30" data-testid="pending-deletes">
      <div className="flex items-start gap-2">
        <TriangleAlert className="mt-0.5 h-5 w-5 shrink-0 text-amber-600" />
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium">{bannerTitle(counts)}</p>
          <p className="mt-0.5 text-xs text-muted-foreground">
            Detectámos uma operação de delete em massa e pausámos a propagação por segurança. Os ficheiros estão apagados localmente, mas mantêm-se no remoto até decidires.
          </p>
        </div>
      </div>
      {/* Rows keep their height in the scrolling column (a clipped flex item may otherwise shrink
          to nothing), and a list longer than the short one keeps the short one's height, seven
          rows, when it opens: the buttons under it stay where they were. */}
      <ul className={mergeClasses("ml-7 flex max-h-44 flex-col gap-0.5 overflow-y-auto font-mono text-xs", n > SHOWN && "h-31")} data-testid="pending-deletes-list">
        {listed.map((e) => (
          <li key={e.path} className="shrink-0 truncate" title={e.path}>{e.path}</li>
        ))}
        {!expanded && n > SHOWN && (
          <li>
            <button type="button" className="text-muted-foreground underline" onClick={() => setExpanded(true)}>
              + ver outros {n - SHOWN}
            </button>
          </li>
        )}
      </ul>
      {error && <p className="ml-7 text-xs text-destructive">{error}</p>}
      <div className="flex flex-wrap justify-end gap-2">
        <Button variant="outline" size="sm" disabled={action !== null} onClick={() => void run("cancel")}>
          {action === "cancel" ? <LoaderCircle className="h-3.5 w-3.5 animate-spin" /> : <Undo2 className="h-3.5 w-3.5" />}
          Cancelar — restaurar do remoto
        </Button>
        <Button variant="destructive" size="sm" disabled={action !== null} onClick={confirmAll}>
          {action === "confirm" ? <LoaderCircle className="h-3.5 w-3.5 animate-spin" /> : <Trash2 className="h-3.5 w-3.5" />}
          {confirmLabel(counts)}
        </Button>
      </div>
    </div>
  );
}
