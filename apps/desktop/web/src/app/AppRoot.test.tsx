import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/react";
import { AppRoot, LOGGED_OUT_NOTICE, UPDATE_CHECK_MS } from "./AppRoot";
import { installMockHost, type MockHost } from "../../test/mockHost";
import { renderPage, resetDaemonStore, settle } from "../../test/render";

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

  it("after a logout, the sign-in screen says the syncs were stopped", async () => {
    let signedIn = true;
    const host = installMockHost(window, {
      auth_current: () => (signedIn ? session : null),
      desktop_info: () => info,
      desktop_check_update: () => ({ available: false, current: "0.1.36", latest: null }),
      auth_logout: () => { signedIn = false; return null; },
      spaces_list: () => [],
      space_sync_state_all: () => [],
      "plugin:event|listen": () => null,
      "plugin:event|unlisten": () => null,
    });
    renderPage(<AppRoot />);
    await settle();
    fireEvent.click(screen.getByText("Logout"));
    await settle();
    expect(host.callsOf("auth_logout")).toHaveLength(1);
    expect(screen.getByTestId("login-notice")).toHaveTextContent(LOGGED_OUT_NOTICE);
    expect(LOGGED_OUT_NOTICE).toContain("foram paradas");
  });
});
