import { desktopApi, type SpaceSyncState, type UiSpace } from "../../host/commands";
import { failureText, serviceWebOrigin, userTokenPrefix } from "../../shared/constants";
import { closeWindow, creationFailureText, findWindow, openWindow } from "../../host/windows";

export function editorWindowLabel(spaceId: string): string {
  return "editor-" + spaceId.replace(/[^A-Za-z0-9\-_:]/g, "_");
}

export function hasLockError(lastError: string | null | undefined): boolean {
  return !!lastError && ["já sincroniza", "LockBusy", "outro processo"].some((w) => lastError.includes(w));
}

export interface EditorFlow {
  space: Pick<UiSpace, "id" | "name">;
  configured: boolean;
  daemonActive: boolean;
  syncState: Pick<SpaceSyncState, "status" | "lastError">;
  setOpening: (opening: boolean) => void;
  showError: (text: string | null) => void;
  setSyncState: (state: SpaceSyncState) => void;
  onChanged?: () => void;
}

export async function openSpaceEditor(flow: EditorFlow): Promise<void> {
  flow.showError(null);
  flow.setOpening(true);
  const label = editorWindowLabel(flow.space.id);
  try {
    const session = await desktopApi.currentSession();
    if (!session) {
      flow.showError(`Sem sessão — faz login com o token ${userTokenPrefix} primeiro.`);
      return;
    }
    const startFirst =
      flow.configured && !flow.daemonActive && flow.syncState.status !== "running" && !hasLockError(flow.syncState.lastError);
    if (startFirst) {
      try {
        flow.setSyncState(await desktopApi.startSync(flow.space.id));
        flow.onChanged?.();
      } catch (failure) {
        flow.showError("Antes de abrir o editor é preciso sincronizar a pasta local. " + failureText(failure));
        return;
      }
    }
    let url: string;
    try {
      url = await desktopApi.webSpaceEditorUrl({ webOrigin: serviceWebOrigin, spaceId: flow.space.id, spaceName: flow.space.name || null });
    } catch (failure) {
      const text = failureText(failure);
      if (text.includes("API Nest offline")) {
        flow.showError(
          text +
            " Alternativa: no ficheiro de ambiente local da app web, aponta o endereço público da API para o URL base da API de produção, onde o teu token é válido.",
        );
      } else if (text !== "") {
        flow.showError(text);
      } else {
        flow.showError(
          "Não foi possível preparar o URL do editor com sessão. Confirma que a app web está a correr e que o endereço público da API aponta para a mesma API onde o teu token é válido.",
        );
      }
      return;
    }
    if (await findWindow(label)) {
      try {
        await closeWindow(label);
      } catch {
        // A window that stays open makes the creation below fail, and that failure is shown.
      }
    }
    openWindow(
      { label, url, title: `Halvex — ${flow.space.name}`, width: 1360, height: 860, center: true, resizable: true, focus: true, devtools: true },
      (failure) => flow.showError(creationFailureText(failure, "Não foi possível abrir a janela do editor.")),
    );
  } catch (failure) {
    flow.showError(failureText(failure));
  } finally {
    flow.setOpening(false);
  }
}
