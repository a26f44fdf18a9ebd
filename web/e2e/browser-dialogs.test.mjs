// The browser view and the two dialogs in a real browser against the real core, with
// the scripted yt-dlp for YouTube and Debian's yt-dlp for a clip served on loopback.
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildHarness } from "./harness/build.mjs";
import { launchBrowser, missingHost, startHost } from "./host.mjs";
import { infoArgs, installYtDlp, listingArgs, pageArgs, ytdlpCalls } from "./ytdlp.mjs";

const TIMEOUT = { timeout: 90_000 };
const CHANNEL = "https://www.youtube.com/channel/UCaaaaaaaaaaaaaaaaaaaaaa";
const UPLOADS = "https://www.youtube.com/playlist?list=UUaaaaaaaaaaaaaaaaaaaaaa";
const FIRST_VIDEO = "https://www.youtube.com/watch?v=cat00000001";

const YOUTUBE = [
  [pageArgs("ytsearch10:popular"), "page_listing.json"],
  [pageArgs("ytsearch50:cats"), "page_listing_second.json"],
  [infoArgs(FIRST_VIDEO), "video_info.json"],
  [listingArgs(UPLOADS), "channel_uploads.json"],
];

// A master playlist of three muxed variants, as a streaming site would serve it.
const MASTER_PLAYLIST = [
  "#EXTM3U",
  '#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS="avc1.4d401e,mp4a.40.2"',
  "v360.m3u8",
  '#EXT-X-STREAM-INF:BANDWIDTH=2800000,RESOLUTION=1280x720,CODECS="avc1.4d401f,mp4a.40.2"',
  "v720.m3u8",
  '#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2"',
  "v180.m3u8",
  '#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720,CODECS="avc1.4d401f"',
  "v720-silent.m3u8",
  "",
].join("\n");

describe("the browser view and dialogs against the core", { skip: missingHost() }, () => {
  let browser;
  let harness;
  before(async () => {
    [browser, harness] = await Promise.all([launchBrowser(), buildHarness()]);
  });
  after(async () => {
    await browser?.close();
  });

  // A host with the scripted yt-dlp, and a page showing one screen of the harness.
  async function open(t, screen, { video, settings } = {}) {
    const host = await startHost({ prepare: (dataHome) => installYtDlp(dataHome, YOUTUBE) });
    t.after(() => host.stop());
    if (settings?.directory) {
      await host.call("set_download_directory", { directory: path.join(host.dataHome, settings.directory) });
    }
    if (settings?.quality) await host.call("set_enable_quality_selection", { enabled: true });
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(host.url);
    await page.addStyleTag({ content: harness.style });
    await page.addScriptTag({ content: harness.script });
    await page.evaluate(([screen, video]) => window.harness.mount(screen, video), [screen, video]);
    return { host, page, pageErrors, log: () => page.evaluate(() => window.harnessLog) };
  }

  const cardIds = (page) =>
    page.locator("[data-video-id]").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-video-id")));

  test("lists the default search, then a search with the chosen count", TIMEOUT, async (t) => {
    const { host, page, pageErrors } = await open(t, "browser");
    await page.locator('[data-video-id="cat00000001"]').waitFor();
    assert.deepEqual(await cardIds(page), ["cat00000001", "cat00000003", "cat00000004"]);
    const address = page.getByLabel("Address");
    assert.equal(await address.inputValue(), "popular");

    await page.getByTitle("Number of search results").selectOption("50");
    await address.fill("cats");
    await page.getByTitle("Go").click();
    await page.locator('[data-video-id="cat00000009"]').waitFor();
    assert.deepEqual(await cardIds(page), ["cat00000009"]);
    assert.equal(await address.inputValue(), "cats");
    const targets = (await ytdlpCalls(host.dataHome)).map((args) => args.at(-1));
    assert.deepEqual(targets, ["ytsearch10:popular", "ytsearch50:cats"]);

    await page.getByTitle("Back").click();
    await page.locator('[data-video-id="cat00000001"]').waitFor();
    assert.equal(await page.getByTitle("Number of search results").inputValue(), "10");
    assert.deepEqual(pageErrors, []);
  });

  test("follows a video's channel from its card and hands a download over", TIMEOUT, async (t) => {
    const { host, page, log } = await open(t, "browser");
    const card = page.locator('[data-video-id="cat00000001"]');
    await card.hover();
    await card.getByTitle("Add Channel").click();
    await card.getByTitle("Adding Channel...").waitFor();
    await card.getByTitle("Add Channel").waitFor();
    const channels = await host.call("get_channels");
    assert.deepEqual(
      channels.map((c) => [c.id, c.title]),
      [[CHANNEL, "Test Channel"]],
    );

    await card.getByTitle("Download Video").click();
    await card.getByTestId("busy-badge").waitFor();
    await page.waitForFunction(() => window.harnessLog.some(([kind]) => kind === "download"));
    assert.deepEqual(
      (await log()).filter(([kind]) => kind !== "addChannel"),
      [["download", "cat00000001", CHANNEL]],
    );
    assert.equal(await card.getByTitle("Download Video").isDisabled(), true);
  });

  test("settings open on the saved values and save the quality switch", TIMEOUT, async (t) => {
    const { host, page, log } = await open(t, "settings", { settings: { directory: "videos" } });
    const directory = path.join(host.dataHome, "videos");
    const field = page.getByLabel("Download Directory");
    await page.waitForFunction((d) => document.querySelector("#settings-directory")?.value === d, directory);
    await page.getByText(`Videos will be downloaded to: ${directory}/[Channel Name]/`).waitFor();
    assert.equal(await field.getAttribute("readonly"), "");

    await page.getByRole("switch").click();
    await page.getByText("You will be asked to select video quality before downloading").waitFor();
    await page.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => window.harnessLog.length > 0);
    assert.deepEqual(await log(), [["close"]]);
    assert.deepEqual(await host.call("get_settings"), {
      download_directory: directory,
      enable_quality_selection: true,
    });
  });

  test("the quality dialog lists a clip's formats from Debian's yt-dlp and hands one over", TIMEOUT, async (t) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { "content-type": "application/vnd.apple.mpegurl" });
      res.end(MASTER_PLAYLIST);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    t.after(() => new Promise((resolve) => server.close(resolve)));
    const link = `http://127.0.0.1:${server.address().port}/clip/master.m3u8`;
    const video = { id: "clip", title: "Loopback clip", link, description: null, pub_date: null, thumbnail: null };

    const { page, log } = await open(t, "quality", { video, settings: { directory: "videos", quality: true } });
    await page.getByText("Download: Loopback clip").waitFor();
    const choices = page.getByRole("dialog").locator("button:not([aria-label=Close])");
    await choices.first().waitFor({ timeout: 60_000 });
    const labels = await choices.evaluateAll((buttons) => buttons.map((b) => b.querySelector("p")?.textContent));
    assert.deepEqual(labels, ["720p • MP4", "360p • MP4", "180p • MP4"]);

    await choices.first().click();
    await page.waitForFunction(() => window.harnessLog.length >= 2);
    assert.deepEqual(await log(), [["downloadStart", "clip", "2800"], ["close"]]);
  });
});
