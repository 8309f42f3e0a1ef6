import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { AppRoot, UPDATE_CHECK_MS } from "../src/screens/AppRoot";
import { LoginScreen, SIGN_IN_LIMIT_MS, WINDOW_CLOSED_EVENT } from "../src/screens/LoginScreen";
import { Dashboard } from "../src/screens/Dashboard";
import { SPACES_CACHE_KEY } from "../src/lib/spacesCache";
import { installMockHost, type MockHost } from "./mockHost";
import { deferred, hostSpace, hostState, renderPage, resetDaemonStore, settle } from "./render";

const session = { api_url: "https://api", usk_token: "hxu_secret", user_id: "u1", email: "ana@exemplo.pt" };
const info = { version: "0.1.36", platform: "linux", default_api_url: "https://api" };
const commandsOnly = (host: MockHost) => host.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event"));

beforeEach(() => {
  vi.useFakeTimers();
  resetDaemonStore();
});
afterEach(() => vi.useRealTimers());

describe("AppRoot", () => {
  it("asks session, info and update together, then shows the sign-in screen and the banner", async () => {
    const host = installMockHost(window, {
      auth_current: () => null,
      desktop_info: () => info,
      desktop_check_update: () => ({ available: true, current: "0.1.36", latest: "0.2.0" }),
    });
    renderPage(<AppRoot />);
    expect(screen.getByText("A inicializar Halvex Desktop…")).toBeInTheDocument();
    await settle();
    expect(commandsOnly(host)).toEqual(["auth_current", "desktop_info", "desktop_check_update"]);
    expect(screen.getByText("Entrar no Halvex")).toBeInTheDocument();
    expect(screen.getByText("0.2.0")).toBeInTheDocument();

    // A later check that finds nothing leaves the banner; one every 6 hours.
    host.on("desktop_check_update", () => ({ available: false, current: "0.1.36", latest: null }));
    await settle(UPDATE_CHECK_MS);
    expect(host.callsOf("desktop_check_update")).toHaveLength(2);
    expect(screen.getByText("0.2.0")).toBeInTheDocument();
  });

  it("shows an install failure in the banner and lets the user retry", async () => {
    const host = installMockHost(window, {
      auth_current: () => null,
      desktop_info: () => info,
      desktop_check_update: () => ({ available: true, current: "0.1.36", latest: "0.2.0" }),
      desktop_run_update: () => { throw "binário halvex empacotado não localizado para self-update"; },
    });
    renderPage(<AppRoot />);
    await settle();
    fireEvent.click(screen.getByText("Instalar e reiniciar"));
    await settle();
    expect(screen.getByText("— binário halvex empacotado não localizado para self-update")).toBeInTheDocument();
    expect(screen.getByText("Instalar e reiniciar").closest("button")).toBeEnabled();
    expect(host.callsOf("desktop_run_update")).toEqual([{}]);
  });

  it("a failing info call shows the sign-in screen even with a session", async () => {
    installMockHost(window, {
      auth_current: () => session,
      desktop_info: () => { throw "boom"; },
      desktop_check_update: () => ({ available: false, current: "0.1.36", latest: null }),
    });
    renderPage(<AppRoot />);
    await settle();
    expect(screen.getByText("Entrar no Halvex")).toBeInTheDocument();
  });
});

describe("LoginScreen", () => {
  it("sends the token trimmed and shows a failure without its Error: prefix", async () => {
    const host = installMockHost(window, { auth_login: () => { throw new Error("Error:  Token recusado"); } });
    const onAuthenticated = vi.fn();
    renderPage(<LoginScreen onAuthenticated={onAuthenticated} />);
    const field = screen.getByLabelText("Token pessoal");
    fireEvent.change(field, { target: { value: "   " } });
    expect(screen.getByText("Entrar com token").closest("button")).toBeDisabled();
    fireEvent.change(field, { target: { value: "  hxu_abc  " } });
    fireEvent.submit(field.closest("form")!);
    await settle();
    expect(host.callsOf("auth_login")).toEqual([{ uskToken: "hxu_abc" }]);
    expect(screen.getByText("Token recusado")).toBeInTheDocument();
    expect(field).toHaveValue("  hxu_abc  ");
    expect(onAuthenticated).not.toHaveBeenCalled();
  });

  it("replaces an open sign-in window, polls, then closes it and hands over the session", async () => {
    let polls = 0;
    const host = installMockHost(window, {
      "plugin:window|get_all_windows": () => ["main", "oauth-desktop"],
      "plugin:window|close": () => null,
      "plugin:webview|create_webview_window": () => null,
      auth_current: () => (++polls < 3 ? null : session),
    });
    const onAuthenticated = vi.fn();
    renderPage(<LoginScreen onAuthenticated={onAuthenticated} />);
    fireEvent.click(screen.getByText("Continuar com Google"));
    await settle();
    expect(screen.getByText("A aguardar login…")).toBeInTheDocument();
    await settle(1_200 * 3);
    // The wait's listening for its window's close is not part of this order.
    expect(host.calls.map((c) => c.cmd).filter((cmd) => !cmd.startsWith("plugin:event|"))).toEqual([
      "plugin:window|get_all_windows", "plugin:window|close", "plugin:webview|create_webview_window",
      "auth_current", "auth_current", "auth_current", "plugin:window|get_all_windows", "plugin:window|close",
    ]);
    expect(host.callsOf("plugin:webview|create_webview_window")[0]).toEqual({
      options: {
        label: "oauth-desktop", url: "https://www.halvex.example/auth/desktop", title: "Halvex — Entrar com Google",
        width: 520, height: 720, center: true, resizable: true, focus: true,
      },
    });
    expect(onAuthenticated).toHaveBeenCalledWith({ apiUrl: "https://api", uskToken: "hxu_secret", userId: "u1", email: "ana@exemplo.pt" });
    await settle(5_000);
    expect(host.callsOf("auth_current")).toHaveLength(3);
  });

  it("keeps the token form usable while the service sign-in waits; a token sign-in ends the wait", async () => {
    let polled: unknown = null;
    const host = installMockHost(window, {
      "plugin:window|get_all_windows": () => ["main", "oauth-desktop"],
      "plugin:window|close": () => null,
      "plugin:webview|create_webview_window": () => null,
      auth_current: () => polled,
      auth_login: () => session,
    });
    const onAuthenticated = vi.fn();
    renderPage(<LoginScreen onAuthenticated={onAuthenticated} />);
    fireEvent.click(screen.getByText("Continuar com Google"));
    await settle(1_200);
    const field = screen.getByLabelText("Token pessoal");
    fireEvent.change(field, { target: { value: "hxu_secret" } });
    expect(screen.getByText("Entrar com token").closest("button")).toBeEnabled();
    fireEvent.submit(field.closest("form")!);
    await settle();
    expect(host.callsOf("auth_login")).toEqual([{ uskToken: "hxu_secret" }]);
    expect(host.callsOf("plugin:window|close")).toHaveLength(2);
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Continuar com Google")).toBeInTheDocument();
    const polls = host.callsOf("auth_current").length;
    polled = session;
    await settle(5_000);
    expect(host.callsOf("auth_current")).toHaveLength(polls);
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
  });

  it.each([
    { case: "the sign-in window closed", open: ["main"], waits: false },
    { case: "an earlier window closed while a new one is open", open: ["main", "oauth-desktop"], waits: true },
    { case: "another window closed", open: ["main"], waits: true, label: "editor-s1" },
  ])("ends the service sign-in wait only when its window is gone: $case", async ({ open, waits, label }) => {
    let windows = ["main", "oauth-desktop"];
    const host = installMockHost(window, {
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
      "plugin:window|get_all_windows": () => windows,
      "plugin:window|close": () => null,
      "plugin:webview|create_webview_window": () => null,
      auth_current: () => null,
    });
    renderPage(<LoginScreen onAuthenticated={vi.fn()} />);
    fireEvent.click(screen.getByText("Continuar com Google"));
    await settle(1_200);
    expect(screen.getByText("A aguardar login…")).toBeInTheDocument();
    windows = open;
    host.emit(WINDOW_CLOSED_EVENT, { label: label ?? "oauth-desktop" });
    await settle();
    const polls = host.callsOf("auth_current").length;
    await settle(5_000);
    if (waits) {
      expect(screen.getByText("A aguardar login…")).toBeInTheDocument();
      expect(host.callsOf("auth_current").length).toBeGreaterThan(polls);
    } else {
      expect(screen.getByText("Continuar com Google").closest("button")).toBeEnabled();
      expect(host.callsOf("auth_current")).toHaveLength(polls);
    }
  });

  it("gives up silently after the wait limit, and shows a creation failure", async () => {
    const host = installMockHost(window, {
      "plugin:window|get_all_windows": () => ["main"],
      "plugin:webview|create_webview_window": () => null,
      auth_current: () => null,
    });
    renderPage(<LoginScreen onAuthenticated={vi.fn()} />);
    fireEvent.click(screen.getByText("Continuar com Google"));
    await settle(SIGN_IN_LIMIT_MS);
    expect(screen.getByText("Continuar com Google")).toBeInTheDocument();
    const polled = host.callsOf("auth_current").length;
    await settle(10_000);
    expect(host.callsOf("auth_current").length).toBe(polled);

    host.on("plugin:webview|create_webview_window", () => { throw { code: 1 }; });
    fireEvent.click(screen.getByText("Continuar com Google"));
    await settle();
    expect(screen.getByText("Não foi possível abrir a janela de login Google.")).toBeInTheDocument();
    expect(screen.getByText("Continuar com Google")).toBeInTheDocument();
  });
});

describe("Dashboard", () => {
  const props = { session: { apiUrl: "a", uskToken: "t", userId: "u", email: "ana@exemplo.pt" }, info: null, onLogout: vi.fn(), onReauthenticated: vi.fn() };
  const quietCardHost = (host: MockHost) => {
    host.on("space_config_get", () => null);
    host.on("daemon_status", () => ({ installed: false, binary_path: null, version: null, active: false, enabled: false, pid: null, systemd_supported: true }));
    host.on("space_sync_manifest_snapshot", (a) => ({ space_id: a.spaceId, manifest: [], statuses: {}, total_files: 0, synced_files: 0, current_path: null, dirs_created: 0 }));
    host.on("plugin:event|listen", () => null);
    host.on("plugin:event|unlisten", () => null);
  };

  it("applies only the newest of two loads, whichever answers first", async () => {
    window.localStorage.setItem(SPACES_CACHE_KEY, JSON.stringify([{ id: "c", name: "Em cache", description: null, workspaceName: "W", createdAt: null }]));
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first, second];
    const host = installMockHost(window, { spaces_list: () => answers.shift()!.promise, space_sync_state_all: () => [] });
    quietCardHost(host);
    renderPage(<Dashboard {...props} />);
    await settle();
    fireEvent.click(screen.getByText("Atualizar").closest("button")!);
    expect(screen.getByText("Atualizar").closest("button")).toBeDisabled();
    second.resolve([hostSpace("b", "Segundo")]);
    await settle();
    expect(screen.getByText("Atualizar").closest("button")).toBeEnabled();
    first.resolve([hostSpace("a", "Primeiro")]);
    await settle();
    expect(screen.getByText("Segundo")).toBeInTheDocument();
    expect(screen.queryByText("Primeiro")).toBeNull();
    expect(JSON.parse(window.localStorage.getItem(SPACES_CACHE_KEY)!).map((s: { id: string }) => s.id)).toEqual(["b"]);
    expect(host.callsOf("space_sync_state_all")).toHaveLength(1);
  });

  it("starts from the cache silently, then replaces list and cache with the answer", async () => {
    window.localStorage.setItem(SPACES_CACHE_KEY, JSON.stringify([{ id: "c", name: "Em cache", description: null, workspaceName: "W", createdAt: null }]));
    const list = deferred<unknown>();
    const host = installMockHost(window, { spaces_list: () => list.promise, space_sync_state_all: () => [hostState("n", "running")] });
    quietCardHost(host);
    renderPage(<Dashboard {...props} />);
    expect(screen.getByText("Em cache")).toBeInTheDocument();
    expect(screen.getByText("Atualizar").closest("button")).toBeEnabled();
    list.resolve([hostSpace("n", "Novo")]);
    await settle();
    expect(screen.getByText("Novo")).toBeInTheDocument();
    expect(screen.queryByText("Em cache")).toBeNull();
    expect(screen.getByText("A sincronizar")).toBeInTheDocument();
    expect(JSON.parse(window.localStorage.getItem(SPACES_CACHE_KEY)!)).toEqual([
      { id: "n", name: "Novo", description: null, workspaceName: "Equipa", createdAt: null },
    ]);
  });

  it("turns a refused token into the renewal card and signs in again from it", async () => {
    let fail = true;
    const host = installMockHost(window, {
      spaces_list: () => { if (fail) throw "Token inválido ou revogado — volta a colar o hxu_ nas definições. (401)"; return []; },
      space_sync_state_all: () => [],
      auth_login: () => session,
    });
    quietCardHost(host);
    const onReauthenticated = vi.fn();
    renderPage(<Dashboard {...props} onReauthenticated={onReauthenticated} />);
    await settle();
    expect(screen.getByText("Token inválido ou revogado")).toBeInTheDocument();
    fail = false;
    fireEvent.change(screen.getByPlaceholderText("hxu_xxxxxxxxxxxx"), { target: { value: " hxu_new " } });
    fireEvent.click(screen.getByText("Atualizar token"));
    await settle();
    expect(host.callsOf("auth_login")).toEqual([{ uskToken: "hxu_new" }]);
    expect(onReauthenticated).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Token inválido ou revogado")).toBeNull();
    expect(host.callsOf("spaces_list")).toHaveLength(2);
  });

  it("fetches the state of any space named by a sync event", async () => {
    const host = installMockHost(window, { spaces_list: () => [], space_sync_state_all: () => [], space_sync_state: (a) => hostState(String(a.spaceId), "failed") });
    quietCardHost(host);
    renderPage(<Dashboard {...props} />);
    await settle();
    host.emit("sync:error", { space_id: "elsewhere", message: "x" });
    await settle();
    expect(host.callsOf("space_sync_state")).toEqual([{ spaceId: "elsewhere" }]);
  });

  it("creates with the trimmed name and puts the space first in list and cache", async () => {
    const host = installMockHost(window, {
      spaces_list: () => [hostSpace("a", "Antigo")],
      space_sync_state_all: () => [],
      spaces_create: () => hostSpace("z", "notas"),
    });
    quietCardHost(host);
    renderPage(<Dashboard {...props} />);
    await settle();
    const field = screen.getByPlaceholderText("ex.: notas-pessoais");
    fireEvent.change(field, { target: { value: "  notas " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(host.callsOf("spaces_create")).toEqual([{ name: "notas" }]);
    expect(JSON.parse(window.localStorage.getItem(SPACES_CACHE_KEY)!).map((s: { id: string }) => s.id)).toEqual(["z", "a"]);
    expect(field).toHaveValue("");
  });
});
