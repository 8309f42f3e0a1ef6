import { Component, memo, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Folder, LoaderCircle, SquarePen } from "lucide-react";
import {
  desktopApi, type DesktopSpaceConfig, type SavedSpaceConfig, type ServiceProblem, type SpaceSyncState, type UiSpace,
} from "../../host/commands";
import { failureText } from "../../shared/constants";
import { openPath, pickFolder } from "../../host/windows";
import { keysTypedBeforeClick } from "../../host/bridge";
import { useDaemonStatus } from "../daemon/daemonStatusStore";
import { syncProgressStore } from "../sync-progress/syncProgressStore";
import { Badge, Button, Card, CardContent, CardHeader, CardTitle } from "../../ui/primitives";
import { openSpaceEditor } from "./openSpaceEditor";
import { PendingDeletesBanner } from "../pending-deletes/PendingDeletesBanner";
import { useAlive } from "../../shared/useAlive";
import { SpaceConfigForm, useConfigDraft } from "./SpaceConfigForm";
import { SpaceFilesSection } from "./SpaceFilesSection";
import { SpaceSyncControls } from "./SpaceSyncControls";

export function idleState(spaceId: string): SpaceSyncState {
  return { spaceId, status: "idle", startedAt: null, lastError: null, totalFiles: null, syncedFiles: 0, currentPath: null, serviceProblem: null };
}

// A run that cannot reach the service, or is refused by it, keeps its words but is not shown green.
export function statusBadge(configured: boolean, daemonActive: boolean, status: string, serviceProblem = false) {
  if (configured && daemonActive) {
    return { variant: "success", text: "Background ativo", title: "Sincronização em background pelo daemon `halvex`" };
  }
  if (status === "running") return { variant: serviceProblem ? "warning" : "success", text: "A sincronizar" };
  if (status === "failed") return { variant: "destructive", text: "Falha" };
  // A configured space that neither runs nor failed is not syncing: the host starts every
  // configured space, so it was stopped (by "Parar", or the engine was told to shut down).
  return configured ? { variant: "secondary", text: "Sincronização parada" } : { variant: "outline", text: "Não configurado" };
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

// When a problem began, in the person's own clock: the time alone on the day it began, else the day too.
export function sinceText(since: string, now: Date = new Date()): string | null {
  const at = new Date(since);
  if (since === "" || Number.isNaN(at.getTime())) return null;
  const time = `${twoDigits(at.getHours())}:${twoDigits(at.getMinutes())}`;
  return at.toDateString() === now.toDateString() ? time : `${twoDigits(at.getDate())}/${twoDigits(at.getMonth() + 1)} ${time}`;
}

export function serviceProblemText(problem: ServiceProblem, now: Date = new Date()): string {
  const since = sinceText(problem.since, now);
  return since ? `Problema com o serviço desde ${since}: ${problem.message}` : `Problema com o serviço: ${problem.message}`;
}

export function folderQuestion(folderPath: string): string {
  return `A pasta ${folderPath} não existe. Vai ser criada ao guardar, com as pastas acima dela que faltem. Criar e guardar?`;
}

// What a save did beyond storing what was typed, or null when it did nothing else.
export function saveNotice(saved: SavedSpaceConfig, sentPoll: number): string | null {
  const parts: string[] = [];
  if (saved.folderCreated) parts.push(`Pasta criada: ${saved.syncDir}.`);
  if (saved.pollIntervalSeconds !== sentPoll) {
    const stored = saved.pollIntervalSeconds;
    parts.push(
      stored > sentPoll
        ? `O intervalo mínimo é ${saved.minPollIntervalSeconds ?? stored} s; foi guardado ${stored}.`
        : `O intervalo pedido (${sentPoll} s) não foi aceite; foi guardado ${stored}.`,
    );
  }
  return parts.length > 0 ? parts.join(" ") : null;
}

export function shortPath(currentPath: string | null | undefined): string | null {
  if (!currentPath) return null;
  return currentPath.split("/").slice(-2).join("/");
}

export function SpaceProgressBar(props: { syncedFiles: number; totalFiles: number; percent: number; currentPath: string | null }) {
  const short = shortPath(props.currentPath);
  // The line and the bar are each sized without their content (one line high; the bar's own
  // height) and contained, so that a new count, file or width during a pull lays out and repaints
  // them alone: left to the card, each change cost WebKit a layout and a repaint of the whole card,
  // most of a core at a few stores a second.
  return (
    <div className="flex flex-col gap-1">
      <div className="flex h-lh items-center justify-between gap-2 text-[11px] text-muted-foreground contain-strict">
        <span className="truncate font-mono" title={props.currentPath || undefined}>
          {short ? `A sincronizar ${short}` : "A preparar…"}
        </span>
        <span className="shrink-0 whitespace-nowrap tabular-nums">
          {props.syncedFiles}/{props.totalFiles} ({props.percent}%)
        </span>
      </div>
      <div
        className="h-1 w-full overflow-hidden rounded-full bg-muted contain-strict"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={props.percent}
      >
        <div className="h-full bg-primary transition-[width] duration-200" style={{ width: `${props.percent}%` }} />
      </div>
    </div>
  );
}

// The card's progress line, subscribed on its own: during a pull only this part of the card draws
// again at each stored change of the progress.
const CardProgress = memo(function CardProgress({ spaceId, syncing }: { spaceId: string; syncing: boolean }) {
  const progress = syncProgressStore(spaceId);
  if (!syncing || progress.totalFiles <= 0 || progress.syncedFiles >= progress.totalFiles) return null;
  return (
    <SpaceProgressBar
      syncedFiles={progress.syncedFiles}
      totalFiles={progress.totalFiles}
      percent={progress.progressPercent}
      currentPath={progress.shownPath}
    />
  );
});

// The banner draws again only when its own inputs change, not at each key typed in the card's
// fields.
const Banner = memo(PendingDeletesBanner);

const errorBox = "rounded-md border border-destructive/30 bg-destructive/10 px-2 py-1.5 text-[11px] text-destructive";
const noticeBox = "rounded-md border border-border bg-muted/40 px-2 py-1.5 text-[11px] text-foreground";

// A card that fails to render shows the failure in its own place; the other cards stay.
class CardBoundary extends Component<{ name: string; children: ReactNode }, { failure: string | null }> {
  state = { failure: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { failure: failureText(error) };
  }
  render() {
    if (this.state.failure === null) return this.props.children;
    return (
      <Card>
        <CardContent className="pt-4">
          <div className={errorBox}>
            {this.props.name}: {this.state.failure}
          </div>
        </CardContent>
      </Card>
    );
  }
}

export interface SpaceCardProps {
  space: UiSpace;
  initialState: SpaceSyncState;
  onChanged?: () => void;
}

export const SpaceCard = memo(function SpaceCard(props: SpaceCardProps) {
  return (
    <CardBoundary name={String(props.space?.name ?? "")}>
      <SpaceCardBody {...props} />
    </CardBoundary>
  );
});

function SpaceCardBody({ space, initialState, onChanged: onChangedProp }: SpaceCardProps) {
  const [config, setConfig] = useState<DesktopSpaceConfig | null>(null);
  const [syncState, setSyncState] = useState<SpaceSyncState>(initialState);
  const [editing, setEditing] = useState(false);
  const draft = useConfigDraft();
  const { setFolderText, setPollValue } = draft;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [configLoading, setConfigLoading] = useState(true);
  const [editorOpening, setEditorOpening] = useState(false);
  // What the last save did that was not asked for in so many words (a folder made, an interval raised).
  const [notice, setNotice] = useState<string | null>(null);
  const alive = useAlive();
  // One callback for the card's whole life that calls the owner's latest.
  const owner = useRef(onChangedProp);
  owner.current = onChangedProp;
  const onChanged = useCallback(() => owner.current?.(), []);

  const { status: daemon } = useDaemonStatus();
  const daemonActive = daemon !== null && daemon.active === true;

  useEffect(() => setSyncState(initialState), [initialState]);

  useEffect(() => {
    let current = true;
    desktopApi.getSpaceConfig(space.id).then(
      (answer) => {
        if (!current) return;
        setConfig(answer);
        if (answer) {
          setFolderText(answer.syncDir);
          setPollValue(answer.pollIntervalSeconds);
        }
      },
      (failure) => { if (current) setError(failureText(failure)); },
    ).finally(() => { if (current) setConfigLoading(false); });
    return () => { current = false; };
  }, [space.id]);

  const configured = config !== null;

  const act = async (work: () => Promise<void>, clearError = true) => {
    setBusy(true);
    setNotice(null);
    if (clearError) setError(null);
    try {
      await work();
    } catch (failure) {
      if (alive.current) setError(failureText(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  // A second click while the first waits for its keys starts no second save.
  const waitingForKeys = useRef(false);
  const save = async () => {
    if (waitingForKeys.current) return;
    // What the fields show once the keys typed before the click have reached them.
    waitingForKeys.current = true;
    try {
      await keysTypedBeforeClick();
    } finally {
      waitingForKeys.current = false;
    }
    if (!alive.current) return;
    const { folder: shownFolder, poll: shownPoll } = draft.shown();
    if (shownFolder.trim() === "") {
      setError("Escolhe uma pasta para sincronizar");
      return;
    }
    if (shownPoll.refusal !== undefined) {
      setNotice(null);
      setError(shownPoll.refusal);
      return;
    }
    const pollIntervalSeconds = shownPoll.seconds;
    const restartDaemon = daemonActive;
    const syncDir = shownFolder.trim();
    void act(async () => {
      // A folder that is not there is made by the save, parents and all: a typo would become a new
      // synced folder, so the person is told where first. A check that fails leaves the word to
      // the save, which checks the same.
      const check = await desktopApi.checkSpaceFolder(syncDir).catch(() => null);
      if (check?.willCreate && !window.confirm(folderQuestion(check.folderPath))) return;
      const saved = await desktopApi.saveSpaceConfig({
        spaceId: space.id, spaceName: space.name, workspaceName: space.workspaceName,
        syncDir, pollIntervalSeconds,
      });
      if (!alive.current) return;
      setConfig(saved);
      // The host raises an interval below its floor when it saves; the form must show what was
      // saved, not what was typed, or the next save would send the refused value again.
      if (saved) setPollValue(saved.pollIntervalSeconds);
      setNotice(saveNotice(saved, pollIntervalSeconds));
      setEditing(false);
      if (restartDaemon) await desktopApi.daemonRestart().catch(() => {});
      onChanged();
    });
  };

  const restart = () => void act(async () => {
    await desktopApi.stopSync(space.id);
    const state = await desktopApi.startSync(space.id);
    if (!alive.current) return;
    setSyncState(state);
    onChanged();
  });

  const stop = () => void act(async () => {
    await desktopApi.stopSync(space.id);
    if (!alive.current) return;
    setSyncState(idleState(space.id));
    onChanged();
  });

  const remove = () => {
    if (!window.confirm("Remover a configuração local deste space?")) return;
    void act(async () => {
      await desktopApi.deleteSpaceConfig(space.id);
      if (!alive.current) return;
      setConfig(null);
      setFolderText("");
      setSyncState(idleState(space.id));
      onChanged();
    }, false);
  };

  const browse = async () => {
    try {
      const chosen = await pickFolder(`Pasta para sincronizar com "${space.name}"`, draft.folderText.current);
      if (chosen !== null && alive.current) setFolderText(chosen);
    } catch {
      // A picker that fails changes nothing.
    }
  };

  const openFolder = async () => {
    if (!config?.syncDir) return;
    setError(null);
    try {
      await openPath(config.syncDir);
    } catch (failure) {
      if (alive.current) setError(failureText(failure));
    }
  };

  const editor = () =>
    void openSpaceEditor({
      space, configured, daemonActive, syncState,
      setOpening: (v) => { if (alive.current) setEditorOpening(v); },
      showError: (t) => { if (alive.current) setError(t); },
      setSyncState: (s) => { if (alive.current) setSyncState(s); },
      onChanged,
    });

  const problem = syncState.serviceProblem ?? null;
  const badge = statusBadge(configured, daemonActive, syncState.status, problem !== null);
  const running = syncState.status === "running";
  const showForm = editing || !configured;

  return (
    <Card className="flex flex-col gap-0 transition-colors hover:border-primary/40">
      <CardHeader className="gap-2">
        <div className="flex items-center justify-between gap-2">
          <div className="flex min-w-0 items-center gap-2">
            <Folder className="size-4 shrink-0 text-primary" />
            <CardTitle className="truncate text-sm">{space.name}</CardTitle>
          </div>
          <Badge variant={badge.variant} title={badge.title}>{badge.text}</Badge>
        </div>
        {problem && (
          <p className="text-[11px] text-amber-700 dark:text-amber-300" role="status" data-testid="service-problem">
            {serviceProblemText(problem)}
          </p>
        )}
        <p className="text-xs text-muted-foreground">{space.workspaceName}</p>
        <CardProgress spaceId={space.id} syncing={syncState.status === "running" || daemonActive} />
        <div className="flex w-full flex-col gap-1">
          <Button
            size="sm"
            className="w-full"
            disabled={busy || editorOpening}
            title="Abre o site Halvex numa janela interna (cofre no servidor). A pasta local enche com a sincronização."
            onClick={editor}
          >
            {editorOpening ? <LoaderCircle className="size-3.5 animate-spin" /> : <SquarePen className="size-3.5" />}
            Abrir editor na web
          </Button>
          <p className="text-center text-[10px] leading-tight text-muted-foreground">
            O editor mostra o cofre <span className="font-medium text-foreground/80">remoto</span>; a pasta local só recebe ficheiros com a sync (ou o daemon em background).
          </p>
        </div>
      </CardHeader>
      <CardContent className="flex flex-col gap-3">
        {configured && <Banner spaceId={space.id} onChanged={onChanged} />}
        {configLoading ? (
          <p className="text-xs text-muted-foreground">A carregar config…</p>
        ) : showForm ? (
          <SpaceConfigForm
            spaceId={space.id}
            draft={draft}
            busy={busy}
            configured={configured}
            onBrowse={() => void browse()}
            onSave={() => void save()}
            onCancel={() => setEditing(false)}
          />
        ) : (
          <SpaceSyncControls
            config={config}
            daemonActive={daemonActive}
            running={running}
            busy={busy}
            onOpenFolder={() => void openFolder()}
            onStart={restart}
            onStop={stop}
            onEdit={() => {
              setNotice(null);
              setEditing(true);
            }}
            onRemove={remove}
          />
        )}
        {syncState.lastError && syncState.status === "failed" && <div className={errorBox}>{syncState.lastError}</div>}
        {error && <div className={errorBox}>{error}</div>}
        {notice && <div className={noticeBox} role="status" data-testid="save-notice">{notice}</div>}
        <SpaceFilesSection spaceId={space.id} config={config} syncStatus={syncState.status} onChanged={onChanged} />
      </CardContent>
    </Card>
  );
}
