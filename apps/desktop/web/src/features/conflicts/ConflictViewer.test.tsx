import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { ConflictViewer } from "./ConflictViewer";
import { installMockHost } from "../../../test/mockHost";
import { renderPage, resetDaemonStore, settle } from "../../../test/render";

beforeEach(() => {
  vi.useFakeTimers();
  resetDaemonStore();
});
afterEach(() => vi.useRealTimers());

describe("ConflictViewer", () => {
  const pairs = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      originalPath: `f${i}.md`, conflictPath: `f${i}.conflict.md`,
      original: { path: `f${i}.md`, size: 3, isText: true, content: "a\nb" },
      conflict: { path: `f${i}.conflict.md`, size: 3, isText: i !== 0, content: i !== 0 ? "a\nc" : null },
    }));

  it("resolving the third of five moves to the next; the last one closes the viewer", async () => {
    const host = installMockHost(window, { space_list_conflicts: () => pairs(5), space_resolve_conflict: () => null });
    const onResolved = vi.fn();
    const onClose = vi.fn();
    renderPage(<ConflictViewer spaceId="s1" open onClose={onClose} onResolved={onResolved} />);
    await settle();
    expect(screen.getByText("Conteúdo binário — não é possível mostrar diff.")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Seguinte →"));
    fireEvent.click(screen.getByText("Seguinte →"));
    expect(screen.getByText("3 / 5")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Manter local"));
    await settle();
    expect(host.callsOf("space_resolve_conflict")).toEqual([{ spaceId: "s1", conflictPath: "f2.conflict.md", action: "keep_local" }]);
    expect(screen.getByText("3 / 4")).toBeInTheDocument();
    expect(screen.getByText("f3.md")).toBeInTheDocument();
    expect(onResolved).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([[0], [2]])("a failed listing shows its error, not an empty list, with %d pairs held before", async (n) => {
    const failure = "Space s1 não tem config desktop";
    const host = installMockHost(window, { space_list_conflicts: () => pairs(n) });
    const viewer = (open: boolean) => <QueryClientProvider client={view.client}><ConflictViewer spaceId="s1" open={open} onClose={() => {}} /></QueryClientProvider>;
    const view = renderPage(<ConflictViewer spaceId="s1" open={n > 0} onClose={() => {}} />);
    await settle();
    host.on("space_list_conflicts", () => { throw failure; });
    view.rerender(viewer(false));
    view.rerender(viewer(true));
    await settle();
    expect(screen.getByText(failure)).toHaveClass("text-destructive");
    expect(screen.queryByText("Sem conflitos pendentes")).toBeNull();
    if (n > 0) expect(screen.getByText("f0.md")).toBeInTheDocument();
  });

  it("closes after resolving the only pair and shows a failure otherwise", async () => {
    const host = installMockHost(window, { space_list_conflicts: () => pairs(2).slice(1), space_resolve_conflict: () => { throw "Conflict file não existe: f1.conflict.md"; } });
    const onClose = vi.fn();
    renderPage(<ConflictViewer spaceId="s1" open onClose={onClose} />);
    await settle();
    fireEvent.click(screen.getByText("Manter remota"));
    await settle();
    expect(screen.getByText("Conflict file não existe: f1.conflict.md")).toBeInTheDocument();
    expect(screen.getByText("Manter remota").closest("button")).toBeEnabled();
    host.on("space_resolve_conflict", () => null);
    fireEvent.click(screen.getByText("Manter ambas"));
    await settle();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  // A revert on the service leaves the local file as it was and puts the service's text in the
  // copy; edits on both sides leave the service's text in the file and the local one in the copy.
  describe.each([
    { reason: "regression", copy_holds: "remote", atPath: "texto local, mais longo\n", inCopy: "texto antigo\n", why: "reversão na web", chip: "conflito remoto" },
    { reason: "both_edited", copy_holds: "local", atPath: "texto do serviço\n", inCopy: "texto editado aqui\n", why: "editado aqui e no serviço", chip: "conflito local" },
  ])("a conflict from $reason", ({ reason, copy_holds, atPath, inCopy, why, chip }) => {
    const local = copy_holds === "local" ? inCopy : atPath;
    const remote = copy_holds === "local" ? atPath : inCopy;
    const host = () => installMockHost(window, {
      space_list_conflicts: () => [{
        originalPath: "a.md", conflictPath: "a (conflito).md", copy_holds, reason,
        original: { path: "a.md", size: atPath.length, isText: true, content: atPath },
        conflict: { path: "a (conflito).md", size: inCopy.length, isText: true, content: inCopy },
      }],
      space_resolve_conflict: () => null,
    });
    const paneHolding = (side: "local" | "remota") =>
      screen.getAllByRole("region").filter((pane) => pane.getAttribute("aria-label")?.startsWith(`Versão ${side} `));

    it("titles each pane by whose text it shows and says why the conflict exists", async () => {
      host();
      renderPage(<ConflictViewer spaceId="s1" open onClose={() => {}} />);
      await settle();
      const [localPane] = paneHolding("local");
      const [remotePane] = paneHolding("remota");
      expect(within(localPane).getByText(local.trim())).toBeInTheDocument();
      expect(within(remotePane).getByText(remote.trim())).toBeInTheDocument();
      expect(screen.getByTestId("conflict-reason").textContent).toContain(why);
      expect(screen.getByText(chip)).toBeInTheDocument();
    });

    it.each([["Manter local", "keep_local"], ["Manter remota", "keep_remote"]])("%s asks the host to keep that side's text", async (label, action) => {
      const h = host();
      renderPage(<ConflictViewer spaceId="s1" open onClose={() => {}} />);
      await settle();
      fireEvent.click(screen.getByText(label));
      await settle();
      expect(h.callsOf("space_resolve_conflict")).toEqual([{ spaceId: "s1", conflictPath: "a (conflito).md", action }]);
    });
  });

  it("follows the copies on disk while open, keeping the pair on show", async () => {
    const pair = (name: string, copyText: string) => ({
      originalPath: `${name}.md`, conflictPath: `${name} (conflito).md`,
      original: { path: `${name}.md`, size: 2, isText: true, content: "a\n" },
      conflict: { path: `${name} (conflito).md`, size: copyText.length, isText: true, content: copyText },
    });
    let listed = [pair("f0", "x\n"), pair("f1", "y\n")];
    const host = installMockHost(window, { space_list_conflicts: () => listed, "plugin:event|listen": () => null, "plugin:event|unlisten": () => null });
    renderPage(<ConflictViewer spaceId="s1" open onClose={() => {}} />);
    await settle();
    fireEvent.click(screen.getByText("Seguinte →"));
    expect(screen.getByText("2 / 2")).toBeInTheDocument();
    listed = [pair("novo", "n\n"), pair("f0", "x\n"), pair("f1", "y mudou\n")];
    host.emit("sync:files_changed", { space_id: "s1" });
    await settle();
    expect(screen.getByText("3 / 3")).toBeInTheDocument();
    expect(screen.getByText("f1.md")).toBeInTheDocument();
    expect(screen.getByText("y mudou")).toBeInTheDocument();
  });
});
