// The browser view, the settings dialog and the quality dialog as the root view shows
// them, in a real browser against the real core and its download queue, with the
// scripted yt-dlp for YouTube and Debian's yt-dlp for a clip served on loopback.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { launchBrowser, missingHost, openHostPage, startHost } from "./host.mjs";
import {
  CHANNEL,
  CLIP_FIRST_FORMAT,
  CLIP_LABELS,
  FIRST_VIDEO,
  installYtDlp,
  serveClip,
  YOUTUBE,
  ytdlpCalls,
} from "./ytdlp.mjs";

const TIMEOUT = { timeout: 90_000 };

describe("the root view's browser, settings and quality dialog against the core", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // `more` adds scripted answers once the data home exists.
  async function open(t, more = async () => []) {
    const host = await startHost({
      prepare: async (dataHome) => installYtDlp(dataHome, [...YOUTUBE, ...(await more(dataHome))]),
    });
    t.after(() => host.stop());
    const { page } = await openHostPage(t, browser, host);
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

  // Whether the card showed its busy badge at any time from now on.
  const watchBusy = (page, id) =>
    page.evaluate((id) => {
      window.sawBusy = false;
      const seen = () => document.querySelector(`[data-video-id="${id}"] [data-testid=busy-badge]`);
      new MutationObserver(() => (window.sawBusy ||= Boolean(seen()))).observe(document.body, {
        childList: true,
        subtree: true,
      });
    }, id);

  test("a card's Download is pending until the queue has it, filed under the video's channel", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    await host.call("set_download_directory", { directory: path.join(host.dataHome, "videos") });
    await page.getByRole("button", { name: "Browser", exact: true }).click();
    const card = page.locator('[data-video-id="cat00000001"]');
    await card.hover();
    await watchBusy(page, "cat00000001");
    await card.getByTitle("Download Video").click();
    let queue = [];
    for (let i = 0; i < 100 && queue.length === 0; i++) {
      await page.waitForTimeout(100);
      queue = await host.call("get_queue");
    }
    assert.deepEqual(
      queue.map((q) => [q.video_id, q.video_url, q.channel_id, q.channel_name, q.format_id]),
      [["cat00000001", FIRST_VIDEO, CHANNEL, "Test Channel", null]],
    );
    assert.equal(await page.evaluate(() => window.sawBusy), true);
    await page.locator("aside").getByText("Test Channel").waitFor();
  });

  test("with quality selection on, Download asks for a format from Debian's yt-dlp and queues it", TIMEOUT, async (t) => {
    const clip = await serveClip(t);
    // The video's information as Debian's yt-dlp reads it from the loopback clip.
    const formats = async (dataHome) => {
      const { stdout } = await promisify(execFile)("/usr/bin/yt-dlp", ["-J", "--", clip], { maxBuffer: 1 << 24 });
      await writeFile(path.join(dataHome, "formats.json"), stdout);
      return [[["-J", "--", FIRST_VIDEO], path.join(dataHome, "formats.json")]];
    };

    const { host, page } = await open(t, formats);
    await host.call("set_download_directory", { directory: path.join(host.dataHome, "videos") });
    await host.call("set_enable_quality_selection", { enabled: true });
    await page.getByRole("button", { name: "Browser", exact: true }).click();
    const card = page.locator('[data-video-id="cat00000001"]');
    await card.hover();
    await card.getByTitle("Download Video").click();

    const dialog = page.getByRole("dialog", { name: "Download: Cat one" });
    const choices = dialog.locator("button:not([aria-label=Close])");
    await choices.first().waitFor({ timeout: 60_000 });
    const labels = await choices.evaluateAll((buttons) => buttons.map((b) => b.querySelector("p")?.textContent));
    assert.deepEqual(labels, CLIP_LABELS);
    await choices.first().click();
    await dialog.waitFor({ state: "detached" });
    let queue = [];
    for (let i = 0; i < 100 && queue.length === 0; i++) {
      await page.waitForTimeout(100);
      queue = await host.call("get_queue");
    }
    assert.deepEqual(
      queue.map((q) => [q.video_id, q.channel_id, q.format_id]),
      [["cat00000001", CHANNEL, CLIP_FIRST_FORMAT]],
    );
  });
});
