// The built page in a real browser against the real core, through the host's
// loopback front end: assets, commands, events, grants and the token.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, rename, symlink, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildHarness } from "./harness/build.mjs";
import { appDataDir, installFakeYtDlp, launchBrowser, makeClip, missingHost, startHost } from "./host.mjs";
import { CHANNEL, installYtDlp, listingArgs, YOUTUBE } from "./ytdlp.mjs";

const TIMEOUT = { timeout: 60_000 };

describe("the page against the core", { skip: missingHost() }, () => {
  let browser;
  let harness;
  before(async () => {
    [browser, harness] = await Promise.all([launchBrowser(), buildHarness()]);
  });
  after(async () => {
    await browser?.close();
  });

  // A host of the test's own (its data laid out by `prepare`) and a browser context
  // that holds only its cookie.
  async function open(t, prepare) {
    const host = await startHost({ prepare });
    t.after(() => host.stop());
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    return { host, page, pageErrors };
  }

  // One invocation through the page's bridge, answered in order after everything the
  // page sent before it, then one frame so that state changes have rendered.
  async function roundTrip(page) {
    await page.evaluate(async () => {
      await window.__WVSHELL__.invoke("plugin:app|version", {});
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    });
  }

  test("loads its embedded assets and shows the library the core holds", TIMEOUT, async (t) => {
    const followed = {
      id: "https://www.youtube.com/@marker",
      title: "Marker Channel",
      url: "https://www.youtube.com/@marker",
      description: null,
      image: null,
    };
    const { host, page, pageErrors } = await open(t, async (dataHome) => {
      await installFakeYtDlp(dataHome, []);
      await writeFile(path.join(appDataDir(dataHome), "channels.json"), JSON.stringify([followed]));
    });

    const responses = new Map();
    page.on("response", (r) => responses.set(new URL(r.url()).pathname, r));
    const served = await page.goto(host.url);
    assert.equal(served.status(), 200);
    assert.match(served.headers()["content-type"], /^text\/html\b/);

    await page.getByText("Marker Channel").waitFor();
    // Its listing fails (the stand-in knows no answer): All still settles.
    await page.getByText("No videos available.").waitFor();

    const linked = await page.evaluate(() => ({
      script: document.querySelector("script[type=module][src]")?.getAttribute("src"),
      style: document.querySelector("link[rel=stylesheet]")?.getAttribute("href"),
    }));
    for (const [asset, pattern, type] of [
      [linked.script, /^\/assets\/index-[\w-]+\.js$/, /^text\/javascript\b/],
      [linked.style, /^\/assets\/index-[\w-]+\.css$/, /^text\/css\b/],
    ]) {
      assert.match(asset ?? "", pattern);
      const response = responses.get(asset);
      assert.ok(response, `${asset} was not requested`);
      assert.equal(response.status(), 200, asset);
      assert.match(response.headers()["content-type"], type, asset);
    }
    // The style sheet took effect, not only arrived.
    const background = await page.locator("#root > div").evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.equal(background, "rgb(0, 0, 0)");
    const sidebarWidth = await page.locator("aside").evaluate((el) => el.getBoundingClientRect().width);
    assert.equal(sidebarWidth, 256);
    assert.deepEqual(pageErrors, []);

    await page.screenshot({ path: "/tmp/trelvo-e2e.png" });
  });

  test("follows the queue updates the core emits", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    const available = await host.call("get_queue").then(
      () => true,
      () => false,
    );
    if (!available) return t.skip("the core has no queue commands yet");
    await page.goto(host.url);
    await page.getByText("Queue", { exact: true }).click();
    await page.getByText("Queue is empty").waitFor();
    // The page subscribed while starting; past this its subscription is in the core.
    await roundTrip(page);

    const entry = {
      video_id: "marker01",
      video_url: "https://www.youtube.com/watch?v=marker01",
      video_title: "Marker entry",
      channel_id: "adhoc",
      channel_name: "Ad-hoc downloads",
      status: "Completed",
      progress: "Completed",
      error: null,
      format_id: null,
    };
    // Replaced as another copy of the application replaces it, which the core tells of
    // itself: once, before the two events emitted here.
    const updates = () => host.events.filter((e) => e.event === "queue-updated").length;
    const queueFile = path.join(appDataDir(host.dataHome), "queue.json");
    await writeFile(`${queueFile}.new`, JSON.stringify([entry]));
    await rename(`${queueFile}.new`, queueFile);
    while (updates() === 0) await new Promise((resolve) => setTimeout(resolve, 10));
    await host.call("plugin:event|emit", { event: "queue-updated", payload: null });
    await host.call("plugin:event|emit", { event: "queue-updated", payload: null });
    await page.getByText("Marker entry").waitFor();
    assert.equal(await page.locator("[data-queue-item]").count(), 1);
    assert.equal(updates(), 3);
  });

  test("refuses the shell operations it is not granted and serves a file read", TIMEOUT, async (t) => {
    const { host, page } = await open(t);
    await page.goto(host.url);
    const target = path.join(host.dataHome, "written-by-page");
    const source = path.join(host.dataHome, "bytes.bin");
    const bytes = [0, 1, 127, 128, 254, 255, 10, 13];
    await writeFile(source, Uint8Array.from(bytes));

    for (const [cmd, args] of [
      ["plugin:fs|write_file", { path: target, contents: [104, 105] }],
      ["plugin:http|fetch", { clientConfig: { method: "GET", url: host.url, headers: [], data: null } }],
      ["plugin:shell|execute", { program: "touch", args: [target], options: {} }],
    ]) {
      const outcome = await page.evaluate(
        ([cmd, args]) =>
          window.__WVSHELL__.invoke(cmd, args).then(
            (result) => ({ resolved: result }),
            (error) => ({ rejected: error }),
          ),
        [cmd, args],
      );
      assert.ok("rejected" in outcome, `${cmd} resolved with ${JSON.stringify(outcome.resolved)}`);
      assert.match(outcome.rejected, /not allowed/, cmd);
      assert.ok(outcome.rejected.includes(cmd), outcome.rejected);
    }
    assert.equal(existsSync(target), false, "a refused operation wrote the file");

    const read = await page.evaluate(async (file) => {
      const result = await window.__WVSHELL__.invoke("plugin:fs|read_file", { path: file });
      return { bytes: result instanceof Uint8Array, values: Array.from(result) };
    }, source);
    assert.deepEqual(read, { bytes: true, values: bytes });
  });

  test("the core's records and event payloads carry exactly the page's keys", TIMEOUT, async (t) => {
    const clip = await makeClip(t, { audioOnly: true });
    const video = "https://www.youtube.com/watch?v=vid00000001";
    const playlist = "https://www.youtube.com/playlist?list=PLtest123";
    const { host, page, pageErrors } = await open(t, async (dataHome) => {
      // Debian's ffmpeg where the core looks for its own, for the conversion.
      await mkdir(appDataDir(dataHome), { recursive: true });
      await symlink("/usr/bin/ffmpeg", path.join(appDataDir(dataHome), "ffmpeg"));
      await installYtDlp(dataHome, [
        ...YOUTUBE,
        [listingArgs(playlist), "playlist.json"],
        { operand: video, steps: [{ progress: 2 }, { write: "mp4", bytes: "video" }], exit: 0 },
      ]);
    });
    const directory = path.join(host.dataHome, "Downloads");
    await mkdir(directory);
    await page.goto(host.url);
    await page.addScriptTag({ content: harness.script });

    // Every answer comes through the page's own bridge, as the screens get them.
    const got = await page.evaluate(
      async ({ channel, video, playlist, directory, clip }) => {
        const { api, listen } = window.harness;
        // Resolves once subscribed; `payload` then resolves with the event's first payload.
        const firstPayload = async (event) => {
          let heard;
          const payload = new Promise((resolve) => (heard = resolve));
          await listen(event, (e) => heard(e.payload));
          return { payload };
        };
        const download = await firstPayload("download-progress");
        const conversion = await firstPayload("conversion-progress");

        const records = {
          Channel: await api.addChannel(channel),
          Playlist: await api.addPlaylist(playlist),
          Video: (await api.getVideos(channel))[0],
          Settings: await api.getSettings(),
        };
        await api.setDownloadDirectory(directory);
        await api.addToQueue("vid00000001", video, "First video", channel, "Test Channel");
        records.QueueItem = (await api.getQueue())[0];
        records.DownloadProgress = await download.payload;
        let settled = records.QueueItem;
        while (settled.status === "Queued" || settled.status === "Downloading") {
          await new Promise((resolve) => setTimeout(resolve, 50));
          [settled] = await api.getQueue();
        }
        await api.convertVideoToMp3("clip", clip, () => {});
        records.ConversionProgress = await conversion.payload;
        return { records, settled, keys: window.harness.recordKeys };
      },
      { channel: CHANNEL, video, playlist, directory, clip },
    );

    assert.equal(got.records.Channel.id, CHANNEL);
    assert.equal(got.records.Playlist.id, "PLtest123");
    assert.equal(got.records.Video.id, "vid00000001");
    assert.equal(got.records.QueueItem.video_id, "vid00000001");
    assert.equal(got.settled.status, "Completed", JSON.stringify(got.settled));
    assert.match(got.records.DownloadProgress.line, /^\[download\]/);
    assert.match(got.records.ConversionProgress.line, /time=|Duration:/);
    // Setup messages come only from fetching yt-dlp, which would mean leaving loopback.
    assert.deepEqual(
      Object.keys(got.records).sort(),
      Object.keys(got.keys)
        .filter((name) => name !== "SetupProgress")
        .sort(),
    );
    for (const [name, record] of Object.entries(got.records)) {
      assert.deepEqual(Object.keys(record), got.keys[name], `${name}: ${JSON.stringify(record)}`);
    }
    assert.deepEqual(pageErrors, []);
  });

  test("refuses the page and the bridge to a client without the token", TIMEOUT, async (t) => {
    const host = await startHost();
    t.after(() => host.stop());
    const { origin } = new URL(host.url);

    const admitted = await request(host.url);
    assert.equal(admitted.status, 200);
    const cookie = admitted.headers["set-cookie"]?.[0]?.split(";")[0];
    assert.match(cookie ?? "", /^\w+=\w+$/, "no token cookie handed out");
    const [name] = cookie.split("=");
    const script = /src="(\/assets\/[^"]+\.js)"/.exec(admitted.body)?.[1];
    assert.ok(script, "index.html names no script");

    for (const [target, headers, status] of [
      ["/index.html", {}, 403],
      ["/", {}, 403],
      [script, {}, 403],
      ["/index.html?token=0123", {}, 403],
      ["/index.html", { cookie: `${name}=0123` }, 403],
      ["/index.html", { cookie }, 200],
      [script, { cookie }, 200],
    ]) {
      const { status: got } = await request(origin + target, headers);
      assert.equal(got, status, `${target} with ${JSON.stringify(headers)}`);
    }

    for (const [headers, status] of [
      [{}, 403],
      [{ cookie: `${name}=0123` }, 403],
      [{ cookie }, 101],
    ]) {
      assert.equal(await bridgeHandshake(origin, headers), status, JSON.stringify(headers));
    }
  });
});

// A plain GET that follows nothing and sends only the headers given.
function request(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
      })
      .on("error", reject);
  });
}

// Opens a WebSocket handshake to the bridge; resolves with the status it is answered with.
function bridgeHandshake(origin, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}/__wvshell/bridge`, {
      headers: {
        connection: "Upgrade",
        upgrade: "websocket",
        "sec-websocket-version": "13",
        "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==",
        ...headers,
      },
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}
