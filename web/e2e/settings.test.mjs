// The settings dialog in a real browser against the real core, with the core's answer
// to `get_settings` held back on the bridge's socket: what the user picks meanwhile is
// saved, and what the user never touched keeps its saved value.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { installFakeYtDlp, launchBrowser, missingHost, startHost } from "./host.mjs";

const TIMEOUT = { timeout: 120_000 };

/**
 * Passes the page's bridge socket through, but holds the core's answers to `held`
 * until release() and answers the folder picker with `picked` itself (the host has no
 * window system for it).
 */
async function routeBridge(page, { held, picked }) {
  const waiting = new Set();
  const answers = [];
  let releasing = false;
  await page.routeWebSocket(/\/__wvshell\/bridge/, (ws) => {
    const core = ws.connectToServer();
    ws.onMessage((message) => {
      const call = JSON.parse(message);
      if (call.cmd === "plugin:dialog|open") ws.send(JSON.stringify({ id: call.id, ok: true, result: picked }));
      else {
        if (call.cmd === held && !releasing) waiting.add(call.id);
        core.send(message);
      }
    });
    core.onMessage((message) => {
      const answer = JSON.parse(message);
      if (waiting.has(answer.id)) answers.push(message);
      else ws.send(message);
    });
    answers.release = () => {
      releasing = true;
      answers.splice(0).forEach((message) => ws.send(message));
    };
  });
  return {
    heldCount: () => answers.length,
    release: () => answers.release(),
  };
}

describe("the settings dialog before the saved settings arrive", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("Browse and Save before the answer save the pick and keep the untouched switch", TIMEOUT, async (t) => {
    const host = await startHost({ prepare: (dataHome) => installFakeYtDlp(dataHome, []) });
    t.after(() => host.stop());
    const saved = path.join(host.dataHome, "saved videos");
    const picked = path.join(host.dataHome, "picked videos");
    await host.call("set_download_directory", { directory: saved });
    await host.call("set_enable_quality_selection", { enabled: true });

    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const bridge = await routeBridge(page, { held: "get_settings", picked });
    await page.goto(host.url);

    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    for (const deadline = Date.now() + 10_000; bridge.heldCount() === 0 && Date.now() < deadline; )
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(bridge.heldCount(), 1, "the dialog's read of the settings was not held");
    assert.equal(await dialog.getByText("Disabled").count(), 0, "a default is shown as if it were saved");

    await dialog.getByTitle("Browse").click();
    await dialog.getByText(`Videos will be downloaded to: ${picked}/[Channel Name]/`).waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    // Saved and closed, or waiting for the saved settings.
    await page.waitForFunction(
      () => !document.querySelector('[role="dialog"]') || [...document.querySelectorAll("button")].some((b) => b.textContent === "Saving..."),
    );
    assert.deepEqual(await host.call("get_settings"), { download_directory: saved, enable_quality_selection: true });

    bridge.release();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await host.call("get_settings"), { download_directory: picked, enable_quality_selection: true });
  });
});
