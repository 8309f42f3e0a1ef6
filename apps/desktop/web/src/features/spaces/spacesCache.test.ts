import { describe, expect, it } from "vitest";
import { isAuthError, readCachedSpaces, SPACES_CACHE_KEY, writeCachedSpaces } from "./spacesCache";

describe("isAuthError", () => {
  it.each([
    ["status 401", true], ["erro 4010", false], ["x401", false], ["Unauthorized", true],
    ["Token Inválido", true], ["o token foi revogado", true], ["token expirou", false], ["token\ninválido", false],
    ["Não autenticado", false], ["", false],
  ])("%j -> %s", (text, expected) => expect(isAuthError(text)).toBe(expected));
});

describe("spaces cache", () => {
  it.each([
    ["no value", null, []],
    ["not JSON", "{oops", []],
    ["an object", '{"id":"1"}', []],
    ["a null element", "[null]", []],
    ["a good and a bad element", '[{"id":"1","name":"n"},{"id":2},"x"]', [{ id: "1", name: "n" }]],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(SPACES_CACHE_KEY, stored);
    expect(readCachedSpaces()).toEqual(expected);
  });

  it("writes the displayed records in their key order with nulls", () => {
    writeCachedSpaces([{ id: "1", name: "n", description: null, workspaceName: "w", createdAt: null }]);
    expect(window.localStorage.getItem(SPACES_CACHE_KEY)).toBe('[{"id":"1","name":"n","description":null,"workspaceName":"w","createdAt":null}]');
  });
});
