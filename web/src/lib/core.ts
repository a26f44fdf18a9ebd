// The one module that talks to the native shell. Everything else reaches the core
// through these functions, so swapping the transport (e.g. for browser tests) touches
// nothing but this file.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from "./bridge";

export interface ShellEvent<E extends EventName> {
  event: E;
  payload: Events[E];
}

export type UnlistenFn = () => Promise<void>;

/** An event as the shell delivers it, before the page's maps give it a type. */
export interface NativeEvent {
  event: string;
  payload: unknown;
}

interface NativeShell {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** One command per set of arguments, sent and answered as one; never rejects. */
  invokeEach(cmd: string, each: readonly Record<string, unknown>[]): Promise<Answer<unknown>[]>;
  listen(event: string, handler: (e: NativeEvent) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __WVSHELL__?: NativeShell;
  }
}

// Looked up on every call rather than once at load: the shell's object is only
// guaranteed to exist by the time page code runs, and tests replace it per case.
function shell(): NativeShell {
  const native = window.__WVSHELL__;
  if (!native) throw new Error("The native shell is not available");
  return native;
}

/** Runs a command; rejects with the core's error text unchanged. */
// Not an async function: the grid's checks make thousands of calls at once, and each
// wrapper around the shell's promise would cost them all a few more microtask hops.
export function invoke<K extends CommandName>(cmd: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
  try {
    return shell().invoke(cmd, args) as Promise<CommandResult<K>>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A command's answer, or what it failed with. */
export type Answer<T> = { ok: true; value: T } | { ok: false; error: unknown };

/** How many calls of `invokeEach` leave together, as one message answered as one. */
export const EACH_SLICE = 2500;

/**
 * Asks one command once per set of arguments and resolves once, with every answer in
 * the order asked; a failed call is an answer too and fails no other.
 */
// The shell carries a slice's calls as one message and settles them as one promise,
// so a pass over thousands of videos costs the page a few messages, not a promise and
// a reply per video. The slices leave in tasks of their own, so that no one task
// writes out or reads back the calls of a whole large library at once; all are still
// asked without waiting for the answers of the slice before.
export function invokeEach<K extends CommandName>(
  cmd: K,
  each: readonly CommandArgs<K>[],
  slice: number = EACH_SLICE,
): Promise<Answer<CommandResult<K>>[]> {
  const step = Math.max(1, slice);
  const ask = (part: readonly CommandArgs<K>[]): Promise<Answer<unknown>[]> => {
    try {
      return shell().invokeEach(cmd, part);
    } catch (error) {
      return Promise.resolve(part.map(() => ({ ok: false as const, error })));
    }
  };
  return new Promise((resolve) => {
    const slices: Promise<Answer<unknown>[]>[] = [];
    const send = (from: number) => {
      slices.push(ask(each.slice(from, from + step)));
      if (from + step < each.length) setTimeout(() => send(from + step), 0);
      else resolve(Promise.all(slices).then((parts) => parts.flat() as Answer<CommandResult<K>>[]));
    };
    if (each.length === 0) resolve([]);
    else send(0);
  });
}

/** Subscribes to an application event; resolves once the subscription is in place. */
export async function listen<E extends EventName>(event: E, handler: (e: ShellEvent<E>) => void): Promise<UnlistenFn> {
  return shell().listen(event, handler as (e: NativeEvent) => void);
}

/** Asks for one folder; resolves with its path, or null when the user cancels. */
export function openFolderDialog(title = "Select Download Directory"): Promise<string | null> {
  return invoke("plugin:dialog|open", {
    options: { directory: true, multiple: false, title },
  });
}

/** Asks the user to confirm a destructive step; resolves with true when confirmed. */
export function confirmDialog(message: string, title: string): Promise<boolean> {
  return invoke("plugin:dialog|confirm", { message, title, kind: "warning" });
}

/** Reads a whole file into memory. */
export function readFileBytes(path: string): Promise<Uint8Array> {
  return invoke("plugin:fs|read_file", { path });
}

/** A file's size in bytes, without reading it. */
export async function fileSize(path: string): Promise<number> {
  return (await invoke("plugin:fs|stat", { path })).size;
}

/** Opens a web address with the system's handler for it. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
