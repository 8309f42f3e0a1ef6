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
  // WebKit hands keys to the page one at a time, each once the last was handled, and a click at
  // once: under load a click arrives ahead of keys typed before it. Before each click the shell
  // says how many keys this page was given; `keysArrived` resolves once that many have reached it,
  // so that what a click reads holds everything typed before it.
  let keysSeen = 0;
  let keysMissed = 0;  // keys given to the page that never reached it, once a wait gave up on them
  let keysBefore = 0;
  let lastKey = 0;
  const waiters = [];
  const caughtUp = () => keysSeen + keysMissed >= keysBefore;
  const release = () => { for (const resolve of waiters.splice(0)) resolve(); };
  window.addEventListener("keydown", () => {
    keysSeen += 1;
    lastKey = Date.now();
    if (caughtUp()) release();
  }, true);
  const keysBeforeClick = (given) => {
    if (Number.isSafeInteger(given)) keysBefore = Math.max(keysBefore, given);
  };
  const STALLED_MS = 500;
  const keysArrived = () => new Promise((resolve) => {
    if (caughtUp()) { resolve(); return; }
    waiters.push(resolve);
    // Keys that stop coming will not come: the wait ends, and they count as missed from then on.
    const since = Date.now();
    const watch = setInterval(() => {
      if (caughtUp()) { clearInterval(watch); return; }
      if (Date.now() - Math.max(since, lastKey) < STALLED_MS) return;
      clearInterval(watch);
      keysMissed = keysBefore - keysSeen;
      release();
    }, 50);
  });
  Object.defineProperty(window, "__HALVEX__", {
    value: Object.freeze({ invoke, listen, unlisten, keysArrived, __dispatch: dispatch, __keysBeforeClick: keysBeforeClick }),
    writable: false,
    configurable: false,
  });
})();
