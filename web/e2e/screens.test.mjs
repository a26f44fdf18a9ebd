// The library screens in a real browser against the real core: a channel followed
// through the sidebar, its videos in the grid, offline mode. yt-dlp is the scripted
// stand-in; everything else is the core itself.
import assert from "node:assert/strict";
import { createReadStream, existsSync } from "node:fs";
import { mkdir, stat, symlink, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appDataDir, installFakeYtDlp, launchBrowser, makeClip, missingHost, openHostPage, startHost } from "./host.mjs";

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

// The channel's listing for the stand-in; `links` replaces videos' page addresses, and
// `more` are further answers (downloads).
async function prepareChannel(dataHome, links, more = []) {
  const listing = path.join(dataHome, "listing.json");
  await writeFile(listing, JSON.stringify(listingWith(links)));
  await installFakeYtDlp(dataHome, [
    { args: ["--flat-playlist", "-J", "--playlist-end", "200", "--", UPLOADS], stdout_file: listing, exit: 0 },
    ...more,
  ]);
}

async function followChannel(dataHome) {
  const followed = { id: CHANNEL_URL, title: "E2E Channel", url: CHANNEL_URL, description: null, image: null };
  await writeFile(path.join(appDataDir(dataHome), "channels.json"), JSON.stringify([followed]));
}

// The clip of makeClip, served from loopback.
async function serveClip(t) {
  const clip = await makeClip(t);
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

// Resolves once `file` is no longer there; fails the test after 5 s.
async function vanished(file) {
  for (const deadline = Date.now() + 5000; Date.now() < deadline; ) {
    if (!existsSync(file)) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`${file} is still there`);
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
    const { page, pageErrors } = await openHostPage(t, browser, host);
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

  test("downloads through the queue, then plays, converts to MP3 and deletes the file from the card", TIMEOUT, async (t) => {
    const clip = await makeClip(t);
    const { host, page, pageErrors } = await open(t, async (dataHome) => {
      const download = {
        operand: "https://www.youtube.com/watch?v=e2evid00002",
        steps: [{ progress: 30, pace: 0.1 }, { write: "webm", from: clip }],
        exit: 0,
      };
      // Debian's ffmpeg where the core looks for its own, for the conversion.
      await mkdir(appDataDir(dataHome), { recursive: true });
      await symlink("/usr/bin/ffmpeg", path.join(appDataDir(dataHome), "ffmpeg"));
      await prepareChannel(dataHome, {}, [download]);
      await followChannel(dataHome);
    });
    const card = page.locator('[data-video-id="e2evid00002"]');
    await card.waitFor();

    // No download directory yet: the settings open and nothing is queued.
    await card.hover();
    await card.getByTitle("Download").click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    assert.deepEqual(await host.call("get_queue"), []);
    await settings.getByRole("button", { name: "Close" }).click();

    const directory = path.join(host.dataHome, "Downloads");
    await mkdir(directory);
    await host.call("set_download_directory", { directory });
    await card.hover();
    await card.getByTitle("Download").click();
    await page.locator("aside").getByText("(1)").waitFor();

    await page.getByText("Queue", { exact: true }).click();
    await page.getByRole("heading", { name: "Download Queue" }).waitFor();
    const line = page.locator('[data-queue-item="e2evid00002"] [data-status-line]');
    await page.waitForFunction(
      () => /% of /.test(document.querySelector("[data-queue-item] [data-status-line]")?.textContent ?? ""),
    );
    const seen = new Set();
    while (seen.size < 3 && (await line.textContent()) !== "Completed") {
      seen.add(await line.textContent());
      await page.waitForTimeout(50);
    }
    assert.ok(seen.size >= 2, `the progress line never moved: ${[...seen]}`);
    await page.screenshot({ path: path.join(ARTEFACTS, "queue.png") });
    await page.waitForFunction(
      () => document.querySelector("[data-queue-item] [data-status-line]")?.textContent === "Completed",
    );
    // The sidebar reads its count on the same event, after the queue view may have shown it.
    await page.locator("aside").getByText("(1)").waitFor({ state: "detached" });

    // Back in All, the card carries the green badge of a finished download.
    await page.getByText("All", { exact: true }).click();
    await card.locator('[data-badge="downloaded"]').waitFor();
    const file = await host.call("get_download_path", { videoId: "e2evid00002" });
    assert.equal(path.dirname(path.dirname(file)), directory);

    // The downloaded file plays from disk (read into the page, or streamed by the
    // core's video server when large), not from the web.
    await card.hover();
    await card.getByTitle("Play Video").click();
    await page.getByRole("heading", { name: "Newest upload", level: 2 }).waitFor();
    await page.waitForFunction(() => {
      const media = document.querySelector("video");
      return media !== null && media.readyState >= 2 && /^(blob:|http:\/\/localhost:\d+\/video\/)/.test(media.currentSrc);
    });
    await page.getByRole("button", { name: "Close" }).click();
    await page.locator("video").waitFor({ state: "detached" });

    // Debian's ffmpeg converts it; the card then offers the MP3 and shows its badge.
    await card.hover();
    await card.getByTitle("Convert to MP3").click();
    await card.getByTitle("Play MP3 Audio").waitFor();
    await card.locator('[data-badge="mp3"]').waitFor();
    const mp3 = await host.call("get_mp3_path", { videoId: "e2evid00002" });
    assert.ok((await stat(mp3)).size > 0, `empty MP3 at ${mp3}`);

    // Deleting asks nothing and takes both badges and both files away.
    await card.hover();
    await card.getByTitle("Delete Download").click();
    await card.getByTitle("Download", { exact: true }).waitFor();
    assert.equal(await card.locator("[data-badge]").count(), 0);
    assert.equal(await host.call("is_video_downloaded", { videoId: "e2evid00002" }), false);
    // The page hears of the deletion just before the files go.
    for (const gone of [file, mp3]) await vanished(gone);
    assert.deepEqual(pageErrors, []);
  });

  test("the settings' clean-up deletes a partial file from the saved directory and says how many", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    const directory = path.join(host.dataHome, "Downloads");
    await mkdir(directory);
    const partial = path.join(directory, "x.part");
    const kept = path.join(directory, "kept.mp4");
    await writeFile(partial, "half a video");
    await writeFile(kept, "a whole video");
    await host.call("set_download_directory", { directory });

    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByText(`Videos will be downloaded to: ${directory}/[Channel Name]/`).waitFor();
    const cleanUp = settings.getByRole("button", { name: "Delete Orphan Files (.part, .ytdl)" });
    // The alert holds the page until it is dismissed, so it is answered as it opens.
    const alerted = new Promise((resolve) =>
      page.once("dialog", (dialog) => {
        resolve([dialog.type(), dialog.message()]);
        void dialog.accept();
      }),
    );
    await cleanUp.click();
    assert.deepEqual(await alerted, ["alert", "Deleted 1 orphan file(s)"]);
    await cleanUp.waitFor(); // reads "Deleting..." until the clean-up has ended
    await assert.rejects(stat(partial), { code: "ENOENT" });
    assert.equal((await stat(kept)).size, "a whole video".length);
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
