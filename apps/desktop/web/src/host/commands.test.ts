import { describe, expect, it } from "vitest";
import { requireHostBridge } from "./bridge";
import { checkDesktopUpdate, desktopApi } from "./commands";
import { SYNC_WARNING, subscribeHostEvent } from "./events";
import { installMockHost } from "../../test/mockHost";

const hostState = {
  space_id: "s1", status: "running", started_at: null, last_error: null, total_files: null, synced_files: 0, current_path: null,
};

describe("desktopApi argument shapes", () => {
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["login without apiUrl", () => desktopApi.login({ uskToken: "hxu_t" }), "auth_login", { uskToken: "hxu_t" }],
    ["listFiles without subPath", () => desktopApi.listFiles("s1"), "space_list_files", { spaceId: "s1" }],
    ["listFiles with subPath", () => desktopApi.listFiles("s1", "a/b"), "space_list_files", { spaceId: "s1", subPath: "a/b" }],
    ["confirm without paths", () => desktopApi.pendingDeletesConfirm("s1"), "pending_deletes_confirm", { spaceId: "s1", paths: null }],
    ["cancel with an empty list", () => desktopApi.pendingDeletesCancel("s1", []), "pending_deletes_cancel", { spaceId: "s1", paths: [] }],
    ["confirm with a list", () => desktopApi.pendingDeletesConfirm("s1", ["a"]), "pending_deletes_confirm", { spaceId: "s1", paths: ["a"] }],
    ["journal default", () => desktopApi.daemonJournalTail(), "daemon_journal_tail", { lines: 200 }],
    ["journal 50", () => desktopApi.daemonJournalTail(50), "daemon_journal_tail", { lines: 50 }],
    ["install without version", () => desktopApi.daemonInstall(), "daemon_install", { version: null }],
    ["editor url without name", () => desktopApi.webSpaceEditorUrl({ webOrigin: "o", spaceId: "s1" }), "web_space_editor_url", { webOrigin: "o", spaceId: "s1", spaceName: null }],
    ["resolve", () => desktopApi.resolveConflict("s1", "a (conflict).md", "keep_both"), "space_resolve_conflict", { spaceId: "s1", conflictPath: "a (conflict).md", action: "keep_both" }],
    ["save config", () => desktopApi.saveSpaceConfig({ spaceId: "s1", spaceName: "N", workspaceName: "W", syncDir: "/d", pollIntervalSeconds: 9999 }), "space_config_save", { spaceId: "s1", spaceName: "N", workspaceName: "W", syncDir: "/d", pollIntervalSeconds: 9999 }],
    ["info", () => desktopApi.desktopInfo(), "desktop_info", {}],
  ];
  it.each(cases)("%s", async (_name, send, cmd, args) => {
    const host = installMockHost(window, {
      auth_login: () => ({ api_url: "a", usk_token: "t", user_id: "u", email: "e" }),
      desktop_info: () => ({ version: "0.1.36", platform: "linux", default_api_url: "https://api" }),
      space_config_save: () => ({ space_id: "s1", space_name: "N", workspace_name: "W", api_url: "a", sync_dir: "/d", poll_interval_seconds: 9999 }),
      daemon_install: () => ({}),
      space_list_files: () => [],
    });
    for (const name of [cmd]) if (!host.handlers[name]) host.on(name, () => null);
    await send();
    expect(host.calls).toEqual([{ cmd, args }]);
  });
});

describe("desktopApi mapping", () => {
  it("maps host records to page records, keeping nulls", async () => {
    installMockHost(window, {
      space_sync_state_all: () => [hostState, { ...hostState, space_id: "s2", service_problem: { message: "o serviço recusou o token (401)", since: "2026-12-17T18:42:05Z" } }],
      auth_current: () => null,
      space_config_get: () => null,
      spaces_list: () => [{ id: "1", name: "n", description: null, workspace_name: "w", created_at: null, extra: 1 }],
      daemon_status: () => ({ installed: true, binary_path: null, version: null, active: false, enabled: true, pid: null, systemd_supported: true }),
    });
    expect(await desktopApi.getAllSyncStates()).toEqual([
      { spaceId: "s1", status: "running", startedAt: null, lastError: null, totalFiles: null, syncedFiles: 0, currentPath: null, serviceProblem: null },
      {
        spaceId: "s2", status: "running", startedAt: null, lastError: null, totalFiles: null, syncedFiles: 0, currentPath: null,
        serviceProblem: { message: "o serviço recusou o token (401)", since: "2026-12-17T18:42:05Z" },
      },
    ]);
    expect(await desktopApi.currentSession()).toBeNull();
    expect(await desktopApi.getSpaceConfig("x")).toBeNull();
    expect(await desktopApi.listSpaces()).toEqual([{ id: "1", name: "n", description: null, workspaceName: "w", createdAt: null }]);
    expect(await desktopApi.daemonStatus()).toEqual({
      installed: true, binaryPath: null, version: null, active: false, enabled: true, pid: null, systemdSupported: true,
    });
  });

  it("rejects with the host's message string unchanged", async () => {
    installMockHost(window, { spaces_create: () => { throw "Nome do space vazio"; } });
    await expect(desktopApi.createSpace(" ")).rejects.toBe("Nome do space vazio");
  });

  it("checkDesktopUpdate never rejects", async () => {
    const host = installMockHost(window, { desktop_check_update: () => ({ available: false, current: "0.1.36", latest: null }) });
    expect(await checkDesktopUpdate()).toEqual({ available: false });
    host.on("desktop_check_update", () => ({ available: true, current: "0.1.36", latest: "0.2.0" }));
    expect(await checkDesktopUpdate()).toEqual({ available: true, version: "0.2.0" });
    host.on("desktop_check_update", () => { throw "sem rede"; });
    expect(await checkDesktopUpdate()).toEqual({ available: false, error: "sem rede" });
  });

  it("requireHostBridge throws outside the application only", () => {
    expect(() => requireHostBridge()).toThrow(/não está ativa/);
    installMockHost(window);
    expect(() => requireHostBridge()).not.toThrow();
  });

  it("subscribeHostEvent delivers envelopes until unsubscribed", async () => {
    const host = installMockHost(window, { "plugin:event|listen": () => null, "plugin:event|unlisten": () => null });
    const seen: unknown[] = [];
    const off = await subscribeHostEvent(SYNC_WARNING, (e) => seen.push(e.payload));
    host.emit("sync:warning", { space_id: "s1" });
    off();
    host.emit("sync:warning", { space_id: "s2" });
    expect(seen).toEqual([{ space_id: "s1" }]);
    expect(host.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });
});
