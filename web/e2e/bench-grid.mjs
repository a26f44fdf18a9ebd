// Benchmark of the video grid against the real core (not part of the test run):
//
//   TRELVO_HOST=$PWD/../build/test/tests/trelvo-host npm run bench
//
// With 10,000 videos over 50 channels (listed once through the core, so that every
// list then comes from its cache), while a neutral spot of the page is clicked every
// 100 ms, it prints for each phase the longest main-thread task (Long Tasks API: none
// under 50 ms is seen) and the slowest click-to-next-frame time:
// 1. Opening All, beside the floors of putting static markup of the same cards into
//    the page: all 10,000 (what a grid that renders every card pays) and the 24 that
//    fill the window (what any grid pays).
// 2. A download's burst of "queue-updated" events, 50 a second for 20 seconds, while
//    All is shown, beside the same time with the page idle just before; with the
//    main-thread share of each and the core calls the page made. Each phase starts
//    once the page is quiet (nothing on the bridge, the main thread idle), and the
//    benchmark warns when the idle floor was busy all the same.
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { installFakeYtDlp, launchBrowser, missingHost, startHost } from "./host.mjs";

const CHANNELS = 50;
const PER_CHANNEL = 200;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const EVENTS_PER_SECOND = 50;
const BURST_SECONDS = Number(process.env.BENCH_BURST_SECONDS || 20);
// Quiet: no bridge traffic and under QUIET_SHARE of the main thread busy for QUIET_SPAN_MS.
const QUIET_SPAN_MS = 1500;
const QUIET_SHARE = 0.03;
const QUIET_WITHIN_MS = 120_000;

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
const max = (values) => Math.max(0, ...values);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Installed before the page's own scripts: long tasks, and for each click the time
// from its press to the frame after the press's handlers ran (a page that changes
// between press and release dispatches no click event at all).
function instrument() {
  window.__bench = { tasks: [], clicks: [] };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.tasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
  document.addEventListener(
    "mousedown",
    (event) => {
      const at = event.timeStamp;
      requestAnimationFrame(() => window.__bench.clicks.push({ at, took: performance.now() - at }));
    },
    { capture: true },
  );
}

async function main() {
  const why = missingHost();
  if (why) throw new Error(why);
  const host = await startHost({ prepare });
  const browser = await launchBrowser();
  try {
    for (let c = 0; c < CHANNELS; c++) await host.call("add_channel", { url: channelUrl(c) });
    await Promise.all(Array.from({ length: CHANNELS }, (_, c) => host.call("get_videos", { url: channelUrl(c) })));

    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(instrument);
    // The bridge object is frozen, so the page's core calls are counted on its socket,
    // each call of a batch, and each element of a command's many arguments, on its own.
    const sent = { counts: {}, messages: 0, last: performance.now() };
    page.on("websocket", (socket) => {
      socket.on("framesent", ({ payload }) => {
        sent.last = performance.now();
        sent.messages++;
        try {
          const message = JSON.parse(payload);
          const add = (cmd, n) => cmd && (sent.counts[cmd] = (sent.counts[cmd] ?? 0) + n);
          if (message.each) add(message.cmd, message.each.length);
          else for (const { cmd } of message.batch ?? [message]) add(cmd, 1);
        } catch {
          // not a command frame
        }
      });
      socket.on("framereceived", () => (sent.last = performance.now()));
    });
    // The page's main-thread time so far, in seconds.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const taskTime = async () =>
      (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    // Waits until nothing has crossed the bridge for a while and the main thread has been
    // idle meanwhile: every pass of the checks has ended, and so has the work of the
    // answers (a list of thousands is parsed, merged and laid out without a word on the
    // bridge). Gives up after a while, saying how busy the page still was.
    // While the logo is being clicked the clicks keep the main thread busy themselves:
    // then only the bridge is waited for (`idle` false).
    const quiet = async (idle = true) => {
      const deadline = performance.now() + QUIET_WITHIN_MS;
      for (;;) {
        const busyBefore = await taskTime();
        const from = performance.now();
        await page.waitForTimeout(QUIET_SPAN_MS);
        const share = ((await taskTime()) - busyBefore) / ((performance.now() - from) / 1000);
        if (performance.now() - sent.last >= QUIET_SPAN_MS && (!idle || share < QUIET_SHARE)) return null;
        if (performance.now() > deadline) return share;
      }
    };
    await page.goto(host.url);
    await page.locator("[data-video-id]").first().waitFor({ timeout: 120_000 });
    await quiet();

    // The sidebar's logo: clicking it does nothing.
    const spot = await page.locator("aside > div").first().boundingBox();
    const now = () => page.evaluate(() => performance.now());
    // Runs `action` while clicking; the longest task and slowest click within it.
    const phase = async (action) => {
      const from = await now();
      let clicking = true;
      const clicker = (async () => {
        while (clicking) {
          await page.mouse.click(spot.x + spot.width / 2, spot.y + spot.height / 2);
          await sleep(100);
        }
      })();
      const result = await action();
      clicking = false;
      await clicker;
      const to = await now();
      const { tasks, clicks } = await page.evaluate(() => window.__bench);
      const inside = (t) => t >= from && t <= to;
      return {
        longest: max(tasks.filter((t) => inside(t.start)).map((t) => t.duration)),
        click: max(clicks.filter((c) => inside(c.at)).map((c) => c.took)),
        result,
      };
    };
    const showAll = async () => {
      await page.getByText("All", { exact: true }).click();
      await page.locator("[data-video-id]").first().waitFor({ timeout: 120_000 });
      await quiet();
    };
    // Static markup of `count` cards like the first one, in a grid over the page, until painted.
    const staticCards = (count) =>
      page.evaluate(async (n) => {
        const card = document.querySelector("[data-video-id]").outerHTML;
        const holder = document.createElement("div");
        holder.className = "fixed inset-0 overflow-y-auto bg-black p-6";
        holder.innerHTML = `<div class="grid grid-cols-1 gap-6 md:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">${card.repeat(n)}</div>`;
        document.body.append(holder);
        holder.getBoundingClientRect();
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        await new Promise((resolve) => setTimeout(resolve, 1500));
        holder.remove();
      }, count);

    const figures = { all: [], every: [], window: [] };
    for (let round = 0; round < ROUNDS; round++) {
      await page.getByText("Queue", { exact: true }).click();
      await quiet();
      figures.all.push(await phase(showAll));
      figures.every.push(await phase(() => staticCards(CHANNELS * PER_CHANNEL)));
      figures.window.push(await phase(() => staticCards(24)));
    }
    const show = (name, list) =>
      `${name}: longest task ${median(list.map((f) => f.longest)).toFixed(0)} ms, slowest click ${median(list.map((f) => f.click)).toFixed(0)} ms`;
    const ratio = (a, b) => (median(b.map((f) => f.longest)) > 0 ? (median(a.map((f) => f.longest)) / median(b.map((f) => f.longest))).toFixed(2) : "-");
    console.log(`opening All with ${CHANNELS * PER_CHANNEL} videos, median of ${ROUNDS} rounds (aim: tasks and clicks <= 100 ms)`);
    console.log(`  ${show("All", figures.all)}`);
    console.log(`  ${show("floor, static list of all cards", figures.every)}; All/that ${ratio(figures.all, figures.every)}`);
    console.log(`  ${show("floor, static list of a window of cards", figures.window)}; All/that ${ratio(figures.all, figures.window)}`);

    // The burst, and the same time idle: tasks, clicks, main-thread share and core calls,
    // in a fresh page: what the floors above left for the collector is no part of them.
    await page.reload();
    await page.locator("[data-video-id]").first().waitFor({ timeout: 120_000 });
    const events = EVENTS_PER_SECOND * BURST_SECONDS;
    const measured = async (action) => {
      const unsettled = await quiet();
      if (unsettled !== null)
        console.log(`  warning: the page was still ${(100 * unsettled).toFixed(1)} % busy when this phase began`);
      sent.counts = {};
      sent.messages = 0;
      const before = await taskTime();
      const started = performance.now();
      const result = await phase(action);
      const busy = (await taskTime()) - before;
      const elapsed = (performance.now() - started) / 1000;
      return { ...result, share: busy / elapsed, busy, elapsed, calls: { ...sent.counts }, messages: sent.messages };
    };
    const idle = await measured(() => sleep(BURST_SECONDS * 1000));
    const burst = await measured(async () => {
      const started = performance.now();
      for (let i = 0; i < events; i++) {
        const due = started + (i * 1000) / EVENTS_PER_SECOND;
        const wait = due - performance.now();
        if (wait > 0) await sleep(wait);
        void host.call("plugin:event|emit", { event: "queue-updated", payload: null });
      }
      await quiet(false);
    });
    const line = (name, f) =>
      `  ${name}: longest task ${f.longest.toFixed(0)} ms, slowest click ${f.click.toFixed(0)} ms, main thread ` +
      `${f.busy.toFixed(2)} s of ${f.elapsed.toFixed(1)} s (${(100 * f.share).toFixed(1)} %)`;
    console.log(`burst: ${events} events over ${BURST_SECONDS} s (aim: tasks and clicks <= 100 ms, main thread <= 10 %)`);
    console.log(line("burst", burst));
    console.log(line("floor, idle page", idle) + `; burst/idle share ${(burst.share / idle.share).toFixed(1)}`);
    // A floor with work of its own running is no floor: the ratio above then means nothing.
    // Its clicks cost a frame each, as in the burst; a long task, or a share above the
    // burst's, is work of its own.
    if (idle.longest >= 50 || idle.share >= burst.share)
      console.log(
        `  warning: the idle floor was not quiet (main thread ${(100 * idle.share).toFixed(1)} %, longest task ` +
          `${idle.longest.toFixed(0)} ms, slowest click ${idle.click.toFixed(0)} ms); the burst/idle ratio means nothing`,
      );
    // Every pass asks about every video once; the root view's own get_queue calls are no pass.
    const passes = (burst.calls.is_video_downloaded ?? 0) / (CHANNELS * PER_CHANNEL);
    console.log(`  the page made ${JSON.stringify(burst.calls)} in ${burst.messages} bridge messages;` +
      ` passes per event ${(passes / events).toFixed(3)}`);
    if (passes > 0) {
      const above = burst.busy - idle.share * burst.elapsed;
      console.log(`  a pass: ${((1000 * above) / passes).toFixed(1)} ms of main thread above the idle floor,` +
        ` ${((1000 * burst.elapsed) / passes).toFixed(0)} ms from start to start`);
    }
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
