import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./index.css";
import { createPageQueryClient } from "./lib/queryClient";
import { AppRoot } from "./screens/AppRoot";

const root = document.getElementById("root");
if (!root) throw new Error("#root não encontrado");
const client = createPageQueryClient();
createRoot(root).render(
  <StrictMode>
    <QueryClientProvider client={client}>
      <AppRoot />
    </QueryClientProvider>
  </StrictMode>,
);
