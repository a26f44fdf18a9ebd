import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import type { CommandName, EventName } from "./bridge";
import { api, isPlaylistUrl, OFFLINE_MODE_KEY, readOfflineMode, writeOfflineMode } from "./api";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

const noop = () => {};

describe("api commands", () => {
  // The core matches commands by name and arguments by key; a typo in either only
  // shows at run time as a rejected call, so every method is pinned here.
  const cases: [string, () => Promise<unknown>, CommandName, Record<string, unknown>][] = [
    ["addChannel", () => api.addChannel("u"), "add_channel", { url: "u" }],
    ["getChannels", () => api.getChannels(), "get_channels", {}],
    ["removeChannel", () => api.removeChannel("c"), "remove_channel", { id: "c" }],
    ["addPlaylist", () => api.addPlaylist("u"), "add_playlist", { url: "u" }],
    ["getPlaylists", () => api.getPlaylists(), "get_playlists", {}],
    ["removePlaylist", () => api.removePlaylist("p"), "remove_playlist", { id: "p" }],
    ["getPlaylistVideos", () => api.getPlaylistVideos("u"), "get_playlist_videos", { url: "u" }],
    ["refreshPlaylistVideos", () => api.refreshPlaylistVideos("u"), "refresh_playlist_videos", { url: "u" }],
    ["getVideos", () => api.getVideos("u"), "get_videos", { url: "u" }],
    ["refreshChannelVideos", () => api.refreshChannelVideos("u"), "refresh_channel_videos", { url: "u" }],
    ["getVideoFormats", () => api.getVideoFormats("vu"), "get_video_formats", { videoUrl: "vu" }],
    [
      "downloadVideo",
      () => api.downloadVideo("vu", "22", "v", "c", "cn", "t", noop),
      "download_video",
      { videoUrl: "vu", formatId: "22", videoId: "v", channelId: "c", channelName: "cn", videoTitle: "t" },
    ],
    ["cancelDownload", () => api.cancelDownload("v"), "cancel_download", { videoId: "v" }],
    ["getSettings", () => api.getSettings(), "get_settings", {}],
    ["setDownloadDirectory", () => api.setDownloadDirectory("/d"), "set_download_directory", { directory: "/d" }],
    [
      "setEnableQualitySelection",
      () => api.setEnableQualitySelection(true),
      "set_enable_quality_selection",
      { enabled: true },
    ],
    ["isVideoDownloaded", () => api.isVideoDownloaded("v"), "is_video_downloaded", { videoId: "v" }],
    ["isVideoDownloadedEach", () => api.isVideoDownloadedEach(["v"]), "is_video_downloaded", { videoId: "v" }],
    ["getDownloadPath", () => api.getDownloadPath("v"), "get_download_path", { videoId: "v" }],
    ["getDownloadPathEach", () => api.getDownloadPathEach(["v"]), "get_download_path", { videoId: "v" }],
    ["deleteDownloadedVideo", () => api.deleteDownloadedVideo("v"), "delete_downloaded_video", { videoId: "v" }],
    ["verifyVideoFile", () => api.verifyVideoFile("v"), "verify_video_file", { videoId: "v" }],
    ["getVideoUrl", () => api.getVideoUrl("v"), "get_video_url", { videoId: "v" }],
    [
      "addToQueue",
      () => api.addToQueue("v", "vu", "t", "c", "cn", "137+140"),
      "add_to_queue",
      { videoId: "v", videoUrl: "vu", videoTitle: "t", channelId: "c", channelName: "cn", formatId: "137+140" },
    ],
    ["getQueue", () => api.getQueue(), "get_queue", {}],
    ["removeFromQueue", () => api.removeFromQueue("v"), "remove_from_queue", { videoId: "v" }],
    ["deleteOrphanFiles", () => api.deleteOrphanFiles(), "delete_orphan_files", {}],
    ["updateYtDlp", () => api.updateYtDlp(noop), "update_ytdlp", {}],
    ["downloadVideoDirect", () => api.downloadVideoDirect("vu", noop), "download_video_direct", { videoUrl: "vu" }],
    ["addDirectToQueue", () => api.addDirectToQueue("vu"), "add_direct_to_queue", { videoUrl: "vu" }],
    ["getAdhocDownloads", () => api.getAdhocDownloads(), "get_adhoc_downloads", {}],
    ["extractVideosFromPage", () => api.extractVideosFromPage("u"), "extract_videos_from_page", { url: "u" }],
    [
      "getChannelUrlFromVideo",
      () => api.getChannelUrlFromVideo("vu"),
      "get_channel_url_from_video",
      { videoUrl: "vu" },
    ],
    [
      "convertVideoToMp3",
      () => api.convertVideoToMp3("v", "/d/v.mp4", noop),
      "convert_video_to_mp3",
      { videoId: "v", videoPath: "/d/v.mp4" },
    ],
    ["hasMp3File", () => api.hasMp3File("v"), "has_mp3_file", { videoId: "v" }],
    ["hasMp3FileEach", () => api.hasMp3FileEach(["v"]), "has_mp3_file", { videoId: "v" }],
    ["getMp3Path", () => api.getMp3Path("v"), "get_mp3_path", { videoId: "v" }],
    ["getMp3Url", () => api.getMp3Url("v"), "get_mp3_url", { videoId: "v" }],
  ];

  it("covers every method of the bridge, in its order", () => {
    expect(cases.map(([name]) => name)).toEqual(Object.keys(api));
  });

  it.each(cases)("%s invokes %s with exactly its arguments", async (_name, call, cmd, args) => {
    shell.respond("get_video_formats", () => "{}");
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("passes the core's result through unchanged", async () => {
    const queue = [{ video_id: "v", status: "Queued", error: null }];
    shell.respond("get_queue", () => queue);
    await expect(api.getQueue()).resolves.toBe(queue);
  });

  it("rejects with the core's error text unchanged", async () => {
    shell.respond("add_channel", () => {
      throw "Failed to fetch channel: HTTP 404";
    });
    await expect(api.addChannel("u")).rejects.toBe("Failed to fetch channel: HTTP 404");
  });
});

describe("addToQueue format", () => {
  it.each([
    ["missing", undefined],
    ["null", null],
    ["empty", ""],
  ])("sends formatId null when it is %s", async (_label, formatId) => {
    await api.addToQueue("v", "vu", "t", "c", "cn", formatId);
    expect(shell.calls[0].args).toHaveProperty("formatId", null);
  });
});

describe("getVideoFormats", () => {
  it("parses the text that the core returns", async () => {
    shell.respond("get_video_formats", () => '{"id":"v","formats":[{"format_id":"18","ext":"mp4","height":360}]}');
    await expect(api.getVideoFormats("vu")).resolves.toEqual({
      id: "v",
      formats: [{ format_id: "18", ext: "mp4", height: 360 }],
    });
  });

  it("rejects when the text is not JSON", async () => {
    shell.respond("get_video_formats", () => '{"formats": [');
    await expect(api.getVideoFormats("vu")).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe("progress wrappers", () => {
  const wrappers: {
    name: string;
    event: EventName;
    cmd: CommandName;
    payload: (text: string) => unknown;
    call: (onProgress: (text: string) => void) => Promise<unknown>;
  }[] = [
    {
      name: "updateYtDlp",
      event: "ytdlp-download-progress",
      cmd: "update_ytdlp",
      payload: (message) => ({ message }),
      call: (on) => api.updateYtDlp(on),
    },
    {
      name: "convertVideoToMp3",
      event: "conversion-progress",
      cmd: "convert_video_to_mp3",
      payload: (line) => ({ line }),
      call: (on) => api.convertVideoToMp3("v", "/d/v.mp4", on),
    },
    {
      name: "downloadVideo",
      event: "download-progress",
      cmd: "download_video",
      payload: (line) => ({ line }),
      call: (on) => api.downloadVideo("vu", "18", "v", "c", "cn", "t", on),
    },
    {
      name: "downloadVideoDirect",
      event: "download-progress",
      cmd: "download_video_direct",
      payload: (line) => ({ line }),
      call: (on) => api.downloadVideoDirect("vu", on),
    },
  ];

  describe.each(wrappers)("$name", ({ event, cmd, payload, call }) => {
    it("subscribes before it invokes and unsubscribes after, passing on each progress text", async () => {
      shell.holdSubscriptions();
      shell.respond(cmd, () => {
        shell.emit(event, payload("first"));
        shell.emit(event, payload("second"));
        return cmd === "convert_video_to_mp3" ? "/d/v.mp3" : null;
      });
      const seen: string[] = [];
      const done = call((text) => seen.push(text));

      // The command must wait for the subscription, or its first lines would be lost.
      await Promise.resolve();
      expect(shell.calls).toEqual([]);
      shell.release();

      await expect(done).resolves.toBe(cmd === "convert_video_to_mp3" ? "/d/v.mp3" : null);
      expect(seen).toEqual(["first", "second"]);
      expect(shell.log).toEqual([`listen:${event}`, `invoke:${cmd}`, `unlisten:${event}`]);
      expect(shell.subscribers(event)).toBe(0);
    });

    it("still unsubscribes when the command fails and rejects with its text", async () => {
      shell.respond(cmd, () => {
        throw "yt-dlp exited with status 1";
      });
      await expect(call(noop)).rejects.toBe("yt-dlp exited with status 1");
      expect(shell.log).toEqual([`listen:${event}`, `invoke:${cmd}`, `unlisten:${event}`]);
      expect(shell.subscribers(event)).toBe(0);
    });
  });
});

describe("isPlaylistUrl", () => {
  it.each([
    ["https://www.youtube.com/playlist?list=PLabc_12-x", true],
    ["https://www.youtube.com/watch?v=abc123&list=PLxyz", true],
    ["https://www.youtube.com/watch?v=abc123&list=", false],
    ["https://www.youtube.com/watch?v=abc123#list=PLxyz", false],
    ["https://www.youtube.com/watch?v=abc123&blacklist=PLxyz", false],
    ["https://www.youtube.com/@somechannel", false],
    ["https://www.youtube.com/playlist?list=!", false],
  ])("%s -> %s", (url, expected) => {
    expect(isPlaylistUrl(url)).toBe(expected);
  });
});

describe("offline-mode flag", () => {
  it.each([
    ["true", true],
    ["TRUE", false],
    ["false", false],
    ["1", false],
    [null, false],
  ])("stored %s reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(OFFLINE_MODE_KEY, stored);
    expect(readOfflineMode()).toBe(expected);
  });

  it("writes the text that it reads back", () => {
    writeOfflineMode(true);
    expect(window.localStorage.getItem(OFFLINE_MODE_KEY)).toBe("true");
    expect(readOfflineMode()).toBe(true);
    writeOfflineMode(false);
    expect(window.localStorage.getItem(OFFLINE_MODE_KEY)).toBe("false");
  });

  it("is off and only logs a failed write when storage is unavailable", () => {
    const denied = new DOMException("The operation is insecure.", "SecurityError");
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw denied;
    });
    const log = vi.spyOn(console, "error").mockImplementation(noop);

    expect(readOfflineMode()).toBe(false);
    expect(() => writeOfflineMode(true)).not.toThrow();
    expect(log).toHaveBeenCalledWith("Failed to save offline mode to localStorage:", denied);
  });
});
