(() => {
  "use strict";
  const TAG = "halvex-bridge";
  const handler = window.webkit.messageHandlers.halvex;
  const answer = (id, ok, payload) => {
    const reply = ok ? { tag: TAG, kind: "reply", id, ok: true, value: payload }
                     : { tag: TAG, kind: "reply", id, ok: false, error: payload };
    window.postMessage(JSON.stringify(reply), "*");
  };
  window.addEventListener("message", (event) => {
    // Only the top window's own posts: a subframe posting to its parent is another source.
    if (event.source !== window || typeof event.data !== "string") return;
    let message;
    try { message = JSON.parse(event.data); } catch (_) { return; }
    if (!message || message.tag !== TAG || message.kind !== "call" || typeof message.id !== "number") return;
    handler.postMessage(JSON.stringify({ cmd: message.cmd, args: message.args })).then(
      (text) => {
        let value;
        try { value = JSON.parse(text); } catch (_) { value = text; }
        answer(message.id, true, value);
      },
      (error) => answer(message.id, false, String(error && error.message !== undefined ? error.message : error)));
  });
})();
