import { useCallback, useEffect, useRef } from "react";

/**
 * Wraps a re-read of the core's state so that a burst of triggers (one
 * "queue-updated" per line a download prints) costs at most two passes: at most one
 * pass runs at a time, and any triggers while it runs lead to exactly one more pass
 * when it ends. Since every pass reads the current state, the last one leaves the
 * same result as running every pass would have.
 *
 * The returned function resolves when a pass that started after the call has ended.
 * The task may change between renders; the latest one runs.
 */
export function useCoalescedTask(task: () => Promise<void>): () => Promise<void> {
  const taskRef = useRef(task);
  useEffect(() => {
    taskRef.current = task;
  });
  const running = useRef<Promise<void> | null>(null);
  const again = useRef(false);

  return useCallback(() => {
    if (running.current) {
      again.current = true;
      return running.current;
    }
    const loop = (async () => {
      try {
        do {
          again.current = false;
          await taskRef.current();
        } while (again.current);
      } finally {
        running.current = null;
      }
    })();
    running.current = loop;
    return loop;
  }, []);
}
