// The page under a large sync: a 10,000-entry skeleton, then 20,000 progress events, with the
// space card's file tree open. Prints the time to apply and draw them and the main thread's busy
// time (Chromium's TaskDuration) over the same stretch.
//   node browser/bench.mjs PAGE_SERVER_PROGRAM
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import ts from "typescript";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const FILES = Number(process.env.BENCH_FILES ?? 10_000);
const EVENTS = 2 * FILES;

const source = readFileSync(join(here, "../test/mockHost.ts"), "utf8");
const mock = ts.transpileModule(source, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } })
  .outputText.replace(/^export /gm, "");
const init = `(() => {\n${mock}\n${readFileSync(join(here, "scenario.js"), "utf8")}\n})();`;

const child = spawn(process.argv[2], [], { stdio: ["ignore", "pipe", "inherit"] });
const base = (await new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve))).trim();
const browser = await chromium.launch({ executablePath: process.env.HALVEX_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.addInitScript({ content: init });
  await page.goto(base + "/");
  await page.getByLabel("Token pessoal").fill("hxu_good");
  await page.getByRole("button", { name: "Entrar com token" }).click();
  await page.getByRole("button", { name: "Ficheiros" }).click();
  await page.getByText("notas", { exact: true }).waitFor();

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const busy = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const busyBefore = await busy();
  const elapsed = await page.evaluate(
    async ({ files, events }) => {
      const host = window.__mockHost;
      const entries = Array.from({ length: files }, (_, i) => ({ path: `d${i % 100}/f${i}.md`, version: "1", size: 100 + i, hash: null }));
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const start = performance.now();
      host.emit("sync:skeleton", { space_id: "s1", entries, dirs_created: 100 });
      for (let i = 0; i < events; i++) {
        const path = entries[i % files].path;
        host.emit("sync:progress", { space_id: "s1", kind: i < files ? "file_started" : "file_done", path, phase: null });
      }
      const applied = performance.now();
      await frame();
      await frame();
      return { apply: applied - start, total: performance.now() - start };
    },
    { files: FILES, events: EVENTS },
  );
  const busySeconds = (await busy()) - busyBefore;
  const shown = await page.getByText(`${Math.min(EVENTS - FILES, FILES)}/${FILES}`).count();
  console.log(`page: ${FILES}-entry skeleton + ${EVENTS} progress events applied in ${elapsed.apply.toFixed(0)} ms, applied and drawn in ${elapsed.total.toFixed(0)} ms; main thread busy ${(busySeconds * 1000).toFixed(0)} ms${shown ? "" : " (count not drawn!)"}`);
} finally {
  await browser.close();
  child.kill("SIGTERM");
}
