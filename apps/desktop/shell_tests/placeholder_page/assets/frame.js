// Test scaffolding: a subframe trying to reach the bridge of the window around it.
const attempt = {
  api: typeof window.__HALVEX__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvex),
};
// A forged call posted to the top window: the bridge must not take it (its source is this frame).
parent.postMessage(JSON.stringify({ tag: "halvex-bridge", kind: "call", id: 1, cmd: "test_echo",
                                    args: { from: "frame" } }), "*");
parent.postMessage(JSON.stringify({ tag: "frame-report", attempt }), "*");
