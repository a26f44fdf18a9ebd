// Two copies of the application on one data folder, as a user who starts it twice has
// them: one serves the queue, and the page of the other follows what it does. Both are
// the real core (trelvo-host --serve); yt-dlp is the scripted stand-in.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { appDataDir, installFakeYtDlp, launchBrowser, missingHost, openHostPage, startHost } from "./host.mjs";

const TIMEOUT = { timeout: 60_000 };
// How long after the serving copy's finish the other copy's page may take to show it.
const FOLLOW_MS = 2000;

const CHANNEL_ID = "UCc0p1e5c0p1e5c0p1e5c0p1";
const CHANNEL_URL = `https://www.youtube.com/channel/${CHANNEL_ID}`;
const UPLOADS = `https://www.youtube.com/playlist?list=UU${CHANNEL_ID.slice(2)}`;
const VIDEO = "copyvid0001";

// One followed channel with one video, a download folder, and a download of `steps`.
async function prepare(dataHome, steps) {
  const dir = appDataDir(dataHome);
  await mkdir(path.join(dataHome, "Downloads"), { recursive: true });
  const listing = path.join(dataHome, "listing.json");
  await writeFile(
    listing,
    JSON.stringify({
      _type: "playlist",
      id: `UU${CHANNEL_ID.slice(2)}`,
      title: "Uploads from Copies Channel",
      channel: "Copies Channel",
      channel_id: CHANNEL_ID,
      entries: [{ _type: "url", id: VIDEO, url: `https://www.youtube.com/watch?v=${VIDEO}`, title: "Shared video", upload_date: "20240301" }],
    }),
  );
  await installFakeYtDlp(dataHome, [
    { args: ["--flat-playlist", "-J", "--playlist-end", "200", "--", UPLOADS], stdout_file: listing, exit: 0 },
    { operand: `https://www.youtube.com/watch?v=${VIDEO}`, steps, exit: 0 },
  ]);
  const followed = { id: CHANNEL_URL, title: "Copies Channel", url: CHANNEL_URL, description: null, image: null };
  await writeFile(path.join(dir, "channels.json"), JSON.stringify([followed]));
  await writeFile(
    path.join(dir, "settings.json"),
    JSON.stringify({ download_directory: path.join(dataHome, "Downloads"), enable_quality_selection: false }),
  );
}

const LEAVES_QUEUE = "Another copy of the application is serving the download queue";

// Whichever copy took the queue's lock first serves it; the other says so once.
async function servingAndFollowing(first, second) {
  for (const deadline = Date.now() + 15_000; Date.now() < deadline; ) {
    if (second.log.includes(LEAVES_QUEUE)) return [first, second];
    if (first.log.includes(LEAVES_QUEUE)) return [second, first];
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail("neither copy left the queue to the other");
}

async function queueStatus(host) {
  const [entry] = await host.call("get_queue");
  return entry?.status;
}

describe("a second copy's page follows the copy that serves the queue", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // The page of the copy that does not serve, with the video's card in its grid.
  async function open(t, steps) {
    const first = await startHost({ prepare: (dataHome) => prepare(dataHome, steps) });
    const second = await startHost({ sharing: first }).catch(async (error) => {
      await first.stop();
      throw error;
    });
    // The first copy's stop removes the folder the second one still uses: second first.
    t.after(async () => {
      await second.stop();
      await first.stop();
    });
    const [serving, following] = await servingAndFollowing(first, second);
    const { page, pageErrors } = await openHostPage(t, browser, following);
    const card = page.locator(`[data-video-id="${VIDEO}"]`);
    await card.waitFor();
    return { serving, page, pageErrors, card };
  }

  test("the queue view moves with the other copy's download", TIMEOUT, async (t) => {
    const { page, pageErrors, card } = await open(t, [
      { progress: 40, pace: 0.1 },
      { write: "mp4", bytes: "video" },
    ]);
    await card.hover();
    await card.getByTitle("Download").click();
    await page.locator("aside").getByText("(1)").waitFor();

    await page.getByText("Queue", { exact: true }).click();
    const line = page.locator(`[data-queue-item="${VIDEO}"] [data-status-line]`);
    await line.waitFor();
    // Distinct progress lines the page showed while the other copy downloaded.
    const seen = new Set();
    for (const deadline = Date.now() + 20_000; seen.size < 3 && Date.now() < deadline; ) {
      const text = (await line.textContent()) ?? "";
      if (text === "Completed") break;
      if (/% of /.test(text)) seen.add(text);
      await page.waitForTimeout(50);
    }
    assert.ok(seen.size >= 2, `the progress line did not follow the download: ${[...seen]}`);
    await page.waitForFunction(
      (id) => document.querySelector(`[data-queue-item="${id}"] [data-status-line]`)?.textContent === "Completed",
      VIDEO,
    );
    assert.deepEqual(pageErrors, []);
  });

  test("the card and the queue count follow the other copy's finish", TIMEOUT, async (t) => {
    const { serving, page, pageErrors, card } = await open(t, [
      { progress: 5, pace: 0.1 },
      { write: "mp4", bytes: "video" },
    ]);
    await card.hover();
    await card.getByTitle("Download").click();
    const count = page.locator("aside").getByText("(1)");
    await count.waitFor();
    await card.locator('[data-badge="queued"]').waitFor();

    // The moment the serving copy has recorded the finish, to within a poll.
    while ((await queueStatus(serving)) !== "Completed") await new Promise((resolve) => setTimeout(resolve, 10));
    const finished = Date.now();
    const left = () => Math.max(1, FOLLOW_MS - (Date.now() - finished));
    await card.locator('[data-badge="downloaded"]').waitFor({ timeout: left() });
    const cardFollowed = Date.now() - finished;
    await count.waitFor({ state: "detached", timeout: left() });
    t.diagnostic(`the card followed the other copy's finish after ${cardFollowed} ms`);
    assert.equal(await card.locator('[data-badge="queued"]').count(), 0);
    assert.deepEqual(pageErrors, []);
  });
});
