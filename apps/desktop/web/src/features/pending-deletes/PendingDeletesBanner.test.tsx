import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { PendingDeletesBanner, PENDING_POLL_MS } from "./PendingDeletesBanner";
import { installMockHost } from "../../../test/mockHost";
import { renderPage, resetDaemonStore, settle } from "../../../test/render";

beforeEach(() => {
  vi.useFakeTimers();
  resetDaemonStore();
});
afterEach(() => vi.useRealTimers());

describe("PendingDeletesBanner", () => {
  const held = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `p${i}.md`, detected_at: "t", remote_version: null, reason: "mass" }));
  const bannerHost = (entries: ReturnType<typeof held>) =>
    installMockHost(window, {
      pending_deletes_list: () => entries,
      pending_deletes_confirm: () => entries.length,
      pending_deletes_cancel: () => entries.length,
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
    });

  it("confirms exactly the listed paths, never everything held", async () => {
    const host = bannerHost(held(3));
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    fireEvent.click(screen.getByText("Confirmar 3 deletes"));
    await settle();
    expect(host.callsOf("pending_deletes_confirm")).toEqual([{ spaceId: "s1", paths: ["p0.md", "p1.md", "p2.md"] }]);
  });

  it("cancels everything held, without asking", async () => {
    const host = bannerHost(held(300));
    const confirm = vi.spyOn(window, "confirm");
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    fireEvent.click(screen.getByText("Cancelar — restaurar do remoto"));
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(host.callsOf("pending_deletes_cancel")).toEqual([{ spaceId: "s1", paths: null }]);
  });

  it.each([[4, false], [5, true]])("with %d entries asks first: %s", async (n, asks) => {
    const host = bannerHost(held(n));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    fireEvent.click(screen.getByText(`Confirmar ${n} deletes`));
    await settle();
    expect(confirm).toHaveBeenCalledTimes(asks ? 1 : 0);
    expect(host.callsOf("pending_deletes_confirm")).toHaveLength(asks ? 0 : 1);
  });

  it.each([[0], [3]])("a failing listing shows its error with %d entries held", async (n) => {
    const failure = "abrir engine: database disk image is malformed";
    const host = bannerHost(held(n));
    if (n === 0) host.on("pending_deletes_list", () => { throw failure; });
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    if (n > 0) {
      host.on("pending_deletes_list", () => { throw failure; });
      await settle(PENDING_POLL_MS);
      expect(screen.getByText("Confirmar 3 deletes")).toBeInTheDocument();
    }
    expect(screen.getByText(failure)).toHaveClass("text-destructive");
  });

  it("drops a listing failure once a listing finds nothing held", async () => {
    const host = bannerHost([]);
    host.on("pending_deletes_list", () => { throw "abrir engine: falhou"; });
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    expect(screen.getByText("abrir engine: falhou")).toBeInTheDocument();
    host.on("pending_deletes_list", () => []);
    await settle(PENDING_POLL_MS);
    expect(screen.queryByTestId("pending-deletes")).toBeNull();
  });

  it("shows six then the rest on demand, polls, and ignores other spaces' events", async () => {
    const host = bannerHost(held(7));
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    const list = screen.getByRole("list");
    expect(within(list).getAllByRole("listitem")).toHaveLength(7);
    fireEvent.click(screen.getByText("+ ver outros 1"));
    expect(within(list).getAllByRole("listitem")).toHaveLength(7);
    expect(screen.getByText("p6.md")).toBeInTheDocument();
    await settle(PENDING_POLL_MS);
    expect(host.callsOf("pending_deletes_list")).toHaveLength(2);
    host.emit("sync:warning", { space_id: "other" });
    host.emit("sync:pending_deletes_changed", { space_id: "s1" });
    await settle();
    expect(host.callsOf("pending_deletes_list")).toHaveLength(3);
  });

  it("opens the full list for one hold only: a hold that grows stays open, a new hold starts short", async () => {
    const hold = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => ({ path: `${prefix}/f${i}.md`, detected_at: "t", remote_version: null, reason: "mass" }));
    let listed = hold("velha", 7);
    bannerHost([]).on("pending_deletes_list", () => listed);
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    fireEvent.click(screen.getByText("+ ver outros 1"));
    listed = hold("velha", 9);
    await settle(PENDING_POLL_MS);
    expect(within(screen.getByRole("list")).getAllByRole("listitem")).toHaveLength(9);
    listed = hold("nova", 9);
    await settle(PENDING_POLL_MS);
    expect(screen.getByText("+ ver outros 3")).toBeInTheDocument();
    fireEvent.click(screen.getByText("+ ver outros 3"));
    listed = [];
    await settle(PENDING_POLL_MS);
    listed = hold("nova", 9);
    await settle(PENDING_POLL_MS);
    expect(screen.getByText("+ ver outros 3")).toBeInTheDocument();
  });

  // A folder is held beside the files in it; the title, the button and the question count the files
  // and name the folders apart.
  const inFolders = [
    ...["docs", "fotos"].flatMap((folder) => [folder, ...Array.from({ length: 40 }, (_, i) => `${folder}/f${i}.md`)]),
  ];
  const nested = ["a", "a/b", "a/c", ...Array.from({ length: 120 }, (_, i) => `a/${["b", "c", "d"][i % 3]}/f${i}.md`)];
  it.each([
    ["files in folders", inFolders, "80 delete(s) em 2 pasta(s)", "Confirmar 80 deletes", "Confirmar a apagar 80 ficheiro(s) em 2 pasta(s) no remoto?"],
    ["files in nested folders", nested, "120 delete(s) em 3 pasta(s)", "Confirmar 120 deletes", "Confirmar a apagar 120 ficheiro(s) em 3 pasta(s) no remoto?"],
    ["files only", ["a.md", "b.md", "c/d.md", "e.md", "f.md"], "5 delete(s)", "Confirmar 5 deletes", "Confirmar a apagar 5 ficheiro(s) no remoto?"],
    ["a folder and files beside it", ["docs", "docs/a.md", "docs/b.md", "c.md", "d.md"], "4 delete(s) e 1 pasta(s)", "Confirmar 4 deletes", "Confirmar a apagar 4 ficheiro(s) e 1 pasta(s) no remoto?"],
    ["one file in a folder", ["docs/", "docs/a.md"], "1 delete(s) em 1 pasta(s)", "Confirmar 1 delete", null],
  ])("counts files and folders apart: %s", async (_, paths, title, button, question) => {
    bannerHost(paths.map((path) => ({ path, detected_at: "t", remote_version: null, reason: "mass" })));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    renderPage(<PendingDeletesBanner spaceId="s1" />);
    await settle();
    expect(screen.getByText(`${title} pendentes — confirma ou cancela`)).toBeInTheDocument();
    fireEvent.click(screen.getByText(button));
    if (question === null) expect(confirm).not.toHaveBeenCalled();
    else expect(confirm).toHaveBeenCalledWith(`${question} Esta acção é irreversível — o conteúdo vai para o trash do servidor durante 30 dias.`);
  });
});
