import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./index.css";
import { createPageQueryClient } from "./app/queryClient";
import { AppRoot } from "./app/AppRoot";
import { startPageProbe } from "./bench/pageProbe";

// true only in the bench's own build of the page (cmake/build_page.cmake with PROBE): the product's
// build leaves the probe out altogether.
declare const __HALVEX_PAGE_PROBE__: boolean;

const root = document.getElementById("root");
if (!root) throw new Error("#root não encontrado");
const client = createPageQueryClient();
if (__HALVEX_PAGE_PROBE__) startPageProbe(client);
createRoot(root).render(
  <StrictMode>
    <QueryClientProvider client={client}>
      <AppRoot />
    </QueryClientProvider>
  </StrictMode>,
);
