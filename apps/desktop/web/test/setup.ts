import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

(globalThis as Record<string, unknown>).__HALVEX_WEB_ORIGIN__ = "https://www.halvex.example/";
(globalThis as Record<string, unknown>).__HALVEX_TOKEN_PREFIX__ = "hxu_";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete (window as { __HALVEX__?: unknown }).__HALVEX__;
  window.localStorage.clear();
});
