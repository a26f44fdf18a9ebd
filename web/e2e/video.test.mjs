// Downloaded files play from the core's loopback video server in a real browser:
// Chromium's media element asks for byte ranges and seeks inside the file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, missingHost, startHost } from "./host.mjs";

const TIMEOUT = { timeout: 120_000 };
const IDENTIFIER = "app.trelvo.desktop";

// A clip of `seconds` with a key frame every second, so a seek lands near its target.
function makeClip(file, codecs, seconds = 6) {
  execFileSync("ffmpeg", [
    "-v", "error",
    "-f", "lavfi", "-i", `testsrc=size=160x120:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-g", "25", ...codecs, "-shortest", "-y", file,
  ]);
}

describe("downloaded videos in a media element", { skip: missingHost() }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const [name, codecs] of [
    ["clip.webm", ["-c:v", "libvpx", "-b:v", "200k", "-c:a", "libvorbis"]],
    ["clip.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"]],
  ]) {
    test(`${name} plays from get_video_url's address and seeks to its middle`, TIMEOUT, async (t) => {
      const host = await startHost();
      t.after(() => host.stop());
      const media = path.join(host.dataHome, "media");
      mkdirSync(media, { recursive: true });
      const file = path.join(media, name);
      makeClip(file, codecs);
      const data = path.join(host.dataHome, IDENTIFIER);
      mkdirSync(data, { recursive: true });
      const record = { video_id: "v1", channel_id: "adhoc", file_path: file, downloaded_at: "2024-05-01T10:00:00+00:00" };
      writeFileSync(path.join(data, "downloads.json"), JSON.stringify({ v1: record }, null, 2));

      const url = await host.call("get_video_url", { videoId: "v1" });
      assert.match(url, /^http:\/\/localhost:\d+\/video\/[0-9a-f]+$/);
      const hash = url.slice(url.lastIndexOf("/") + 1);

      const context = await browser.newContext();
      t.after(() => context.close());
      const page = await context.newPage();
      // The page the core serves, on another origin than the video server: the
      // cross-origin request goes through the permissive layer.
      await page.goto(host.url);
      const reached = await page.evaluate(async (src) => {
        try {
        const video = document.createElement("video");
        video.crossOrigin = "anonymous";
        video.preload = "auto";
        video.muted = true;
        document.body.append(video);
        const once = (event) =>
          new Promise((resolve, reject) => {
            video.addEventListener(event, resolve, { once: true });
            video.addEventListener("error", () => reject(new Error(`media error ${video.error?.code}: ${video.error?.message}`)), { once: true });
          });
        const loaded = once("loadedmetadata");
        video.src = src;
        await loaded;
        const middle = video.duration / 2;
        // A canplay queued for the start can still arrive once the seek began, so
        // the seek's own end is what is waited for, and then enough data after it.
        const seeked = once("seeked");
        video.currentTime = middle;
        await seeked;
        if (video.readyState < 3) await once("canplay");
        return { duration: video.duration, middle, currentTime: video.currentTime, readyState: video.readyState };
        } catch (e) { return { error: String(e) }; }
      }, url);
      assert.equal(reached.error, undefined, host.log);
      assert.ok(reached.duration > 5, JSON.stringify(reached));
      assert.ok(Math.abs(reached.currentTime - reached.middle) < 0.5, JSON.stringify(reached));
      assert.ok(reached.readyState >= 3, JSON.stringify(reached));

      // The element asked for ranges of this file, and the server served them.
      const served = host.log.split("\n").filter((line) => line.startsWith("Serving range: "));
      assert.ok(host.log.includes(`Video request for hash: ${hash}`), host.log);
      assert.ok(served.length >= 1, host.log);
      assert.ok(host.log.includes("Range header: \"bytes="), host.log);
    });
  }
});
