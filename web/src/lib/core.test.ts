import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { confirmDialog, invoke, openFolderDialog, openUrl, readFileBytes } from "./core";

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
