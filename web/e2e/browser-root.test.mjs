// The browser view and the settings dialog as the root view shows them, in a real
// browser against the real core, with the scripted yt-dlp for YouTube.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, missingHost, startHost } from "./host.mjs";
import { CHANNEL, installYtDlp, YOUTUBE, ytdlpCalls } from "./ytdlp.mjs";

const TIMEOUT = { timeout: 90_000 };

describe("the root view's browser and settings against the core", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function open(t) {
    const host = await startHost({ prepare: (dataHome) => installYtDlp(dataHome, YOUTUBE) });
    t.after(() => host.stop());
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(host.url);
    return { host, page };
  }

  const cardIds = (page) =>
    page.locator("[data-video-id]").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-video-id")));

  test("Browser lists the default search, and cats with 50 selected searches ytsearch50:cats", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    await page.getByRole("button", { name: "Browser", exact: true }).click();
    await page.locator('[data-video-id="cat00000001"]').waitFor();
    assert.deepEqual(await cardIds(page), ["cat00000001", "cat00000003", "cat00000004"]);

    await page.getByTitle("Number of search results").selectOption("50");
    await page.getByLabel("Address").fill("cats");
    await page.getByLabel("Address").press("Enter");
    await page.locator('[data-video-id="cat00000009"]').waitFor();
    const targets = (await ytdlpCalls(host.dataHome)).filter((args) => args.includes("--flat-playlist"));
    assert.deepEqual(
      targets.map((args) => args.at(-1)),
      ["ytsearch10:popular", "ytsearch50:cats"],
    );
  });

  test("a card's Add Channel follows the video's channel, which the sidebar then lists", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    await page.getByRole("button", { name: "Browser", exact: true }).click();
    const card = page.locator('[data-video-id="cat00000001"]');
    await card.hover();
    await card.getByTitle("Add Channel").click();
    await page.locator("aside").getByText("Test Channel").waitFor();
    assert.deepEqual(
      (await host.call("get_channels")).map((c) => c.url),
      [CHANNEL],
    );
  });

  test("Settings opens on the saved directory and saves the quality switch", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    const directory = path.join(host.dataHome, "videos");
    await host.call("set_download_directory", { directory });
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByText(`Videos will be downloaded to: ${directory}/[Channel Name]/`).waitFor();
    await dialog.getByRole("switch").click();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await host.call("get_settings"), { download_directory: directory, enable_quality_selection: true });
  });
});
