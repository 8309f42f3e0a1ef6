import { useEffect, useRef, useState, type FormEvent } from "react";
import { LogIn, ShieldCheck } from "lucide-react";
import { requireHostBridge } from "../../host/bridge";
import { desktopApi, type AuthSession } from "../../host/commands";
import { WINDOW_CLOSED } from "../../host/events";
import { useHostEvents } from "../../host/useHostEvents";
import { failureText, serviceWebOrigin, userTokenPrefix } from "../../shared/constants";
import { closeWindow, creationFailureText, findWindow, openWindow } from "../../host/windows";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Input, Label } from "../../ui/primitives";

export const SIGN_IN_LABEL = "oauth-desktop";
export const SIGN_IN_POLL_MS = 1_200;
export const SIGN_IN_LIMIT_MS = 600_000;
export const WINDOW_CLOSED_EVENT = WINDOW_CLOSED;
const SIGN_IN_CLOSED = [WINDOW_CLOSED] as const;

function GoogleMark() {
  return (
    <svg viewBox="0 0 48 48" className="size-4 shrink-0" aria-hidden="true">
      <path fill="#FFC107" d="M43.6 20.1H42V20H24v8h11.3C33.7 32.7 29.2 36 24 36c-6.6 0-12-5.4-12-12s5.4-12 12-12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 13 4 4 13 4 24s9 20 20 20 20-9 20-20c0-1.3-.1-2.6-.4-3.9z" />
      <path fill="#FF3D00" d="M6.3 14.7l6.6 4.8C14.7 15.1 19 12 24 12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 16.3 4 9.7 8.3 6.3 14.7z" />
      <path fill="#4CAF50" d="M24 44c5.2 0 9.9-2 13.4-5.2l-6.2-5.2C29.2 35.1 26.7 36 24 36c-5.2 0-9.6-3.3-11.3-8l-6.5 5C9.5 39.6 16.2 44 24 44z" />
      <path fill="#1976D2" d="M43.6 20.1H42V20H24v8h11.3c-.8 2.2-2.2 4.2-4.1 5.6l6.2 5.2C37 39.2 44 34 44 24c0-1.3-.1-2.6-.4-3.9z" />
    </svg>
  );
}

// `notice`: what the person should know on arriving here (after a logout, what became of the syncs).
export function LoginScreen({ onAuthenticated, notice }: { onAuthenticated: (session: AuthSession) => void; notice?: string | null }) {
  const [token, setToken] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const limit = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopWait = () => {
    if (poll.current !== null) clearInterval(poll.current);
    if (limit.current !== null) clearTimeout(limit.current);
    poll.current = null;
    limit.current = null;
  };
  useEffect(() => stopWait, []);

  // Closing the service's sign-in window is the user giving up on it: the wait ends there rather
  // than holding the button for the rest of its limit. A window replaced by a new attempt is
  // still open when its predecessor's close arrives, so that close ends nothing.
  useHostEvents(waiting ? SIGN_IN_CLOSED : [], (envelope, current) => {
    if (envelope.payload?.label !== SIGN_IN_LABEL) return;
    void findWindow(SIGN_IN_LABEL).then(
      (open) => {
        if (!current() || open) return;
        stopWait();
        setWaiting(false);
      },
      () => {},
    );
  }, [waiting]);

  const closeSignInWindow = async () => {
    try {
      if (await findWindow(SIGN_IN_LABEL)) await closeWindow(SIGN_IN_LABEL);
    } catch {
      // The window may already be gone.
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    // A wait for the service's sign-in does not block the token: a user who gave up on that
    // window must not be left without a way in until the wait runs out.
    if (token.trim() === "" || submitting) return;
    setError(null);
    setSubmitting(true);
    try {
      requireHostBridge();
      const session = await desktopApi.login({ uskToken: token.trim() });
      if (poll.current !== null || limit.current !== null) {
        stopWait();
        setWaiting(false);
        await closeSignInWindow();
      }
      onAuthenticated(session);
    } catch (failure) {
      setError(failureText(failure).replace(/^Error:\s*/, ""));
    } finally {
      setSubmitting(false);
    }
  };

  const signInWithService = async () => {
    setError(null);
    setWaiting(true);
    stopWait();
    const url = `${serviceWebOrigin.replace(/\/+$/, "")}/auth/desktop`;
    try {
      requireHostBridge();
      if (await findWindow(SIGN_IN_LABEL)) await closeWindow(SIGN_IN_LABEL);
      openWindow(
        { label: SIGN_IN_LABEL, url, title: "Halvex — Entrar com Google", width: 520, height: 720, center: true, resizable: true, focus: true },
        (failure) => {
          setError(creationFailureText(failure, "Não foi possível abrir a janela de login Google."));
          setWaiting(false);
          stopWait();
        },
      );
      const timer = setInterval(() => {
        desktopApi.currentSession().then(
          async (session) => {
            // A wait already ended (by a token sign-in, say) hands over nothing.
            if (!session || poll.current !== timer) return;
            stopWait();
            setWaiting(false);
            await closeSignInWindow();
            onAuthenticated(session);
          },
          () => {},
        );
      }, SIGN_IN_POLL_MS);
      poll.current = timer;
      limit.current = setTimeout(() => {
        stopWait();
        setWaiting(false);
      }, SIGN_IN_LIMIT_MS);
    } catch (failure) {
      setError(failureText(failure));
      setWaiting(false);
      stopWait();
    }
  };

  const canSubmit = token.trim() !== "" && !submitting;
  return (
    <main className="flex h-full items-center justify-center p-6">
      <Card className="w-full max-w-md">
        <CardHeader>
          <div className="flex items-center gap-2 text-primary">
            <ShieldCheck className="size-5" />
            <CardTitle>Entrar no Halvex</CardTitle>
          </div>
          <CardDescription>
            Usa a tua conta Google ou cola o token pessoal (<code>{userTokenPrefix}…</code>) gerado nas definições da app web.
          </CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          {notice && (
            <div className="rounded-md border border-border bg-muted/40 px-3 py-2 text-xs text-foreground" role="status" data-testid="login-notice">
              {notice}
            </div>
          )}
          <Button type="button" variant="outline" className="h-11 w-full gap-2" disabled={submitting || waiting} onClick={() => void signInWithService()}>
            <GoogleMark />
            {waiting ? "A aguardar login…" : "Continuar com Google"}
          </Button>
          <div className="relative flex items-center justify-center">
            <div className="absolute inset-x-0 top-1/2 h-px bg-border" />
            <span className="relative bg-card px-2 text-[11px] text-muted-foreground">ou com token</span>
          </div>
          <form className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
            <div className="flex flex-col gap-1.5">
              <Label htmlFor="usk-token">Token pessoal</Label>
              <Input
                id="usk-token"
                value={token}
                placeholder={`${userTokenPrefix}xxxxxxxxxxxx`}
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => setToken(e.target.value)}
              />
            </div>
            {error && (
              <div className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">{error}</div>
            )}
            <Button type="submit" disabled={!canSubmit}>
              <LogIn />
              {submitting ? "A validar…" : "Entrar com token"}
            </Button>
          </form>
        </CardContent>
      </Card>
    </main>
  );
}
