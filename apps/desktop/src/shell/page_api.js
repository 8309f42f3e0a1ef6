(() => {
  "use strict";
  if (window.__HALVEX__) return;
  // Calls travel to the isolated bridge world as text posted to this window; the bridge answers the
  // same way. Text, because a structured value does not cross script worlds reliably.
  const TAG = "halvex-bridge";
  let nextCall = 1;
  let nextListener = 1;
  const pending = new Map();
  const listeners = new Map();
  window.addEventListener("message", (event) => {
    if (event.source !== window || typeof event.data !== "string") return;
    let message;
    try { message = JSON.parse(event.data); } catch (_) { return; }
    if (!message || message.tag !== TAG || message.kind !== "reply") return;
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value); else call.reject(message.error);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let text;
    try {
      text = JSON.stringify({ tag: TAG, kind: "call", id, cmd, args: args === undefined ? {} : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { resolve, reject });
    window.postMessage(text, "*");
  });
  const listen = async (event, handler) => {
    const id = nextListener++;
    await invoke("plugin:event|listen", { event, handler: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  };
  const unlisten = async (event, id) => {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    await invoke("plugin:event|unlisten", { event, eventId: id });
  };
  // The shell hands over the events of one turn together, in the order they were emitted; they
  // reach the handlers in that order, within this one task.
  const dispatch = (batch) => {
    if (!Array.isArray(batch)) return;
    for (const item of batch) {
      if (!Array.isArray(item)) continue;
      const [event, payload] = item;
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const [id, handler] of handlers) {
        try { handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    }
  };
  Object.defineProperty(window, "__HALVEX__", {
    value: Object.freeze({ invoke, listen, unlisten, __dispatch: dispatch }),
    writable: false,
    configurable: false,
  });
})();
