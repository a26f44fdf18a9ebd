// The browser view and the two dialogs in a real browser against the real core, with
// the scripted yt-dlp for YouTube and Debian's yt-dlp for a clip served on loopback.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildHarness } from "./harness/build.mjs";
import { launchBrowser, missingHost, openHostPage, startHost } from "./host.mjs";
import {
  CHANNEL,
  CLIP_FIRST_FORMAT,
  CLIP_LABELS,
  installYtDlp,
  serveClip,
  YOUTUBE,
  ytdlpCalls,
} from "./ytdlp.mjs";

const TIMEOUT = { timeout: 90_000 };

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
    const { page, pageErrors } = await openHostPage(t, browser, host);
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
    const link = await serveClip(t);
    const video = { id: "clip", title: "Loopback clip", link, description: null, pub_date: null, thumbnail: null };

    const { page, log } = await open(t, "quality", { video, settings: { directory: "videos", quality: true } });
    await page.getByText("Download: Loopback clip").waitFor();
    const choices = page.getByRole("dialog").locator("button:not([aria-label=Close])");
    await choices.first().waitFor({ timeout: 60_000 });
    const labels = await choices.evaluateAll((buttons) => buttons.map((b) => b.querySelector("p")?.textContent));
    assert.deepEqual(labels, CLIP_LABELS);

    await choices.first().click();
    await page.waitForFunction(() => window.harnessLog.length >= 2);
    assert.deepEqual(await log(), [["downloadStart", "clip", CLIP_FIRST_FORMAT], ["close"]]);
  });
});
