import { useEffect, useRef } from "react";
import { api } from "./api";
import { listen, type Answer, type UnlistenFn } from "./core";
import type { QueueItem } from "./types";

/** One read of the queue, as every listener gets it. */
export type QueueRead = Answer<QueueItem[]>;
type Listener = (read: QueueRead) => void;

// A download tells of every line it prints with a "queue-updated", and the sidebar's
// count, the grid, the queue view and the browser all show something of the queue:
// each event costs one read of it, handed to all of them, rather than one for each.
const listeners = new Set<Listener>();
let subscription: Promise<UnlistenFn | undefined> | null = null;
let running: Promise<QueueRead> | null = null;
let again = false;
// Moves on when the last listener leaves: a read begun for the listeners before then
// hands its answer to none of the later ones, and leaves the next read to start anew.
let generation = 0;

function deliver(read: QueueRead, listener: Listener): void {
  try {
    listener(read);
  } catch (error) {
    console.error("A queue listener failed:", error);
  }
}

/**
 * Reads the queue and hands the answer to every listener, coalesced as
 * useCoalescedTask's passes are: at most one read runs at a time, and any requests
 * while it runs lead to exactly one more read when it ends. Resolves, never rejects,
 * with the answer of a read that started after the call.
 */
export function readQueue(): Promise<QueueRead> {
  if (running) {
    again = true;
    return running;
  }
  const mine = generation;
  running = (async () => {
    let read: QueueRead;
    try {
      do {
        again = false;
        read = await api.getQueue().then(
          (value): QueueRead => ({ ok: true, value }),
          (error: unknown): QueueRead => ({ ok: false, error }),
        );
        if (mine !== generation) break;
        for (const listener of [...listeners]) if (listeners.has(listener)) deliver(read, listener);
      } while (again);
    } finally {
      if (mine === generation) running = null;
    }
    return read;
  })();
  return running;
}

function subscribe(listener: Listener): () => void {
  listeners.add(listener);
  if (!subscription) {
    subscription = listen("queue-updated", () => void readQueue()).catch((error: unknown) => {
      console.error("Failed to listen to queue-updated:", error);
      return undefined;
    });
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size > 0 || !subscription) return;
    const ending = subscription;
    subscription = null;
    generation += 1;
    running = null;
    again = false;
    void ending.then((unlisten) => unlisten?.());
  };
}

/**
 * Hands the component every read of the queue for as long as it is mounted (one per
 * "queue-updated", shared with every other listener), and returns the function that
 * asks for a read of its own. The listener may change between renders.
 */
export function useQueueFeed(listener: Listener): () => Promise<QueueRead> {
  const listenerRef = useRef(listener);
  useEffect(() => {
    listenerRef.current = listener;
  });
  useEffect(() => subscribe((read) => listenerRef.current(read)), []);
  return readQueue;
}
