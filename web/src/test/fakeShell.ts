// A stand-in for the native shell's injected object. It records the order of
// subscriptions, invocations and unsubscriptions so tests can check sequencing.
import type { CommandArgs, CommandName, EventName } from "../lib/bridge";
import type { NativeEvent } from "../lib/core";

type Handler = (e: NativeEvent) => void;
type Responder = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  /** Every invocation, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** "listen:<event>", "invoke:<cmd>", "unlisten:<event>" in the order they happened. */
  log: string[];
  /** Answers for commands; a thrown value becomes the rejection. Unlisted commands resolve with null. */
  // Names are checked against the page's maps; answers and payloads are not, so a
  // test can hand the page a malformed one.
  respond<K extends CommandName>(cmd: K, responder: (args: CommandArgs<K>) => unknown): void;
  /** Delivers an event to every current subscriber. */
  emit(event: EventName, payload: unknown): void;
  /** How many handlers are subscribed to an event right now. */
  subscribers(event: string): number;
  /** Holds back every subscription's completion until release() is called. */
  holdSubscriptions(): void;
  release(): void;
}

export function installFakeShell(): FakeShell {
  const handlers = new Map<string, Set<Handler>>();
  const responders = new Map<string, Responder>();
  const held: (() => void)[] = [];
  let holding = false;

  const fake: FakeShell = {
    calls: [],
    log: [],
    respond: (cmd, responder) => void responders.set(cmd, responder as Responder),
    emit: (event, payload) => {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, payload });
    },
    subscribers: (event) => handlers.get(event)?.size ?? 0,
    holdSubscriptions: () => {
      holding = true;
    },
    release: () => {
      holding = false;
      held.splice(0).forEach((resume) => resume());
    },
  };

  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    fake.calls.push({ cmd, args });
    fake.log.push(`invoke:${cmd}`);
    const responder = responders.get(cmd);
    return responder ? responder(args) : null;
  };
  window.__WVSHELL__ = {
    invoke,
    // As the shell does: every call is made, each answer settles in its place, and the
    // whole resolves once the last has answered.
    invokeEach: (cmd, each) =>
      Promise.all(
        each.map((args) =>
          invoke(cmd, args).then(
            (value) => ({ ok: true as const, value }),
            (error: unknown) => ({ ok: false as const, error }),
          ),
        ),
      ),
    listen: async (event, handler) => {
      if (holding) await new Promise<void>((resume) => held.push(resume));
      const set = handlers.get(event) ?? new Set<Handler>();
      handlers.set(event, set.add(handler));
      fake.log.push(`listen:${event}`);
      return async () => {
        set.delete(handler);
        fake.log.push(`unlisten:${event}`);
      };
    },
  };
  return fake;
}
