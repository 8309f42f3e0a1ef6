import { describe, expect, it } from "vitest";
import { mergeClasses } from "./mergeClasses";

describe("mergeClasses", () => {
  it.each([
    [["", false, null, undefined, 0], ""],
    [["p-4", "p-2"], "p-2"],
    [["text-base font-semibold leading-none", "text-sm"], "font-semibold leading-none text-sm"],
    [["rounded-lg border border-border", "border-destructive/40"], "rounded-lg border border-destructive/40"],
    [["lucide", "size-4", ["lucide", { "size-3": true, hidden: false }]], "lucide lucide size-3"],
    [["h-9 px-3", "h-11 w-full gap-2"], "px-3 h-11 w-full gap-2"],
  ])("%j -> %s", (inputs, expected) => {
    expect(mergeClasses(...(inputs as never[]))).toBe(expected);
  });
});
