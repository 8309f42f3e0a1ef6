// A stand-in for the shell's script API: a table of command handlers, a log of every call in
// order, and `emit` to push a host event to the page's listeners. Vitest installs it directly; the
// browser tests bundle it and install it before the page's script runs.
export type Handler = (args: Record<string, unknown>) => unknown;

export interface LoggedCall { cmd: string; args: Record<string, unknown> }

export interface MockHost {
  calls: LoggedCall[];
  handlers: Record<string, Handler>;
  on(cmd: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
}

// A handler may answer a value, a promise, or throw (the thrown value is the rejection).
export function installMockHost(target: { __HALVEX__?: unknown } = window as never, handlers: Record<string, Handler> = {}): MockHost {
  const listeners = new Map<string, Map<number, (e: unknown) => void>>();
  let nextId = 1;
  const host: MockHost = {
    calls: [],
    handlers: { ...handlers },
    on(cmd, handler) { host.handlers[cmd] = handler; },
    emit(event, payload) {
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
    },
    listenerCount(event) { return listeners.get(event)?.size ?? 0; },
    callsOf(cmd) { return host.calls.filter((c) => c.cmd === cmd).map((c) => c.args); },
  };
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    host.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const handler = host.handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  };
  const listen = async (event: string, handler: (e: unknown) => void) => {
    await invoke("plugin:event|listen", { event, handler: nextId });
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event)!.set(id, handler);
    return id;
  };
  const unlisten = async (event: string, id: number) => {
    listeners.get(event)?.delete(id);
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
  target.__HALVEX__ = { invoke, listen, unlisten };
  return host;
}
