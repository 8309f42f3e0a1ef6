import { describe, expect, it } from "vitest";
import { lineDiff, MAX_DIFF_CELLS } from "./lineDiff";

const rows = (side: { kind: string; text: string }[]) => side.map((r) => `${r.kind[0]}:${r.text}`);

describe("lineDiff", () => {
  it.each([
    ["equal", "a\nb", "a\nb", ["e:a", "e:b"], ["e:a", "e:b"]],
    ["one line changed", "a\nb\nc", "a\nx\nc", ["e:a", "r:b", "e:", "e:c"], ["e:a", "e:", "a:x", "e:c"]],
    ["removed before added", "x", "y", ["r:x", "e:"], ["e:", "a:y"]],
    ["trailing newline on the left", "a\n", "a", ["e:a", "r:"], ["e:a", "e:"]],
    ["both empty", "", "", ["e:"], ["e:"]],
  ])("%s", (_name, a, b, left, right) => {
    const diff = lineDiff(a, b)!;
    expect(rows(diff.left)).toEqual(left);
    expect(rows(diff.right)).toEqual(right);
    expect(diff.left.length).toBe(diff.right.length);
  });

  it("pairs the empty line after a final break when line ends differ", () => {
    const diff = lineDiff("a\r\nb\r\n", "a\nb\n")!;
    expect(diff.left.at(-1)).toEqual({ kind: "equal", text: "" });
    expect(diff.right.at(-1)).toEqual({ kind: "equal", text: "" });
    expect(diff.left.filter((r) => r.kind === "removed").map((r) => r.text)).toEqual(["a\r", "b\r"]);
    expect(diff.right.filter((r) => r.kind === "added").map((r) => r.text)).toEqual(["a", "b"]);
  });

  it("refuses texts whose table would pass the cell limit", () => {
    const lines = Math.ceil(Math.sqrt(MAX_DIFF_CELLS));
    const big = Array.from({ length: lines }, (_, i) => `l${i}`).join("\n");
    expect(lineDiff(big, big)).toBeNull();
    expect(lineDiff("a", "b")).not.toBeNull();
  });
});
