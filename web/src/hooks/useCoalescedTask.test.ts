import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred, type Deferred } from "../test/deferred";
import { useCoalescedTask } from "./useCoalescedTask";

describe("useCoalescedTask", () => {
  it.each([
    { triggersWhileRunning: 0, passes: 1 },
    { triggersWhileRunning: 1, passes: 2 },
    { triggersWhileRunning: 50, passes: 2 },
  ])("$triggersWhileRunning triggers during a pass lead to $passes passes", async ({ triggersWhileRunning, passes }) => {
    const started: Deferred<void>[] = [];
    let running = 0;
    let most = 0;
    const { result } = renderHook(() =>
      useCoalescedTask(async () => {
        running += 1;
        most = Math.max(most, running);
        const pass = deferred<void>();
        started.push(pass);
        await pass.promise;
        running -= 1;
      }),
    );

    const first = result.current();
    const later = Array.from({ length: triggersWhileRunning }, () => result.current());
    expect(started).toHaveLength(1);
    for (let i = 0; i < passes; i++) {
      await act(async () => started[i].resolve());
    }
    await Promise.all([first, ...later]);
    expect(started).toHaveLength(passes);
    expect(most).toBe(1);

    // Idle again: the next trigger starts a pass of its own at once.
    const next = result.current();
    expect(started).toHaveLength(passes + 1);
    started[passes].resolve();
    await next;
  });

  it("resolves a trigger made during a pass only after the pass that follows it", async () => {
    const order: string[] = [];
    const gates = [deferred<void>(), deferred<void>()];
    let n = 0;
    const { result } = renderHook(() =>
      useCoalescedTask(async () => {
        const i = n++;
        await gates[i].promise;
        order.push(`pass ${i}`);
      }),
    );
    void result.current();
    const during = result.current().then(() => order.push("trigger resolved"));
    gates[0].resolve();
    gates[1].resolve();
    await during;
    expect(order).toEqual(["pass 0", "pass 1", "trigger resolved"]);
  });
});
