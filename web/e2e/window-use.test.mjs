// The page as a user meets it, in a real browser against the real core: by keyboard,
// in small windows, with long texts, pictures that do not load and the browser view's
// downloads. yt-dlp is the scripted stand-in. Screenshots of the dialogs at 800x600
// are kept in test-results/window/.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appDataDir, launchBrowser, missingHost, openHostPage, startHost } from "./host.mjs";
import { CHANNEL, infoArgs, installYtDlp, listingArgs, pageArgs, YOUTUBE } from "./ytdlp.mjs";

const TIMEOUT = { timeout: 90_000 };
const ARTEFACTS = fileURLToPath(new URL("../test-results/window/", import.meta.url));

const UPLOADS = listingArgs("https://www.youtube.com/playlist?list=UUaaaaaaaaaaaaaaaaaaaaaa");
const PLAYLIST = "https://www.youtube.com/playlist?list=PLwindowtests";
const UNREACHABLE = "http://127.0.0.1:9/none.png";

const channel = (url, title, image = null) => ({ id: url, title, url, description: null, image });
const playlist = (thumbnail) => ({
  id: PLAYLIST,
  title: "Mix",
  url: PLAYLIST,
  description: null,
  thumbnail,
  video_count: 2,
});

async function writeData(dataHome, file, value) {
  const dir = appDataDir(dataHome);
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, file), typeof value === "string" ? value : JSON.stringify(value));
}

describe("the window as a user meets it", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
    await mkdir(ARTEFACTS, { recursive: true });
  });
  after(async () => {
    await browser?.close();
  });

  async function open(t, { channels = [], playlists = [], responses = YOUTUBE, more } = {}) {
    const host = await startHost({
      prepare: async (dataHome) => {
        await installYtDlp(dataHome, responses);
        await writeData(dataHome, "channels.json", channels);
        await writeData(dataHome, "playlists.json", playlists);
        await more?.(dataHome);
      },
    });
    t.after(() => host.stop());
    const { page, pageErrors } = await openHostPage(t, browser, host);
    return { host, page, pageErrors };
  }

  // Presses Tab until the focus is on an element with this title (or name); fails after 80 presses.
  async function tabTo(page, title) {
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press("Tab");
      if (await page.evaluate((t) => document.activeElement?.getAttribute("title") === t, title)) return;
    }
    assert.fail(`Tab never reached "${title}"`);
  }

  // How many of the element's texts are wider than their own box.
  const overflowing = (locator) =>
    locator.evaluate((root) => [root, ...root.querySelectorAll("p, span")].filter((e) => e.scrollWidth > e.clientWidth + 1).length);

  // Reachable: scrolled into view, wholly inside the window and the topmost element there.
  async function reachable(page, control) {
    await control.scrollIntoViewIfNeeded();
    const box = await control.boundingBox();
    const viewport = page.viewportSize();
    const inside = box.y >= 0 && box.x >= 0 && box.y + box.height <= viewport.height && box.x + box.width <= viewport.width;
    const topmost = await control.evaluate((element) => {
      const r = element.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return hit !== null && element.contains(hit);
    });
    return inside && topmost;
  }

  // Every control the keyboard or the pointer could use, where the page shows one.
  const CONTROLS = 'button, input, select, a[href], [tabindex="0"]';
  async function unreachable(page) {
    const controls = page.locator(CONTROLS);
    const missed = [];
    for (let i = 0; i < (await controls.count()); i++) {
      const control = controls.nth(i);
      if (!(await control.isVisible())) continue;
      if (!(await reachable(page, control)))
        missed.push(await control.evaluate((e) => e.getAttribute("title") ?? e.getAttribute("aria-label") ?? e.getAttribute("placeholder") ?? e.textContent));
    }
    return missed;
  }

  const focusedLayerOpacity = (page) =>
    page.evaluate(() => getComputedStyle(document.activeElement.parentElement).opacity);
  // The selected row's label (its avatar's letter comes first).
  const selectedRow = async (page) => (await page.locator('aside [aria-current="true"]').innerText()).split("\n").at(-1);
  const insideDialog = (page) =>
    page.evaluate(() => {
      const dialog = document.querySelector('[role="dialog"]');
      return dialog !== null && dialog.contains(document.activeElement);
    });

  test("keyboard users see what has the focus, and a row's buttons keep their keys", TIMEOUT, async (t) => {
    const { page, pageErrors } = await open(t, {
      channels: [channel(CHANNEL, "Test Channel")],
      playlists: [playlist(null)],
      responses: YOUTUBE,
    });
    await page.locator("[data-video-id]").first().waitFor();

    for (const [title, key] of [
      ["Refresh channel", "Enter"],
      ["Remove playlist", " "],
    ]) {
      await tabTo(page, title);
      await page.waitForFunction(() => getComputedStyle(document.activeElement.parentElement).opacity === "1");
      await page.keyboard.press(key);
      // A selection would have rendered by the next frame.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
      assert.equal(await selectedRow(page), "All", `${JSON.stringify(key)} on ${title} selected its row`);
    }

    await tabTo(page, "Play Video");
    await page.waitForFunction(() => getComputedStyle(document.activeElement.parentElement).opacity === "1");
    assert.equal(await focusedLayerOpacity(page), "1");

    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      assert.equal(await insideDialog(page), true, `${key} left the open dialog`);
    }
    assert.deepEqual(pageErrors, []);
  });

  test("every dialog fits or scrolls in small windows", TIMEOUT, async (t) => {
    const { page, pageErrors } = await open(t, {
      channels: [channel(CHANNEL, "Test Channel")],
      responses: YOUTUBE,
      // An unreadable settings file: the dialog shows the error, which makes it taller.
      more: (dataHome) => writeData(dataHome, "settings.json", "{ not json"),
    });
    await page.locator("[data-video-id]").first().waitFor();

    for (const [width, height] of [
      [640, 480],
      [800, 600],
      [1200, 700],
    ]) {
      await page.setViewportSize({ width, height });
      await page.getByRole("button", { name: "Settings" }).click();
      const dialog = page.getByRole("dialog", { name: "Settings" });
      await dialog.getByRole("alert").waitFor();
      for (const name of ["Close", "Save", "Cancel"]) {
        assert.equal(await reachable(page, dialog.getByRole("button", { name })), true, `${name} at ${width}x${height}`);
      }
      if (width === 800) await page.screenshot({ path: path.join(ARTEFACTS, "settings-800x600.png") });
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });

      // The player of a card's video (YouTube's embedded one: the video is not downloaded).
      const card = page.locator("[data-video-id]").first();
      await card.hover();
      await card.getByTitle("Play Video").click();
      const player = page.getByRole("dialog");
      await player.waitFor();
      assert.equal(await reachable(page, player.getByRole("button", { name: "Close" })), true, `the player's Close at ${width}x${height}`);
      if (width === 800) await page.screenshot({ path: path.join(ARTEFACTS, "player-800x600.png") });
      await player.getByRole("button", { name: "Close" }).click();
      await player.waitFor({ state: "detached" });
    }
    assert.deepEqual(pageErrors, []);
  });

  test("at 640x480 every control of every view can be reached, and the sidebar's list keeps several rows", TIMEOUT, async (t) => {
    const { page, pageErrors } = await open(t, {
      channels: [channel(CHANNEL, "Test Channel"), channel("https://www.youtube.com/channel/UCbbbbbbbbbbbbbbbbbbbbbb", "Second")],
      playlists: [playlist(null)],
      responses: [
        ...YOUTUBE,
        { args: listingArgs("https://www.youtube.com/playlist?list=UUbbbbbbbbbbbbbbbbbbbbbb"), stderr: "ERROR: offline\n", exit: 1 },
      ],
      more: (dataHome) =>
        writeData(dataHome, "queue.json", [
          {
            video_id: "queued00001",
            video_url: "https://www.youtube.com/watch?v=queued00001",
            video_title: "Queued one",
            channel_id: CHANNEL,
            channel_name: "Test Channel",
            status: "Queued",
            progress: "Queued",
            error: null,
            format_id: null,
          },
        ]),
    });
    await page.setViewportSize({ width: 640, height: 480 });
    await page.locator("[data-video-id]").first().waitFor();
    const sidebar = page.locator("aside");

    const rowHeight = (await sidebar.getByText("All", { exact: true }).locator("xpath=ancestor::*[@role='button'][1]").boundingBox()).height;
    const listHeight = (await sidebar.locator("nav").boundingBox()).height;
    assert.ok(listHeight >= 3.5 * rowHeight, `the list is ${listHeight} px high, rows ${rowHeight} px`);
    await page.screenshot({ path: path.join(ARTEFACTS, "all-640x480.png") });

    const views = [
      ["All", () => page.locator("[data-video-id]").first().waitFor()],
      ["Queue", () => page.locator('[data-queue-item="queued00001"]').waitFor()],
      ["Browser", () => page.locator('[data-video-id="cat00000001"]').waitFor()],
    ];
    for (const [view, shown] of views) {
      const row = sidebar.getByText(view, { exact: true });
      await row.scrollIntoViewIfNeeded();
      await row.click();
      await shown();
      assert.deepEqual(await unreachable(page), [], `controls out of reach in ${view}`);
      await page.screenshot({ path: path.join(ARTEFACTS, `${view.toLowerCase()}-640x480.png`) });
    }
    assert.deepEqual(pageErrors, []);
  });

  test("the grid never calls the library empty while it is still loading it", TIMEOUT, async (t) => {
    const host = await startHost({
      prepare: async (dataHome) => {
        await installYtDlp(dataHome, YOUTUBE);
        await writeData(dataHome, "channels.json", [channel(CHANNEL, "Test Channel")]);
        await writeData(dataHome, "playlists.json", []);
      },
    });
    t.after(() => host.stop());
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    // Notes every text the page shows, from its first render on, however briefly.
    await page.addInitScript(() => {
      window.__shown = new Set();
      new MutationObserver(() => {
        for (const text of ["Loading videos...", "No videos available."])
          if (document.body?.textContent.includes(text)) window.__shown.add(text);
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    await page.goto(host.url);
    await page.locator("[data-video-id]").first().waitFor();
    assert.deepEqual(await page.evaluate(() => [...window.__shown]), ["Loading videos..."]);
  });

  test("a refresh that fails offline says so where the grid is, and keeps the list", TIMEOUT, async (t) => {
    const offline =
      "ERROR: [youtube:tab] UUaaaaaaaaaaaaaaaaaaaaaa: Unable to download API page: <urlopen error [Errno -3] " +
      "Temporary failure in name resolution> (caused by URLError(gaierror(-3, 'Temporary failure in name resolution')))\n";
    // The listing answers once, then yt-dlp finds the network gone, as it does offline.
    const { page, pageErrors } = await open(t, {
      channels: [channel(CHANNEL, "Test Channel")],
      responses: [...YOUTUBE, { args: UPLOADS, stdout: "", stderr: offline, exit: 1 }],
    });
    const cards = page.locator("[data-video-id]");
    await cards.first().waitFor();
    const before = await cards.evaluateAll((all) => all.map((card) => card.dataset.videoId));
    for (const view of ["All", "Test Channel"]) {
      await page.locator("aside").getByText(view, { exact: true }).click();
      await cards.first().waitFor();
      const row = page.locator("aside [role=button]").filter({ hasText: "Test Channel" });
      await row.hover();
      await row.getByTitle("Refresh channel").click();
      const bar = page.getByRole("alert");
      await bar.waitFor();
      const text = await bar.innerText();
      assert.ok(text.startsWith("Failed to refresh channel: "), text);
      assert.ok(text.includes("Temporary failure in name resolution"), text);
      assert.deepEqual(await cards.evaluateAll((all) => all.map((card) => card.dataset.videoId)), before);
    }
    // The next load takes it away.
    await page.locator("aside").getByText("All", { exact: true }).click();
    await page.getByRole("alert").waitFor({ state: "detached" });
    await cards.first().waitFor();
    assert.deepEqual(pageErrors, []);
  });

  test("the quality dialog at 800x600, with a long error inside its panel", TIMEOUT, async (t) => {
    // A video whose address has no place to break: yt-dlp's error names it.
    const uploads = {
      _type: "playlist",
      id: "UUaaaaaaaaaaaaaaaaaaaaaa",
      channel: "Test Channel",
      entries: [{ _type: "url", id: "longlink001", title: "Long link", url: `https://www.youtube.com/watch?v=${"y".repeat(400)}` }],
    };
    const { host, page } = await open(t, {
      channels: [channel(CHANNEL, "Test Channel")],
      // The stand-in answers with its first match, so this comes before the fixtures' listing.
      responses: [{ args: UPLOADS, stdout: JSON.stringify(uploads), exit: 0 }, ...YOUTUBE],
    });
    await host.call("set_download_directory", { directory: path.join(host.dataHome, "videos") });
    await host.call("set_enable_quality_selection", { enabled: true });
    await page.setViewportSize({ width: 800, height: 600 });
    const card = page.locator("[data-video-id]").first();
    await card.hover();
    await card.getByTitle("Download").click();
    const dialog = page.getByRole("dialog");
    // The stand-in has no formats for it: its error shows the address.
    await dialog.getByRole("alert").waitFor();
    assert.equal(await overflowing(dialog.getByRole("alert")), 0, "the error runs out of the panel");
    await page.screenshot({ path: path.join(ARTEFACTS, "quality-800x600.png") });
    await page.setViewportSize({ width: 640, height: 480 });
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  test("long texts wrap inside their boxes", TIMEOUT, async (t) => {
    const long = (c) => c.repeat(400);
    const { host, page } = await open(t, {
      more: (dataHome) =>
        writeData(dataHome, "queue.json", [
          {
            video_id: "longvideo01",
            video_url: "https://www.youtube.com/watch?v=longvideo01",
            video_title: "A title",
            channel_id: "c",
            channel_name: long("N"),
            status: "Failed",
            progress: "Failed",
            error: long("E"),
            format_id: null,
          },
        ]),
    });
    await host.call("set_download_directory", { directory: path.join(host.dataHome, "videos") });
    await page.setViewportSize({ width: 800, height: 600 });

    // The core's answer names the long address, with no place to break it.
    await page.getByPlaceholder("YouTube URL").fill(`https://www.youtube.com/watch?v=${"x".repeat(1500)}`);
    await page.getByPlaceholder("YouTube URL").press("Enter");
    const sidebar = page.locator("aside");
    await sidebar.getByRole("alert").waitFor();
    assert.equal(await overflowing(sidebar.getByRole("alert")), 0, "the form's error runs out of the sidebar");
    // The error is shown whole, however many lines it takes, and the sidebar scrolls as a
    // whole below the list's rows: Settings stays within reach.
    const cut = await sidebar.getByRole("alert").evaluate((e) => e.scrollHeight > e.clientHeight + 1);
    assert.equal(cut, false, "the error's box cuts its text");
    assert.equal(await reachable(page, page.getByRole("button", { name: "Settings" })), true, "the error pushed Settings out of reach");

    await sidebar.getByText("Queue").click();
    const card = page.locator('[data-queue-item="longvideo01"]');
    await card.waitFor();
    assert.equal(await overflowing(card), 0, "a line runs out of the queue card");
    await page.screenshot({ path: path.join(ARTEFACTS, "queue-long-texts.png") });
  });

  test("avatars show a whole first character, and the letter or icon when the picture fails", TIMEOUT, async (t) => {
    const { page } = await open(t, {
      channels: [channel("https://www.youtube.com/@guitar", "🎸 Guitar"), channel("https://www.youtube.com/@off", "Offline", UNREACHABLE)],
      playlists: [playlist(UNREACHABLE)],
    });
    const row = (name) => page.locator("aside [role=button]").filter({ hasText: name });
    await row("Mix").waitFor();
    assert.equal(await row("Guitar").locator("div").first().innerText(), "🎸");
    await row("Offline").locator("div", { hasText: /^O$/ }).waitFor();
    await row("Mix").locator("svg").first().waitFor();
    assert.equal(await row("Offline").locator("img").count(), 0);
    assert.equal(await row("Mix").locator("img").count(), 0);
  });

  test("the browser view: the count in use, a clean error, and downloads that settle", TIMEOUT, async (t) => {
    const noChannel = { id: "cat00000001", title: "Cat one", webpage_url: "https://www.youtube.com/watch?v=cat00000001" };
    const { host, page } = await open(t, {
      responses: [
        [pageArgs("ytsearch10:popular"), "page_listing.json"],
        { args: pageArgs("ytsearch37:dogs"), stderr: "ERROR: no dogs\n", exit: 1 },
        [pageArgs("ytsearch37:cats"), "page_listing.json"],
        { args: infoArgs("https://www.youtube.com/watch?v=cat00000001"), stdout: JSON.stringify(noChannel), exit: 0 },
      ],
    });
    await page.locator("aside").getByText("Browser").click();
    const card = page.locator('[data-video-id="cat00000001"]');
    await card.waitFor();

    // No download directory: the settings open, nothing is queued, and the card is usable again.
    await card.hover();
    await card.getByTitle("Download Video").click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("button", { name: "Cancel" }).click();
    await card.hover();
    await page.waitForFunction(
      () => document.querySelector('[data-video-id="cat00000001"] button[title="Download Video"]')?.disabled === false,
    );

    // No channel in the video's information: downloaded all the same, by the core's own filing.
    await host.call("set_download_directory", { directory: path.join(host.dataHome, "videos") });
    await card.getByTitle("Download Video").click();
    let queue = [];
    for (const deadline = Date.now() + 20_000; queue.length === 0 && Date.now() < deadline; ) {
      queue = await host.call("get_queue");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual(
      queue.map((item) => [item.video_id, item.channel_id]),
      [["cat00000001", "adhoc"]],
    );
    assert.equal(await page.getByText("Could not extract channel URL from video").count(), 0);

    const address = page.getByLabel("Address");
    const count = page.getByTitle("Number of search results");
    await address.fill("ytsearch37:dogs");
    await address.press("Enter");
    const bar = page.getByRole("alert");
    await bar.waitFor();
    assert.equal((await bar.innerText()).trim(), "Failed to extract videos: ERROR: no dogs.");
    assert.equal(await count.inputValue(), "37");
    await address.fill("cats");
    await address.press("Enter");
    await card.waitFor();
    assert.equal(await count.inputValue(), "37");
  });

  test("a browser card whose quality dialog was closed can download again", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    await host.call("set_download_directory", { directory: path.join(host.dataHome, "videos") });
    await host.call("set_enable_quality_selection", { enabled: true });
    await page.locator("aside").getByText("Browser").click();
    const card = page.locator('[data-video-id="cat00000001"]');
    await card.hover();
    await card.getByTitle("Download Video").click();
    const dialog = page.getByRole("dialog", { name: "Download: Cat one" });
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(
      () => document.querySelector('[data-video-id="cat00000001"] button[title="Download Video"]')?.disabled === false,
    );
    assert.deepEqual(await host.call("get_queue"), []);
  });
});
