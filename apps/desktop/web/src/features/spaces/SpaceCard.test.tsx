import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { SpaceCard, idleState } from "./SpaceCard";
import { installMockHost, type Handler, type MockHost } from "../../../test/mockHost";
import { afterFrame, deferred, emptyHostSnapshot, hostConfig, hostDaemon, hostState, renderPage, resetDaemonStore, settle } from "../../../test/render";

const space = { id: "s1", name: "Notas", description: null, workspaceName: "Equipa", createdAt: null };
// The card's own requests, without the polls and listings that run beside every card.
const background = new Set(["daemon_status", "space_sync_manifest_snapshot", "pending_deletes_list", "space_list_files", "space_list_conflicts", "space_config_get"]);

const ordered = (host: MockHost) => host.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event") && !background.has(c));

function cardHost(over: Record<string, Handler> = {}) {
  return installMockHost(window, {
    space_config_get: () => hostConfig("s1"),
    daemon_status: () => hostDaemon(false),
    space_sync_manifest_snapshot: () => emptyHostSnapshot("s1"),
    pending_deletes_list: () => [],
    space_list_files: () => [],
    space_list_conflicts: () => [],
    "plugin:event|listen": () => null,
    "plugin:event|unlisten": () => null,
    ...over,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetDaemonStore();
});
afterEach(() => vi.useRealTimers());

describe("SpaceCard", () => {
  it("saves, restarts the active daemon, then reports the change", async () => {
    const host = cardHost({ daemon_status: () => hostDaemon(true), space_config_get: () => null, space_config_save: () => hostConfig("s1"), daemon_restart: () => hostDaemon(true) });
    const onChanged = vi.fn(() => host.calls.push({ cmd: "<onChanged>", args: {} }));
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={onChanged} />);
    await settle();
    fireEvent.change(screen.getByLabelText("Pasta local a sincronizar"), { target: { value: "  /home/u/notas " } });
    fireEvent.change(screen.getByLabelText("Polling (segundos)"), { target: { value: "" } });
    expect(screen.getByLabelText("Polling (segundos)")).toHaveValue(null);
    fireEvent.change(screen.getByLabelText("Polling (segundos)"), { target: { value: "9999" } });
    fireEvent.click(screen.getByText("Guardar"));
    await settle();
    expect(host.callsOf("space_config_save")).toEqual([
      { spaceId: "s1", spaceName: "Notas", workspaceName: "Equipa", syncDir: "/home/u/notas", pollIntervalSeconds: 9999 },
    ]);
    const tail = ordered(host).slice(-3);
    expect(tail).toEqual(["space_config_save", "daemon_restart", "<onChanged>"]);
    expect(screen.getByText("Background ativo")).toBeInTheDocument();
  });

  it.each([
    ["loaded", undefined],
    ["raised by the host on save", "2"],
  ])("Editar shows the saved polling interval (%s)", async (_, typed) => {
    const saved = { ...hostConfig("s1"), poll_interval_seconds: 5 };
    cardHost({ space_config_get: () => saved, space_config_save: () => saved });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} />);
    await settle();
    if (typed !== undefined) {
      fireEvent.click(screen.getByText("Editar"));
      fireEvent.change(screen.getByLabelText("Polling (segundos)"), { target: { value: typed } });
      fireEvent.click(screen.getByText("Guardar"));
      await settle();
    }
    expect(screen.getByText("Polling a cada 5s")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Editar"));
    expect(screen.getByLabelText("Polling (segundos)")).toHaveValue(5);
  });

  // The field keeps what is typed, empty included; only "Guardar" reads it as a number, and a
  // text that is none is refused there, with nothing sent.
  it.each([
    ["erased, then 5", ["", "5"], 5, null],
    ["erased", [""], null, "Indica o intervalo de polling, em segundos."],
    ["blanks", ["  "], null, "Indica o intervalo de polling, em segundos."],
    ["a fraction", ["2.5"], null, "O intervalo de polling tem de ser um número inteiro de segundos."],
    ["negative", ["-3"], null, "O intervalo de polling tem de ser um número inteiro de segundos."],
    ["0", ["0"], 0, null],
    ["9999", ["9999"], 9999, null],
  ])("the polling field %s", async (_, typed, sent, refusal) => {
    const host = cardHost({ space_config_get: () => null, space_config_save: (a) => ({ ...hostConfig("s1"), poll_interval_seconds: a.pollIntervalSeconds }) });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={vi.fn()} />);
    await settle();
    fireEvent.change(screen.getByLabelText("Pasta local a sincronizar"), { target: { value: "/home/u/notas" } });
    const poll = screen.getByLabelText("Polling (segundos)") as HTMLInputElement;
    for (const text of typed) {
      fireEvent.change(poll, { target: { value: text } });
      expect(poll.value, JSON.stringify(text)).toBe(text.trim() === "" ? "" : text);
    }
    fireEvent.click(screen.getByText("Guardar"));
    await settle();
    expect(host.callsOf("space_config_save").map((a) => a.pollIntervalSeconds)).toEqual(sent === null ? [] : [sent]);
    if (refusal !== null) {
      expect(screen.getByText(refusal)).toBeInTheDocument();
      expect(poll.value).toBe(typed.at(-1)?.trim() === "" ? "" : typed.at(-1));
    }
  });

  it("refuses a polling text that the number field holds but cannot read as a number", async () => {
    const host = cardHost({ space_config_get: () => null });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={vi.fn()} />);
    await settle();
    fireEvent.change(screen.getByLabelText("Pasta local a sincronizar"), { target: { value: "/home/u/notas" } });
    const poll = screen.getByLabelText("Polling (segundos)") as HTMLInputElement;
    fireEvent.change(poll, { target: { value: "" } });
    // What WebKit reports for "1e" typed into a number field: an empty value and a bad input.
    Object.defineProperty(poll, "validity", { value: { ...poll.validity, badInput: true } });
    fireEvent.click(screen.getByText("Guardar"));
    await settle();
    expect(host.callsOf("space_config_save")).toEqual([]);
    expect(screen.getByText("O intervalo de polling tem de ser um número inteiro de segundos.")).toBeInTheDocument();
  });

  it("opens the folder picker on the field's folder and takes the chosen one", async () => {
    const host = cardHost({ space_config_get: () => null, "plugin:dialog|open": () => "/home/u/escolhida" });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={vi.fn()} />);
    await settle();
    fireEvent.click(screen.getByTitle("Procurar pasta"));
    await settle();
    fireEvent.change(screen.getByLabelText("Pasta local a sincronizar"), { target: { value: " ~/Notas " } });
    fireEvent.click(screen.getByTitle("Procurar pasta"));
    await settle();
    expect(host.callsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: 'Pasta para sincronizar com "Notas"' } },
      { options: { directory: true, multiple: false, title: 'Pasta para sincronizar com "Notas"', defaultPath: "~/Notas" } },
    ]);
    expect(screen.getByLabelText("Pasta local a sincronizar")).toHaveValue("/home/u/escolhida");
  });

  it("keeps the folder text through Cancelar, a pick and a removal, and Guardar follows whether it is blank", async () => {
    cardHost({ space_config_delete: () => null, "plugin:dialog|open": () => "/home/u/escolhida" });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} />);
    await settle();
    const field = () => screen.getByLabelText("Pasta local a sincronizar");
    const guardar = () => screen.getByText("Guardar").closest("button");
    fireEvent.click(screen.getByText("Editar"));
    expect(field()).toHaveValue(hostConfig("s1").sync_dir);
    expect(guardar()).toBeEnabled();
    const steps: Array<[string, string, boolean]> = [["   ", "   ", false], [" /a ", " /a ", true], ["", "", false], ["/b/c", "/b/c", true]];
    for (const [typed, shown, enabled] of steps) {
      fireEvent.change(field(), { target: { value: typed } });
      expect(field(), JSON.stringify(typed)).toHaveValue(shown);
      expect(guardar()?.disabled, JSON.stringify(typed)).toBe(!enabled);
    }
    fireEvent.click(screen.getByText("Cancelar"));
    fireEvent.click(screen.getByText("Editar"));
    expect(field()).toHaveValue("/b/c");
    fireEvent.change(field(), { target: { value: "" } });
    fireEvent.click(screen.getByTitle("Procurar pasta"));
    await settle();
    expect(field()).toHaveValue("/home/u/escolhida");
    expect(guardar()).toBeEnabled();
    fireEvent.click(screen.getByText("Cancelar"));
    fireEvent.click(screen.getByTitle("Remover configuração local"));
    await settle();
    expect(field()).toHaveValue("");
    expect(guardar()).toBeDisabled();
  });

  it("restarts with a stop first and shows a failed stop without changing the state", async () => {
    const host = cardHost({ space_sync_stop: () => null, space_sync_start: () => hostState("s1", "running") });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={vi.fn()} />);
    await settle();
    fireEvent.click(screen.getByText("Iniciar sync"));
    await settle();
    expect(ordered(host)).toEqual(["space_sync_stop", "space_sync_start"]);
    expect(screen.getByText("A sincronizar")).toBeInTheDocument();
    host.on("space_sync_stop", () => { throw "o motor não parou"; });
    fireEvent.click(screen.getByText("Parar"));
    await settle();
    expect(screen.getByText("o motor não parou")).toBeInTheDocument();
    expect(screen.getByText("Parar")).toBeInTheDocument();
  });

  it("shows a failed start, keeps the card idle and reports no change", async () => {
    const host = cardHost({ space_sync_stop: () => null, space_sync_start: () => { throw "a pasta não está acessível"; } });
    const onChanged = vi.fn();
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={onChanged} />);
    await settle();
    fireEvent.click(screen.getByText("Iniciar sync"));
    await settle();
    expect(ordered(host)).toEqual(["space_sync_stop", "space_sync_start"]);
    expect(screen.getByText("a pasta não está acessível")).toBeInTheDocument();
    expect(screen.getByText("Iniciar sync")).toBeInTheDocument();
    expect(screen.queryByText("A sincronizar")).not.toBeInTheDocument();
    expect(onChanged).not.toHaveBeenCalled();
  });

  it("asks before removing and sends nothing when declined", async () => {
    const host = cardHost({ space_config_delete: () => null });
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} />);
    await settle();
    fireEvent.click(screen.getByTitle("Remover configuração local"));
    expect(host.callsOf("space_config_delete")).toHaveLength(0);
    fireEvent.click(screen.getByTitle("Remover configuração local"));
    await settle();
    expect(confirm).toHaveBeenCalledWith("Remover a configuração local deste space?");
    expect(host.callsOf("space_config_delete")).toEqual([{ spaceId: "s1" }]);
    expect(screen.getByText("Não configurado")).toBeInTheDocument();
  });

  it("starts an idle configured space before asking for the editor link, and opens its window", async () => {
    const host = cardHost({
      auth_current: () => ({ api_url: "a", usk_token: "t", user_id: "u", email: "e" }),
      space_sync_start: () => hostState("s1", "running"),
      web_space_editor_url: () => "https://www.halvex.example/desktop/complete?ticket=once",
      "plugin:window|get_all_windows": () => ["main"],
      "plugin:webview|create_webview_window": () => null,
    });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={vi.fn()} />);
    await settle();
    fireEvent.click(screen.getByText("Abrir editor na web"));
    await settle();
    expect(ordered(host)).toEqual([
      "auth_current", "space_sync_start", "web_space_editor_url", "plugin:window|get_all_windows", "plugin:webview|create_webview_window",
    ]);
    expect(host.callsOf("web_space_editor_url")).toEqual([{ webOrigin: "https://www.halvex.example", spaceId: "s1", spaceName: "Notas" }]);
    expect(host.callsOf("plugin:webview|create_webview_window")[0]).toMatchObject({
      options: { label: "editor-s1", title: "Halvex — Notas", width: 1360, height: 860, url: "https://www.halvex.example/desktop/complete?ticket=once" },
    });
  });

  it("does not start a space whose lock another process holds, and still opens its editor", async () => {
    const host = cardHost({
      auth_current: () => ({ api_url: "a", usk_token: "t", user_id: "u", email: "e" }),
      space_sync_start: () => hostState("s1", "running"),
      web_space_editor_url: () => "https://www.halvex.example/desktop/complete?ticket=once",
      "plugin:window|get_all_windows": () => ["main"],
      "plugin:webview|create_webview_window": () => null,
    });
    renderPage(<SpaceCard space={space} initialState={hostToPage(hostState("s1", "failed", "outro processo"))} onChanged={vi.fn()} />);
    await settle();
    fireEvent.click(screen.getByText("Abrir editor na web"));
    await settle();
    // A start here would only fail on the lock again: the editor opens without one.
    expect(ordered(host)).toEqual([
      "auth_current", "web_space_editor_url", "plugin:window|get_all_windows", "plugin:webview|create_webview_window",
    ]);
  });

  it("asks for a session before anything else when signed out", async () => {
    const host = cardHost({ auth_current: () => null });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} />);
    await settle();
    fireEvent.click(screen.getByText("Abrir editor na web"));
    await settle();
    expect(screen.getByText("Sem sessão — faz login com o token hxu_ primeiro.")).toBeInTheDocument();
    expect(ordered(host)).toEqual(["auth_current"]);
  });
});

function hostToPage(h: ReturnType<typeof hostState>) {
  return { spaceId: h.space_id, status: h.status, startedAt: null, lastError: h.last_error, totalFiles: null, syncedFiles: 0, currentPath: null };
}

describe("the conflict pill counts every conflict copy", () => {
  const conflictPair = (path: string) => ({
    originalPath: path, conflictPath: path + ".conflict",
    original: { path, size: 1, isText: true, content: "a" }, conflict: { path: path + ".conflict", size: 1, isText: true, content: "b" },
  });

  it("shows a subfolder's copy though the tree's top-level listing, answering last, holds none", async () => {
    const listing = deferred<unknown>();
    cardHost({
      space_list_conflicts: () => [conflictPair("sub/a.md")],
      space_list_files: () => listing.promise,
    });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} />);
    await settle();
    fireEvent.click(screen.getByText("Ficheiros", { selector: "button" }));
    await settle();
    expect(screen.getByText(/1 conflito$/)).toBeInTheDocument();
    listing.resolve([{ path: "sub", size: 0, modifiedUnix: 0, isDir: true, isConflict: false, originalPath: null }]);
    await settle();
    expect(screen.getByText(/1 conflito$/)).toBeInTheDocument();
  });

  it("lists the tree's top level once while the card re-renders, and again on refresh", async () => {
    let active = false;
    const host = cardHost({
      daemon_status: () => hostDaemon((active = !active)),
      space_list_conflicts: () => [conflictPair("a.md"), conflictPair("b.md")],
    });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} />);
    await settle();
    fireEvent.click(screen.getByText("Ficheiros", { selector: "button" }));
    await settle();
    await settle(15_000 * 3); // three daemon polls, each a new status and a card render
    expect(host.callsOf("daemon_status").length).toBeGreaterThanOrEqual(3);
    expect(host.callsOf("space_list_files")).toEqual([{ spaceId: "s1" }]);
    expect(screen.getByText(/2 conflitos$/)).toBeInTheDocument();
    const before = host.callsOf("space_list_conflicts").length;
    fireEvent.click(screen.getByTitle("Atualizar"));
    await settle();
    expect(host.callsOf("space_list_files")).toHaveLength(2);
    expect(host.callsOf("space_list_conflicts").length).toBeGreaterThan(before);
  });
});

describe("what a save does beyond storing what was typed", () => {
  const saving = (over: Record<string, Handler>) => {
    const host = cardHost({
      space_config_get: () => null,
      space_folder_check: (a) => ({ folder_path: String(a.syncDir), exists: true, will_create: false }),
      space_config_save: (a) => ({ ...hostConfig("s1"), sync_dir: a.syncDir, poll_interval_seconds: a.pollIntervalSeconds, folder_created: false }),
      ...over,
    });
    renderPage(<SpaceCard space={space} initialState={idleState("s1")} onChanged={vi.fn()} />);
    return host;
  };
  const typeAndSave = async (folder: string, poll?: string) => {
    await settle();
    fireEvent.change(screen.getByLabelText("Pasta local a sincronizar"), { target: { value: folder } });
    if (poll !== undefined) fireEvent.change(screen.getByLabelText("Polling (segundos)"), { target: { value: poll } });
    fireEvent.click(screen.getByText("Guardar"));
    await settle();
  };

  it("shows an interval the host raised, with the reason", async () => {
    saving({ space_config_save: (a) => ({ ...hostConfig("s1"), sync_dir: a.syncDir, poll_interval_seconds: 5, poll_interval_requested: 2, min_poll_interval_seconds: 5 }) });
    await settle();
    fireEvent.change(screen.getByLabelText("Polling (segundos)"), { target: { value: "2" } });
    expect(screen.getByTestId("poll-hint")).toHaveTextContent("O intervalo mínimo é 5 s; vai ser guardado 5.");
    await typeAndSave("/home/u/notas", "2");
    expect(screen.getByText("Polling a cada 5s")).toBeInTheDocument();
    expect(screen.getByTestId("save-notice")).toHaveTextContent("O intervalo mínimo é 5 s; foi guardado 5.");
  });

  it("says nothing more when the save stored what was typed", async () => {
    const confirm = vi.spyOn(window, "confirm");
    saving({});
    await typeAndSave("/home/u/notas", "45");
    expect(screen.getByText("Polling a cada 45s")).toBeInTheDocument();
    expect(confirm).not.toHaveBeenCalled();
    expect(screen.queryByTestId("save-notice")).toBeNull();
  });

  it.each([[false], [true]])("asks before making a folder that does not exist, naming where (answer %s)", async (yes) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(yes);
    const host = saving({
      space_folder_check: () => ({ folder_path: "/home/u/Notass", exists: false, will_create: true }),
      space_config_save: (a) => ({ ...hostConfig("s1"), sync_dir: "/home/u/Notass", poll_interval_seconds: a.pollIntervalSeconds, folder_created: true, folder_path: "/home/u/Notass" }),
    });
    await typeAndSave("~/Notass");
    expect(host.callsOf("space_folder_check")).toEqual([{ syncDir: "~/Notass" }]);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm.mock.calls[0][0]).toContain("/home/u/Notass");
    expect(confirm.mock.calls[0][0]).toContain("não existe");
    expect(host.callsOf("space_config_save")).toHaveLength(yes ? 1 : 0);
    if (yes) expect(screen.getByTestId("save-notice")).toHaveTextContent("Pasta criada: /home/u/Notass.");
    else expect(screen.getByLabelText("Pasta local a sincronizar")).toHaveValue("~/Notass");
  });
});

describe("the conflict pill follows the sync", () => {
  const conflictPair = (path: string) => ({
    originalPath: path, conflictPath: path + ".conflict",
    original: { path, size: 1, isText: true, content: "a" }, conflict: { path: path + ".conflict", size: 1, isText: true, content: "b" },
  });

  it("counts a conflict copy the engine writes while the files are open, without a click", async () => {
    let pairs = [conflictPair("a.md")];
    const host = cardHost({ space_list_conflicts: () => pairs });
    renderPage(<SpaceCard space={space} initialState={hostStateRecord("running")} />);
    await settle();
    fireEvent.click(screen.getByText("Ficheiros", { selector: "button" }));
    await settle();
    expect(screen.getByText(/1 conflito$/)).toBeInTheDocument();
    pairs = [conflictPair("a.md"), conflictPair("b.md")];
    host.emit("sync:files_changed", { space_id: "s1" });
    await settle();
    expect(screen.getByText(/2 conflitos$/)).toBeInTheDocument();
  });
});

describe("SpaceCard during a pull", () => {
  const entries = ["notas/a.md", "notas/b.md", "c.md"].map((path) => ({ path, version: "1", size: 10, hash: null }));
  const progress = (host: MockHost, kind: string, path: string) =>
    act(() => host.emit("sync:progress", { space_id: "s1", kind, path }));

  it("shows the progress bar and the current file while the pull runs, and the finished count after", async () => {
    const host = cardHost();
    renderPage(<SpaceCard space={space} initialState={hostStateRecord("running")} />);
    await settle();
    fireEvent.click(screen.getByText("Ficheiros"));
    await settle();
    act(() => host.emit("sync:skeleton", { space_id: "s1", entries, dirs_created: 1 }));
    await afterFrame();
    expect(screen.getByText("A preparar…")).toBeInTheDocument();
    expect(screen.getAllByText("0/3 (0%)")).toHaveLength(2);
    await progress(host, "file_started", "notas/a.md");
    await progress(host, "file_done", "notas/a.md");
    await progress(host, "file_started", "notas/b.md");
    await afterFrame();
    expect(screen.getByText("A sincronizar notas/b.md")).toHaveAttribute("title", "notas/b.md");
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "33");
    await progress(host, "file_done", "notas/b.md");
    act(() => host.emit("sync:progress", { space_id: "s1", kind: "phase_done", phase: "live" }));
    await afterFrame();
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.getByText("3/3 (100%)")).toBeInTheDocument();
  });

  // Small files start and end between two frames, and a pull of the remote feed tells each file only
  // once it is done: each frame stores a run whose files are all done.
  it.each([
    ["started and done", ["file_started", "file_done"]],
    ["done only, as the remote feed's pull tells them", ["file_done"]],
  ])("names the last file of each frame's run while the pull runs (%s)", async (_, kinds) => {
    const host = cardHost();
    renderPage(<SpaceCard space={space} initialState={hostStateRecord("running")} />);
    await settle();
    act(() => host.emit("sync:skeleton", { space_id: "s1", entries, dirs_created: 1 }));
    await afterFrame();
    for (const path of ["notas/a.md", "notas/b.md"]) for (const kind of kinds) await progress(host, kind, path);
    await afterFrame();
    expect(screen.getByText("A sincronizar notas/b.md")).toHaveAttribute("title", "notas/b.md");
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "67");
    // A run that neither starts nor finishes a file names none.
    await progress(host, "file_failed", "c.md");
    await afterFrame();
    expect(screen.getByText("A preparar…")).toBeInTheDocument();
  });

  it("saves the whole folder text typed right before the click on Guardar, while events stream in", async () => {
    const host = cardHost({ space_config_get: () => null, space_config_save: (a) => ({ ...hostConfig("s1"), sync_dir: a.syncDir }) });
    renderPage(<SpaceCard space={space} initialState={hostStateRecord("running")} onChanged={vi.fn()} />);
    await settle();
    act(() => host.emit("sync:skeleton", { space_id: "s1", entries, dirs_created: 1 }));
    const typed = "/home/utilizador/Documentos/notas-da-equipa";
    const field = screen.getByLabelText("Pasta local a sincronizar");
    // Key after key, as fast as the page takes them, with the pull's events in between.
    for (let n = 1; n <= typed.length; n++) {
      fireEvent.change(field, { target: { value: typed.slice(0, n) } });
      host.emit("sync:progress", { space_id: "s1", kind: n % 2 ? "file_done" : "file_started", path: entries[n % 3].path });
      if (n % 10 === 0) await afterFrame();
    }
    fireEvent.click(screen.getByText("Guardar"));
    await settle();
    expect(host.callsOf("space_config_save").map((a) => a.syncDir)).toEqual([typed]);
    expect(screen.getByText(typed)).toBeInTheDocument();
  });
});

function hostStateRecord(status: "idle" | "running") {
  return { ...idleState("s1"), status };
}
