// Benchmark, run by hand: node e2e/bench-screens.mjs (TRELVO_HOST as for the e2e tests).
// 1. The browser view with 100 search results: from the core's answer reaching the
//    page to the cards painted, against painting the same cards' markup from a static
//    list (innerHTML), alternated in one page.
// 2. The quality dialog's filter on a real 200-format list from Debian's yt-dlp,
//    against parsing that document (which the bridge does for every format fetch).
import http from "node:http";
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { buildHarness } from "./harness/build.mjs";
import { launchBrowser, startHost } from "./host.mjs";
import { installYtDlp, pageArgs } from "./ytdlp.mjs";

const ROUNDS = 21;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const scratch = await mkdtemp(path.join(tmpdir(), "trelvo-bench-"));
const listing = path.join(scratch, "hundred.json");
const entries = Array.from({ length: 100 }, (_, i) => {
  const id = `bench${String(i).padStart(6, "0")}`;
  return { _type: "url", id, url: `https://www.youtube.com/watch?v=${id}`, title: `Benchmark video number ${i}`, thumbnails: [{ url: `https://i.ytimg.com/vi/${id}/hqdefault.jpg` }] };
});
await writeFile(listing, JSON.stringify({ _type: "playlist", id: "bench", entries }));

const variants = Array.from({ length: 200 }, (_, i) => {
  const height = 144 + 8 * (i % 120);
  const audio = i % 3 === 0 ? "" : ",mp4a.40.2";
  const video = ["avc1.4d401f", "vp09.00.10.08", "hev1.1.6.L93", "av01.0.05M.08"][i % 4];
  return `#EXT-X-STREAM-INF:BANDWIDTH=${100000 + i * 1000},RESOLUTION=${Math.round((height * 16) / 9)}x${height},CODECS="${video}${audio}"\nv${i}.m3u8`;
});
const server = http.createServer((_req, res) => res.end(["#EXTM3U", ...variants, ""].join("\n")));
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

const [browser, harness] = await Promise.all([launchBrowser(), buildHarness()]);
const host = await startHost({
  prepare: (dir) =>
    installYtDlp(dir, [
      [pageArgs("ytsearch10:popular"), listing],
      [pageArgs("ytsearch10:a"), listing],
      [pageArgs("ytsearch10:b"), listing],
    ]),
});
try {
  const page = await (await browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
  await page.goto(host.url);
  await page.addStyleTag({ content: harness.style });
  await page.addScriptTag({ content: harness.script });
  await page.evaluate(() => window.harness.mount("browser"));
  await page.locator("[data-video-id]").nth(99).waitFor();

  const fromCore = [];
  const fromStatic = [];
  for (let round = 0; round < ROUNDS; round++) {
    fromCore.push(
      await page.evaluate(async (target) => {
        const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const before = window.harness.answeredAt;
        const field = document.querySelector("[aria-label=Address]");
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, target);
        field.dispatchEvent(new Event("input", { bubbles: true }));
        document.querySelector("[title=Go]").click();
        while (window.harness.answeredAt === before || document.querySelectorAll("[data-video-id]").length < 100) {
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
        await painted();
        return performance.now() - window.harness.answeredAt;
      }, round % 2 ? "a" : "b"),
    );
    fromStatic.push(
      await page.evaluate(async () => {
        const painted = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const grid = document.querySelector("[data-video-id]").parentElement;
        const markup = grid.outerHTML;
        const holder = document.createElement("div");
        grid.parentElement.append(holder);
        const start = performance.now();
        holder.innerHTML = markup;
        holder.getBoundingClientRect();
        await painted();
        const took = performance.now() - start;
        holder.remove();
        return took;
      }),
    );
  }
  const core = median(fromCore);
  const floor = median(fromStatic);
  console.log(`100 cards: answer to paint ${core.toFixed(1)} ms, static markup ${floor.toFixed(1)} ms, ratio ${(core / floor).toFixed(2)}`);

  const document = await host.call("get_video_formats", { videoUrl: `http://127.0.0.1:${server.address().port}/master.m3u8` });
  const figures = await page.evaluate((text) => {
    const runs = 200;
    let start = performance.now();
    for (let i = 0; i < runs; i++) JSON.parse(text);
    const parse = (performance.now() - start) / runs;
    const formats = JSON.parse(text).formats;
    start = performance.now();
    let kept = 0;
    for (let i = 0; i < runs; i++) kept = window.harness.compatibleFormats(formats).length;
    const filter = (performance.now() - start) / runs;
    return { count: formats.length, kept, parse, filter };
  }, document);
  console.log(
    `${figures.count} formats (${figures.kept} offered): filter ${(figures.filter * 1000).toFixed(1)} µs, ` +
      `parse ${(figures.parse * 1000).toFixed(1)} µs, ratio ${(figures.filter / figures.parse).toFixed(2)}`,
  );
} finally {
  await host.stop();
  await browser.close();
  server.close();
}
