import { act, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { BrowserView } from "../components/BrowserView";
import { QueueView } from "../components/QueueView";
import { VideoGrid } from "../components/VideoGrid";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { installIntersectionObserver } from "../test/intersection";
import { useQueueFeed, type QueueRead } from "./queueFeed";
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
