import { useEffect, useMemo, useRef, useState } from "react";
import { Check, GitMerge, TriangleAlert, X } from "lucide-react";
import { desktopApi, type ConflictAction, type ConflictCopyHolds, type ConflictPair, type ConflictReason } from "../../host/commands";
import { failureText } from "../../shared/constants";
import { lineDiff, type DiffRow } from "./lineDiff";
import { mergeClasses } from "../../ui/mergeClasses";
import { Badge, Button } from "../../ui/primitives";
import { useAlive } from "../../shared/useAlive";
import { useSpaceFilesChanged } from "../files/useSpaceFilesChanged";

const rowColour: Record<DiffRow["kind"], string> = {
  added: "bg-green-500/10 text-green-700 dark:text-green-300",
  removed: "bg-red-500/10 text-red-700 dark:text-red-300",
  equal: "",
};
const marker: Record<DiffRow["kind"], string> = { added: "+", removed: "-", equal: " " };

// The file at its own path and its conflict copy, titled by whose text each one holds.
const paneTitles: Record<ConflictCopyHolds, { original: string; copy: string }> = {
  local: { original: "Versão remota (atual)", copy: "Versão local (cópia em conflito)" },
  remote: { original: "Versão local (atual)", copy: "Versão remota (cópia em conflito)" },
};

// What kind of conflict copy is on show: whose text the copy keeps beside the file.
export const kindChips: Record<ConflictCopyHolds, { text: string; title: string }> = {
  local: { text: "conflito local", title: "A cópia guarda o texto local; o ficheiro tem o texto do serviço." },
  remote: { text: "conflito remoto", title: "A cópia guarda o texto do serviço; o ficheiro tem o texto local." },
};

export const conflictReasonText: Record<ConflictReason, string> = {
  regression:
    "Porquê: o serviço voltou a uma versão anterior deste ficheiro (uma reversão na web), que aqui não tinha sido alterado.",
  both_edited: "Porquê: o ficheiro foi editado aqui e no serviço, e as duas edições não se puderam juntar.",
};

export function ConflictPane(props: {
  title: string;
  subtitle: string;
  lines: DiffRow[] | null;
  fallback: string | null;
  isText: boolean;
  rightBorder?: boolean;
}) {
  return (
    <div role="region" aria-label={props.title} className={mergeClasses("flex min-h-0 flex-col", props.rightBorder && "border-l border-border")}>
      <div className="border-b border-border bg-muted/30 px-3 py-2">
        <div className="text-xs font-medium text-foreground">{props.title}</div>
        <div className="text-[10px] text-muted-foreground">{props.subtitle}</div>
      </div>
      <div className="min-h-0 flex-1 overflow-auto bg-card">
        {!props.isText ? (
          <p className="p-4 text-xs text-muted-foreground">Conteúdo binário — não é possível mostrar diff.</p>
        ) : props.lines ? (
          <pre className="p-3 font-mono text-[11px] leading-relaxed">
            {props.lines.map((row, k) => (
              <div key={k} className={mergeClasses("px-1", rowColour[row.kind])} data-kind={row.kind}>
                <span className="mr-2 inline-block w-3 text-muted-foreground select-none">{marker[row.kind]}</span>
                {row.text === "" ? "\u00a0" : row.text}
              </div>
            ))}
          </pre>
        ) : (
          <pre className="p-3 font-mono text-[11px] leading-relaxed">{props.fallback ?? ""}</pre>
        )}
      </div>
    </div>
  );
}

export interface ConflictViewerProps {
  spaceId: string;
  open: boolean;
  onClose: () => void;
  onResolved?: () => void;
}

export function ConflictViewer({ spaceId, open, onClose, onResolved }: ConflictViewerProps) {
  const [pairs, setPairs] = useState<ConflictPair[]>([]);
  const [loading, setLoading] = useState(false);
  const [resolving, setResolving] = useState<ConflictAction | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [current, setCurrent] = useState(0);

  useEffect(() => {
    if (!open) return;
    let counts = true;
    setLoading(true);
    setError(null);
    desktopApi.listConflicts(spaceId).then(
      (answer) => {
        if (!counts) return;
        setPairs(answer);
        setCurrent(0);
      },
      (failure) => { if (counts) setError(failureText(failure)); },
    ).finally(() => { if (counts) setLoading(false); });
    return () => { counts = false; };
  }, [open, spaceId]);

  // While the viewer is open, the copies on disk change with the sync: the list is read again, and
  // the pair on show stays on show while it is still listed. A resolution that ended after the
  // reading began has the last word, and so does a listing of the opening.
  const shown = useRef({ pairs, current, loading, resolving });
  shown.current = { pairs, current, loading, resolving };
  const resolutions = useRef(0);
  const alive = useAlive();
  useSpaceFilesChanged(spaceId, () => {
    if (shown.current.loading || shown.current.resolving) return;
    const before = resolutions.current;
    desktopApi.listConflicts(spaceId).then(
      (answer) => {
        const now = shown.current;
        if (!alive.current || now.loading || now.resolving || before !== resolutions.current) return;
        const onShow = now.pairs[now.current]?.conflictPath;
        const at = answer.findIndex((p) => p.conflictPath === onShow);
        setPairs(answer);
        setCurrent(at >= 0 ? at : Math.max(0, Math.min(now.current, answer.length - 1)));
      },
      () => {},
    );
  }, open);

  const pair = pairs[current] ?? null;
  const diff = useMemo(() => {
    if (!pair || !pair.original.isText || !pair.conflict.isText) return null;
    return lineDiff(pair.original.content ?? "", pair.conflict.content ?? "");
  }, [pair]);

  const resolve = async (action: ConflictAction) => {
    if (!pair) return;
    const list = pairs;
    const at = current;
    setResolving(action);
    setError(null);
    try {
      await desktopApi.resolveConflict(spaceId, pair.conflictPath, action);
      const rest = list.filter((_, k) => k !== at);
      setPairs(rest);
      setCurrent(Math.max(0, Math.min(at, rest.length - 1)));
      onResolved?.();
      if (rest.length === 0) onClose();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      resolutions.current += 1;
      setResolving(null);
    }
  };

  if (!open) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-foreground/40 p-4 backdrop-blur-sm" onClick={onClose}>
      <div
        role="dialog"
        className="flex max-h-[90vh] w-full max-w-5xl flex-col overflow-hidden rounded-lg border border-border bg-card shadow-lg"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center justify-between gap-3 border-b border-border px-4 py-3">
          <div className="flex items-center gap-2">
            <GitMerge className="size-4 text-amber-600" />
            <span className="text-sm font-semibold">Resolver conflitos</span>
            {pairs.length > 0 && (
              <span className="ml-2 text-xs font-normal text-muted-foreground">
                {current + 1} / {pairs.length}
              </span>
            )}
          </div>
          <Button variant="ghost" size="icon" aria-label="Fechar" onClick={onClose}>
            <X />
          </Button>
        </div>
        {loading ? (
          <p className="p-8 text-center text-sm text-muted-foreground">A procurar conflitos…</p>
        ) : !pair && error ? (
          // A listing that failed is not an empty list: saying "no conflicts" here would hide the failure.
          <div className="border-t border-destructive/30 bg-destructive/10 px-4 py-2 text-xs text-destructive" role="alert">{error}</div>
        ) : !pair ? (
          <div className="flex flex-col items-center gap-3 p-12 text-center">
            <Check className="size-8 text-green-600" />
            <p className="text-sm font-medium text-foreground">Sem conflitos pendentes</p>
            <p className="text-xs text-muted-foreground">
              Quando o sync detetar uma colisão entre uma edição local e uma remota, a cópia paralela aparecerá aqui.
            </p>
          </div>
        ) : (
          <>
            <div className="flex items-center gap-3 border-b border-border bg-muted/20 px-4 py-2 text-xs">
              <TriangleAlert className="size-3.5 text-amber-600" />
              <span className="font-mono text-foreground">{pair.originalPath}</span>
              <Badge variant="outline" title={kindChips[pair.copyHolds].title}>{kindChips[pair.copyHolds].text}</Badge>
            </div>
            {pair.reason && (
              <p className="border-b border-border px-4 py-2 text-xs text-muted-foreground" data-testid="conflict-reason">
                {conflictReasonText[pair.reason]}
              </p>
            )}
            <div className="grid min-h-0 flex-1 grid-cols-2 overflow-hidden">
              <ConflictPane
                title={paneTitles[pair.copyHolds].original}
                subtitle={`${pair.original.size} bytes`}
                lines={diff?.left ?? null}
                fallback={pair.original.content}
                isText={pair.original.isText}
              />
              <ConflictPane
                title={paneTitles[pair.copyHolds].copy}
                subtitle={`${pair.conflict.size} bytes`}
                lines={diff?.right ?? null}
                fallback={pair.conflict.content}
                isText={pair.conflict.isText}
                rightBorder
              />
            </div>
            {error && <div className="border-t border-destructive/30 bg-destructive/10 px-4 py-2 text-xs text-destructive">{error}</div>}
            <div className="flex flex-wrap items-center justify-between gap-2 border-t border-border bg-muted/20 px-4 py-3">
              <div className="flex gap-2">
                <Button variant="outline" size="sm" disabled={current === 0} onClick={() => setCurrent((c) => Math.max(0, c - 1))}>
                  ← Anterior
                </Button>
                <Button
                  variant="outline"
                  size="sm"
                  disabled={current >= pairs.length - 1}
                  onClick={() => setCurrent((c) => Math.min(pairs.length - 1, c + 1))}
                >
                  Seguinte →
                </Button>
              </div>
              <div className="flex flex-wrap gap-2">
                <Button variant="ghost" size="sm" title="Os dois ficheiros ficam como estão." disabled={resolving !== null} onClick={() => void resolve("keep_both")}>Manter ambas</Button>
                <Button variant="outline" size="sm" title="O ficheiro fica com o texto do serviço; a cópia em conflito sai." disabled={resolving !== null} onClick={() => void resolve("keep_remote")}>Manter remota</Button>
                <Button size="sm" title="O ficheiro fica com o texto local; a cópia em conflito sai." disabled={resolving !== null} onClick={() => void resolve("keep_local")}>Manter local</Button>
              </div>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
