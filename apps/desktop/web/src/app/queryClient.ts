import { QueryClient } from "@tanstack/react-query";

// The page's one request cache; its defaults apply to every query.
export function createPageQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 30_000, gcTime: 300_000, refetchOnWindowFocus: false, retry: 1 },
    },
  });
}
