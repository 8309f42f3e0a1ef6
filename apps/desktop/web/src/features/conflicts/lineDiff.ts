export type DiffKind = "equal" | "removed" | "added";
export interface DiffRow { kind: DiffKind; text: string }
export interface LineDiff { left: DiffRow[]; right: DiffRow[] }

// Past this many table cells the diff would take too much memory for the page; callers then show
// both sides as plain text.
export const MAX_DIFF_CELLS = 4_000_000;

const filler = (): DiffRow => ({ kind: "equal", text: "" });

// Longest-common-subsequence line diff of `a` (left) against `b` (right); null when too large.
export function lineDiff(a: string, b: string): LineDiff | null {
  const x = a.split("\n");
  const y = b.split("\n");
  const n = x.length;
  const m = y.length;
  if ((n + 1) * (m + 1) > MAX_DIFF_CELLS) return null;
  const width = m + 1;
  const table = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        x[i] === y[j] ? table[(i + 1) * width + j + 1] + 1 : Math.max(table[(i + 1) * width + j], table[i * width + j + 1]);
    }
  }
  const left: DiffRow[] = [];
  const right: DiffRow[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) {
      left.push({ kind: "equal", text: x[i] });
      right.push({ kind: "equal", text: y[j] });
      i++;
      j++;
    } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) {
      left.push({ kind: "removed", text: x[i++] });
      right.push(filler());
    } else {
      left.push(filler());
      right.push({ kind: "added", text: y[j++] });
    }
  }
  for (; i < n; i++) { left.push({ kind: "removed", text: x[i] }); right.push(filler()); }
  for (; j < m; j++) { left.push(filler()); right.push({ kind: "added", text: y[j] }); }
  return { left, right };
}
