import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { confirmDialog, EACH_SLICE, invoke, invokeEach, openFolderDialog, openUrl, readFileBytes } from "./core";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

describe("shell operations", () => {
  // The native side dispatches these by exact name and argument shape.
  it.each([
    [
      "folder picker",
      () => openFolderDialog(),
      "plugin:dialog|open",
      { options: { directory: true, multiple: false, title: "Select Download Directory" } },
    ],
    [
      "confirmation",
      () => confirmDialog("Remove this channel?", "Remove Channel"),
      "plugin:dialog|confirm",
      { message: "Remove this channel?", title: "Remove Channel", kind: "warning" },
    ],
    ["file read", () => readFileBytes("/d/v.mp4"), "plugin:fs|read_file", { path: "/d/v.mp4" }],
    ["link opener", () => openUrl("https://example.org/"), "plugin:opener|open_url", { url: "https://example.org/" }],
  ])("%s", async (_name, call, cmd, args) => {
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("passes the shell's answer through", async () => {
    const bytes = new Uint8Array([0, 1, 2]);
    shell.respond("plugin:fs|read_file", () => bytes);
    shell.respond("plugin:dialog|open", () => null);
    await expect(readFileBytes("/f")).resolves.toBe(bytes);
    await expect(openFolderDialog()).resolves.toBeNull();
  });
});

it("rejects, rather than throwing, when the shell is missing", async () => {
  delete window.__WVSHELL__;
  const pending = invoke("get_settings", {});
  await expect(pending).rejects.toThrow("The native shell is not available");
});

describe("invokeEach", () => {
  const ids = (count: number) => Array.from({ length: count }, (_, i) => ({ videoId: `v${i}` }));
  // A task that starts after every task already due, so a slice sent there has left.
  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

  it.each([
    { count: 0, slice: 2, slices: [] },
    { count: 1, slice: 2, slices: [1] },
    { count: 2, slice: 2, slices: [2] },
    { count: 5, slice: 2, slices: [2, 2, 1] },
    { count: 5001, slice: EACH_SLICE, slices: [2500, 2500, 1] },
  ])("$count calls in slices of $slice leave as $slices, each slice as one message in a task of its own", async ({ count, slice, slices }) => {
    shell.respond("is_video_downloaded", ({ videoId }) => videoId.endsWith("1"));
    const messages: number[] = [];
    const native = window.__WVSHELL__!;
    window.__WVSHELL__ = { ...native, invokeEach: (cmd, each) => (messages.push(each.length), native.invokeEach(cmd, each)) };
    const asked = ids(count);
    const pending = invokeEach("is_video_downloaded", asked, slice);
    const seen = [shell.calls.length];
    while (seen.at(-1)! < count) {
      await nextTask();
      seen.push(shell.calls.length);
    }
    expect(seen.map((n, i) => n - (seen[i - 1] ?? 0)).filter((n) => n > 0)).toEqual(slices);
    expect(messages).toEqual(slices);
    expect(shell.calls.map((c) => c.args)).toEqual(asked);
    const answers = await pending;
    expect(answers).toEqual(asked.map(({ videoId }) => ({ ok: true, value: videoId.endsWith("1") })));
  });

  it("keeps each failure in its place and fails no other call", async () => {
    shell.respond("get_download_path", ({ videoId }) => {
      if (videoId === "v1" || videoId === "v4") throw `no record for ${videoId}`;
      return `/d/${videoId}.mp4`;
    });
    await expect(invokeEach("get_download_path", ids(5), 2)).resolves.toEqual([
      { ok: true, value: "/d/v0.mp4" },
      { ok: false, error: "no record for v1" },
      { ok: true, value: "/d/v2.mp4" },
      { ok: true, value: "/d/v3.mp4" },
      { ok: false, error: "no record for v4" },
    ]);
  });

  it("answers every call with the failure when the shell is missing", async () => {
    delete window.__WVSHELL__;
    const answers = await invokeEach("has_mp3_file", ids(3), 2);
    expect(answers.map((a) => a.ok)).toEqual([false, false, false]);
    expect(answers.map((a) => !a.ok && String(a.error))).toEqual(Array(3).fill("Error: The native shell is not available"));
  });
});
