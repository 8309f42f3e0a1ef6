// The shell's script API (see the shell's page_api.js): the only way the page reaches the host.
export interface HostEventEnvelope<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

export interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: HostEventEnvelope) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  // Resolves once the keys typed before the last click have reached the page (absent outside the
  // shell, where a click never overtakes keys).
  keysArrived?(): Promise<void>;
}

declare global {
  interface Window {
    __HALVEX__?: HostBridge;
  }
}

// Without the shell this throws the engine's own TypeError, as any call outside the app would.
export function hostBridge(): HostBridge {
  return window.__HALVEX__ as HostBridge;
}

export function requireHostBridge(): void {
  if (typeof window.__HALVEX__?.invoke !== "function") {
    throw new Error(
      "A ligação ao motor do Halvex Desktop não está ativa. Abre a aplicação instalada (ou o comando de desenvolvimento) em vez do site num browser.",
    );
  }
}

// Under load the shell's web view delivers a click ahead of keys typed just before it; what a click
// reads from the fields waits for those keys first.
export function keysTypedBeforeClick(): Promise<void> {
  const bridge = window.__HALVEX__;
  return typeof bridge?.keysArrived === "function" ? bridge.keysArrived() : Promise.resolve();
}
