import { useCallback, useRef } from "react";

// Starts a call and answers whether it is still the newest one started: of calls whose answers
// may arrive in any order, only the last one started may apply its answer.
export function useNewestCall(): () => () => boolean {
  const started = useRef(0);
  return useCallback(() => {
    const mine = ++started.current;
    return () => mine === started.current;
  }, []);
}
