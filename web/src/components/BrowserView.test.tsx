import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { QueueItem, QueueItemStatus, Video } from "../lib/types";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { FakeIntersectionObserver, installIntersectionObserver } from "../test/intersection";
import { PACE_MS } from "../lib/queueFeed";
import { BrowserView } from "./BrowserView";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  installIntersectionObserver();
});
afterEach(() => {
  vi.useRealTimers();
});

const video = (id: string, thumbnail: string | null = `https://i.ytimg.com/vi/${id}/hqdefault.jpg`): Video => ({
  id,
  title: `Title ${id}`,
  link: `https://www.youtube.com/watch?v=${id}`,
  description: null,
  pub_date: null,
  thumbnail,
});

const queueItem = (video_id: string, status: QueueItemStatus): QueueItem => ({
  video_id,
  video_url: "",
  video_title: "",
  channel_id: "c",
  channel_name: "C",
  status,
  progress: "",
  error: null,
  format_id: null,
});

// Every target lists one video named after it unless a case says otherwise.
function listing(pages: Record<string, Video[] | (() => unknown)> = {}) {
  shell.respond("extract_videos_from_page", ({ url }) => {
    const page = pages[String(url)];
    if (typeof page === "function") return page();
    return page ?? [video(`v-${url}`)];
  });
}

function renderView() {
  const props = {
    onPlayVideo: vi.fn(),
    onAddChannel: vi.fn(async (_url: string) => {}),
    onDownloadVideo: vi.fn(async (_video: Video, _url: string) => {}),
  };
  const view = render(<BrowserView {...props} />);
  return { ...props, ...view };
}

const loads = () => shell.calls.filter((c) => c.cmd === "extract_videos_from_page").map((c) => c.args.url);
const address = () => screen.getByLabelText("Address") as HTMLInputElement;
const counter = () => screen.getByTitle("Number of search results") as HTMLSelectElement;
const errorBar = () => screen.queryByRole("alert")?.textContent ?? null;
const cardIds = () => [...document.querySelectorAll("[data-video-id]")].map((e) => e.getAttribute("data-video-id"));
const navButton = (title: string) => screen.getByTitle(title) as HTMLButtonElement;
const observers = () => [...FakeIntersectionObserver.live];
const watched = () => observers().flatMap((o) => [...o.watched]);
const bringNear = (...ids: string[]) => act(() => FakeIntersectionObserver.show(ids));
const card = (id: string) => within(document.querySelector(`[data-video-id="${id}"]`) as HTMLElement);

async function settle() {
  await act(async () => {});
}

function go(text: string) {
  fireEvent.change(address(), { target: { value: text } });
  fireEvent.click(navButton("Go"));
}

describe("BrowserView loading", () => {
  it("opens on the popular search with 10 results and lists its cards", async () => {
    listing({ "ytsearch10:popular": [video("a"), video("b")] });
    renderView();
    expect(screen.getByText("Loading videos...")).toBeTruthy();
    await waitFor(() => expect(cardIds()).toEqual(["a", "b"]));
    expect(loads()).toEqual(["ytsearch10:popular"]);
    expect(address().value).toBe("popular");
    expect(counter().value).toBe("10");
    expect(address().placeholder).toBe("Enter YouTube URL, channel, or search query");
    expect(card("a").getByTitle("Title a").textContent).toBe("Title a");
  });

  it("shows the empty-page error and leaves the results empty", async () => {
    listing({ "ytsearch10:popular": [] });
    renderView();
    await waitFor(() =>
      expect(errorBar()).toBe("No videos found on this page. Try a channel URL, search query, or video URL."),
    );
    expect(cardIds()).toEqual([]);
    expect(screen.queryByText("No videos found. Try a channel URL, search query, or video URL.")).toBeNull();
  });

  const FOUR_LINES =
    "YouTube homepage is not supported. Please try:\n- A channel URL (e.g., a channel's @channelname address)\n- A search query\n- A video URL";
  it.each([
    ["ERROR: [youtube] The page was redirected to the home page", FOUR_LINES],
    ["This URL redirected elsewhere", FOUR_LINES],
    ["Failed to extract videos: ERROR: Unsupported URL", "Failed to extract videos: ERROR: Unsupported URL"],
    ["", "Failed to load videos from page"],
  ])("a failed load with %j shows %j", async (failure, shown) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    listing({
      "ytsearch10:popular": () => {
        throw failure;
      },
    });
    renderView();
    await waitFor(() => expect(errorBar()).toBe(shown));
    expect(cardIds()).toEqual([]);
    expect(log).toHaveBeenCalledWith("Failed to load videos from URL", failure);
  });

  it("a new load clears the error, and with no videos and no error says so", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const second = deferred<Video[]>();
    listing({ "ytsearch10:popular": () => Promise.reject("boom"), "ytsearch10:x": () => second.promise });
    renderView();
    await waitFor(() => expect(errorBar()).toBe("boom"));
    go("x");
    await waitFor(() => expect(errorBar()).toBeNull());
    expect(screen.getByText("Loading videos...")).toBeTruthy();
    await act(async () => second.resolve([video("x")]));
    expect(cardIds()).toEqual(["x"]);
  });

  it("shows the second of two quick navigations even when the first finishes last", async () => {
    const first = deferred<Video[]>();
    const second = deferred<Video[]>();
    listing({ "ytsearch10:first": () => first.promise, "ytsearch10:second": () => second.promise });
    renderView();
    await waitFor(() => expect(cardIds()).toEqual(["v-ytsearch10:popular"]));
    go("first");
    go("second");
    await waitFor(() => expect(loads()).toEqual(["ytsearch10:popular", "ytsearch10:first", "ytsearch10:second"]));
    await act(async () => second.resolve([video("two")]));
    expect(cardIds()).toEqual(["two"]);
    await act(async () => first.resolve([]));
    expect(cardIds()).toEqual(["two"]);
    expect(errorBar()).toBeNull();
    expect(screen.queryByText("Loading videos...")).toBeNull();
  });
});

describe("BrowserView address and history", () => {
  // [typed, count selected first, target, field text afterwards, count afterwards]
  it.each([
    ["cats", "50", "ytsearch50:cats", "cats", "50"],
    ["ytsearch20:dogs", "10", "ytsearch20:dogs", "dogs", "20"],
    ["ytsearch:dogs", "50", "ytsearch50:dogs", "dogs", "50"],
    ["youtube.com/@someone", "10", "https://youtube.com/@someone", "https://youtube.com/@someone", "10"],
    ["ytsearch", "20", "ytsearch", "", "20"],
  ])("%j with %s selected goes to %s", async (typed, selected, target, text, count) => {
    listing();
    renderView();
    await settle();
    fireEvent.change(counter(), { target: { value: selected } });
    go(typed);
    await waitFor(() => expect(loads().at(-1)).toBe(target));
    expect(address().value).toBe(text);
    expect(counter().value).toBe(count);
  });

  it("submits with Enter, and ignores a blank address", async () => {
    listing();
    renderView();
    await settle();
    fireEvent.change(address(), { target: { value: "   " } });
    fireEvent.submit(address().form!);
    fireEvent.change(address(), { target: { value: "birds" } });
    fireEvent.submit(address().form!);
    await waitFor(() => expect(loads()).toEqual(["ytsearch10:popular", "ytsearch10:birds"]));
    expect(navButton("Back").disabled).toBe(false);
  });

  it("the count selector only sets the next search", async () => {
    listing();
    renderView();
    await settle();
    fireEvent.change(counter(), { target: { value: "100" } });
    await settle();
    expect(loads()).toEqual(["ytsearch10:popular"]);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["10", "20", "50", "100"]);
  });

  it("Back and Forward move through the history and restore each search's count", async () => {
    listing();
    renderView();
    await settle();
    expect(navButton("Back").disabled).toBe(true);
    expect(navButton("Forward").disabled).toBe(true);
    go("ytsearch50:cats");
    go("https://www.youtube.com/@dogs");
    await settle();

    fireEvent.click(navButton("Back"));
    fireEvent.click(navButton("Back"));
    await waitFor(() => expect(loads().at(-1)).toBe("ytsearch10:popular"));
    expect(address().value).toBe("popular");
    expect(counter().value).toBe("10");
    expect(navButton("Back").disabled).toBe(true);

    fireEvent.click(navButton("Forward"));
    await waitFor(() => expect(loads().at(-1)).toBe("ytsearch50:cats"));
    expect(address().value).toBe("cats");
    expect(counter().value).toBe("50");
    expect(navButton("Forward").disabled).toBe(false);

    // A new navigation from the middle drops the entries after it.
    go("birds");
    await settle();
    expect(navButton("Forward").disabled).toBe(true);
    fireEvent.click(navButton("Back"));
    await waitFor(() => expect(address().value).toBe("cats"));
    fireEvent.click(navButton("Forward"));
    await waitFor(() => expect(loads().at(-1)).toBe("ytsearch50:birds"));
  });

  it("Home uses the selected count, and a second Home adds history but loads nothing", async () => {
    listing();
    renderView();
    await settle();
    go("ytsearch50:cats");
    await settle();
    fireEvent.change(counter(), { target: { value: "20" } });
    fireEvent.click(navButton("Home"));
    await waitFor(() => expect(loads().at(-1)).toBe("ytsearch20:popular"));
    fireEvent.click(navButton("Home"));
    await settle();
    expect(loads()).toEqual(["ytsearch10:popular", "ytsearch50:cats", "ytsearch20:popular"]);
    fireEvent.click(navButton("Back"));
    await settle();
    expect(loads()).toHaveLength(3);
    fireEvent.click(navButton("Back"));
    await waitFor(() => expect(loads().at(-1)).toBe("ytsearch50:cats"));
  });
});

describe("BrowserView cards", () => {
  it("loads thumbnails only for cards that come near", async () => {
    listing({ "ytsearch10:popular": [video("a"), video("b", null)] });
    renderView();
    // The cards can be in the document before the effect that watches them has run.
    await waitFor(() => {
      expect(cardIds()).toEqual(["a", "b"]);
      expect(watched()).toHaveLength(2);
    });
    expect(observers().at(-1)?.options).toMatchObject({ rootMargin: "200px", threshold: 0.01 });
    expect(card("a").getByText("Loading...")).toBeTruthy();
    expect(card("b").getByText("No Thumbnail")).toBeTruthy();
    expect(watched()).toHaveLength(2);

    bringNear("a");
    const image = card("a").getByAltText("Title a") as HTMLImageElement;
    expect(image.src).toBe("https://i.ytimg.com/vi/a/hqdefault.jpg");
    expect(image.getAttribute("loading")).toBe("lazy");
    expect(watched()).toHaveLength(1);
    fireEvent.error(image);
    expect(image.style.display).toBe("none");

    bringNear("b");
    expect(card("b").getByText("No Thumbnail")).toBeTruthy();
  });

  it("stops watching the previous list when a new one arrives or the view closes", async () => {
    listing();
    const { unmount } = renderView();
    await waitFor(() => expect(watched()).toHaveLength(1));
    go("other");
    await waitFor(() => expect(cardIds()).toEqual(["v-ytsearch10:other"]));
    expect(watched().map((e) => e.getAttribute("data-video-id"))).toEqual(["v-ytsearch10:other"]);
    unmount();
    expect(watched()).toEqual([]);
  });

  it("plays a video from its link", async () => {
    listing({ "ytsearch10:popular": [video("a")] });
    const props = renderView();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    fireEvent.click(card("a").getByTitle("Play Video"));
    expect(props.onPlayVideo).toHaveBeenCalledWith(video("a"), "https://www.youtube.com/watch?v=a");
  });

  it.each<[string, QueueItemStatus | undefined, string, string | null]>([
    ["Completed", "Completed", "Downloaded", "downloaded-badge"],
    ["Queued", "Queued", "Queued", "busy-badge"],
    ["Downloading", "Downloading", "Downloading...", "busy-badge"],
    ["Failed", "Failed", "Download Video", null],
    ["no entry", undefined, "Download Video", null],
  ])("a video the queue has as %s", async (_name, status, tooltip, badge) => {
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_queue", () => (status ? [queueItem("a", status)] : []));
    renderView();
    await waitFor(() => expect(shell.calls.some((c) => c.cmd === "get_queue")).toBe(true));
    await settle();
    const button = card("a").getByTitle(tooltip) as HTMLButtonElement;
    expect(button.disabled).toBe(status === "Queued" || status === "Downloading");
    expect(card("a").queryByTestId("downloaded-badge") !== null).toBe(badge === "downloaded-badge");
    expect(card("a").queryByTestId("busy-badge") !== null).toBe(badge === "busy-badge");
  });

  it.each([
    ["a failing read", () => Promise.reject("queue damaged"), true],
    ["a result that is not a list", () => ({ not: "a list" }), false],
  ])("treats %s as an empty queue", async (_name, answer, logged) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_queue", answer);
    renderView();
    await waitFor(() => expect(shell.calls.some((c) => c.cmd === "get_queue")).toBe(true));
    await settle();
    expect(card("a").getByTitle("Download Video")).toBeTruthy();
    expect(log.mock.calls.some(([text]) => text === "Failed to load queue status:")).toBe(logged);
  });
});

describe("BrowserView Add Channel", () => {
  const channel = "https://www.youtube.com/channel/UC123";

  it("adds once for two quick presses and stays busy until 1000 ms after", async () => {
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", () => channel);
    const props = renderView();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    const button = card("a").getByTitle("Add Channel");
    vi.useFakeTimers();
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => {});
    expect(props.onAddChannel).toHaveBeenCalledTimes(1);
    expect(props.onAddChannel).toHaveBeenCalledWith(channel);
    expect(shell.calls.filter((c) => c.cmd === "get_channel_url_from_video")).toEqual([
      { cmd: "get_channel_url_from_video", args: { videoUrl: "https://www.youtube.com/watch?v=a" } },
    ]);
    const busy = card("a").getByTitle("Adding Channel...") as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    act(() => vi.advanceTimersByTime(999));
    expect(card("a").queryByTitle("Adding Channel...")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect((card("a").getByTitle("Add Channel") as HTMLButtonElement).disabled).toBe(false);
  });

  it("counts the second from when the channel has been added", async () => {
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", () => channel);
    const added = deferred<void>();
    const props = renderView();
    props.onAddChannel.mockImplementation(() => added.promise);
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    vi.useFakeTimers();
    fireEvent.click(card("a").getByTitle("Add Channel"));
    await act(async () => {});
    act(() => vi.advanceTimersByTime(5000));
    expect(card("a").queryByTitle("Adding Channel...")).toBeTruthy();
    await act(async () => added.resolve());
    act(() => vi.advanceTimersByTime(1000));
    expect(card("a").queryByTitle("Add Channel")).toBeTruthy();
  });

  it.each([
    ["no channel URL", () => "", undefined, "Could not extract channel URL from video"],
    ["a failed lookup", () => Promise.reject("ERROR: no channel"), undefined, "ERROR: no channel"],
    ["a failed lookup without text", () => Promise.reject(""), undefined, "Failed to add channel"],
    ["a failed add", () => channel, "Failed to add channel: exists", "Failed to add channel: exists"],
  ])("with %s shows the error and frees the button at once", async (_name, lookup, addFailure, shown) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", lookup);
    const props = renderView();
    if (addFailure) props.onAddChannel.mockRejectedValue(addFailure);
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    fireEvent.click(card("a").getByTitle("Add Channel"));
    await waitFor(() => expect(errorBar()).toBe(shown));
    expect((card("a").getByTitle("Add Channel") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("BrowserView Download", () => {
  const channel = "https://www.youtube.com/channel/UC123";

  it("follows the channel, hands the video over and stays pending until the queue has it finished", async () => {
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", () => channel);
    let queue: QueueItem[] = [];
    shell.respond("get_queue", () => queue);
    const props = renderView();
    props.onAddChannel.mockRejectedValue("Channel already exists");
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(1));

    const download = card("a").getByTitle("Download Video") as HTMLButtonElement;
    fireEvent.click(download);
    fireEvent.click(download);
    await waitFor(() => expect(props.onDownloadVideo).toHaveBeenCalledTimes(1));
    expect(props.onAddChannel).toHaveBeenCalledWith(channel);
    expect(props.onDownloadVideo).toHaveBeenCalledWith(video("a"), channel);
    expect(card("a").getByTestId("busy-badge")).toBeTruthy();
    expect(download.disabled).toBe(true);
    expect(errorBar()).toBeNull();

    // Each event a pace after the one before, so that each is read on its own.
    vi.useFakeTimers();
    const told = async (status: QueueItemStatus) => {
      queue = [queueItem("a", status)];
      await act(async () => {
        shell.emit("queue-updated", null);
        await vi.advanceTimersByTimeAsync(PACE_MS);
      });
    };
    for (const status of ["Queued", "Downloading"] as const) {
      await told(status);
      expect(card("a").getByTestId("busy-badge")).toBeTruthy();
    }
    await told("Completed");
    expect(card("a").getByTestId("downloaded-badge")).toBeTruthy();
    expect((card("a").getByTitle("Downloaded") as HTMLButtonElement).disabled).toBe(false);
  });

  it("is pending again only while a failed download is retried", async () => {
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", () => channel);
    let queue: QueueItem[] = [];
    shell.respond("get_queue", () => queue);
    renderView();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    fireEvent.click(card("a").getByTitle("Download Video"));
    await waitFor(() => expect(card("a").getByTestId("busy-badge")).toBeTruthy());
    queue = [queueItem("a", "Failed")];
    await act(async () => shell.emit("queue-updated", null));
    expect(card("a").queryByTestId("busy-badge")).toBeNull();
    expect((card("a").getByTitle("Download Video") as HTMLButtonElement).disabled).toBe(false);
  });

  it("hands a video without a channel over with an empty channel URL", async () => {
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", () => "");
    const props = renderView();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    fireEvent.click(card("a").getByTitle("Download Video"));
    await waitFor(() => expect(props.onDownloadVideo).toHaveBeenCalledWith(video("a"), ""));
    expect(props.onAddChannel).not.toHaveBeenCalled();
  });

  it.each([
    ["a failed lookup", "ERROR: private video", "ERROR: private video"],
    ["a failure without text", "", "Failed to download video"],
  ])("with %s shows the error and is no longer pending", async (_name, failure, shown) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    listing({ "ytsearch10:popular": [video("a")] });
    shell.respond("get_channel_url_from_video", () => Promise.reject(failure));
    const props = renderView();
    await waitFor(() => expect(cardIds()).toEqual(["a"]));
    fireEvent.click(card("a").getByTitle("Download Video"));
    await waitFor(() => expect(errorBar()).toBe(shown));
    expect(log).toHaveBeenCalledWith("Failed to download video", failure);
    expect(props.onDownloadVideo).not.toHaveBeenCalled();
    expect(card("a").queryByTestId("busy-badge")).toBeNull();
  });

  it("stops listening to the queue when the view closes", async () => {
    listing();
    const { unmount } = renderView();
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(1));
    unmount();
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(0));
  });
});
