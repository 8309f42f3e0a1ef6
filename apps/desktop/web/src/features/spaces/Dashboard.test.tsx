import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { Dashboard, SPACES_RETRY_MS } from "./Dashboard";
import { SPACES_CACHE_KEY } from "./spacesCache";
import { installMockHost, type MockHost } from "../../../test/mockHost";
import { deferred, hostSpace, hostState, renderPage, resetDaemonStore, settle } from "../../../test/render";

const session = { api_url: "https://api", usk_token: "hxu_secret", user_id: "u1", email: "ana@exemplo.pt" };

beforeEach(() => {
  vi.useFakeTimers();
  resetDaemonStore();
});
afterEach(() => vi.useRealTimers());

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

  it("shows a card's service problem while the host reports it, beside a badge that is not green", async () => {
    const host = installMockHost(window, { spaces_list: () => [hostSpace("s1", "Notas")], space_sync_state_all: () => [hostState("s1", "running")] });
    quietCardHost(host);
    vi.setSystemTime(new Date(2026, 11, 17, 19, 0));
    renderPage(<Dashboard {...props} />);
    await settle();
    expect(screen.queryByTestId("service-problem")).toBeNull();
    const since = new Date(2026, 11, 17, 18, 42, 5).toISOString();
    const problem = { message: "o serviço não responde (ligação recusada)", since };
    host.emit("sync:service_problem", { ...hostState("s1", "running"), service_problem: problem });
    await settle();
    expect(screen.getByTestId("service-problem")).toHaveTextContent("Problema com o serviço desde 18:42: o serviço não responde (ligação recusada)");
    expect(screen.getByText("A sincronizar").className).not.toMatch(/green/);
    host.emit("sync:service_problem", { ...hostState("s1", "running"), service_problem: null });
    await settle();
    expect(screen.queryByTestId("service-problem")).toBeNull();
    expect(screen.getByText("A sincronizar").className).toMatch(/green/);
  });

  it("takes the listing's error box away once a later listing succeeds, without a click", async () => {
    let down = true;
    const host = installMockHost(window, {
      spaces_list: () => { if (down) throw "Falha ao listar spaces: o serviço não responde"; return [hostSpace("s1", "Notas")]; },
      space_sync_state_all: () => [],
    });
    quietCardHost(host);
    renderPage(<Dashboard {...props} />);
    await settle();
    expect(screen.getByText("Falha ao listar spaces: o serviço não responde")).toBeInTheDocument();
    await settle(SPACES_RETRY_MS);
    expect(screen.getByText("Falha ao listar spaces: o serviço não responde")).toBeInTheDocument();
    down = false;
    await settle(SPACES_RETRY_MS);
    expect(screen.queryByText("Falha ao listar spaces: o serviço não responde")).toBeNull();
    expect(screen.getByText("Notas")).toBeInTheDocument();
    const listings = host.callsOf("spaces_list").length;
    await settle(SPACES_RETRY_MS * 3);
    expect(host.callsOf("spaces_list")).toHaveLength(listings);
  });
});
