import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

// A font size leaves an explicit leading in force (the leading utility sets --tw-leading, which the
// size's line height yields to), so a size given later must not drop it.
const merge = extendTailwindMerge({ override: { conflictingClassGroups: { "font-size": [] } } });

// Joins class inputs and lets a later utility replace an earlier one of the same group, so a
// caller's className (always passed last) can override a primitive's own classes.
export function mergeClasses(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}
