import { useCallback, useEffect, useState } from "react";
import { Download, LoaderCircle, X } from "lucide-react";
import { checkDesktopUpdate, desktopApi, runDesktopUpdate, type AuthSession, type DesktopInfo } from "../host/commands";
import { failureText } from "../shared/constants";
import { Button } from "../ui/primitives";
import { useAlive } from "../shared/useAlive";
import { Dashboard } from "../features/spaces/Dashboard";
import { LoginScreen } from "../features/auth/LoginScreen";

export const UPDATE_CHECK_MS = 21_600_000;
// A logout stops the syncs this application runs; the background daemon is not the application's.
export const LOGGED_OUT_NOTICE =
  "Sessão terminada. As sincronizações desta aplicação foram paradas e recomeçam quando voltares a entrar. O daemon em background, se estiver instalado e ativo, não é afetado.";

export function UpdateBanner(props: {
  version: string;
  installing: boolean;
  error: string | null;
  onInstall: () => void;
  onDismiss: () => void;
}) {
  return (
    <div className="flex w-full items-center justify-between gap-3 border-b border-primary/30 bg-primary/10 px-4 py-2 text-xs text-foreground">
      <div className="flex items-center gap-2">
        <Download className="size-3.5 text-primary" />
        <span>
          Nova versão <strong>{props.version}</strong> disponível
        </span>
        {props.error && <span className="text-destructive">— {props.error}</span>}
      </div>
      <div className="flex items-center gap-2">
        <Button size="sm" disabled={props.installing} onClick={props.onInstall}>
          {props.installing ? <LoaderCircle className="animate-spin" /> : <Download />}
          {props.installing ? "A instalar…" : "Instalar e reiniciar"}
        </Button>
        <Button size="sm" variant="ghost" aria-label="Dispensar" disabled={props.installing} onClick={props.onDismiss}>
          <X />
        </Button>
      </div>
    </div>
  );
}

export function AppRoot() {
  const [session, setSession] = useState<AuthSession | null>(null);
  const [info, setInfo] = useState<DesktopInfo | null>(null);
  const [loading, setLoading] = useState(true);
  const [offered, setOffered] = useState<{ version: string } | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const [loginNotice, setLoginNotice] = useState<string | null>(null);
  const mounted = useAlive();

  useEffect(() => {
    Promise.all([desktopApi.currentSession(), desktopApi.desktopInfo()]).then(
      ([s, i]) => {
        if (!mounted.current) return;
        setSession(s);
        setInfo(i);
        setLoading(false);
      },
      () => {
        if (mounted.current) setLoading(false);
      },
    );
    const check = async () => {
      const result = await checkDesktopUpdate();
      if (!mounted.current) return;
      if (result.available && "version" in result && result.version) setOffered({ version: result.version });
    };
    void check();
    const timer = setInterval(() => void check(), UPDATE_CHECK_MS);
    return () => clearInterval(timer);
  }, [mounted]);

  const install = useCallback(async () => {
    if (!offered) return;
    setInstalling(true);
    setInstallError(null);
    try {
      await runDesktopUpdate();
    } catch (error) {
      if (mounted.current) setInstallError(failureText(error));
    } finally {
      if (mounted.current) setInstalling(false);
    }
  }, [offered]);

  const logout = useCallback(async () => {
    try {
      await desktopApi.logout();
      if (mounted.current) {
        setLoginNotice(LOGGED_OUT_NOTICE);
        setSession(null);
      }
    } catch {
      // The session stays, and so does the dashboard.
    }
  }, []);

  const signedIn = useCallback((fresh: AuthSession) => {
    setLoginNotice(null);
    setSession(fresh);
  }, []);

  if (loading) {
    return (
      <main className="flex h-full items-center justify-center">
        <p className="text-sm text-muted-foreground">A inicializar Halvex Desktop…</p>
      </main>
    );
  }
  return (
    <>
      {offered && (
        <UpdateBanner
          version={offered.version}
          installing={installing}
          error={installError}
          onInstall={() => void install()}
          onDismiss={() => setOffered(null)}
        />
      )}
      {session ? (
        <Dashboard session={session} info={info} onLogout={logout} onReauthenticated={setSession} />
      ) : (
        <LoginScreen onAuthenticated={signedIn} notice={loginNotice} />
      )}
    </>
  );
}
