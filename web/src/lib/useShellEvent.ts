import { useEffect, useRef } from "react";
import type { EventName } from "./bridge";
import { listen, type ShellEvent } from "./core";

/**
 * Keeps a subscription to an application event for as long as the component is
 * mounted. The handler may change between renders without resubscribing.
 */
export function useShellEvent<E extends EventName>(event: E, handler: (e: ShellEvent<E>) => void): void {
  const handlerRef = useRef(handler);
  useEffect(() => {
    handlerRef.current = handler;
  });

  useEffect(() => {
    let unmounted = false;
    let unlisten: (() => Promise<void>) | undefined;

    listen(event, (e) => {
      if (!unmounted) handlerRef.current(e);
    }).then(
      (fn) => {
        // Unmounted before the subscription was in place: end it now that it is.
        if (unmounted) void fn();
        else unlisten = fn;
      },
      (error) => console.error(`Failed to listen to ${event}:`, error),
    );

    return () => {
      unmounted = true;
      if (unlisten) void unlisten();
    };
  }, [event]);
}
