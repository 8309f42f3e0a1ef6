import { describe, expect, it } from "vitest";
import { editorWindowLabel, hasLockError } from "./openSpaceEditor";
import { shortPath, sinceText, statusBadge } from "./SpaceCard";

describe("space card helpers", () => {
  it.each([["ab/c.d", "editor-ab_c_d"], ["Ab-9_x:y", "editor-Ab-9_x:y"], ["é", "editor-_"]])("label of %s", (id, label) => {
    expect(editorWindowLabel(id)).toBe(label);
  });
  it.each([["outro processo segura", true], ["LockBusy", true], ["já sincroniza", true], ["lockbusy", false], [null, false]])(
    "lock error %j -> %s",
    (text, expected) => expect(hasLockError(text)).toBe(expected),
  );
  it.each([
    [true, true, "failed", "Background ativo"], [false, false, "running", "A sincronizar"], [true, false, "failed", "Falha"],
    [true, false, "idle", "Sincronização parada"], [false, true, "idle", "Não configurado"],
  ])("badge configured=%s daemon=%s %s -> %s", (configured, daemon, status, text) => {
    expect(statusBadge(configured, daemon, status).text).toBe(text);
  });
  it.each([["a/b/c.md", "b/c.md"], ["c.md", "c.md"], ["", null], [null, null]])("short path of %j", (path, short) => {
    expect(shortPath(path)).toBe(short);
  });
  it.each([
    ["the same day", new Date(2026, 11, 17, 8, 5), "08:05"],
    ["the day before", new Date(2026, 11, 16, 23, 59), "16/12 23:59"],
  ])("a problem that began %s reads %s", (_, at, text) => {
    expect(sinceText(at.toISOString(), new Date(2026, 11, 17, 19, 0))).toBe(text);
  });
  it("an unreadable start time reads as none", () => expect(sinceText("ontem")).toBeNull());
});
