import { useEffect, useRef } from "react";
import { listen, type ShellEvent } from "./core";

/**
 * Keeps a subscription to an application event for as long as the component is
 * mounted. The handler may change between renders without resubscribing.
 */
export function useShellEvent<T>(event: string, handler: (e: ShellEvent<T>) => void): void {
  const handlerRef = useRef(handler);
  useEffect(() => {
    handlerRef.current = handler;
  });

  useEffect(() => {
    let unmounted = false;
    let unlisten: (() => Promise<void>) | undefined;

    listen<T>(event, (e) => {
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
