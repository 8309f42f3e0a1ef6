import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { LoginScreen, SIGN_IN_LIMIT_MS, WINDOW_CLOSED_EVENT } from "./LoginScreen";
import { installMockHost } from "../../../test/mockHost";
import { renderPage, resetDaemonStore, settle } from "../../../test/render";

const session = { api_url: "https://api", usk_token: "hxu_secret", user_id: "u1", email: "ana@exemplo.pt" };

beforeEach(() => {
  vi.useFakeTimers();
  resetDaemonStore();
});
afterEach(() => vi.useRealTimers());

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
