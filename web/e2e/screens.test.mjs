// The library screens in a real browser against the real core: a channel followed
// through the sidebar, its videos in the grid, offline mode. yt-dlp is the scripted
// stand-in; everything else is the core itself.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createReadStream } from "node:fs";
import { mkdir, mkdtemp, rm, stat, writeFile } from "node:fs/promises";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appDataDir, installFakeYtDlp, launchBrowser, missingHost, startHost } from "./host.mjs";

const TIMEOUT = { timeout: 60_000 };
const ARTEFACTS = fileURLToPath(new URL("../test-results/screens/", import.meta.url));

const CHANNEL_ID = "UCe2ee2ee2ee2ee2ee2ee2ee";
const CHANNEL_URL = `https://www.youtube.com/channel/${CHANNEL_ID}`;
const UPLOADS = `https://www.youtube.com/playlist?list=UU${CHANNEL_ID.slice(2)}`;

// Pictures the page can show without reaching any host.
const picture = (colour) =>
  `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="16" height="9"><rect width="16" height="9" fill="${colour}"/></svg>`)}`;

// Listed oldest, newest, middle: All must show them newest first.
const VIDEOS = [
  { id: "e2evid00001", title: "Oldest upload", upload_date: "20240105", colour: "#1447e6" },
  { id: "e2evid00002", title: "Newest upload", upload_date: "20240301", colour: "#e7000b" },
  { id: "e2evid00003", title: "Middle upload", upload_date: "20240201", colour: "#00a63e" },
];

const listingWith = (links = {}) => ({
  _type: "playlist",
  id: `UU${CHANNEL_ID.slice(2)}`,
  title: "Uploads from E2E Channel",
  channel: "E2E Channel",
  channel_id: CHANNEL_ID,
  description: "A channel the tests made.",
  thumbnails: [{ url: picture("#9810fa") }],
  entries: VIDEOS.map((v) => ({
    _type: "url",
    id: v.id,
    url: links[v.id] ?? `https://www.youtube.com/watch?v=${v.id}`,
    title: v.title,
    upload_date: v.upload_date,
    thumbnails: [{ url: picture(v.colour) }],
  })),
});

// The channel's listing for the stand-in; `links` replaces videos' page addresses.
async function prepareChannel(dataHome, links) {
  const listing = path.join(dataHome, "listing.json");
  await writeFile(listing, JSON.stringify(listingWith(links)));
  await installFakeYtDlp(dataHome, [
    { args: ["--flat-playlist", "-J", "--playlist-end", "200", "--", UPLOADS], stdout_file: listing, exit: 0 },
  ]);
}

async function followChannel(dataHome) {
  const followed = { id: CHANNEL_URL, title: "E2E Channel", url: CHANNEL_URL, description: null, image: null };
  await writeFile(path.join(appDataDir(dataHome), "channels.json"), JSON.stringify([followed]));
}

// A short VP8/Vorbis clip made by Debian's ffmpeg, served from loopback.
async function serveClip(t) {
  const dir = await mkdtemp(path.join(tmpdir(), "trelvo-clip-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const clip = path.join(dir, "clip.webm");
  await promisify(execFile)("ffmpeg", [
    ...["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25"],
    ...["-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v", "libvpx", "-deadline", "realtime"],
    ...["-c:a", "libvorbis", clip],
  ]);
  const { size } = await stat(clip);
  const server = http.createServer((req, res) => {
    if (req.url !== "/clip.webm") return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": "video/webm", "content-length": size });
    createReadStream(clip).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/clip.webm`;
}

describe("the library screens against the core", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
    await mkdir(ARTEFACTS, { recursive: true });
  });
  after(async () => {
    await browser?.close();
  });

  async function open(t, prepare) {
    const host = await startHost({ prepare });
    t.after(() => host.stop());
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(host.url);
    return { host, page, pageErrors };
  }

  const cardTitles = (page) =>
    page.locator("[data-video-id] h3").evaluateAll((titles) => titles.map((t) => t.textContent));

  test("follows a channel by its address and shows its videos newest first", TIMEOUT, async (t) => {
    const { host, page, pageErrors } = await open(t, prepareChannel);
    await page.getByText("No videos available.").waitFor();

    await page.getByPlaceholder("Channel or Playlist URL").fill(CHANNEL_URL);
    await page.getByPlaceholder("Channel or Playlist URL").press("Enter");
    await page.getByText("E2E Channel").waitFor();
    await page.locator("[data-video-id]").nth(2).waitFor();
    assert.deepEqual(await cardTitles(page), ["Newest upload", "Middle upload", "Oldest upload"]);
    assert.equal(await page.getByPlaceholder("Channel or Playlist URL").inputValue(), "");

    const stored = await host.call("get_channels");
    assert.deepEqual(
      stored.map((c) => [c.id, c.title]),
      [[CHANNEL_URL, "E2E Channel"]],
    );

    // Cards near the view load their pictures; three columns at this width.
    await page.locator('[data-video-id="e2evid00002"] img').waitFor();
    const columns = await page
      .locator("[data-video-id]")
      .evaluateAll((cards) => new Set(cards.map((c) => Math.round(c.getBoundingClientRect().top))).size);
    assert.equal(columns, 1, "three cards should share one row at 1200 px");
    await page.screenshot({ path: path.join(ARTEFACTS, "all.png") });

    // The channel's own view lists in the listing's order.
    await page.locator("aside").getByText("E2E Channel").click();
    await page.waitForFunction(
      () => document.querySelector("[data-video-id]")?.getAttribute("data-video-id") === "e2evid00001",
    );
    assert.deepEqual(await cardTitles(page), ["Oldest upload", "Newest upload", "Middle upload"]);
    assert.deepEqual(pageErrors, []);
  });

  test("offline mode shows only downloaded videos and is kept across a reload", TIMEOUT, async (t) => {
    const { page } = await open(t, async (dataHome) => {
      await prepareChannel(dataHome);
      await followChannel(dataHome);
    });
    await page.locator("[data-video-id]").nth(2).waitFor();

    const toggle = page.getByRole("switch", { name: "Offline mode" });
    await toggle.click();
    await page.getByText("No videos match the current filter.").waitFor();
    assert.equal(await toggle.getAttribute("aria-checked"), "true");

    await page.reload();
    await page.getByText("No videos match the current filter.").waitFor();
    await page.getByRole("switch", { name: "Offline mode" }).click();
    await page.locator("[data-video-id]").nth(2).waitFor();
  });

  test("plays a video's web address in the media element, over everything, until closed", TIMEOUT, async (t) => {
    const link = await serveClip(t);
    const { page, pageErrors } = await open(t, async (dataHome) => {
      await prepareChannel(dataHome, { e2evid00003: link });
      await followChannel(dataHome);
    });
    const card = page.locator('[data-video-id="e2evid00003"]');
    await card.hover();
    await card.getByTitle("Play Video").click();
    await page.getByRole("heading", { name: "Middle upload", level: 2 }).waitFor();
    await page.waitForFunction(() => {
      const media = document.querySelector("video");
      return media !== null && media.readyState >= 2 && media.getAttribute("src")?.endsWith("/clip.webm");
    });
    await page.getByText("Loading video...").waitFor({ state: "detached" });
    await page.screenshot({ path: path.join(ARTEFACTS, "player.png") });

    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.locator("video").count(), 0);
    assert.equal(await page.locator("[data-video-id]").count(), 3);
    assert.deepEqual(pageErrors, []);
  });

  test("refuses a direct download that names no video of the service", TIMEOUT, async (t) => {
    const { page } = await open(t);
    const field = page.getByPlaceholder("YouTube URL");
    await field.fill("cooking videos");
    await field.press("Enter");
    await page.getByText("Error: Please enter a valid YouTube URL").waitFor();
    await field.press("s");
    assert.equal(await page.getByText("Error: Please enter a valid YouTube URL").count(), 0);
  });
});
