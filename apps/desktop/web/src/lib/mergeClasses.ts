import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class inputs and lets a later utility replace an earlier one of the same group, so a
// caller's className (always passed last) can override a primitive's own classes.
export function mergeClasses(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
