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
