import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { QueueItem, Video } from "../lib/types";
import { deferred, type Deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { FakeIntersectionObserver, installIntersectionObserver } from "../test/intersection";
import { columnsFor, queueChangeNeedsChecks, VideoGrid, type ReplaceFailed, type VideoGridProps } from "./VideoGrid";

const video = (id: string, thumbnail: string | null = `https://i.ytimg.com/vi/${id}/hq.jpg`): Video => ({
  id,
  title: `Title ${id}`,
  link: `https://www.youtube.com/watch?v=${id}`,
  description: null,
  pub_date: null,
  thumbnail,
});

const entry = (video_id: string, status: QueueItem["status"], error: string | null = null): QueueItem => ({
  video_id,
  video_url: "",
  video_title: video_id,
  channel_id: "c",
  channel_name: "C",
  status,
  progress: "",
  error,
  format_id: null,
});

let shell: FakeShell;
// What the fake core knows: downloaded files, MP3 companions and the queue.
let files: Map<string, string | null>;
let mp3s: Set<string>;
let queue: QueueItem[];

beforeEach(() => {
  shell = installFakeShell();
  installIntersectionObserver();
  files = new Map();
  mp3s = new Set();
  queue = [];
  shell.respond("is_video_downloaded", ({ videoId }) => files.has(videoId as string));
  shell.respond("get_download_path", ({ videoId }) => files.get(videoId as string) ?? null);
  shell.respond("has_mp3_file", ({ videoId }) => mp3s.has(videoId as string));
  shell.respond("get_queue", () => queue);
});

function renderGrid(props: Partial<VideoGridProps> = {}) {
  const onDownload = vi.fn();
  const onPlayVideo = vi.fn();
  const all: VideoGridProps = { videos: [], isLoading: false, offlineMode: false, onDownload, onPlayVideo, ...props };
  const view = render(<VideoGrid {...all} />);
  return { ...view, onDownload, onPlayVideo, rerenderWith: (p: Partial<VideoGridProps>) => view.rerender(<VideoGrid {...all} {...p} />) };
}

const card = (id: string) => document.querySelector(`[data-video-id="${id}"]`) as HTMLElement;
const buttonsOf = (id: string) => within(card(id)).queryAllByRole("button").map((b) => b.getAttribute("title"));
const badgesOf = (id: string) => [...card(id).querySelectorAll("[data-badge]")].map((b) => b.getAttribute("data-badge"));
const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length;

async function settled() {
  // Every pass of the checks is a handful of microtask hops; let them all run.
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

describe("VideoGrid display", () => {
  it.each([
    { name: "loading wins", props: { isLoading: true, videos: [video("a")] }, text: "Loading videos..." },
    { name: "an empty list", props: { videos: [] }, text: "No videos available." },
    { name: "an empty list offline", props: { videos: [], offlineMode: true }, text: "No videos available." },
    { name: "nothing downloaded offline", props: { videos: [video("a")], offlineMode: true }, text: "No videos match the current filter." },
  ])("$name shows $text", async ({ props, text }) => {
    renderGrid(props);
    await settled();
    expect(screen.getByText(text)).toBeTruthy();
    expect(document.querySelector("[data-video-id]")).toBeNull();
  });

  it("offline shows only downloaded videos, in list order", async () => {
    files.set("c", "/d/c.mp4").set("a", "/d/a.mp4");
    renderGrid({ videos: [video("a"), video("b"), video("c")], offlineMode: true });
    await waitFor(() => expect(document.querySelectorAll("[data-video-id]")).toHaveLength(2));
    expect([...document.querySelectorAll("[data-video-id]")].map((c) => c.getAttribute("data-video-id"))).toEqual(["a", "c"]);
  });

  it("lays the cards out in 1 to 4 columns by window width", async () => {
    renderGrid({ videos: [video("a")] });
    await settled();
    const grid = card("a").parentElement!;
    expect(grid.className.split(" ")).toEqual(
      expect.arrayContaining(["grid-cols-1", "md:grid-cols-2", "lg:grid-cols-3", "xl:grid-cols-4", "gap-6"]),
    );
  });

  it.each([
    {
      name: "not queued",
      setup: () => {},
      badges: [],
      buttons: ["Play Video", "Download"],
    },
    {
      name: "failed without an error",
      setup: () => queue.push(entry("v", "Failed")),
      badges: [],
      buttons: ["Play Video", "Download failed. Download again"],
    },
    {
      name: "failed",
      // The core's text as it stands: it already says that the download failed.
      setup: () => queue.push(entry("v", "Failed", "Download failed: ERROR: [youtube] v: Video unavailable")),
      badges: [],
      buttons: ["Play Video", "Download failed: ERROR: [youtube] v: Video unavailable. Download again"],
    },
    {
      name: "queued",
      setup: () => queue.push(entry("v", "Queued")),
      badges: ["queued"],
      buttons: ["Play Video", "Queued"],
    },
    {
      name: "downloading",
      setup: () => queue.push(entry("v", "Downloading")),
      badges: ["queued"],
      buttons: ["Play Video", "Downloading..."],
    },
    {
      name: "completed in the queue, file not found",
      setup: () => queue.push(entry("v", "Completed")),
      badges: ["downloaded"],
      buttons: ["Play Video", "Convert to MP3", "Delete Download"],
    },
    {
      name: "downloaded and queued again",
      setup: () => (files.set("v", "/d/v.mp4"), queue.push(entry("v", "Queued"))),
      badges: ["downloaded"],
      buttons: ["Play Video", "Convert to MP3", "Delete Download"],
    },
    {
      name: "downloaded with an MP3",
      setup: () => (files.set("v", "/d/v.mp4"), mp3s.add("v")),
      badges: ["mp3", "downloaded"],
      buttons: ["Play Video", "Play MP3 Audio", "Delete Download"],
    },
    {
      name: "the later of two entries wins",
      setup: () => queue.push(entry("v", "Completed"), entry("v", "Downloading")),
      badges: ["queued"],
      buttons: ["Play Video", "Downloading..."],
    },
  ])("a card $name shows badges $badges and buttons $buttons", async ({ setup, badges, buttons }) => {
    setup();
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(buttonsOf("v")).toEqual(buttons));
    expect(badgesOf("v")).toEqual(badges);
    const disabled = within(card("v")).queryAllByRole("button").filter((b) => b.getAttribute("aria-disabled") === "true");
    expect(disabled.map((b) => b.title)).toEqual(buttons.filter((t) => t === "Queued" || t === "Downloading..."));
  });

  it("counts a queue that is not a list, or cannot be read, as nothing queued", async () => {
    queue.push(entry("v", "Queued"));
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Queued"]));
    shell.respond("get_queue", () => ({ not: "a list" }));
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Download"]));

    queue = [entry("v", "Queued")];
    shell.respond("get_queue", () => queue);
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Queued"]));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("get_queue", () => {
      throw "queue unreadable";
    });
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Download"]));
    expect(logged).toHaveBeenCalledWith("Failed to load queue status:", "queue unreadable");
  });

  it("loads thumbnails only for cards that came near the view, and keeps them", async () => {
    const videos = [video("a"), video("b"), video("n", null)];
    const { rerenderWith } = renderGrid({ videos });
    await settled();
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const [observer] = FakeIntersectionObserver.live;
    expect(observer.options).toEqual({ rootMargin: "200px", threshold: 0.01 });
    expect(observer.watched.size).toBe(3);
    expect(document.querySelectorAll("img")).toHaveLength(0);
    expect(within(card("a")).getByText("Loading...")).toBeTruthy();
    expect(within(card("n")).getByText("No Thumbnail")).toBeTruthy();

    act(() => FakeIntersectionObserver.show(["a", "n"]));
    const image = within(card("a")).getByRole("img") as HTMLImageElement;
    expect(image.getAttribute("src")).toBe("https://i.ytimg.com/vi/a/hq.jpg");
    expect(image.alt).toBe("Title a");
    expect(image.getAttribute("loading")).toBe("lazy");
    expect(within(card("n")).getByText("No Thumbnail")).toBeTruthy();
    expect(within(card("b")).getByText("Loading...")).toBeTruthy();
    expect(observer.watched.size).toBe(1);

    fireEvent.error(image);
    expect(image.className).toContain("hidden");

    // A new list: a new observer, and the card seen before shows its picture at once.
    const next = [video("b"), video("a")];
    rerenderWith({ videos: next });
    expect(FakeIntersectionObserver.live.has(observer)).toBe(false);
    expect(within(card("a")).queryByText("Loading...")).toBeNull();

    // A load in between takes the cards away; the ones that come back are watched anew.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    rerenderWith({ videos: next, isLoading: true });
    rerenderWith({ videos: next, isLoading: false });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    act(() => FakeIntersectionObserver.show(["b"]));
    expect(within(card("b")).getByRole("img")).toBeTruthy();
  });
});

describe("VideoGrid checks", () => {
  it("checks every video, then the MP3s of the downloaded ones", async () => {
    files.set("a", "/d/a.mp4").set("b", null);
    renderGrid({ videos: [video("a"), video("b"), video("c")] });
    await waitFor(() => expect(calls("has_mp3_file")).toBe(2));
    expect(calls("is_video_downloaded")).toBe(3);
    expect(calls("get_download_path")).toBe(2);
    expect(calls("get_queue")).toBe(1);
  });

  it.each(["is_video_downloaded", "get_download_path"] as const)(
    "a failed %s counts as not downloaded and is logged",
    async (failing) => {
      const logged = vi.spyOn(console, "error").mockImplementation(() => {});
      files.set("a", "/d/a.mp4").set("b", "/d/b.mp4");
      shell.respond(failing, ({ videoId }) => {
        if (videoId === "a") throw "store unreadable";
        return failing === "is_video_downloaded" ? true : `/d/${videoId}.mp4`;
      });
      renderGrid({ videos: [video("a"), video("b")] });
      await waitFor(() => expect(badgesOf("b")).toEqual(["downloaded"]));
      expect(logged).toHaveBeenCalledWith("Failed to check download status for a:", "store unreadable");
      expect(buttonsOf("a")).toEqual(["Play Video", "Download"]);
    },
  );

  it("a pass updates the cards once, and not at all when nothing changed", async () => {
    files.set("a", "/d/a.mp4");
    let commits = 0;
    const [onDownload, onPlayVideo] = [vi.fn(), vi.fn()];
    const grid = (videos: Video[]) => (
      <Profiler id="grid" onRender={() => void (commits += 1)}>
        <VideoGrid videos={videos} isLoading={false} offlineMode={false} onDownload={onDownload} onPlayVideo={onPlayVideo} />
      </Profiler>
    );
    const view = render(grid([video("a"), video("b"), video("c")]));
    await waitFor(() => expect(badgesOf("a")).toEqual(["downloaded"]));
    await settled();
    // The MP3 answers come last and in a later task, as they do from the real shell.
    const held: Deferred<boolean>[] = [];
    shell.respond("has_mp3_file", ({ videoId }) => {
      const answer = deferred<boolean>();
      held.push(answer);
      return answer.promise.then(() => mp3s.has(videoId));
    });
    const pass = async (start: () => void) => {
      act(start);
      commits = 0;
      await waitFor(() => expect(held).toHaveLength(2));
      await settled();
      const beforeMp3 = commits;
      await act(async () => held.splice(0).forEach((answer) => answer.resolve(true)));
      await settled();
      return [beforeMp3, commits];
    };
    // Everything a pass finds changes: downloads, their paths, the queue and the MP3s.
    files.set("b", "/d/b.mp4");
    mp3s.add("a");
    queue = [entry("c", "Queued"), entry("b", "Completed")];
    expect(await pass(() => shell.emit("queue-updated", null))).toEqual([0, 1]);
    expect(badgesOf("a")).toEqual(["mp3", "downloaded"]);
    expect(badgesOf("b")).toEqual(["downloaded"]);
    expect(badgesOf("c")).toEqual(["queued"]);
    // The same list anew: every check again, all with the same answers.
    expect(await pass(() => view.rerender(grid([video("a"), video("b"), video("c")])))).toEqual([0, 0]);
  });

  it("a burst of queue updates runs one more pass, not one per event, and ends on the latest answers", async () => {
    const answers: Deferred<QueueItem[]>[] = [];
    shell.respond("get_queue", () => {
      const answer = deferred<QueueItem[]>();
      answers.push(answer);
      return answer.promise;
    });
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(answers).toHaveLength(1));

    act(() => {
      for (let i = 0; i < 50; i++) shell.emit("queue-updated", null);
    });
    await settled();
    expect(answers).toHaveLength(1);
    expect(calls("is_video_downloaded")).toBe(1);

    await act(async () => answers[0].resolve([entry("v", "Queued")]));
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1].resolve([entry("v", "Downloading")]));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Downloading..."]));
    await settled();
    expect(answers).toHaveLength(2);
    // A download's start changes no downloaded state: the second pass read only the queue.
    expect(calls("is_video_downloaded")).toBe(1);
  });

  it("a pass for a new list is never overwritten by the slower pass of the old one", async () => {
    const slow = deferred<boolean>();
    shell.respond("is_video_downloaded", ({ videoId }) => (videoId === "old" ? slow.promise : files.has(videoId as string)));
    files.set("new", "/d/new.mp4");
    const { rerenderWith } = renderGrid({ videos: [video("old")] });
    await waitFor(() => expect(calls("is_video_downloaded")).toBe(1));
    rerenderWith({ videos: [video("new")] });
    await settled();
    // The old pass still runs, so the new one waits for it rather than racing it.
    expect(calls("is_video_downloaded")).toBe(1);
    await act(async () => slow.resolve(true));
    await waitFor(() => expect(badgesOf("new")).toEqual(["downloaded"]));
    await settled();
    expect(badgesOf("new")).toEqual(["downloaded"]);
    expect(calls("is_video_downloaded")).toBe(2);
  });

  it("a pass with the same answers keeps the state, so offline cards are not watched anew", async () => {
    files.set("a", "/d/a.mp4");
    renderGrid({ videos: [video("a"), video("b")], offlineMode: true });
    await waitFor(() => expect(badgesOf("a")).toEqual(["downloaded"]));
    await settled();
    const [observer] = FakeIntersectionObserver.live;
    queue = [entry("x", "Completed")];
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(calls("is_video_downloaded")).toBe(4));
    await settled();
    expect([...FakeIntersectionObserver.live]).toEqual([observer]);

    files.set("b", "/d/b.mp4");
    queue = [entry("x", "Completed"), entry("b", "Completed")];
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(document.querySelectorAll("[data-video-id]")).toHaveLength(2));
    // The new cards' observer comes in an effect, which may run a task after they show.
    await waitFor(() => expect(FakeIntersectionObserver.live.has(observer)).toBe(false));
  });

  // Each case starts from a grid of two videos whose checks have run, changes what
  // the fake core holds as the real one would, and counts the queue reads and the
  // passes of the downloaded-state checks that follow (a pass is two
  // is_video_downloaded calls).
  const withEvent = (change: () => void) => () => {
    change();
    shell.emit("queue-updated", null);
  };
  it.each([
    {
      name: "a progress line",
      before: () => queue.push({ ...entry("v", "Downloading"), progress: "1.0%" }),
      act: withEvent(() => (queue = [{ ...entry("v", "Downloading"), progress: "2.0%" }])),
      passes: 0,
      reads: 1,
      badges: ["queued"],
    },
    {
      name: "a new entry",
      before: () => {},
      act: withEvent(() => queue.push(entry("v", "Queued"))),
      passes: 0,
      reads: 1,
      badges: ["queued"],
    },
    {
      name: "Queued to Downloading",
      before: () => queue.push(entry("v", "Queued")),
      act: withEvent(() => (queue = [entry("v", "Downloading")])),
      passes: 0,
      reads: 1,
      badges: ["queued"],
    },
    {
      name: "Downloading to Completed",
      before: () => queue.push(entry("v", "Downloading")),
      act: withEvent(() => (files.set("v", "/d/v.mp4"), (queue = [entry("v", "Completed")]))),
      passes: 1,
      reads: 1,
      badges: ["downloaded"],
    },
    {
      name: "Queued to Completed, the start unseen",
      before: () => queue.push(entry("v", "Queued")),
      act: withEvent(() => (files.set("v", "/d/v.mp4"), (queue = [entry("v", "Completed")]))),
      passes: 1,
      reads: 1,
      badges: ["downloaded"],
    },
    {
      name: "Downloading to Failed",
      before: () => queue.push(entry("v", "Downloading")),
      act: withEvent(() => (queue = [entry("v", "Failed")])),
      passes: 1,
      reads: 1,
      badges: [],
    },
    {
      name: "a removal",
      before: () => queue.push(entry("v", "Downloading")),
      act: withEvent(() => (queue = [])),
      passes: 1,
      reads: 1,
      badges: [],
    },
    {
      // The core's event finds the entry gone while the grid asks for a pass of its
      // own: the one pass serves both.
      name: "a deletion",
      before: () => (files.set("v", "/d/v.mp4"), queue.push(entry("v", "Completed"))),
      act: () => fireEvent.click(within(card("v")).getByTitle("Delete Download")),
      passes: 1,
      reads: 2,
      badges: [],
    },
    {
      // Its end shows the MP3 without asking.
      name: "a conversion",
      before: () => files.set("v", "/d/v.mp4"),
      act: () => {
        fireEvent.click(within(card("v")).getByTitle("Convert to MP3"));
        shell.emit("conversion-progress", { line: "time=00:00:01" });
      },
      passes: 0,
      reads: 0,
      badges: ["mp3", "downloaded"],
    },
  ])("$name is followed by $passes passes of the checks", async ({ before, act: change, passes, reads, badges }) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    shell.respond("delete_downloaded_video", ({ videoId }) => {
      files.delete(videoId as string);
      queue = queue.filter((item) => item.video_id !== videoId);
      shell.emit("queue-updated", null);
    });
    shell.respond("convert_video_to_mp3", ({ videoId }) => (mp3s.add(videoId as string), "/d/v.mp3"));
    before();
    renderGrid({ videos: [video("v"), video("w")] });
    await waitFor(() => expect(calls("get_queue")).toBe(1));
    await settled();
    const checked = calls("is_video_downloaded");
    expect(checked).toBe(2);
    act(change);
    await waitFor(() => expect(badgesOf("v")).toEqual(badges));
    await settled();
    expect((calls("is_video_downloaded") - checked) / 2).toBe(passes);
    // Every event is read, whether or not a pass follows.
    expect(calls("get_queue") - 1).toBe(reads);
  });

  it.each([
    { name: "one of two started", before: [["a", "Queued"], ["b", "Queued"]], after: [["a", "Queued"], ["b", "Downloading"]], needs: false },
    { name: "a new Completed entry", before: [], after: [["v", "Completed"]], needs: true },
    { name: "Completed to Failed", before: [["v", "Completed"]], after: [["v", "Failed"]], needs: true },
    { name: "a Queued entry gone", before: [["v", "Queued"]], after: [], needs: true },
    { name: "one of two finished", before: [["a", "Queued"], ["b", "Downloading"]], after: [["a", "Queued"], ["b", "Completed"]], needs: true },
  ])("queueChangeNeedsChecks: $name is $needs", ({ before, after, needs }) => {
    const map = (pairs: string[][]) => new Map(pairs.map(([id, status]) => [id, status] as [string, string]));
    expect(queueChangeNeedsChecks(map(before), map(after))).toBe(needs);
  });

  it("stops listening when it goes away, even before the subscription was in place", async () => {
    shell.holdSubscriptions();
    const { unmount } = renderGrid({ videos: [video("v")] });
    unmount();
    shell.release();
    await waitFor(() => expect(shell.log).toContain("unlisten:queue-updated"));
    expect(shell.subscribers("queue-updated")).toBe(0);
  });
});

describe("VideoGrid card actions", () => {
  const hover = (id: string, title: string) => within(card(id)).getByTitle(title);

  it.each([
    { name: "a downloaded video plays its file", file: "/d/v.mp4" as string | null, played: "/d/v.mp4" },
    { name: "a completed video without a file plays online", file: undefined, played: "https://www.youtube.com/watch?v=v" },
    { name: "a video not downloaded plays online", file: null, played: "https://www.youtube.com/watch?v=v" },
  ])("$name", async ({ file, played }) => {
    if (file) files.set("v", file);
    if (file === undefined) queue.push(entry("v", "Completed"));
    const { onPlayVideo } = renderGrid({ videos: [video("v")] });
    await settled();
    fireEvent.click(hover("v", "Play Video"));
    expect(onPlayVideo).toHaveBeenCalledWith(video("v"), played);
  });

  it("Download hands the video to the root view", async () => {
    const { onDownload } = renderGrid({ videos: [video("v")] });
    await settled();
    fireEvent.click(hover("v", "Download"));
    expect(onDownload).toHaveBeenCalledWith(video("v"));
    expect(calls("remove_from_queue")).toBe(0);
  });

  const failedTitle = "Download failed: ERROR: [youtube] f: unable to download video data: HTTP Error 403: Forbidden";
  const failureLine = (id: string) => card(id).querySelector("[data-failure]")?.textContent ?? null;

  it("a failed card shows its entry's error, which a card never downloaded does not", async () => {
    // The core's texts begin with what happened: the card shows them as they stand.
    queue.push(entry("f", "Failed", failedTitle));
    renderGrid({ videos: [video("f"), video("n")] });
    await waitFor(() => expect(failureLine("f")).toBe(failedTitle));
    expect(card("f").querySelector("[data-failure]")!.getAttribute("title")).toBe(failedTitle);
    expect(failureLine("n")).toBeNull();
  });

  it("Download on a failed card hands the root view its replacement, which shows the card queued while it runs", async () => {
    queue.push(entry("v", "Failed", "ERROR: HTTP Error 403: Forbidden"));
    let replace: ReplaceFailed | undefined;
    const onDownload = vi.fn((_v: Video, r?: ReplaceFailed) => void (replace = r));
    renderGrid({ videos: [video("v")], onDownload });
    await waitFor(() => expect(failureLine("v")).not.toBeNull());

    fireEvent.click(hover("v", "ERROR: HTTP Error 403: Forbidden. Download again"));
    expect(onDownload).toHaveBeenCalledWith(video("v"), expect.any(Function));
    // Asked for, not yet queued (a quality dialog may be open): the failed entry stands.
    await settled();
    expect(buttonsOf("v")).toEqual(["Play Video", "ERROR: HTTP Error 403: Forbidden. Download again"]);
    expect(calls("remove_from_queue")).toBe(0);

    const queued = deferred<void>();
    let replaced!: Promise<void>;
    act(() => {
      replaced = replace!(async () => {
        queue = [];
        // The removal's "queue-updated" finds no entry: the card stays queued all the same.
        shell.emit("queue-updated", null);
        await queued.promise;
        queue = [entry("v", "Queued")];
      });
    });
    expect(buttonsOf("v")).toEqual(["Play Video", "Queued"]);
    expect(badgesOf("v")).toEqual(["queued"]);
    expect(failureLine("v")).toBeNull();
    await settled();
    expect(buttonsOf("v")).toEqual(["Play Video", "Queued"]);

    await act(async () => {
      queued.resolve();
      await replaced;
    });
    expect(buttonsOf("v")).toEqual(["Play Video", "Queued"]);
    queue = [entry("v", "Downloading")];
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Downloading..."]));
  });

  it("a replacement that fails passes its failure on and shows what the queue then holds", async () => {
    queue.push(entry("v", "Failed", "ERROR: gone"));
    let replace: ReplaceFailed | undefined;
    renderGrid({ videos: [video("v")], onDownload: (_v, r) => void (replace = r) });
    await waitFor(() => expect(failureLine("v")).not.toBeNull());
    fireEvent.click(hover("v", "ERROR: gone. Download again"));
    let outcome!: Promise<void>;
    act(() => {
      outcome = replace!(async () => {
        throw "Failed to write queue: disk full";
      });
    });
    await act(async () => expect(outcome).rejects.toBe("Failed to write queue: disk full"));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "ERROR: gone. Download again"]));
    expect(failureLine("v")).toBe("ERROR: gone");
  });

  it("Enter on a failed card's button keeps the focus on it as it turns Queued", async () => {
    queue.push(entry("v", "Failed", "ERROR: gone"));
    renderGrid({ videos: [video("v")], onDownload: (_v, r) => void r?.(() => new Promise(() => {})) });
    await waitFor(() => expect(failureLine("v")).not.toBeNull());
    const retry = hover("v", "ERROR: gone. Download again");
    retry.focus();
    fireEvent.click(retry);
    await settled();
    expect(buttonsOf("v")).toEqual(["Play Video", "Queued"]);
    expect(document.activeElement).toBe(hover("v", "Queued"));
    expect(hover("v", "Queued")).toBe(retry);
  });

  it("converts to MP3: disabled while it runs, then Play MP3 Audio without another check", async () => {
    files.set("v", "/d/v.mp4");
    const conversion = deferred<string>();
    shell.respond("convert_video_to_mp3", () => conversion.promise);
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(buttonsOf("v")).toContain("Convert to MP3"));
    fireEvent.click(hover("v", "Convert to MP3"));
    await waitFor(() => expect(hover("v", "Converting to MP3...").getAttribute("aria-disabled")).toBe("true"));
    expect(shell.calls).toContainEqual({ cmd: "convert_video_to_mp3", args: { videoId: "v", videoPath: "/d/v.mp4" } });
    act(() => shell.emit("conversion-progress", { line: "size=1kB" }));
    expect(log).toHaveBeenCalledWith("Conversion progress:", "size=1kB");

    const mp3Checks = calls("has_mp3_file");
    await act(async () => conversion.resolve("/d/v.mp3"));
    await waitFor(() => expect(buttonsOf("v")).toEqual(["Play Video", "Play MP3 Audio", "Delete Download"]));
    expect(badgesOf("v")).toEqual(["mp3", "downloaded"]);
    expect(calls("has_mp3_file")).toBe(mp3Checks);
  });

  it("keeps a conversion's MP3 that ends while a pass asks for MP3s", async () => {
    files.set("v", "/d/v.mp4");
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(buttonsOf("v")).toContain("Convert to MP3"));
    const stale = deferred<boolean>();
    shell.respond("has_mp3_file", () => stale.promise);
    queue = [entry("v", "Completed")];
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(calls("has_mp3_file")).toBe(2));
    fireEvent.click(hover("v", "Convert to MP3"));
    await waitFor(() => expect(buttonsOf("v")).toContain("Play MP3 Audio"));
    await act(async () => stale.resolve(false));
    await settled();
    expect(buttonsOf("v")).toContain("Play MP3 Audio");
  });

  it.each([
    { name: "a failed conversion", file: "/d/v.mp4", queued: false, logged: ["Failed to convert video to MP3:", "ffmpeg failed"] },
    { name: "no path to convert", file: null, queued: true, logged: ["Video path not found"] },
  ])("$name leaves the card as it was", async ({ file, queued, logged }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    if (file) files.set("v", file);
    if (queued) queue.push(entry("v", "Completed"));
    shell.respond("convert_video_to_mp3", () => {
      throw "ffmpeg failed";
    });
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(buttonsOf("v")).toContain("Convert to MP3"));
    fireEvent.click(hover("v", "Convert to MP3"));
    await waitFor(() => expect(error).toHaveBeenCalledWith(...logged));
    expect(buttonsOf("v")).toEqual(["Play Video", "Convert to MP3", "Delete Download"]);
  });

  it("Play MP3 Audio plays the companion's path", async () => {
    files.set("v", "/d/v.mp4");
    mp3s.add("v");
    shell.respond("get_mp3_path", () => "/d/v.mp3");
    const { onPlayVideo } = renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(buttonsOf("v")).toContain("Play MP3 Audio"));
    fireEvent.click(hover("v", "Play MP3 Audio"));
    await waitFor(() => expect(onPlayVideo).toHaveBeenCalledWith(video("v"), "/d/v.mp3"));
  });

  it.each([{ fails: false }, { fails: true }])("Delete Download (failing: $fails) re-checks and drops the badges", async ({ fails }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    files.set("v", "/d/v.mp4");
    mp3s.add("v");
    shell.respond("delete_downloaded_video", ({ videoId }) => {
      files.delete(videoId as string);
      mp3s.delete(videoId as string);
      if (fails) throw "could not delete";
    });
    renderGrid({ videos: [video("v")] });
    await waitFor(() => expect(badgesOf("v")).toEqual(["mp3", "downloaded"]));
    fireEvent.click(hover("v", "Delete Download"));
    await waitFor(() => expect(badgesOf("v")).toEqual([]));
    expect(buttonsOf("v")).toEqual(["Play Video", "Download"]);
    if (fails) expect(error).toHaveBeenCalledWith("Failed to delete video:", "could not delete");
  });
});

describe("VideoGrid with a large list", () => {
  // jsdom lays nothing out: the grid's area gets the window's size and each row a card's height.
  function layOut() {
    const scroller = (el: HTMLElement) => el.classList.contains("overflow-y-auto");
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return scroller(this) ? 800 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return scroller(this) ? 1024 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.index !== undefined ? 300 : 0;
    });
  }
  const ids = () => [...document.querySelectorAll("[data-video-id]")].map((c) => c.getAttribute("data-video-id"));
  const many = Array.from({ length: 10_000 }, (_, i) => video(`v${i}`));

  it("puts only the cards near the view in the document, in list order, and checks every video", async () => {
    layOut();
    renderGrid({ videos: many });
    await waitFor(() => expect(calls("is_video_downloaded")).toBe(10_000));
    const first = ids();
    // Three columns at jsdom's 1024 px; a few rows of 300 px fill 800 px.
    expect(first.length).toBeGreaterThanOrEqual(9);
    expect(first.length).toBeLessThanOrEqual(30);
    expect(first).toEqual(many.slice(0, first.length).map((v) => v.id));
    expect(card("v0").parentElement!.className).toContain("grid-cols-1");
  });

  it("brings in the cards scrolled to, watches them for their thumbnails, and drops the ones left", async () => {
    layOut();
    renderGrid({ videos: many });
    await settled();
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const [observer] = FakeIntersectionObserver.live;
    const scroller = document.querySelector(".overflow-y-auto") as HTMLElement;
    // Far down: rows not yet measured count at their estimated height.
    await act(async () => {
      scroller.scrollTop = 1000 * 324;
      fireEvent.scroll(scroller);
    });
    await waitFor(() => expect(ids()).not.toContain("v0"));
    const shown = ids() as string[];
    const index = (id: string) => Number(id.slice(1));
    expect(index(shown[0])).toBeGreaterThan(3000);
    expect(shown.map(index)).toEqual(shown.map((_, i) => index(shown[0]) + i));
    await waitFor(() =>
      expect([...observer.watched].map((c) => (c as HTMLElement).dataset.videoId)).toEqual(expect.arrayContaining(shown)),
    );
    act(() => FakeIntersectionObserver.show([shown[0]]));
    expect(within(card(shown[0])).getByRole("img")).toBeTruthy();
  });

  it("offline, keeps exactly the downloaded videos among thousands", async () => {
    layOut();
    files.set("v9999", "/d/z.mp4").set("v5", "/d/a.mp4").set("v4000", null);
    renderGrid({ videos: many, offlineMode: true });
    await waitFor(() => expect(ids()).toEqual(["v5", "v4000", "v9999"]));
  });
});

it.each([
  [767, 1],
  [768, 2],
  [1000, 2],
  [1024, 3],
  [1279, 3],
  [1280, 4],
])("a window %i px wide has %i columns", (width, columns) => {
  expect(columnsFor(width)).toBe(columns);
});
