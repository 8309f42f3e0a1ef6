// Test scaffolding: reports what the shell's test program checks in the page.
const status = document.getElementById("status");
const bridge = document.getElementById("bridge");
status.textContent = "módulo carregado";
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective || e.violatedDirective));
const report = (key, value) => { document.title = key + ":" + JSON.stringify(value); };
(async () => {
  const results = {};
  try {
    results.echo = await window.__HALVEX__.invoke("test_echo", { text: "olá" });
  } catch (error) { results.echo = { failed: String(error) }; }
  try {
    await window.__HALVEX__.invoke("plugin:shell|execute", {});
    results.refused = "not refused";
  } catch (error) { results.refused = String(error); }
  await new Promise((resolve) => setTimeout(resolve, 50));
  results.violations = violations;
  results.inline = document.getElementById("inline-script").textContent;
  bridge.textContent = JSON.stringify(results, null, 2);
  status.textContent = "pronto";
  report("halvex-test", results);
})();
