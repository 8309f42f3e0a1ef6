import { FolderOpen, LoaderCircle, Pause, Play, Settings2, Trash2 } from "lucide-react";
import type { DesktopSpaceConfig } from "../../host/commands";
import { Button } from "../../ui/primitives";

interface SpaceSyncControlsProps {
  config: DesktopSpaceConfig | null;
  daemonActive: boolean;
  running: boolean;
  busy: boolean;
  onOpenFolder: () => void;
  onStart: () => void;
  onStop: () => void;
  onEdit: () => void;
  onRemove: () => void;
}

// A configured space's folder and interval, and what may be done with its sync. While the page
// runs the sync itself (no daemon), the configuration is locked until it stops.
export function SpaceSyncControls(props: SpaceSyncControlsProps) {
  const { config, daemonActive, running, busy } = props;
  const lockedByRun = !daemonActive && running;
  return (
    <div className="flex flex-col gap-2">
      <div className="rounded-md border border-border bg-muted/40 px-2 py-1 font-mono text-[11px] break-all">{config?.syncDir}</div>
      <p className="text-[11px] text-muted-foreground">Polling a cada {config?.pollIntervalSeconds}s</p>
      <div className="flex gap-2">
        <Button size="sm" variant="outline" title="Abre a pasta sincronizada no gestor de ficheiros" onClick={props.onOpenFolder}>
          <FolderOpen className="size-3.5" />
          Pasta local
        </Button>
      </div>
      <div className="mt-1 flex flex-wrap items-center gap-2">
        {daemonActive ? (
          <p className="text-[11px] text-muted-foreground">
            O daemon <code>halvex</code> está a sincronizar este space em background.
          </p>
        ) : running ? (
          <Button size="sm" variant="destructive" disabled={busy} onClick={props.onStop}>
            {busy ? <LoaderCircle className="animate-spin" /> : <Pause />}
            Parar
          </Button>
        ) : (
          <Button size="sm" disabled={busy} onClick={props.onStart}>
            {busy ? <LoaderCircle className="animate-spin" /> : <Play />}
            Iniciar sync
          </Button>
        )}
        <Button size="sm" variant="outline" disabled={busy || lockedByRun} onClick={props.onEdit}>
          <Settings2 />
          Editar
        </Button>
        <Button size="sm" variant="ghost" title="Remover configuração local" disabled={busy || lockedByRun} onClick={props.onRemove}>
          <Trash2 />
        </Button>
      </div>
    </div>
  );
}
