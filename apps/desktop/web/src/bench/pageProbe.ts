// The bench's eyes inside the page (bench/desktop_page_run), compiled in only when the page is
// built for the bench's own desktop (HALVEX_PAGE_PROBE=1); the product's page never holds it.
//
// Once a second it sends "bench_report", which only the bench's desktop answers, with what it saw
// since the last report, and takes the bench's next request from the answer. The clocks are
// Date.now() (milliseconds since 1970), so the bench can set them beside its own.
import type { QueryClient } from "@tanstack/react-query";
import { desktopApi, invokeCommand, type SpaceProgressSnapshot } from "../host/commands";
import { SYNC_PROGRESS, subscribeHostEvent } from "../host/events";

// Looked for in the product's page by its tests: it must never be there.
export const PAGE_PROBE_MARKER = "halvex-page-probe";

const REPORT_EVERY_MS = 1000;
// A command every 50 ms while the pull runs: enough samples for a p99 of a few seconds' pull.
const ROUND_TRIP_EVERY_MS = 50;
// The page's own thread: how late a 20 ms timer fires tells how long the page was busy, apart from
// the host's share of a round trip.
const LAG_EVERY_MS = 20;

interface BenchRequest {
  space?: string; // the space whose pull is measured
  // The field to hold the focus for typed keys: the space card's folder field, or the dashboard's
  // create field (the same keys in a field outside the card, for comparison).
  type?: "folder" | "create";
}

interface Progress {
  updates: number; // stored snapshots of the space
  updatesShowingFile: number; // of which with a current file, as the card's line shows it
  lastUpdateAt: number | null;
  caughtUpAt: number | null; // the first stored snapshot with every file synced
  synced: number;
  total: number;
  framesWithBar: number; // frames after a store that drew the card's progress bar
  framesNamingFile: number; // of which with the file being synced named on the card's line
  events: Record<string, number>; // "sync:progress" events heard, by kind
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function watchProgress(client: QueryClient, space: () => string | undefined, progress: Progress) {
  client.getQueryCache().subscribe((event) => {
    if (event.type !== "updated" || event.action.type !== "success") return;
    const key = event.query.queryKey;
    if (key[0] !== "space-sync-progress" || key[1] !== space()) return;
    const snapshot = event.query.state.data as SpaceProgressSnapshot | undefined;
    if (!snapshot) return;
    const now = Date.now();
    progress.updates += 1;
    if (snapshot.currentPath) progress.updatesShowingFile += 1;
    progress.lastUpdateAt = now;
    progress.synced = snapshot.syncedFiles;
    progress.total = snapshot.totalFiles;
    if (progress.caughtUpAt === null && snapshot.totalFiles > 0 && snapshot.syncedFiles >= snapshot.totalFiles) {
      progress.caughtUpAt = now;
    }
    requestAnimationFrame(() => {
      if (!document.querySelector('[role="progressbar"]')) return;
      progress.framesWithBar += 1;
      const line = [...document.querySelectorAll("span")].some((s) => s.textContent?.startsWith("A sincronizar "));
      if (line) progress.framesNamingFile += 1;
    });
  });
  void subscribeHostEvent(SYNC_PROGRESS, (e) => {
    const kind = String(e.payload.kind);
    progress.events[kind] = (progress.events[kind] ?? 0) + 1;
  });
}

// Round trips of a cheap command through the page's own bridge, until the host says the pull is
// over: [sent at, milliseconds].
async function sampleRoundTrips(space: string, record: (sample: [number, number]) => void) {
  for (;;) {
    const sentAt = Date.now();
    const started = performance.now();
    let done = false;
    try {
      const state = await desktopApi.getSyncState(space);
      done = state.totalFiles !== null && state.totalFiles > 0 && state.syncedFiles >= state.totalFiles;
    } catch {
      // a refused call is still a round trip
    }
    record([sentAt, performance.now() - started]);
    if (done) return;
    await sleep(ROUND_TRIP_EVERY_MS);
  }
}

function buttonNamed(text: string): HTMLButtonElement | undefined {
  return [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
}

// Stops the run (its form is locked while it runs), opens the card's form and puts the caret at
// the end of the folder field; answers the field, or null when the card never offers it.
async function openFolderField(space: string): Promise<HTMLInputElement | null> {
  for (let tries = 0; tries < 100; tries += 1) {
    const field = document.getElementById(`syncdir-${space}`) as HTMLInputElement | null;
    if (field) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
      return field;
    }
    const stop = buttonNamed("Parar");
    const edit = buttonNamed("Editar");
    if (stop && !stop.disabled) stop.click();
    else if (edit && !edit.disabled) edit.click();
    await sleep(100);
  }
  return null;
}

function createField(): HTMLInputElement | null {
  const field = document.querySelector<HTMLInputElement>('input[placeholder="ex.: notas-pessoais"]');
  if (!field) return null;
  field.focus();
  return field;
}

// The page's own script time per key in FIELD: from the key's keydown to the end of the microtasks
// after its input event, where the render the input asked for has run. Layout and painting come
// after and are left out: the bench's process CPU per key holds them.
interface KeyTiming { keys: number; scriptMs: number }
function timeKeys(field: HTMLInputElement): KeyTiming {
  const timing: KeyTiming = { keys: 0, scriptMs: 0 };
  let downAt: number | null = null;
  field.addEventListener("keydown", () => { downAt = performance.now(); }, { capture: true });
  window.addEventListener("input", (e) => {
    if (e.target !== field || downAt === null) return;
    const started = downAt;
    downAt = null;
    queueMicrotask(() => queueMicrotask(() => {
      timing.keys += 1;
      timing.scriptMs += performance.now() - started;
    }));
  });
  return timing;
}

export function startPageProbe(client: QueryClient) {
  let space: string | undefined;
  const progress: Progress = {
    updates: 0, updatesShowingFile: 0, lastUpdateAt: null, caughtUpAt: null, synced: 0, total: 0, framesWithBar: 0,
    framesNamingFile: 0, events: {},
  };
  let roundTrips: Array<[number, number]> = [];
  let lags: Array<[number, number]> = []; // [fired at, milliseconds late], while round trips are sampled
  let sampling = false;
  let field: HTMLInputElement | null = null;
  let fieldAsked: BenchRequest["type"] | null = null;
  let keyTiming: KeyTiming | null = null;
  watchProgress(client, () => space, progress);

  const report = async () => {
    const sent = roundTrips;
    roundTrips = [];
    const sentLags = lags;
    lags = [];
    const answer = (await invokeCommand<BenchRequest | null>("bench_report", {
      probe: PAGE_PROBE_MARKER, at: Date.now(), space: space ?? null, progress, roundTrips: sent, lags: sentLags,
      field: fieldAsked
        ? {
          name: fieldAsked, ready: field !== null, value: field?.value ?? null, focused: document.activeElement === field,
          keys: keyTiming,
        }
        : null,
    })) ?? {};
    if (answer.space && space === undefined) {
      space = answer.space;
      sampling = true;
      void sampleRoundTrips(space, (sample) => roundTrips.push(sample)).finally(() => { sampling = false; });
      let due = performance.now() + LAG_EVERY_MS;
      const tick = () => {
        const now = performance.now();
        lags.push([Date.now(), Math.max(0, now - due)]);
        due = now + LAG_EVERY_MS;
        if (sampling) setTimeout(tick, LAG_EVERY_MS);
      };
      setTimeout(tick, LAG_EVERY_MS);
    }
    if (answer.type && space && fieldAsked !== answer.type) {
      fieldAsked = answer.type;
      field = null;
      field = answer.type === "create" ? createField() : await openFolderField(space);
      keyTiming = field ? timeKeys(field) : null;
    }
  };
  void (async () => {
    for (;;) {
      try {
        await report();
      } catch {
        // the bench's desktop not answering is no reason to stop reporting
      }
      await sleep(REPORT_EVERY_MS);
    }
  })();
}
