import { act, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BrowserView } from "../components/BrowserView";
import { QueueView } from "../components/QueueView";
import { VideoGrid } from "../components/VideoGrid";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { installIntersectionObserver } from "../test/intersection";
import { PACE_MS, readQueue, useQueueFeed, type QueueRead } from "./queueFeed";
import type { QueueItem, Video } from "./types";

const video: Video = {
  id: "v",
  title: "Title v",
  link: "https://www.youtube.com/watch?v=v",
  description: null,
  pub_date: null,
  thumbnail: null,
};

const entry = (status: QueueItem["status"], progress = ""): QueueItem => ({
  video_id: "v",
  video_url: video.link,
  video_title: "Title v",
  channel_id: "c",
  channel_name: "C",
  status,
  progress,
  error: null,
  format_id: null,
});

let shell: FakeShell;
let queue: QueueItem[];
beforeEach(() => {
  shell = installFakeShell();
  installIntersectionObserver();
  queue = [entry("Queued")];
  shell.respond("get_queue", () => queue);
  shell.respond("is_video_downloaded", () => false);
  shell.respond("extract_videos_from_page", () => [video]);
});

const reads = () => shell.calls.filter((c) => c.cmd === "get_queue").length;

async function settled() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

/** A listener of its own beside the views, recording every read handed to it. */
function Recorder({ into }: { into: QueueRead[] }) {
  useQueueFeed((read) => into.push(read));
  return null;
}

const view = (name: string) => screen.getByTestId(name);
const grid = () => view("grid").querySelector('[data-video-id="v"]') as HTMLElement;
const gridButtons = () => within(grid()).queryAllByRole("button").map((b) => b.getAttribute("title"));
const statusLine = () => document.querySelector('[data-queue-item="v"] [data-status-line]')?.textContent;
// The browser card's download button, which says what the queue holds.
const browserButton = () => within(view("browser")).getByTitle(/^(Download Video|Queued|Downloading...|Downloaded)$/) as HTMLButtonElement;

// Every view that shows the queue, as the page can have them at once, each counting
// its renders, with two more listeners of their own.
async function mountAll() {
  const renders = { queue: 0, grid: 0, browser: 0 };
  const count = (id: string) => void (renders[id as keyof typeof renders] += 1);
  const first: QueueRead[] = [];
  const second: QueueRead[] = [];
  render(
    <>
      <div data-testid="queue">
        <Profiler id="queue" onRender={count}>
          <QueueView />
        </Profiler>
      </div>
      <div data-testid="grid">
        <Profiler id="grid" onRender={count}>
          <VideoGrid videos={[video]} isLoading={false} offlineMode={false} onDownload={vi.fn()} onPlayVideo={vi.fn()} />
        </Profiler>
      </div>
      <div data-testid="browser">
        <Profiler id="browser" onRender={count}>
          <BrowserView onPlayVideo={vi.fn()} onAddChannel={vi.fn()} onDownloadVideo={vi.fn()} />
        </Profiler>
      </div>
      <Recorder into={first} />
      <Recorder into={second} />
    </>,
  );
  const shown = queue[0];
  await waitFor(() => expect(statusLine()).toBe(shown.status === "Downloading" ? shown.progress : shown.status));
  await waitFor(() => expect(gridButtons()).toContain(shown.status === "Downloading" ? "Downloading..." : shown.status));
  await settled();
  return { renders, first, second };
}

describe("the shared read of the queue", () => {
  it("reads once per event for every view shown, and hands each listener the same answer", async () => {
    const { first, second } = await mountAll();
    const before = reads();
    first.length = 0;
    second.length = 0;

    queue = [entry("Downloading", "[download]  5.0%")];
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(statusLine()).toBe("[download]  5.0%"));
    await settled();
    expect(reads() - before).toBe(1);
    expect(first).toEqual([{ ok: true, value: queue }]);
    expect(second[0]).toBe(first[0]);
    expect(gridButtons()).toContain("Downloading...");
    expect(browserButton().disabled).toBe(true);
  });

  it("turns the events that come during a read into one more read, which every listener gets", async () => {
    const { first, second } = await mountAll();
    const before = reads();
    first.length = 0;
    second.length = 0;
    const held = deferred<QueueItem[]>();
    shell.respond("get_queue", () => held.promise);

    for (let i = 0; i < 5; i++) act(() => shell.emit("queue-updated", null));
    expect(reads() - before).toBe(1);
    queue = [entry("Downloading", "[download] 60.0%")];
    shell.respond("get_queue", () => queue);
    await act(async () => held.resolve([entry("Downloading", "[download] 10.0%")]));
    await waitFor(() => expect(statusLine()).toBe("[download] 60.0%"));
    await settled();
    expect(reads() - before).toBe(2);
    expect(first.map((read) => read.ok && read.value[0].progress)).toEqual(["[download] 10.0%", "[download] 60.0%"]);
    expect(second).toEqual(first);
  });

  it.each([
    { name: "an unchanged queue", from: entry("Queued"), next: entry("Queued"), rendered: [] },
    { name: "a download's start", from: entry("Queued"), next: entry("Downloading"), rendered: ["queue", "grid", "browser"] },
    {
      name: "a progress line",
      from: entry("Downloading", "[download] 49.0%"),
      next: entry("Downloading", "[download] 50.0%"),
      rendered: ["queue"],
    },
  ])("after $name, only $rendered render again", async ({ from, next, rendered }) => {
    queue = [from];
    const { renders } = await mountAll();
    renders.queue = renders.grid = renders.browser = 0;

    queue = [next];
    act(() => shell.emit("queue-updated", null));
    await settled();
    expect(Object.entries(renders).flatMap(([view, n]) => (n > 0 ? [view] : []))).toEqual(rendered);
  });

  it("hands a failing read to every listener; the queue view logs it and keeps its list", async () => {
    const { first } = await mountAll();
    first.length = 0;
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("get_queue", () => {
      throw "queue unreadable";
    });
    act(() => shell.emit("queue-updated", null));
    await settled();
    expect(first).toEqual([{ ok: false, error: "queue unreadable" }]);
    expect(logged).toHaveBeenCalledWith("Failed to load queue", "queue unreadable");
    expect(statusLine()).toBe("Queued");
  });

  it("leaves the event with its last listener, and a read left unanswered then holds up no later one", async () => {
    const hanging = deferred<QueueItem[]>();
    shell.respond("get_queue", () => hanging.promise);
    const early: QueueRead[] = [];
    const { unmount } = render(<Recorder into={early} />);
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(1));
    act(() => shell.emit("queue-updated", null));
    unmount();
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(0));

    shell.respond("get_queue", () => queue);
    const later: QueueRead[] = [];
    render(<Recorder into={later} />);
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(1));
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(later).toEqual([{ ok: true, value: queue }]));
    await act(async () => hanging.resolve([]));
    expect(early).toEqual([]);
    expect(later).toHaveLength(1);
  });
});

describe("the pace of the reads for events", () => {
  afterEach(() => void vi.useRealTimers());

  // One listener, mounted and read once before the clock is faked.
  async function mountPaced() {
    const into: QueueRead[] = [];
    render(<Recorder into={into} />);
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(1));
    vi.useFakeTimers();
    return into;
  }
  const progress = (read: QueueRead | undefined) => read?.ok && read.value[0].progress;
  const at = (percent: number) => [entry("Downloading", `[download] ${percent}.0%`)];
  const emit = () => act(() => shell.emit("queue-updated", null));
  const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it("folds a burst of 50 events a second into one read every PACE_MS, the last after the last event", async () => {
    const into = await mountPaced();
    const before = reads();
    for (let i = 0; i < 50; i++) {
      if (i > 0) await pass(20);
      queue = at(i);
      emit();
    }
    // Reads started at 0, 100, ... 900 ms; the events after 900 ms are owed one more.
    expect(reads() - before).toBe(10);
    expect(progress(into.at(-1))).not.toBe("[download] 49.0%");
    await pass(PACE_MS);
    expect(reads() - before).toBe(11);
    expect(progress(into.at(-1))).toBe("[download] 49.0%");
    await pass(10 * PACE_MS);
    expect(reads() - before).toBe(11);
  });

  it.each([
    { name: "after a quiet spell reads at once", gap: PACE_MS, waits: 0 },
    { name: "soon after another waits out the rest of the pace", gap: 30, waits: PACE_MS - 30 },
  ])("an event $name", async ({ gap, waits }) => {
    const into = await mountPaced();
    const before = reads();
    emit();
    expect(reads() - before).toBe(1);
    await pass(gap);
    queue = at(7);
    emit();
    if (waits > 0) {
      await pass(waits - 1);
      expect(reads() - before).toBe(1);
      await pass(1);
    }
    expect(reads() - before).toBe(2);
    await settled();
    expect(progress(into.at(-1))).toBe("[download] 7.0%");
  });

  it("reads at once for a view's own request, folding in an event's waiting read", async () => {
    const into = await mountPaced();
    const before = reads();
    emit();
    await pass(10);
    emit();
    expect(reads() - before).toBe(1);
    queue = at(3);
    const asked = readQueue();
    await settled();
    expect(reads() - before).toBe(2);
    const answer = await asked;
    expect(progress(answer)).toBe("[download] 3.0%");
    expect(into.at(-1)).toBe(answer);
    await pass(10 * PACE_MS);
    expect(reads() - before).toBe(2);
  });

  it("reads again at once when a view asks during an event's read", async () => {
    await mountPaced();
    const before = reads();
    const held = deferred<QueueItem[]>();
    shell.respond("get_queue", () => held.promise);
    emit();
    emit();
    const asked = readQueue();
    shell.respond("get_queue", () => queue);
    queue = at(9);
    await act(async () => held.resolve(at(1)));
    await settled();
    expect(reads() - before).toBe(2);
    expect(progress(await asked)).toBe("[download] 9.0%");
  });

  it("reads what an event told of during a read, once the pace allows", async () => {
    const into = await mountPaced();
    const before = reads();
    const held = deferred<QueueItem[]>();
    shell.respond("get_queue", () => held.promise);
    emit();
    queue = at(42);
    emit();
    shell.respond("get_queue", () => queue);
    await pass(PACE_MS / 2);
    await act(async () => held.resolve(at(1)));
    await settled();
    expect(progress(into.at(-1))).toBe("[download] 1.0%");
    expect(reads() - before).toBe(1);
    await pass(PACE_MS / 2);
    await settled();
    expect(reads() - before).toBe(2);
    expect(progress(into.at(-1))).toBe("[download] 42.0%");
  });
});
