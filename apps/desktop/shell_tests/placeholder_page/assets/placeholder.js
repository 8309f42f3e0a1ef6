// Test scaffolding: reports what the shell's test program checks in the page.
const status = document.getElementById("status");
const bridge = document.getElementById("bridge");
status.textContent = "módulo carregado";
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective || e.violatedDirective));
const report = (key, value) => { document.title = key + ":" + JSON.stringify(value); };
const frameReport = new Promise((resolve) => {
  window.addEventListener("message", (event) => {
    if (typeof event.data !== "string") return;
    try {
      const message = JSON.parse(event.data);
      if (message.tag === "frame-report") resolve(message.attempt);
    } catch (_) { /* not ours */ }
  });
});
(async () => {
  const results = {};
  const frame = document.createElement("iframe");
  frame.src = "/guide/";
  frame.style.display = "none";
  document.body.appendChild(frame);
  results.frame = await Promise.race([frameReport, new Promise((r) => setTimeout(() => r("no report"), 5000))]);
  try {
    results.echo = await window.__HALVEX__.invoke("test_echo", { text: "olá" });
  } catch (error) { results.echo = { failed: String(error) }; }
  try {
    // A host event, emitted from another thread of the host, reaches the listening page.
    const heard = new Promise((resolve) => {
      window.__HALVEX__.listen("test:ping", (event) => resolve(event.payload)).then(
        () => window.__HALVEX__.invoke("test_emit", {}));
    });
    results.event = await Promise.race([heard, new Promise((r) => setTimeout(() => r("not heard"), 5000))]);
  } catch (error) { results.event = { failed: String(error) }; }
  try {
    // Windows by label: open one, find it, close it from here.
    const invoke = window.__HALVEX__.invoke;
    await invoke("plugin:webview|create_webview_window", { options: { label: "editor-test", url: "/about", title: "t" } });
    const opened = await invoke("plugin:window|get_all_windows", {});
    let duplicate;
    try { await invoke("plugin:webview|create_webview_window", { options: { label: "editor-test" } }); duplicate = "opened"; }
    catch (error) { duplicate = String(error); }
    let bad_scheme;
    try { await invoke("plugin:webview|create_webview_window", { options: { label: "x", url: "file:///etc/passwd" } }); bad_scheme = "opened"; }
    catch (error) { bad_scheme = String(error); }
    await invoke("plugin:window|close", { label: "editor-test" });
    let after = await invoke("plugin:window|get_all_windows", {});
    for (let i = 0; i < 40 && after.length !== 1; ++i) {
      await new Promise((r) => setTimeout(r, 50));
      after = await invoke("plugin:window|get_all_windows", {});
    }
    results.windows = { opened, duplicate, bad_scheme, after };
  } catch (error) { results.windows = { failed: String(error) }; }
  try { results.notification = await window.__HALVEX__.invoke("test_notify", {}); }
  catch (error) { results.notification = String(error); }
  try {
    await window.__HALVEX__.invoke("plugin:shell|execute", {});
    results.refused = "not refused";
  } catch (error) { results.refused = String(error); }
  // An inline script added now, with the listener in place: the policy must refuse it and say so.
  const late = document.createElement("script");
  late.textContent = "window.lateInlineRan = true;";
  document.body.appendChild(late);
  for (let i = 0; i < 50 && violations.length === 0; ++i) await new Promise((r) => setTimeout(r, 20));
  results.violations = violations;
  results.late_inline = window.lateInlineRan === true ? "ran" : "blocked";
  results.inline = document.getElementById("inline-script").textContent;
  bridge.textContent = JSON.stringify(results, null, 2);
  status.textContent = "pronto";
  report("halvex-test", results);
  try { await window.__HALVEX__.invoke("test_report", results); } catch (error) { status.textContent = String(error); }
})();
