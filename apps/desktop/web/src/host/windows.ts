import { hostBridge } from "./bridge";

// The shell's window, dialog and opener operations, sent straight to the shell (not host commands).
export interface WindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  center: boolean;
  resizable: boolean;
  focus: boolean;
  devtools?: boolean;
}

export async function findWindow(label: string): Promise<string | null> {
  const labels = (await hostBridge().invoke("plugin:window|get_all_windows", {})) as string[];
  return Array.isArray(labels) && labels.includes(label) ? label : null;
}

export async function closeWindow(label: string): Promise<void> {
  await hostBridge().invoke("plugin:window|close", { label });
}

// Asks for the window; `onCreationError` hears, once, the shell's refusal to create it.
export function openWindow(options: WindowOptions, onCreationError: (failure: unknown) => void): void {
  let heard = false;
  hostBridge()
    .invoke("plugin:webview|create_webview_window", { options })
    .catch((failure: unknown) => {
      if (heard) return;
      heard = true;
      onCreationError(failure);
    });
}

// The picker opens on `startIn` (the folder the field names) when it exists, else on the home folder.
export async function pickFolder(title: string, startIn?: string): Promise<string | null> {
  const options: Record<string, unknown> = { directory: true, multiple: false, title };
  if (startIn && startIn.trim() !== "") options.defaultPath = startIn.trim();
  const chosen = await hostBridge().invoke("plugin:dialog|open", { options });
  return typeof chosen === "string" ? chosen : null;
}

export async function openUrl(url: string): Promise<void> {
  await hostBridge().invoke("plugin:opener|open_url", { url });
}

export async function openPath(path: string): Promise<void> {
  await hostBridge().invoke("plugin:opener|open_path", { path });
}

// The text the creation-error handlers show: a text as is, else an object's message, else `fallback`.
export function creationFailureText(failure: unknown, fallback: string): string {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && "message" in failure) return String((failure as { message: unknown }).message);
  return fallback;
}
