// Benchmark of the video grid against the real core (not part of the test run):
//
//   TRELVO_HOST=$PWD/../build/test/tests/trelvo-host npm run bench
//
// 1. All with 10,000 videos over 50 channels, listed once through the core so that
//    every list then comes from its cache: time from selecting All to the first card,
//    against the floor of rendering the same 10,000 cards from the list the page
//    already holds (offline mode off again, which re-renders without a core call).
// 2. A download's burst of "queue-updated" events, 50 a second for 20 seconds, while
//    All is shown: how many core calls the page makes and how much main-thread time it
//    spends, against the number of events.
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { installFakeYtDlp, launchBrowser, missingHost, startHost } from "./host.mjs";

const CHANNELS = 50;
const PER_CHANNEL = 200;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const EVENTS_PER_SECOND = 50;
const BURST_SECONDS = Number(process.env.BENCH_BURST_SECONDS || 20);

const channelId = (c) => `UC${String(c).padStart(22, "0")}`;
const channelUrl = (c) => `https://www.youtube.com/channel/${channelId(c)}`;
const uploadsUrl = (c) => `https://www.youtube.com/playlist?list=UU${channelId(c).slice(2)}`;

function listing(c) {
  const day = (i) => new Date(Date.UTC(2020, 0, 1) + (i * CHANNELS + c) * 3_600_000).toISOString().slice(0, 10);
  return {
    _type: "playlist",
    channel: `Bench channel ${c}`,
    thumbnails: [{ url: "data:image/gif;base64,R0lGODlhAQABAAAAACw=" }],
    entries: Array.from({ length: PER_CHANNEL }, (_, i) => ({
      id: `b${String(c).padStart(3, "0")}v${String(i).padStart(6, "0")}`,
      url: `https://www.youtube.com/watch?v=b${c}v${i}`,
      title: `Bench video ${i} of channel ${c}`,
      upload_date: day(i).replaceAll("-", ""),
      thumbnails: [{ url: "data:image/gif;base64,R0lGODlhAQABAAAAACw=" }],
    })),
  };
}

async function prepare(dataHome) {
  const responses = [];
  for (let c = 0; c < CHANNELS; c++) {
    const file = path.join(dataHome, `listing-${c}.json`);
    await writeFile(file, JSON.stringify(listing(c)));
    responses.push({ args: ["--flat-playlist", "-J", "--playlist-end", "200", "--", uploadsUrl(c)], stdout_file: file });
  }
  await installFakeYtDlp(dataHome, responses);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const why = missingHost();
  if (why) throw new Error(why);
  const host = await startHost({ prepare });
  const browser = await launchBrowser();
  try {
    // Followed and listed once, so the page's lists all come from the cache.
    for (let c = 0; c < CHANNELS; c++) await host.call("add_channel", { url: channelUrl(c) });
    await Promise.all(Array.from({ length: CHANNELS }, (_, c) => host.call("get_videos", { url: channelUrl(c) })));

    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    // The bridge object is frozen, so the page's core calls are counted on its socket.
    const sent = { counts: {}, last: performance.now() };
    page.on("websocket", (socket) => {
      socket.on("framesent", ({ payload }) => {
        sent.last = performance.now();
        try {
          const { cmd } = JSON.parse(payload);
          if (cmd) sent.counts[cmd] = (sent.counts[cmd] ?? 0) + 1;
        } catch {
          // not a command frame
        }
      });
      socket.on("framereceived", () => (sent.last = performance.now()));
    });
    // Waits until nothing has crossed the bridge for a while: every pass of the checks has ended.
    const quiet = async () => {
      while (performance.now() - sent.last < 1500) await page.waitForTimeout(250);
    };
    await page.goto(host.url);
    const cards = page.locator("[data-video-id]");
    await page.waitForFunction((n) => document.querySelectorAll("[data-video-id]").length === n, CHANNELS * PER_CHANNEL, {
      timeout: 120_000,
    });

    // From the click's dispatch in the page (not from the driver's side, whose
    // actionability checks would count) to the first card in the document.
    const firstCard = async (action) => {
      await page.waitForFunction(() => document.querySelector("[data-video-id]") === null, null, { timeout: 120_000 });
      const shown = page.evaluate(
        () =>
          new Promise((resolve) => {
            let clicked = 0;
            document.addEventListener("click", () => (clicked = performance.now()), { capture: true, once: true });
            new MutationObserver((_, observer) => {
              if (clicked && document.querySelector("[data-video-id]") !== null) {
                observer.disconnect();
                resolve(performance.now() - clicked);
              }
            }).observe(document.body, { childList: true, subtree: true });
          }),
      );
      await action();
      return shown;
    };

    const all = [];
    const floor = [];
    const toggle = page.getByRole("switch", { name: "Offline mode" });
    for (let round = 0; round < ROUNDS; round++) {
      await page.getByText("Queue", { exact: true }).click();
      await quiet();
      all.push(await firstCard(() => page.getByText("All", { exact: true }).click()));
      await cards.nth(CHANNELS * PER_CHANNEL - 1).waitFor({ timeout: 120_000 });
      await quiet();
      await toggle.click();
      await quiet();
      floor.push(await firstCard(() => toggle.click()));
      await cards.nth(CHANNELS * PER_CHANNEL - 1).waitFor({ timeout: 120_000 });
      await quiet();
    }
    const allMs = median(all);
    const floorMs = median(floor);
    console.log(`first cards of All: ${allMs.toFixed(0)} ms; from a static list: ${floorMs.toFixed(0)} ms;` +
      ` ratio ${(allMs / floorMs).toFixed(2)} (aim <= 1.5)`);

    // The burst: the page's core calls and main-thread time while the core emits the events.
    await quiet();
    sent.counts = {};
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const taskTime = async () =>
      (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    const before = await taskTime();
    const events = EVENTS_PER_SECOND * BURST_SECONDS;
    const started = performance.now();
    for (let i = 0; i < events; i++) {
      const due = started + (i * 1000) / EVENTS_PER_SECOND;
      const wait = due - performance.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
      void host.call("plugin:event|emit", { event: "queue-updated", payload: null });
    }
    await quiet();
    const busy = (await taskTime()) - before;
    const elapsed = (performance.now() - started) / 1000;
    const calls = sent.counts;
    const passes = calls.get_queue ?? 0;
    console.log(`burst: ${events} events over ${BURST_SECONDS} s; page made ${JSON.stringify(calls)}`);
    console.log(`  get_queue calls per event: ${(passes / events).toFixed(3)} (one per event without coalescing);` +
      ` main-thread time ${busy.toFixed(1)} s over ${elapsed.toFixed(1)} s (the burst and the last passes)`);
    await context.close();
  } finally {
    await browser.close();
    await host.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
