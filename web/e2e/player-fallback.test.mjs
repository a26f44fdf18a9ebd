// The player in a real browser against the real core whose video server never answers
// (its port held by a listener that takes connections and says nothing): a download
// too large to play from memory is told by its size, never read into the page, where
// reading 300 MB crashed Chromium's renderer; one under the bound is read and played
// from a blob.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, open as openFile, stat, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { appDataDir, installFakeYtDlp, launchBrowser, missingHost, startHost } from "./host.mjs";

const TIMEOUT = { timeout: 120_000 };
const NOT_STREAMED = "The file could not be streamed: the video server did not answer.";
const MiB = 1024 * 1024;

/** A listener on a free loopback port that keeps every connection and never answers. */
async function silentListener(t) {
  const sockets = new Set();
  const server = createServer((socket) => sockets.add(socket));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    server.close();
  });
  return server.address().port;
}

describe("the player when the video server does not answer", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("a 300 MB download is said to be unstreamed and a 3.9 MiB one is played from memory", TIMEOUT, async (t) => {
    const port = await silentListener(t);
    // The host takes its video server's port from its environment, and no other.
    process.env.TRELVO_VIDEO_SERVER_PORT = String(port);
    process.env.TRELVO_VIDEO_SERVER_PORT_ONLY = "1";
    const files = {};
    const host = await startHost({
      prepare: async (dataHome) => {
        await installFakeYtDlp(dataHome, []);
        const media = path.join(dataHome, "Ad-hoc downloads");
        await mkdir(media, { recursive: true });
        // Sparse: its 300 MB are never written.
        files.large = path.join(media, "Large download.mp4");
        const large = await openFile(files.large, "w");
        await large.truncate(300 * MiB);
        await large.close();
        // Noise, which the encoder cannot squeeze: about 3.9 MiB.
        files.near = path.join(media, "Near the bound.webm");
        await promisify(execFile)("ffmpeg", [
          ...["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "nullsrc=s=320x180:r=25,geq=random(1)*255:128:128"],
          ...["-t", "17.5", "-c:v", "libvpx", "-deadline", "realtime", "-b:v", "1640k", "-minrate", "1640k", "-maxrate", "1640k"],
          files.near,
        ]);
        const record = (id, file) => ({ video_id: id, channel_id: "adhoc", file_path: file, downloaded_at: "2024-05-01T10:00:00+00:00" });
        await writeFile(
          path.join(appDataDir(dataHome), "downloads.json"),
          JSON.stringify({ large000001: record("large000001", files.large), near0000001: record("near0000001", files.near) }),
        );
      },
    });
    delete process.env.TRELVO_VIDEO_SERVER_PORT;
    delete process.env.TRELVO_VIDEO_SERVER_PORT_ONLY;
    t.after(() => host.stop());

    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    let crashed = false;
    page.on("crash", () => (crashed = true));
    const reads = [];
    await page.routeWebSocket(/\/__wvshell\/bridge/, (ws) => {
      const core = ws.connectToServer();
      ws.onMessage((message) => {
        const call = JSON.parse(message);
        if (call.cmd === "plugin:fs|read_file") reads.push(call.args.path);
        core.send(message);
      });
      core.onMessage((message) => ws.send(message));
    });
    await page.goto(host.url);

    const play = async (id) => {
      const card = page.locator(`[data-video-id="${id}"]`);
      await card.locator('[data-badge="downloaded"]').waitFor();
      await card.hover();
      await card.getByTitle("Play Video").click();
      return page.getByRole("dialog", { name: id === "large000001" ? "Large download" : "Near the bound" });
    };

    const large = await play("large000001");
    await large.getByText(NOT_STREAMED).waitFor({ timeout: 10_000 });
    assert.equal(crashed, false, "the page's renderer crashed");
    assert.deepEqual(reads, [], "the large file was read into the page");
    await large.getByRole("button", { name: "Close" }).click();
    await large.waitFor({ state: "detached" });

    const near = await play("near0000001");
    const size = (await stat(files.near)).size;
    assert.ok(size > 3.5 * MiB && size < 4 * MiB, `the clip is ${size} bytes`);
    await page.waitForFunction(() => document.querySelector("video")?.getAttribute("src")?.startsWith("blob:"), null, { timeout: 10_000 });
    await page.waitForFunction(() => (document.querySelector("video")?.currentTime ?? 0) > 0.25, null, { timeout: 10_000 });
    assert.deepEqual(reads, [files.near]);
    assert.equal(await near.getByText("Failed to play video").count(), 0);
  });
});
