import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Channel, Playlist, QueueItem, Settings, Video } from "./lib/types";
import { deferred, type Deferred } from "./test/deferred";
import { installFakeShell, type FakeShell } from "./test/fakeShell";
import { installIntersectionObserver } from "./test/intersection";
import type { FormatSelectionModalProps } from "./components/QualityDialog";
import { PACE_MS } from "./lib/queueFeed";
import App from "./App";

// The dialogs and the browser view stand in as buttons that report what the root view
// handed them, so these tests see the root view's decisions and nothing else.
const browser = vi.hoisted(() => ({ video: null as unknown, channelUrl: "" }));
vi.mock("./components/SettingsDialog", () => ({
  SettingsModal: ({ onClose }: { onClose: () => void }) => (
    <div data-testid="settings-dialog">
      <button onClick={onClose}>close settings</button>
    </div>
  ),
}));
vi.mock("./components/QualityDialog", () => ({
  FormatSelectionModal: (p: FormatSelectionModalProps) => (
    <div data-testid="quality-dialog" data-for={`${p.video.id}|${p.channelId}|${p.channelName}`}>
      <button
        onClick={() => {
          p.onDownloadStart(p.video, "137+140");
          p.onClose();
        }}
      >
        choose format
      </button>
      <button onClick={p.onOpenSettings}>quality settings</button>
      <button onClick={p.onClose}>close quality</button>
    </div>
  ),
}));
vi.mock("./components/BrowserView", () => ({
  BrowserView: (p: { onDownloadVideo: (video: Video, channelUrl: string) => void }) => (
    <button onClick={() => p.onDownloadVideo(browser.video as Video, browser.channelUrl)}>browser download</button>
  ),
}));

const channel = (id: string, title = `Channel ${id}`): Channel => ({
  id: `https://www.youtube.com/@${id}`,
  title,
  url: `https://www.youtube.com/@${id}`,
  description: null,
  image: null,
});
const playlist = (id: string): Playlist => ({
  id,
  title: `Playlist ${id}`,
  url: `https://www.youtube.com/playlist?list=${id}`,
  description: null,
  thumbnail: null,
  video_count: null,
});
const video = (id: string, pub_date: string | null = null): Video => ({
  id,
  title: `Title ${id}`,
  link: `https://www.youtube.com/watch?v=${id}`,
  description: null,
  pub_date,
  thumbnail: null,
});

// The fake core's library: what each listing command answers, by address.
let shell: FakeShell;
let channels: Channel[];
let playlists: Playlist[];
let lists: Map<string, Video[] | (() => Promise<Video[]>)>;
let adhoc: Video[];
let settings: Settings;
let queue: QueueItem[];

const listFor = async ({ url }: Record<string, unknown>) => {
  const list = lists.get(url as string);
  if (list === undefined) throw `no list for ${url}`;
  return typeof list === "function" ? list() : list;
};

beforeEach(() => {
  shell = installFakeShell();
  installIntersectionObserver();
  channels = [channel("a"), channel("b")];
  playlists = [playlist("p1")];
  adhoc = [video("h1", "2024-01-01T00:00:00+00:00")];
  lists = new Map<string, Video[] | (() => Promise<Video[]>)>([
    [channels[0].url, [video("a1", "2024-01-01T00:00:00Z"), video("a2", "2024-03-01T00:00:00Z")]],
    [channels[1].url, [video("b1", "2024-01-01T00:00:00Z")]],
    [playlists[0].url, [video("p1v", "2023-01-01T00:00:00Z")]],
  ]);
  settings = { download_directory: "/downloads", enable_quality_selection: false };
  queue = [];
  shell.respond("get_channels", () => channels);
  shell.respond("get_playlists", () => playlists);
  shell.respond("get_videos", listFor);
  shell.respond("refresh_channel_videos", listFor);
  shell.respond("get_playlist_videos", listFor);
  shell.respond("refresh_playlist_videos", listFor);
  shell.respond("get_adhoc_downloads", () => adhoc);
  shell.respond("get_settings", () => settings);
  shell.respond("get_queue", () => queue);
  shell.respond("is_video_downloaded", () => false);
  browser.video = video("w1");
  browser.channelUrl = "";
});

const shownIds = () => [...document.querySelectorAll("[data-video-id]")].map((c) => c.getAttribute("data-video-id"));
const calls = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const click = (text: string) => fireEvent.click(screen.getByText(text));
const downloadButton = (id: string) =>
  within(document.querySelector(`[data-video-id="${id}"]`) as HTMLElement).getByTitle("Download");

async function started(order = ["a2", "a1", "b1", "h1"]) {
  render(<App />);
  await waitFor(() => expect(shownIds()).toEqual(order));
}

async function select(label: string, shown: string[]) {
  click(label);
  await waitFor(() => expect(shownIds()).toEqual(shown));
}

describe("App start and selection", () => {
  it("loads the library and shows All newest first, channel by channel on equal dates, ad-hoc last", async () => {
    await started();
    expect(calls("get_channels")).toHaveLength(1);
    expect(calls("get_playlists")).toHaveLength(1);
    expect(calls("get_queue").length).toBeGreaterThanOrEqual(1);
    expect(shell.subscribers("queue-updated")).toBeGreaterThanOrEqual(1);
    // Once before the channels arrived, then again with them.
    expect(calls("get_adhoc_downloads").length).toBeGreaterThanOrEqual(2);
  });

  it("with no followed channels All shows the ad-hoc downloads only", async () => {
    channels = [];
    await started(["h1"]);
  });

  it("leaves a channel whose list fails out of All", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    lists.delete(channels[0].url);
    await started(["b1", "h1"]);
    expect(logged).toHaveBeenCalledWith("Failed to load videos for channel Channel a:", `no list for ${channels[0].url}`);
  });

  it.each([
    { label: "Channel b", cmd: "get_videos", args: { url: "https://www.youtube.com/@b" }, shown: ["b1"] },
    { label: "Playlist p1", cmd: "get_playlist_videos", args: { url: "https://www.youtube.com/playlist?list=p1" }, shown: ["p1v"] },
    { label: "Ad-hoc downloads", cmd: "get_adhoc_downloads", args: {}, shown: ["h1"] },
  ])("selecting $label loads its list with $cmd, once", async ({ label, cmd, args, shown }) => {
    await started();
    const before = calls(cmd).length;
    await select(label, shown);
    expect(calls(cmd).slice(before)).toEqual([{ cmd, args }]);
    click(label);
    await act(async () => {});
    expect(calls(cmd).length).toBe(before + 1);
  });

  it.each([
    { label: "Queue", shows: () => screen.findByText("Queue is empty") },
    { label: "Browser", shows: () => screen.findByText("browser download") },
  ])("selecting $label replaces the grid and empties the list", async ({ label, shows }) => {
    await started();
    click(label);
    await shows();
    expect(shownIds()).toEqual([]);
    // Back to All: the grid starts afresh and All is loaded again.
    await select("All", ["a2", "a1", "b1", "h1"]);
  });

  it("shows the list of the load started last, with the loading text until that load ends", async () => {
    await started();
    const slow: Deferred<Video[]> = deferred();
    const late: Deferred<Video[]> = deferred();
    lists.set(channels[0].url, () => slow.promise);
    lists.set(channels[1].url, () => late.promise);
    click("Channel a");
    click("Channel b");
    await act(async () => slow.resolve([video("a9")]));
    expect(screen.getByText("Loading videos...")).toBeTruthy();
    await act(async () => late.resolve([video("b9")]));
    await waitFor(() => expect(shownIds()).toEqual(["b9"]));

    // The other way round: the newer load ends first and the older one is dropped.
    const older: Deferred<Video[]> = deferred();
    lists.set(channels[0].url, () => older.promise);
    lists.set(playlists[0].url, [video("p2v")]);
    click("Channel a");
    await select("Playlist p1", ["p2v"]);
    await act(async () => older.resolve([video("stale")]));
    expect(shownIds()).toEqual(["p2v"]);
    expect(screen.queryByText("Loading videos...")).toBeNull();
  });

  // Another selection's videos left under the new one would be downloaded into its folder.
  it("clears the list of another selection when a load fails", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await started();
    lists.delete(playlists[0].url);
    click("Playlist p1");
    await waitFor(() => expect(logged).toHaveBeenCalledWith("Failed to load playlist videos", expect.anything()));
    await screen.findByText("No videos available.");
    expect(shownIds()).toEqual([]);
  });

  it("counts the active queue entries on every queue update", async () => {
    await started();
    expect(screen.getByText("Queue").parentElement!.textContent).toBe("Queue");
    queue = [
      { video_id: "x", status: "Downloading" },
      { video_id: "y", status: "Queued" },
      { video_id: "z", status: "Completed" },
      { video_id: "w", status: "Failed" },
    ] as QueueItem[];
    act(() => shell.emit("queue-updated", null));
    await waitFor(() => expect(screen.getByText("(2)")).toBeTruthy());
  });

  it("reads the queue once per event for the count and the grid, and renders for neither when a progress line changes nothing shown", async () => {
    let renders = 0;
    queue = [{ video_id: "a1", status: "Downloading", progress: "[download]  1.0%" }] as QueueItem[];
    render(
      <Profiler id="app" onRender={() => void (renders += 1)}>
        <App />
      </Profiler>,
    );
    await waitFor(() => expect(shownIds()).toEqual(["a2", "a1", "b1", "h1"]));
    await waitFor(() => expect(screen.getByText("(1)")).toBeTruthy());
    await act(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    const before = calls("get_queue").length;
    renders = 0;
    // The events come a pace apart, so that neither folds into the other's read.
    vi.useFakeTimers();
    try {
      for (const progress of ["[download]  2.0%", "[download]  3.0%"]) {
        queue = [{ video_id: "a1", status: "Downloading", progress }] as QueueItem[];
        await act(async () => {
          shell.emit("queue-updated", null);
          await vi.advanceTimersByTimeAsync(PACE_MS);
        });
      }
    } finally {
      vi.useRealTimers();
    }
    expect(calls("get_queue").length - before).toBe(2);
    expect(renders).toBe(0);
  });

  it("plays a card's video in the player and closes it", async () => {
    await started();
    fireEvent.click(within(document.querySelector('[data-video-id="a1"]') as HTMLElement).getByTitle("Play Video"));
    const frame = await waitFor(() => document.querySelector("iframe")!);
    expect(frame.getAttribute("src")).toBe("https://www.youtube.com/embed/a1?autoplay=1");
    expect(screen.getAllByText("Title a1")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("stops listening when it goes away, even before its subscriptions were in place", async () => {
    shell.holdSubscriptions();
    const { unmount } = render(<App />);
    unmount();
    shell.release();
    await waitFor(() => expect(shell.log).toContain("unlisten:queue-updated"));
    expect(shell.subscribers("queue-updated")).toBe(0);
  });
});

describe("App's first list", () => {
  // Every text the page has shown, however briefly: a render that a later one replaced counts.
  function textsShown() {
    const seen = new Set<string>();
    const note = () => {
      for (const text of ["Loading videos...", "No videos available."]) if (document.body.textContent?.includes(text)) seen.add(text);
    };
    const watching = new MutationObserver(note);
    watching.observe(document.body, { childList: true, subtree: true, characterData: true });
    return { seen, stop: () => watching.disconnect(), note };
  }

  it("says it is loading, never that the library is empty, until All has come with the channels", async () => {
    const texts = textsShown();
    const channelList: Deferred<Channel[]> = deferred();
    const slow: Deferred<Video[]> = deferred();
    shell.respond("get_channels", () => channelList.promise);
    lists.set(channels[0].url, () => slow.promise);
    render(<App />);
    texts.note();
    // The load without the channels has ended: only the ad-hoc downloads are known.
    await waitFor(() => expect(calls("get_adhoc_downloads").length).toBeGreaterThanOrEqual(1));
    await act(async () => {});
    expect(screen.getByText("Loading videos...")).toBeTruthy();
    await act(async () => channelList.resolve(channels));
    expect(screen.getByText("Loading videos...")).toBeTruthy();
    await act(async () => slow.resolve([video("a1", "2024-01-01T00:00:00Z")]));
    await waitFor(() => expect(shownIds()).toEqual(["a1", "b1", "h1"]));
    texts.stop();
    expect([...texts.seen]).toEqual(["Loading videos..."]);
  });

  it.each([
    { name: "an empty library", unreadable: false, adhocList: [] as Video[], shown: [] as string[], empty: true },
    { name: "channels that cannot be read", unreadable: true, adhocList: [video("h1")], shown: ["h1"], empty: false },
    { name: "channels that cannot be read and nothing else", unreadable: true, adhocList: [] as Video[], shown: [] as string[], empty: true },
  ])("with $name it ends its loading text", async ({ unreadable, adhocList, shown, empty }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    channels = [];
    adhoc = adhocList;
    if (unreadable)
      shell.respond("get_channels", () => {
        throw "channels.json unreadable";
      });
    render(<App />);
    await waitFor(() => expect(screen.queryByText("Loading videos...")).toBeNull());
    expect(shownIds()).toEqual(shown);
    expect(screen.queryByText("No videos available.") !== null).toBe(empty);
  });
});

describe("App refresh failures", () => {
  const failing = () => {
    throw "Failed to fetch channel videos: ERROR: Unable to download API page: Temporary failure in name resolution";
  };
  const shownFailure = (what: string) =>
    `Failed to refresh ${what}: Failed to fetch channel videos: ERROR: Unable to download API page: Temporary failure in name resolution`;

  it.each([
    { name: "the selected channel", kind: "channel", where: ["Channel a", ["a1", "a2"]], then: ["Playlist p1", ["p1v"]] },
    { name: "a channel under All", kind: "channel", where: null, then: ["Channel b", ["b1"]] },
    { name: "the selected playlist", kind: "playlist", where: ["Playlist p1", ["p1v"]], then: ["All", ["a2", "a1", "b1", "h1"]] },
  ] as { name: string; kind: string; where: [string, string[]] | null; then: [string, string[]] }[])(
    "refreshing $name fails: the list stays, the failure shows until the next load",
    async ({ kind, where, then }) => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      await started();
      if (where) await select(...where);
      const before = shownIds();
      shell.respond(kind === "channel" ? "refresh_channel_videos" : "refresh_playlist_videos", failing);
      fireEvent.click(screen.getAllByTitle(`Refresh ${kind}`)[0]);
      const bar = await screen.findByRole("alert");
      expect(bar.textContent).toBe(shownFailure(kind));
      expect(shownIds()).toEqual(before);
      await select(...then);
      expect(screen.queryByRole("alert")).toBeNull();
    },
  );

  it("a refresh that succeeds after a failed one takes the failure away", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await started();
    await select("Playlist p1", ["p1v"]);
    shell.respond("refresh_playlist_videos", failing);
    fireEvent.click(screen.getByTitle("Refresh playlist"));
    await screen.findByRole("alert");
    shell.respond("refresh_playlist_videos", () => [video("p9")]);
    fireEvent.click(screen.getByTitle("Refresh playlist"));
    await waitFor(() => expect(shownIds()).toEqual(["p9"]));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("App downloads", () => {
  const queued = () => [...calls("add_to_queue"), ...calls("add_direct_to_queue")];
  const toQueue = (v: Video, channelId: string, channelName: string, formatId: string | null = null) => ({
    cmd: "add_to_queue",
    args: { videoId: v.id, videoUrl: v.link, videoTitle: v.title, channelId, channelName, formatId },
  });
  const direct = (v: Video) => ({ cmd: "add_direct_to_queue", args: { videoUrl: v.link } });

  it.each([
    { name: "All, a channel's video", select: null, id: "b1", expected: [toQueue(video("b1"), channel("b").id, "Channel b")] },
    { name: "All, an ad-hoc video", select: null, id: "h1", expected: [direct(video("h1"))] },
    { name: "a channel", select: ["Channel a", ["a1", "a2"]], id: "a1", expected: [toQueue(video("a1"), channel("a").id, "Channel a")] },
    { name: "a playlist", select: ["Playlist p1", ["p1v"]], id: "p1v", expected: [toQueue(video("p1v"), "p1", "Playlist p1")] },
    { name: "Ad-hoc downloads", select: ["Ad-hoc downloads", ["h1"]], id: "h1", expected: [direct(video("h1"))] },
  ] as { name: string; select: [string, string[]] | null; id: string; expected: unknown[] }[])(
    "Download in $name queues as expected and recounts",
    async ({ select: where, id, expected }) => {
      await started();
      if (where) await select(...where);
      const counts = calls("get_queue").length;
      fireEvent.click(downloadButton(id));
      await waitFor(() => expect(queued()).toEqual(expected));
      await waitFor(() => expect(calls("get_queue").length).toBeGreaterThan(counts));
      expect(screen.queryByTestId("settings-dialog")).toBeNull();
    },
  );

  it.each([
    { name: "no download directory", settings: { download_directory: null, enable_quality_selection: false } },
    { name: "an empty download directory", settings: { download_directory: "", enable_quality_selection: true } },
    { name: "unreadable settings", settings: "settings unreadable" },
  ])("Download with $name opens the settings and queues nothing", async ({ settings: answer }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("get_settings", () => {
      if (typeof answer === "string") throw answer;
      return answer;
    });
    await started();
    fireEvent.click(downloadButton("a1"));
    await screen.findByTestId("settings-dialog");
    expect(queued()).toEqual([]);
    click("close settings");
    expect(screen.queryByTestId("settings-dialog")).toBeNull();
  });

  it("a failed queueing logs and opens the settings", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("add_to_queue", () => {
      throw "Queue file damaged";
    });
    await started();
    fireEvent.click(downloadButton("a1"));
    await screen.findByTestId("settings-dialog");
    expect(logged).toHaveBeenCalledWith("Failed to check settings", "Queue file damaged");
  });

  it.each([
    { name: "a channel", where: ["Channel a", ["a1", "a2"]], id: "a1", to: [channel("a").id, "Channel a"] },
    { name: "a playlist", where: ["Playlist p1", ["p1v"]], id: "p1v", to: ["p1", "Playlist p1"] },
    { name: "All", where: null, id: "b1", to: [channel("b").id, "Channel b"] },
  ] as { name: string; where: [string, string[]] | null; id: string; to: [string, string] }[])(
    "with quality selection in $name the chosen format is queued under it",
    async ({ where, id, to }) => {
      settings.enable_quality_selection = true;
      await started();
      if (where) await select(...where);
      fireEvent.click(downloadButton(id));
      const dialog = await screen.findByTestId("quality-dialog");
      expect(dialog.getAttribute("data-for")).toBe(`${id}|${to[0]}|${to[1]}`);
      expect(queued()).toEqual([]);
      click("choose format");
      await waitFor(() => expect(queued()).toEqual([toQueue(video(id), to[0], to[1], "137+140")]));
      expect(screen.queryByTestId("quality-dialog")).toBeNull();
    },
  );

  it("the quality dialog's settings button swaps it for the settings dialog", async () => {
    settings.enable_quality_selection = true;
    await started();
    fireEvent.click(downloadButton("a1"));
    await screen.findByTestId("quality-dialog");
    click("quality settings");
    expect(screen.queryByTestId("quality-dialog")).toBeNull();
    expect(screen.getByTestId("settings-dialog")).toBeTruthy();
  });

  it("a format chosen for a channel without a name is not queued", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    settings.enable_quality_selection = true;
    channels = [channel("a", "")];
    await started(["a2", "a1", "h1"]);
    fireEvent.click(downloadButton("a1"));
    await screen.findByTestId("quality-dialog");
    click("choose format");
    await waitFor(() => expect(logged).toHaveBeenCalledWith("Channel/playlist info not found"));
    expect(queued()).toEqual([]);
  });
});

describe("App downloads of a failed video", () => {
  const ERROR = "Download failed: ERROR: [youtube] b1: HTTP Error 403: Forbidden";
  const failedEntry = (channelId: string, channelName: string): QueueItem => ({
    video_id: "b1",
    video_url: video("b1").link,
    video_title: "Title b1",
    channel_id: channelId,
    channel_name: channelName,
    status: "Failed",
    progress: "Failed",
    error: ERROR,
    format_id: null,
  });
  const retryButton = () => within(document.querySelector('[data-video-id="b1"]') as HTMLElement).getByTitle(`${ERROR}. Download again`);
  const queueChanges = () =>
    shell.calls.filter((c) => ["remove_from_queue", "add_to_queue", "add_direct_to_queue"].includes(c.cmd)).map((c) => ({ cmd: c.cmd, args: c.args }));

  beforeEach(() => {
    // The core's queue: an add is ignored while the video has an entry, whatever its status.
    shell.respond("remove_from_queue", ({ videoId }) => void (queue = queue.filter((e) => e.video_id !== videoId)));
    shell.respond("add_to_queue", (args) => {
      if (!queue.some((e) => e.video_id === args.videoId))
        queue = [{ ...failedEntry(args.channelId, args.channelName), status: "Queued", error: null, format_id: args.formatId ?? null }];
    });
  });

  it.each([
    {
      name: "quality selection on and the dialog closed",
      quality: true, filing: [channel("b").id, "Channel b"], steps: ["close quality"],
      changes: [],
    },
    {
      name: "quality selection on and a format chosen",
      quality: true, filing: [channel("b").id, "Channel b"], steps: ["choose format"],
      changes: [["remove_from_queue"], ["add_to_queue", channel("b").id, "Channel b", "137+140"]],
    },
    {
      name: "quality selection off",
      quality: false, filing: [channel("b").id, "Channel b"], steps: [],
      changes: [["remove_from_queue"], ["add_to_queue", channel("b").id, "Channel b", null]],
    },
    {
      // Filed under no channel: queued again there, without the core's look-up of the video, which could fail.
      name: "an ad-hoc entry with quality selection on",
      quality: true, filing: ["adhoc", "Ad-hoc downloads"], steps: [],
      changes: [["remove_from_queue"], ["add_to_queue", "adhoc", "Ad-hoc downloads", null]],
    },
  ] as { name: string; quality: boolean; filing: [string, string]; steps: string[]; changes: (string | null)[][] }[])(
    "with $name replaces the failed entry only as the new one is queued",
    async ({ quality, filing, steps, changes }) => {
      settings.enable_quality_selection = quality;
      queue = [failedEntry(...filing)];
      await started();
      await waitFor(() => expect(retryButton()).toBeTruthy());
      fireEvent.click(retryButton());
      for (const step of steps) fireEvent.click(await screen.findByText(step));
      const expected = changes.map(([cmd, channelId, channelName, formatId]) =>
        cmd === "remove_from_queue"
          ? { cmd, args: { videoId: "b1" } }
          : { cmd, args: { videoId: "b1", videoUrl: video("b1").link, videoTitle: "Title b1", channelId, channelName, formatId } },
      );
      await waitFor(() => expect(queueChanges()).toEqual(expected));
      expect(screen.queryByTestId("quality-dialog")).toBeNull();
      if (changes.length === 0) {
        await act(async () => {});
        expect(queue).toEqual([failedEntry(...filing)]);
        expect(retryButton()).toBeTruthy();
      } else {
        await waitFor(() => expect(queue.map((e) => e.status)).toEqual(["Queued"]));
      }
    },
  );

  it("with no download directory opens the settings and leaves the failed entry", async () => {
    settings.download_directory = null;
    queue = [failedEntry(channel("b").id, "Channel b")];
    await started();
    await waitFor(() => expect(retryButton()).toBeTruthy());
    fireEvent.click(retryButton());
    await screen.findByTestId("settings-dialog");
    expect(queueChanges()).toEqual([]);
    expect(retryButton()).toBeTruthy();
  });
});

describe("App browser downloads", () => {
  const target = video("w1");
  const toQueue = (c: Channel) => ({
    cmd: "add_to_queue",
    args: { videoId: "w1", videoUrl: target.link, videoTitle: target.title, channelId: c.id, channelName: c.title, formatId: null },
  });
  const direct = { cmd: "add_direct_to_queue", args: { videoUrl: target.link } };

  it.each([
    { name: "a channel it can add", url: channel("n").url, add: () => channel("n"), expected: [toQueue(channel("n"))], warned: false },
    { name: "a channel already followed", url: channel("b").url, add: () => Promise.reject("exists"), expected: [toQueue(channel("b"))], warned: false },
    { name: "a channel it cannot find", url: channel("zz").url, add: () => Promise.reject("no id"), expected: [direct], warned: true },
    { name: "no channel address", url: "", add: () => channel("n"), expected: [direct], warned: true },
  ])("for $name", async ({ url, add, expected, warned }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("add_channel", add);
    browser.channelUrl = url;
    await started();
    click("Browser");
    click("browser download");
    await waitFor(() => expect([...calls("add_to_queue"), ...calls("add_direct_to_queue")]).toEqual(expected));
    expect(warn.mock.calls).toEqual(warned ? [["Could not find channel, adding as ad-hoc download"]] : []);
    expect(calls("add_channel")).toHaveLength(url ? 1 : 0);
  });

  it.each([
    { error: "Download directory not set", opens: true },
    { error: "Please configure it in settings first", opens: true },
    { error: "Failed: no Download Directory", opens: false },
    { error: "Failed: download directory missing", opens: true },
    { error: "yt-dlp failed", opens: false },
  ])("the error $error opens the settings: $opens", async ({ error, opens }) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.respond("add_direct_to_queue", () => {
      throw error;
    });
    await started();
    click("Browser");
    click("browser download");
    await waitFor(() => expect(logged).toHaveBeenCalledWith("Failed to download video", error));
    expect(screen.queryByTestId("settings-dialog") !== null).toBe(opens);
  });
});

describe("App library actions", () => {
  const directField = () => screen.getByPlaceholderText("YouTube URL") as HTMLInputElement;
  const submitDirect = (text: string) => {
    fireEvent.change(directField(), { target: { value: text } });
    fireEvent.submit(directField().form!);
  };

  it.each([
    { name: "no download directory", answer: { download_directory: null, enable_quality_selection: false }, queued: 0 },
    { name: "unreadable settings", answer: "settings unreadable", queued: 0 },
    { name: "a download directory", answer: null, queued: 1 },
  ])("the direct-download form with $name", async ({ answer, queued }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    if (answer !== null)
      shell.respond("get_settings", () => {
        if (typeof answer === "string") throw answer;
        return answer;
      });
    await started();
    submitDirect("youtu.be/abc");
    await waitFor(() => expect(directField().value).toBe(""));
    expect(calls("add_direct_to_queue")).toHaveLength(queued);
    expect(screen.queryByTestId("settings-dialog") !== null).toBe(queued === 0);
  });

  it("the direct-download form shows the core's refusal", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("add_direct_to_queue", () => {
      throw "Failed to get video info: private video";
    });
    await started();
    submitDirect("youtu.be/abc");
    await screen.findByText("Failed to get video info: private video");
    expect(directField().value).toBe("youtu.be/abc");
  });

  it("adding a channel re-reads the channels and reloads All with it", async () => {
    const added = channel("c");
    lists.set(added.url, [video("c1", "2025-01-01T00:00:00Z")]);
    shell.respond("add_channel", () => {
      channels = [...channels, added];
      return added;
    });
    await started();
    const field = screen.getByPlaceholderText("Channel or Playlist URL");
    fireEvent.change(field, { target: { value: "@c" } });
    fireEvent.submit(field.closest("form")!);
    await waitFor(() => expect(shownIds()).toEqual(["c1", "a2", "a1", "b1", "h1"]));
    expect(calls("add_channel")).toEqual([{ cmd: "add_channel", args: { url: "https://www.youtube.com/@c" } }]);
    expect(screen.getByText("Channel c")).toBeTruthy();
  });

  it.each([
    { name: "the selected channel selects All", kind: "channel", selectFirst: ["Channel a", ["a1", "a2"]], after: ["b1", "h1"] },
    { name: "another channel keeps the selection", kind: "channel", selectFirst: ["Channel b", ["b1"]], after: ["b1"] },
    { name: "a channel while All is shown reloads All", kind: "channel", selectFirst: null, after: ["b1", "h1"] },
    { name: "the selected playlist selects All", kind: "playlist", selectFirst: ["Playlist p1", ["p1v"]], after: ["a2", "a1", "b1", "h1"] },
  ] as { name: string; kind: string; selectFirst: [string, string[]] | null; after: string[] }[])(
    "removing $name",
    async ({ kind, selectFirst, after }) => {
      shell.respond("plugin:dialog|confirm", () => true);
      shell.respond("remove_channel", ({ id }) => void (channels = channels.filter((c) => c.id !== id)));
      shell.respond("remove_playlist", ({ id }) => void (playlists = playlists.filter((p) => p.id !== id)));
      await started();
      if (selectFirst) await select(...selectFirst);
      fireEvent.click(screen.getAllByTitle(`Remove ${kind}`)[0]);
      await waitFor(() => expect(screen.queryByText(kind === "channel" ? "Channel a" : "Playlist p1")).toBeNull());
      await waitFor(() => expect(shownIds()).toEqual(after));
    },
  );

  it.each([
    { name: "the selected channel shows the fresh list", where: ["Channel a", ["a1", "a2"]], refresh: 0, shown: ["a7"] },
    { name: "another channel under All reloads All", where: null, refresh: 0, shown: ["a7", "b1", "h1"] },
    { name: "a channel while a playlist is shown keeps the playlist", where: ["Playlist p1", ["p1v"]], refresh: 0, shown: ["p1v"] },
  ] as { name: string; where: [string, string[]] | null; refresh: number; shown: string[] }[])(
    "refreshing $name",
    async ({ where, refresh, shown }) => {
      await started();
      if (where) await select(...where);
      const fresh: Deferred<Video[]> = deferred();
      shell.respond("refresh_channel_videos", () => fresh.promise);
      fireEvent.click(screen.getAllByTitle("Refresh channel")[refresh]);
      await waitFor(() => expect(screen.getByText("Loading videos...")).toBeTruthy());
      lists.set(channels[0].url, [video("a7", "2025-01-01T00:00:00Z")]);
      await act(async () => fresh.resolve([video("a7", "2025-01-01T00:00:00Z")]));
      await waitFor(() => expect(shownIds()).toEqual(shown));
      expect(calls("refresh_channel_videos")).toEqual([{ cmd: "refresh_channel_videos", args: { url: channels[0].url } }]);
    },
  );

  it("refreshing the selected playlist shows its fresh list; a failure keeps the list", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await started();
    await select("Playlist p1", ["p1v"]);
    shell.respond("refresh_playlist_videos", () => [video("p9")]);
    fireEvent.click(screen.getByTitle("Refresh playlist"));
    await waitFor(() => expect(shownIds()).toEqual(["p9"]));
    shell.respond("refresh_playlist_videos", () => {
      throw "listing failed";
    });
    fireEvent.click(screen.getByTitle("Refresh playlist"));
    await waitFor(() => expect(logged).toHaveBeenCalledWith("Failed to refresh playlist", "listing failed"));
    expect(shownIds()).toEqual(["p9"]);
  });
});

describe("App offline mode", () => {
  it.each([
    { stored: "true", on: true },
    { stored: "TRUE", on: false },
    { stored: null, on: false },
  ])("starts $on from the stored $stored and writes the flag back", async ({ stored, on }) => {
    if (stored !== null) window.localStorage.setItem("trelvo-offline-mode", stored);
    render(<App />);
    const toggle = screen.getByRole("switch", { name: "Offline mode" });
    expect(toggle.getAttribute("aria-checked")).toBe(String(on));
    await waitFor(() => expect(window.localStorage.getItem("trelvo-offline-mode")).toBe(String(on)));
    fireEvent.click(toggle);
    await waitFor(() => expect(window.localStorage.getItem("trelvo-offline-mode")).toBe(String(!on)));
  });

  it("filters the grid to downloaded videos, and keeps working without storage", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("storage unavailable");
    });
    shell.respond("is_video_downloaded", ({ videoId }) => videoId === "b1");
    await started();
    fireEvent.click(screen.getByRole("switch", { name: "Offline mode" }));
    await waitFor(() => expect(shownIds()).toEqual(["b1"]));
    expect(logged).toHaveBeenCalledWith("Failed to save offline mode to localStorage:", new Error("storage unavailable"));
  });
});
