import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build-constant values come from CMake through the environment; the defaults are the
// development deployment's.
const webOrigin = process.env.HALVEX_WEB_ORIGIN ?? "https://www.halvex.example";
const tokenPrefix = process.env.HALVEX_TOKEN_PREFIX ?? "hxu_";
// The bench's own build of the page (bench/desktop_page_run) compiles its probe in; no other does.
const pageProbe = process.env.HALVEX_PAGE_PROBE === "1";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __HALVEX_WEB_ORIGIN__: JSON.stringify(webOrigin),
    __HALVEX_TOKEN_PREFIX__: JSON.stringify(tokenPrefix),
    __HALVEX_PAGE_PROBE__: JSON.stringify(pageProbe),
  },
  build: {
    outDir: process.env.HALVEX_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    // One script and one style sheet, no preload helper, nothing inlined as data: the embed step
    // accepts the document and exactly the two files it names.
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: { output: { assetFileNames: "assets/index-[hash][extname]" } },
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
