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
//
// A download prints tens of lines a second, far more than anyone reads: a read for an
// event starts no sooner than PACE_MS after the last event's read started, and the events
// in between fold into it. It still starts after all of them, so the last state always
// arrives. A view's own request (after a removal, a re-queue, a full pass) never waits.
export const PACE_MS = 100;
const listeners = new Set<Listener>();
let subscription: Promise<UnlistenFn | undefined> | null = null;
let running: Promise<void> | null = null;
// What the running read's loop owes when its read ends: nothing, a paced read for an
// event, or a read at once for a view's own request.
let owed: "none" | "event" | "call" = "none";
// When the last read for an event started; a view's own reads leave the pace alone.
let lastStart = -Infinity;
// Ends the wait for a paced read early, when a view asks for a read of its own or the
// last listener leaves.
let wake: (() => void) | null = null;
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

// The wait before an event's read, or null when it may start at once (and so starts
// within the event's own task).
function paced(): Promise<void> | null {
  const wait = lastStart + PACE_MS - Date.now();
  if (wait <= 0) return null;
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      wake = null;
      resolve();
    }, wait);
    wake = () => {
      clearTimeout(timer);
      wake = null;
      resolve();
    };
  });
}

// The views' own requests not yet answered, each by the first read to start after it.
let callers: ((read: QueueRead) => void)[] = [];

function request(kind: "event" | "call"): void {
  if (kind === "call" || owed === "none") owed = kind;
  if (running) {
    if (kind === "call") wake?.();
    return;
  }
  const mine = generation;
  running = (async () => {
    while (owed !== "none") {
      const pause = owed === "event" ? paced() : null;
      if (pause) await pause;
      if (mine !== generation) break;
      if (owed === "event") lastStart = Date.now();
      owed = "none";
      const answering = callers;
      callers = [];
      const read = await api.getQueue().then(
        (value): QueueRead => ({ ok: true, value }),
        (error: unknown): QueueRead => ({ ok: false, error }),
      );
      // The listeners first: a view that asked takes what its listener made of the read.
      if (mine === generation) for (const listener of [...listeners]) if (listeners.has(listener)) deliver(read, listener);
      for (const answer of answering) answer(read);
      if (mine !== generation) break;
    }
    if (mine === generation) running = null;
  })();
}

/**
 * Reads the queue and hands the answer to every listener, coalesced as
 * useCoalescedTask's passes are: at most one read runs at a time, and any requests
 * while it runs lead to exactly one more read when it ends, at once (an event's read
 * may wait its pace, but not once a view asks). Resolves, never rejects, with the
 * answer of a read that started after the call.
 */
export function readQueue(): Promise<QueueRead> {
  return new Promise((answer) => {
    callers.push(answer);
    request("call");
  });
}

function subscribe(listener: Listener): () => void {
  listeners.add(listener);
  if (!subscription) {
    subscription = listen("queue-updated", () => void request("event")).catch((error: unknown) => {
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
    owed = "none";
    lastStart = -Infinity;
    wake?.();
    // A view's request not yet begun is still owed its read.
    if (callers.length > 0) request("call");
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
