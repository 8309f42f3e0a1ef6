import { useEffect, type DependencyList } from "react";
import type { HostEventEnvelope } from "./bridge";
import { subscribeHostEvent, type HostEventName, type HostEventPayloads } from "./events";

// Listens to `names` (in their order) while the component is mounted and `deps` stay the same.
// The handler hears nothing once the effect ended; `current` tells work the handler started
// whether the effect still stands when it finishes. A subscription that completes after the
// effect ended is released at once.
export function useHostEvents<E extends HostEventName>(
  names: readonly E[],
  handler: (envelope: HostEventEnvelope<HostEventPayloads[E]>, current: () => boolean) => void,
  deps: DependencyList,
): void {
  useEffect(() => {
    let ended = false;
    const current = () => !ended;
    const offs: Array<() => void> = [];
    for (const name of names) {
      subscribeHostEvent(name, (envelope) => {
        if (!ended) handler(envelope as HostEventEnvelope<HostEventPayloads[E]>, current);
      }).then(
        (off) => { if (ended) off(); else offs.push(off); },
        () => {},
      );
    }
    return () => {
      ended = true;
      offs.forEach((off) => off());
    };
  }, deps);
}
