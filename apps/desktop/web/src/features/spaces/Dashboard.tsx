import { memo, useCallback, useEffect, useRef, useState } from "react";
import { ExternalLink, KeyRound, LogOut, Plus, Power, RefreshCcw, SquareMinus } from "lucide-react";
import { SYNC_ERROR, SYNC_SERVICE_PROBLEM, SYNC_STARTED, SYNC_STOPPED } from "../../host/events";
import { useHostEvents } from "../../host/useHostEvents";
import { useAlive } from "../../shared/useAlive";
import { useNewestCall } from "../../shared/useNewestCall";
import { desktopApi, toSyncState, type AuthSession, type DesktopInfo, type SpaceSyncState, type UiSpace } from "../../host/commands";
import { failureText, serviceWebOrigin, userTokenPrefix } from "../../shared/constants";
import { openUrl } from "../../host/windows";
import { isAuthError, readCachedSpaces, tokenSettingsPath, writeCachedSpaces } from "./spacesCache";
import { Button, Card, CardContent, CardHeader, CardTitle, Input } from "../../ui/primitives";
import { SpaceCard, idleState } from "./SpaceCard";

export interface DashboardProps {
  session: AuthSession;
  info: DesktopInfo | null;
  onLogout: () => void | Promise<void>;
  onReauthenticated: (session: AuthSession) => void;
}

const SYNC_EVENTS = [SYNC_STARTED, SYNC_STOPPED, SYNC_ERROR, SYNC_SERVICE_PROBLEM] as const;
// A listing that failed is tried again on this period, so that its error goes once the service is back.
export const SPACES_RETRY_MS = 15_000;

interface CreateSpaceFormProps {
  onCreated: (space: UiSpace) => void;
  onError: (text: string | null) => void;
}

// The create form holds its own name and busy flag: a typed key re-renders this form, not the
// dashboard around it.
const CreateSpaceForm = memo(function CreateSpaceForm({ onCreated, onError }: CreateSpaceFormProps) {
  const [newName, setNewName] = useState("");
  const [creating, setCreating] = useState(false);
  const create = async () => {
    const name = newName.trim();
    if (name === "" || creating) return;
    setCreating(true);
    onError(null);
    try {
      onCreated(await desktopApi.createSpace(name));
      setNewName("");
    } catch (failure) {
      onError(failureText(failure));
    } finally {
      setCreating(false);
    }
  };
  return (
    <Card>
      <CardHeader>
        <CardTitle className="text-sm">Criar novo space</CardTitle>
      </CardHeader>
      <CardContent className="flex gap-2">
        <Input
          value={newName}
          placeholder="ex.: notas-pessoais"
          onChange={(e) => setNewName(e.target.value)}
          onKeyDown={(e) => { if (e.key === "Enter") void create(); }}
        />
        <Button disabled={newName.trim() === "" || creating} onClick={() => void create()}>
          <Plus />
          {creating ? "A criar…" : "Criar"}
        </Button>
      </CardContent>
    </Card>
  );
});

export function Dashboard({ session, info, onLogout, onReauthenticated }: DashboardProps) {
  const [spaces, setSpaces] = useState<UiSpace[]>(readCachedSpaces);
  // A cached list is refreshed silently; only an empty start shows the loading line.
  const cacheWasEmpty = useRef(spaces.length === 0);
  const [states, setStates] = useState<Record<string, SpaceSyncState>>({});
  const [loading, setLoading] = useState(() => spaces.length === 0);
  const [error, setError] = useState<string | null>(null);
  const [tokenField, setTokenField] = useState("");
  const [validating, setValidating] = useState(false);
  const [reauthError, setReauthError] = useState<string | null>(null);
  const startLoad = useNewestCall();
  const mounted = useAlive();
  // Idle records are made once per id, so a card is not reset by a fresh but equal record.
  const idle = useRef(new Map<string, SpaceSyncState>());

  // Whether the error shown is the listing's own, which the next good listing takes away.
  const [listingFailed, setListingFailed] = useState(false);
  const listingFailedNow = useRef(false);
  const markListing = useCallback((failed: boolean) => {
    listingFailedNow.current = failed;
    setListingFailed(failed);
  }, []);
  const loadSpaces = useCallback(async (showLoader = false, retry = false) => {
    const newest = startLoad();
    if (showLoader) setLoading(true);
    // A retry leaves the failure on screen until it has an answer.
    if (!retry) setError(null);
    try {
      const answer = await desktopApi.listSpaces();
      if (!newest()) return;
      writeCachedSpaces(answer);
      if (mounted.current) {
        setSpaces(answer);
        setLoading(false);
        if (listingFailedNow.current) setError(null);
        markListing(false);
      }
      desktopApi.getAllSyncStates().then(
        (all) => {
          if (!newest() || !mounted.current) return;
          const map: Record<string, SpaceSyncState> = {};
          for (const s of all) map[s.spaceId] = s;
          setStates(map);
        },
        () => {},
      );
    } catch (failure) {
      if (!newest() || !mounted.current) return;
      setError(failureText(failure));
      markListing(true);
      setLoading(false);
    }
  }, [startLoad, mounted, markListing]);

  useEffect(() => {
    void loadSpaces(cacheWasEmpty.current);
  }, [loadSpaces]);
  useHostEvents(SYNC_EVENTS, (e) => {
    const id = e.payload.space_id;
    // A payload that is the space's whole state needs no second reading.
    if (e.event === SYNC_SERVICE_PROBLEM && typeof (e.payload as { status?: unknown }).status === "string") {
      const state = toSyncState(e.payload as Parameters<typeof toSyncState>[0]);
      setStates((m) => ({ ...m, [id]: state }));
      return;
    }
    desktopApi.getSyncState(id).then(
      (state) => { if (mounted.current) setStates((m) => ({ ...m, [id]: state })); },
      () => {},
    );
  }, []);

  const authError = isAuthError(error);
  useEffect(() => {
    if (!listingFailed || authError) return;
    const timer = setInterval(() => void loadSpaces(false, true), SPACES_RETRY_MS);
    return () => clearInterval(timer);
  }, [listingFailed, authError, loadSpaces]);

  const reloadSpaces = useCallback(() => void loadSpaces(), [loadSpaces]);

  // Another action's failure is not the listing's: the next listing does not take it away.
  const showActionError = useCallback((text: string | null) => {
    setError(text);
    markListing(false);
  }, [markListing]);

  const spaceCreated = useCallback((space: UiSpace) => {
    setSpaces((list) => {
      const next = [space, ...list];
      writeCachedSpaces(next);
      return next;
    });
  }, []);

  const reauthenticate = async () => {
    const token = tokenField.trim();
    if (token === "" || validating) return;
    setValidating(true);
    setReauthError(null);
    try {
      const fresh = await desktopApi.login({ uskToken: token });
      onReauthenticated(fresh);
      setTokenField("");
      setError(null);
      void loadSpaces(true);
    } catch (failure) {
      setReauthError(failure instanceof Error ? failure.message.replace(/^Error:\s*/, "") : String(failure));
    } finally {
      setValidating(false);
    }
  };

  const tokenSettingsUrl = serviceWebOrigin + tokenSettingsPath;
  const openTokenSettings = () => {
    openUrl(tokenSettingsUrl).catch(() => window.open(tokenSettingsUrl, "_blank"));
  };

  const stateFor = (id: string): SpaceSyncState => {
    const known = states[id];
    if (known) return known;
    let made = idle.current.get(id);
    if (!made) {
      made = idleState(id);
      idle.current.set(id, made);
    }
    return made;
  };

  return (
    <main className="mx-auto flex h-full w-full max-w-5xl flex-col gap-6 p-6">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-2xl font-semibold tracking-tight">Os teus spaces</h1>
          <p className="text-sm text-muted-foreground">
            Sessão: <span className="font-medium">{session.email}</span>
            {info && <span className="ml-2 text-xs">· v{info.version} · {info.platform}</span>}
          </p>
        </div>
        <div className="flex flex-wrap gap-2">
          <Button size="sm" variant="outline" disabled={loading} onClick={() => void loadSpaces(true)}>
            <RefreshCcw className={loading ? "animate-spin" : undefined} />
            Atualizar
          </Button>
          <Button size="sm" variant="outline" title="Minimiza a janela; o Halvex continua a sincronizar em segundo plano." onClick={() => void desktopApi.windowHide().catch(() => {})}>
            <SquareMinus />
            Minimizar
          </Button>
          <Button size="sm" variant="outline" title="Termina o processo e pára todas as sincronizações." onClick={() => void desktopApi.quitApp().catch(() => {})}>
            <Power />
            Sair
          </Button>
          <Button size="sm" variant="ghost" title="Termina sessão (não pára o processo)." onClick={() => void onLogout()}>
            <LogOut />
            Logout
          </Button>
        </div>
      </header>

      <CreateSpaceForm onCreated={spaceCreated} onError={showActionError} />

      {error && !authError && (
        <div className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">{error}</div>
      )}

      {error && authError && (
        <Card className="border-destructive/40">
          <CardHeader>
            <div className="flex items-center gap-2 text-destructive">
              <KeyRound className="size-4" />
              <CardTitle className="text-sm">Token inválido ou revogado</CardTitle>
            </div>
          </CardHeader>
          <CardContent className="flex flex-col gap-3 text-sm">
            <p className="text-muted-foreground">
              A tua sessão deixou de ser válida (o token <code>{userTokenPrefix}…</code> foi revogado ou expirou). Para continuar a sincronizar:
            </p>
            <ol className="list-decimal pl-5 text-muted-foreground">
              <li>Abre as definições de tokens na app web e gera um novo token de acesso.</li>
              <li>Copia o token (começa por <code>{userTokenPrefix}</code>).</li>
              <li>Cola-o no campo abaixo e confirma.</li>
            </ol>
            <div>
              <Button size="sm" variant="outline" onClick={openTokenSettings}>
                <ExternalLink />
                Abrir definições de tokens
              </Button>
            </div>
            <div className="flex flex-col gap-2 sm:flex-row">
              <Input
                value={tokenField}
                placeholder={`${userTokenPrefix}xxxxxxxxxxxx`}
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => setTokenField(e.target.value)}
                onKeyDown={(e) => { if (e.key === "Enter") void reauthenticate(); }}
              />
              <Button disabled={tokenField.trim() === "" || validating} onClick={() => void reauthenticate()}>
                <KeyRound />
                {validating ? "A validar…" : "Atualizar token"}
              </Button>
            </div>
            {reauthError ? (
              <div className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-xs text-destructive">{reauthError}</div>
            ) : (
              <p className="text-xs break-all text-muted-foreground">Detalhe original: {error}</p>
            )}
            <div>
              <Button size="sm" variant="ghost" onClick={() => void onLogout()}>
                <LogOut />
                Terminar sessão
              </Button>
            </div>
          </CardContent>
        </Card>
      )}

      <section className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
        {loading && spaces.length === 0 ? (
          <p className="col-span-full text-sm text-muted-foreground">A carregar spaces…</p>
        ) : spaces.length === 0 ? (
          <p className="col-span-full text-sm text-muted-foreground">Ainda não tens spaces. Cria um acima para começar.</p>
        ) : (
          spaces.map((space) => (
            <SpaceCard key={space.id} space={space} initialState={stateFor(space.id)} onChanged={reloadSpaces} />
          ))
        )}
      </section>
    </main>
  );
}
