// The one module that talks to the native shell. Everything else reaches the core
// through these functions, so swapping the transport (e.g. for browser tests) touches
// nothing but this file.

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

interface NativeShell {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent<unknown>) => void): Promise<UnlistenFn>;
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
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shell().invoke(cmd, args)) as T;
}

/** Subscribes to an application event; resolves once the subscription is in place. */
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  return shell().listen(event, handler as (e: ShellEvent<unknown>) => void);
}

/** Asks for one folder; resolves with its path, or null when the user cancels. */
export function openFolderDialog(title = "Select Download Directory"): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", {
    options: { directory: true, multiple: false, title },
  });
}

/** Asks the user to confirm a destructive step; resolves with true when confirmed. */
export function confirmDialog(message: string, title: string): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|confirm", { message, title, kind: "warning" });
}

/** Reads a whole file into memory. */
export function readFileBytes(path: string): Promise<Uint8Array> {
  return invoke<Uint8Array>("plugin:fs|read_file", { path });
}

/** Opens a web address with the system's handler for it. */
export async function openUrl(url: string): Promise<void> {
  await invoke<unknown>("plugin:opener|open_url", { url });
}
