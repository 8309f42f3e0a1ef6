import { useEffect, useRef, type RefObject } from "react";

// True while the component is mounted: an answer that arrives after it left must not set its state.
export function useAlive(): RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => { alive.current = false; };
  }, []);
  return alive;
}
