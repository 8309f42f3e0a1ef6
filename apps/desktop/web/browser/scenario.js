// The host the browser journeys talk to, installed before the page's script runs. `installMockHost`
// comes from test/mockHost.ts (bundled in front of this file).
(() => {
  const violations = [];
  window.__violations = violations;
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  const session = { api_url: "https://api.halvex.example", usk_token: "hxu_secret", user_id: "u1", email: "ana@exemplo.pt" };
  const spaces = [
    { id: "s1", name: "Notas", description: null, workspace_name: "Equipa", created_at: null },
    { id: "s2", name: "Projetos", description: "x", workspace_name: "Equipa", created_at: "2026-01-01" },
  ];
  // A journey may ask for a larger hold by setting `__heldCount` before this script runs.
  const held = Array.from({ length: window.__heldCount ?? 3 }, (_, i) => ({ path: `apagado/ficheiro-${i}.md`, detected_at: "t", remote_version: "1", reason: "mass" }));
  const pair = {
    originalPath: "notas/a.md", conflictPath: "notas/a (conflito).md",
    original: { path: "notas/a.md", size: 6, isText: true, content: "a\nb\nc" },
    conflict: { path: "notas/a (conflito).md", size: 6, isText: true, content: "a\nx\nc" },
  };
  let signedIn = false;
  const host = installMockHost(window, {
    auth_current: () => (signedIn ? session : null),
    desktop_info: () => ({ version: "0.1.36", platform: "linux", default_api_url: "https://api.halvex.example" }),
    desktop_check_update: () => ({ available: false, current: "0.1.36", latest: null }),
    auth_login: (a) => {
      if (a.uskToken !== "hxu_good") throw "Token inválido ou revogado — volta a colar o hxu_ nas definições.";
      signedIn = true;
      return session;
    },
    spaces_list: () => spaces,
    space_sync_state_all: () => [{ space_id: "s1", status: "idle", started_at: null, last_error: null, total_files: null, synced_files: 0, current_path: null }],
    space_config_get: (a) => (a.spaceId === "s1" ? { space_id: "s1", space_name: "Notas", workspace_name: "Equipa", api_url: "https://api.halvex.example", sync_dir: "/home/ana/notas", poll_interval_seconds: 30 } : null),
    daemon_status: () => ({ installed: false, binary_path: null, version: null, active: false, enabled: false, pid: null, systemd_supported: true }),
    space_sync_manifest_snapshot: (a) => ({ space_id: a.spaceId, manifest: [], statuses: {}, total_files: 0, synced_files: 0, current_path: null, dirs_created: 0 }),
    pending_deletes_list: (a) => (a.spaceId === "s1" ? held : []),
    space_list_files: () => [{ path: "notas", size: 0, modifiedUnix: 0, isDir: true, isConflict: false, originalPath: null }],
    space_list_conflicts: (a) => (a.spaceId === "s1" ? [pair] : []),
    "plugin:event|listen": () => null,
    "plugin:event|unlisten": () => null,
  });
  window.__mockHost = host;
})();
