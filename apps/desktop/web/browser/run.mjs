// Browser journeys over the built page: playwright-core drives Debian's chromium on
// halvex-page-server, with the mock host installed by an init script.
//   node browser/run.mjs PAGE_SERVER_PROGRAM
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import ts from "typescript";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const serverProgram = process.argv[2];
const browserPath = process.env.HALVEX_CHROMIUM ?? "/usr/bin/chromium";

function bundledMockHost() {
  const source = readFileSync(join(here, "../test/mockHost.ts"), "utf8");
  const js = ts.transpileModule(source, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } }).outputText;
  const body = js.replace(/^export /gm, "").replace(/^Object\.defineProperty\(exports.*$/gm, "");
  return `(() => {\n${body}\n${readFileSync(join(here, "scenario.js"), "utf8")}\n})();`;
}

async function startServer() {
  const child = spawn(serverProgram, [], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`halvex-page-server exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", resolve);
  });
  return { child, base: line.trim() };
}

const failures = [];
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok || !detail ? "" : `: ${detail}`}`);
  if (!ok) failures.push(name);
}

async function newPage(browser, base, viewport, colorScheme = "dark", before = "") {
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  if (before) await page.addInitScript({ content: before });
  await page.addInitScript({ content: bundledMockHost() });
  await page.clock.install();
  await page.goto(base + "/");
  return { context, page, errors };
}

async function signIn(page) {
  await page.getByText("Entrar no Halvex").waitFor();
  await page.getByLabel("Token pessoal").fill("hxu_good");
  await page.getByRole("button", { name: "Entrar com token" }).click();
  await page.getByText("Os teus spaces").waitFor();
}

async function journey(browser, base, viewport) {
  const tag = `${viewport.width}x${viewport.height}`;
  const { context, page, errors } = await newPage(browser, base, viewport);
  await page.getByLabel("Token pessoal").fill("hxu_bad");
  await page.getByRole("button", { name: "Entrar com token" }).click();
  await page.getByText("Token inválido ou revogado — volta a colar o hxu_ nas definições.").waitFor();
  await signIn(page);
  await page.getByText("Notas", { exact: true }).waitFor();
  await page.getByText("3 delete(s) pendentes — confirma ou cancela").waitFor();
  // The banner polls every 4 s: the page's clock moves on without waiting for it.
  const polls = () => page.evaluate(() => window.__mockHost.callsOf("pending_deletes_list").length);
  const before = await polls();
  await page.clock.runFor(8_100);
  check(`${tag}: pending deletes are polled on the clock`, (await polls()) >= before + 2, `${before} then ${await polls()}`);
  await page.getByRole("button", { name: "Ficheiros" }).click();
  await page.getByText("1 conflito").waitFor();
  await page.getByText("1 conflito").click();
  await page.getByText("Resolver conflitos").waitFor();
  await page.getByText("Versão remota (atual)").waitFor();
  const bodyBg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  // The viewer shows the scenario's pair: its path, and the one line each side changed.
  const rows = await page.evaluate(() => {
    const texts = (kind) => [...document.querySelectorAll(`[data-kind="${kind}"]`)].map((e) => e.textContent);
    return { removed: texts("removed"), added: texts("added"), equal: texts("equal") };
  });
  const pairShown = (await page.getByText("notas/a.md", { exact: true }).count()) === 1 &&
    JSON.stringify(rows.removed) === JSON.stringify(["-b"]) && JSON.stringify(rows.added) === JSON.stringify(["+x"]) &&
    JSON.stringify(rows.equal.filter((t) => t.trim() !== "")) === JSON.stringify([" a", " c", " a", " c"]);
  check(`${tag}: the conflict viewer shows the pair's path and the changed line of each side`, pairShown, JSON.stringify(rows));
  check(`${tag}: dark body`, /oklch\(0\.16|rgb\(8, 14, 19\)|oklch\(16%/.test(bodyBg), bodyBg);
  const clipped = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  check(`${tag}: nothing wider than the window`, !clipped);
  const violations = await page.evaluate(() => window.__violations);
  check(`${tag}: no policy violation`, violations.length === 0, violations.join(", "));
  check(`${tag}: no page error`, errors.length === 0, errors.join(" | "));
  await context.close();
}

async function policy(browser, base) {
  const { context, page } = await newPage(browser, base, { width: 1200, height: 800 });
  await page.getByText("Entrar no Halvex").waitFor();
  const inline = await page.evaluate(async () => {
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.appendChild(s);
    return window.__inlineRan === true;
  });
  check("an inline script is blocked", !inline);
  const fetched = await page.evaluate(async () => {
    try {
      await fetch("https://unlisted.example/data");
      return "fetched";
    } catch (e) {
      return "blocked";
    }
  });
  check("a fetch to an unlisted origin is blocked", fetched === "blocked", fetched);
  const violations = await page.evaluate(() => window.__violations);
  check("both show as violations", violations.some((v) => v.startsWith("script-src")) && violations.some((v) => v.startsWith("connect-src")), violations.join(", "));
  const unknown = await page.request.get(base + "/some/deep/route");
  const text = await unknown.text();
  check("an unknown path answers the document", unknown.status() === 200 && text.includes('<div id="root"></div>') && unknown.headers()["content-security-policy"]?.includes("'sha256-"), String(unknown.status()));
  await context.close();
}

// A large hold: once opened, every held path has a row of its own height in the scrolling list,
// and the buttons under the list stay where they were.
async function largeHold(browser, base) {
  const { context, page, errors } = await newPage(browser, base, { width: 1200, height: 800 }, "dark", "window.__heldCount = 300;");
  await signIn(page);
  await page.getByText("300 delete(s) pendentes — confirma ou cancela").waitFor();
  const buttons = () => page.getByRole("button", { name: "Cancelar — restaurar do remoto" }).boundingBox();
  const before = await buttons();
  await page.getByText("+ ver outros 294").click();
  await page.getByText("apagado/ficheiro-299.md").waitFor({ state: "attached" });
  const rows = await page.getByTestId("pending-deletes-list").evaluate((list) => {
    const items = [...list.querySelectorAll("li")];
    return { count: items.length, flat: items.filter((li) => li.getBoundingClientRect().height < 10).length, scrolls: list.scrollHeight > list.clientHeight };
  });
  check("an opened hold of 300 lists 300 rows, none flattened, in a list that scrolls", rows.count === 300 && rows.flat === 0 && rows.scrolls, JSON.stringify(rows));
  await page.getByTestId("pending-deletes-list").evaluate((list) => { list.scrollTop = list.scrollHeight; });
  const last = await page.getByText("apagado/ficheiro-299.md").boundingBox();
  const box = await page.getByTestId("pending-deletes-list").boundingBox();
  check("the last held path shows once the list is scrolled to its end", last !== null && box !== null && last.height >= 10 && last.y >= box.y && last.y + last.height <= box.y + box.height + 1, JSON.stringify({ last, box }));
  const after = await buttons();
  check("opening the list leaves the buttons where they were", before !== null && after !== null && Math.abs(before.y - after.y) < 1, `${before?.y} then ${after?.y}`);
  if (process.env.HALVEX_PAGE_SHOTS) await page.getByTestId("pending-deletes").screenshot({ path: join(process.env.HALVEX_PAGE_SHOTS, "held-300-open.png") });
  check("large hold: no page error", errors.length === 0, errors.join(" | "));
  await context.close();
}

// The status colours must not depend on the system's colour-scheme preference: the theme is dark.
async function coloursUnder(browser, base, scheme) {
  const { context, page } = await newPage(browser, base, { width: 1200, height: 800 }, scheme);
  await signIn(page);
  await page.getByRole("button", { name: "Ficheiros" }).click();
  const pill = page.getByText("1 conflito");
  await pill.waitFor();
  const banner = page.getByTestId("pending-deletes");
  const colours = {
    banner: await banner.evaluate((e) => getComputedStyle(e).backgroundColor),
    bannerPath: await page.getByText("apagado/ficheiro-0.md").evaluate((e) => getComputedStyle(e).color),
    pill: await pill.evaluate((e) => getComputedStyle(e).color),
    badge: await page.getByText("Sincronização parada").evaluate((e) => getComputedStyle(e).color),
  };
  await pill.click();
  await page.getByText("Resolver conflitos").waitFor();
  colours.added = await page.locator('[data-kind="added"]').first().evaluate((e) => getComputedStyle(e).color);
  colours.removed = await page.locator('[data-kind="removed"]').first().evaluate((e) => getComputedStyle(e).color);
  await context.close();
  return colours;
}

const { child, base } = await startServer();
let browser;
try {
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
  await journey(browser, base, { width: 1200, height: 800 });
  await journey(browser, base, { width: 960, height: 600 });
  await policy(browser, base);
  await largeHold(browser, base);
  const light = await coloursUnder(browser, base, "light");
  const dark = await coloursUnder(browser, base, "dark");
  check("banner, diff and pill colours alike under light and dark", JSON.stringify(light) === JSON.stringify(dark), `${JSON.stringify(light)} vs ${JSON.stringify(dark)}`);
} catch (error) {
  check("browser run", false, String(error?.stack ?? error));
} finally {
  await browser?.close();
  child.kill("SIGTERM");
}
process.exit(failures.length === 0 ? 0 : 1);
