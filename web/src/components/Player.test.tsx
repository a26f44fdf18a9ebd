import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { fileErrorText, NOT_STREAMED_TEXT, PLAYABLE_FROM_MEMORY_BYTES, SERVER_CHECK_MS, VideoPlayer } from "./Player";

let shell: FakeShell;
let blobs: Blob[];
let revoked: string[];

beforeEach(() => {
  shell = installFakeShell();
  blobs = [];
  revoked = [];
  // jsdom plays nothing and keeps no blob URLs; record what the player asks for instead.
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  URL.createObjectURL = (blob: Blob) => (blobs.push(blob), `blob:trelvo/${blobs.length}`);
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
});

function renderPlayer(videoPath: string, videoId = "vid1") {
  const onClose = vi.fn();
  const view = render(<VideoPlayer videoPath={videoPath} videoTitle="A title" videoId={videoId} onClose={onClose} />);
  return { ...view, onClose };
}

const media = () => document.querySelector("video") as HTMLVideoElement;
const loadingShown = () => screen.queryByText("Loading video...") !== null;
// A file on disk: its bytes for a read, its size for a look at it.
const fileBytes = (bytes: number[]) => {
  shell.respond("plugin:fs|read_file", () => Uint8Array.from(bytes));
  shell.respond("plugin:fs|stat", () => ({ size: bytes.length, isFile: true, isDirectory: false }));
};
// A file of `size` bytes, whose read (never of more than a little over the bound) is zeros.
const fileOfSize = (size: number) => {
  shell.respond("plugin:fs|read_file", () => new Uint8Array(Math.min(size, PLAYABLE_FROM_MEMORY_BYTES + 1)));
  shell.respond("plugin:fs|stat", () => ({ size, isFile: true, isDirectory: false }));
};
const reads = () => shell.calls.filter((c) => c.cmd === "plugin:fs|read_file").length;

describe("VideoPlayer", () => {
  it.each(["", "   "])("a blank path %j shows a plain notice", (path) => {
    renderPlayer(path);
    expect(screen.getByText("No video path provided")).toBeTruthy();
    expect(screen.queryByText("Failed to play video")).toBeNull();
    expect(loadingShown()).toBe(false);
    expect(shell.calls).toEqual([]);
  });

  it.each([
    ["https://www.youtube.com/watch?v=abc", "https://www.youtube.com/embed/abc?autoplay=1"],
    ["  https://youtu.be/abc ", "https://www.youtube.com/embed/abc?autoplay=1"],
  ])("plays %j in the embedded player without a loading indicator", (path, embed) => {
    renderPlayer(path);
    const frame = document.querySelector("iframe")!;
    expect(frame.getAttribute("src")).toBe(embed);
    expect(frame.getAttribute("allow")).toBe(
      "accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture",
    );
    expect(frame.hasAttribute("allowfullscreen")).toBe(true);
    expect(loadingShown()).toBe(false);
    expect(media().className).toContain("hidden");
  });

  it.each([
    { event: "loadeddata", error: null },
    { event: "canplay", error: null },
    { event: "error", error: "Failed to load video. The URL may not be directly playable." },
  ])("a web address it cannot embed plays in the media element until $event", ({ event, error }) => {
    renderPlayer("https://www.youtube.com/watch");
    expect(media().getAttribute("src")).toBe("https://www.youtube.com/watch");
    expect(media().autoplay && media().controls).toBe(true);
    expect(loadingShown()).toBe(true);
    fireEvent(media(), new Event(event));
    expect(loadingShown()).toBe(false);
    expect(screen.queryByText(error ?? "Failed to play video")).toBe(error === null ? null : screen.getByText(error));
    if (error) expect(screen.getByText("https://www.youtube.com/watch")).toBeTruthy();
  });

  it.each([
    ["/videos/Clip.MP4", "video/mp4"],
    ["/videos/clip.mkv", "video/mp4"],
    ["/videos/clip.mp3", "audio/mpeg"],
    ["/videos/clip.webm", "video/webm"],
  ])("reads %s into a blob of type %s and plays it", async (path, type) => {
    fileBytes([1, 2, 3]);
    renderPlayer(path);
    await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
    expect(shell.calls).toContainEqual({ cmd: "plugin:fs|read_file", args: { path } });
    expect(blobs[0].type).toBe(type);
    expect(blobs[0].size).toBe(3);
    expect(loadingShown()).toBe(true);
    fireEvent(media(), new Event("loadeddata"));
    expect(loadingShown()).toBe(false);
  });

  it("shows why a file cannot be read", async () => {
    shell.respond("plugin:fs|read_file", () => {
      throw "failed to open file at path: /gone.mp4 with error: No such file or directory";
    });
    renderPlayer("/gone.mp4");
    await screen.findByText("Failed to play video");
    expect(
      screen.getByText(
        "Failed to load video: Failed to read video file: failed to open file at path: /gone.mp4 with error: No such file or directory",
      ),
    ).toBeTruthy();
    expect(screen.getByText("/gone.mp4").className).toContain("break-all");
    expect(blobs).toEqual([]);
  });

  it.each([
    [null, "Video failed to load. The file may be corrupted or in an unsupported format."],
    [{ code: 1, message: "" }, "Video loading was aborted"],
    [{ code: 2, message: "" }, "Network error while loading video"],
    [{ code: 3, message: "" }, "Video codec not supported or file corrupted"],
    [{ code: 4, message: "" }, "Video format not supported by browser"],
    [{ code: 9, message: "odd" }, "Video error: odd"],
    [{ code: 9, message: "" }, "Video error: Unknown error"],
  ])("a file the element rejects with %o shows %j", async (error, text) => {
    expect(fileErrorText(error as MediaError | null)).toBe(text);
    fileBytes([0]);
    renderPlayer("/v.mp4");
    await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
    Object.defineProperty(media(), "error", { value: error, configurable: true });
    fireEvent(media(), new Event("error"));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("closing releases the blob and stops the element", async () => {
    fileBytes([1]);
    const { unmount, onClose } = renderPlayer("/v.mp4");
    await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledOnce();
    const element = media();
    unmount();
    expect(revoked).toEqual(["blob:trelvo/1"]);
    expect(element.hasAttribute("src")).toBe(false);
  });

  it("drops a read that ends after the player closed", async () => {
    const read = deferred<Uint8Array>();
    shell.respond("plugin:fs|read_file", () => read.promise);
    const { unmount } = renderPlayer("/v.mp4");
    await waitFor(() => expect(shell.calls.map((c) => c.cmd)).toContain("plugin:fs|read_file"));
    unmount();
    await act(async () => read.resolve(Uint8Array.from([1, 2])));
    expect(blobs).toEqual([]);
  });

  it("starts over on a new path, releasing the old file", async () => {
    fileBytes([1]);
    const { rerender } = renderPlayer("/a.mp4");
    await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
    rerender(<VideoPlayer videoPath="/b.mp3" videoTitle="B" videoId="vid1" onClose={() => {}} />);
    await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/2"));
    expect(revoked).toEqual(["blob:trelvo/1"]);
    expect(blobs[1].type).toBe("audio/mpeg");
  });

  describe("a downloaded file", () => {
    const STREAM = "http://localhost:1422/video/1f2e";
    const serve = (status: number) => vi.fn(async () => new Response(null, { status }));
    const refuse = () => vi.fn(async () => Promise.reject(new TypeError("Load failed")));

    it.each([
      { path: "/videos/Show/Title.mp4", command: "get_video_url" },
      { path: "/videos/Show/Title.webm", command: "get_video_url" },
      { path: "/videos/Show/Title.MOV", command: "get_video_url" },
      { path: "/videos/Show/Title.mkv", command: "get_video_url" },
      { path: "/videos/Show/Title.mp3", command: "get_mp3_url" },
    ] as const)("$path plays from the address of $command, never read into the page", async ({ path, command }) => {
      const fetch = serve(200);
      vi.stubGlobal("fetch", fetch);
      shell.respond(command, () => STREAM);
      fileBytes([1]);
      renderPlayer(path);
      await waitFor(() => expect(media().getAttribute("src")).toBe(STREAM));
      // The core answers for the file the player shows, not for whatever its records name.
      expect(shell.calls.filter((c) => c.cmd.startsWith("get_"))).toEqual([{ cmd: command, args: { videoId: "vid1", path } }]);
      expect(fetch).toHaveBeenCalledWith(STREAM, expect.objectContaining({ method: "HEAD" }));
      expect(shell.calls.some((c) => c.cmd === "plugin:fs|read_file")).toBe(false);
      expect(blobs).toEqual([]);
      expect(loadingShown()).toBe(true);
      fireEvent(media(), new Event("canplay"));
      expect(loadingShown()).toBe(false);
    });

    it.each([
      { name: "a sound file that is no MP3 companion", path: "/v/Title.m4a", url: STREAM, fetch: serve(200), asked: false },
      { name: "an MP3 that is no companion of a download", path: "/v/Title.mp3", url: null, fetch: serve(200), asked: true },
      { name: "no video id", path: "/v/Title.mp4", url: STREAM, fetch: serve(200), videoId: "", asked: false },
      { name: "no download record", path: "/v/Title.mp4", url: null, fetch: serve(200), asked: true },
      { name: "a server that did not start", path: "/v/Title.mp4", url: STREAM, fetch: refuse(), asked: true },
      { name: "a server that does not know the file", path: "/v/Title.mp4", url: STREAM, fetch: serve(404), asked: true },
      {
        name: "records that cannot be read",
        path: "/v/Title.mp4",
        url: new Error("expected value at line 1 column 1"),
        fetch: serve(200),
        asked: true,
      },
    ])("is read into the page for $name", async ({ path, url, fetch, videoId, asked }) => {
      vi.stubGlobal("fetch", fetch);
      const answer = () => {
        if (url instanceof Error) throw url.message;
        return url;
      };
      shell.respond("get_video_url", answer);
      shell.respond("get_mp3_url", answer);
      fileBytes([1, 2]);
      renderPlayer(path, videoId);
      await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
      expect(shell.calls.some((c) => c.cmd === "get_video_url" || c.cmd === "get_mp3_url")).toBe(asked);
      expect(blobs[0].size).toBe(2);
      expect(screen.queryByText("Failed to play video")).toBeNull();
    });

    // The server is asked once, with a HEAD (no body to open the file for), beside the
    // element's own first request rather than before it; no answer within the bound
    // counts as no server.
    it("points the element at the address once the overlay is drawn and gives the server's check its bound", async () => {
      vi.useFakeTimers();
      try {
        const asked: { signal: AbortSignal; at: number }[] = [];
        const fetch = vi.fn(
          (_url: string, init: RequestInit) =>
            new Promise<Response>((_resolve, reject) => {
              asked.push({ signal: init.signal!, at: Date.now() });
              init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
            }),
        );
        vi.stubGlobal("fetch", fetch);
        shell.respond("get_video_url", () => STREAM);
        fileBytes([1, 2]);
        renderPlayer("/v/Title.mp4");
        // The overlay's frame first, without the element's source or its controls...
        await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
        expect(media().getAttribute("src")).toBeNull();
        expect(media().controls).toBe(false);
        // ...then the source with its controls, and the check beside it.
        await act(async () => void (await vi.advanceTimersByTimeAsync(20)));
        expect(media().getAttribute("src")).toBe(STREAM);
        expect(media().controls).toBe(true);
        expect(fetch).toHaveBeenCalledOnce();
        expect(fetch.mock.calls[0][1].method).toBe("HEAD");
        const waited = () => Date.now() - asked[0].at;
        await act(async () => void (await vi.advanceTimersByTimeAsync(SERVER_CHECK_MS - 1 - waited())));
        expect(asked[0].signal.aborted).toBe(false);
        expect(media().getAttribute("src")).toBe(STREAM);
        await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
        expect(asked[0].signal.aborted).toBe(true);
        expect(media().getAttribute("src")).toBe("blob:trelvo/1");
        expect(blobs[0].size).toBe(2);
      } finally {
        vi.useRealTimers();
      }
    });

    it.each([
      { name: "the server's answer", late: serve(404) },
      { name: "the server's failure", late: refuse() },
    ])("$name after the element has loaded changes nothing", async ({ late }) => {
      const head = deferred<Response>();
      vi.stubGlobal("fetch", vi.fn(() => head.promise));
      shell.respond("get_video_url", () => STREAM);
      renderPlayer("/v/Title.mp4");
      await waitFor(() => expect(media().getAttribute("src")).toBe(STREAM));
      fireEvent(media(), new Event("canplay"));
      await act(async () => {
        await late()
          .then((response) => head.resolve(response))
          .catch((error) => head.reject(error));
      });
      expect(media().getAttribute("src")).toBe(STREAM);
      expect(shell.calls.some((c) => c.cmd === "plugin:fs|read_file")).toBe(false);
    });

    // A download the server did not stream: what WebKit cannot play from memory is said
    // to be unstreamed, never corrupted.
    // Too large ones are told by their size, never read into the page.
    it.each([
      { name: "just too large to play from memory", bytes: PLAYABLE_FROM_MEMORY_BYTES + 1, error: null, blob: false },
      { name: "of 300 MB", bytes: 300 * 1024 * 1024, error: null, blob: false },
      { name: "of 3.9 MiB, but rejected by the element", bytes: 3.9 * 1024 * 1024, error: { code: 3, message: "" }, blob: true },
      { name: "small, but rejected by the element", bytes: 16, error: { code: 3, message: "" }, blob: true },
    ])("a download whose server does not answer, $name, could not be streamed", async ({ bytes, error, blob }) => {
      vi.stubGlobal("fetch", refuse());
      shell.respond("get_video_url", () => STREAM);
      fileOfSize(Math.floor(bytes));
      renderPlayer("/v/Title.mp4");
      if (blob) {
        await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
        expect(blobs[0].size).toBe(Math.floor(bytes));
        Object.defineProperty(media(), "error", { value: error, configurable: true });
        fireEvent(media(), new Event("error"));
      }
      await screen.findByText(NOT_STREAMED_TEXT);
      expect(screen.queryByText(/corrupted/)).toBeNull();
      expect(blobs.length).toBe(blob ? 1 : 0);
      expect(reads()).toBe(blob ? 1 : 0);
    });

    it("a download whose server does not answer and whose size cannot be had shows why", async () => {
      vi.stubGlobal("fetch", refuse());
      shell.respond("get_video_url", () => STREAM);
      fileOfSize(16);
      shell.respond("plugin:fs|stat", () => {
        throw "failed to get information about path: /v/Title.mp4 with error: No such file or directory";
      });
      renderPlayer("/v/Title.mp4");
      await screen.findByText(
        "Failed to load video: Failed to read video file: failed to get information about path: /v/Title.mp4 with error: No such file or directory",
      );
      expect(reads()).toBe(0);
    });

    it.each([
      { name: "answers", head: serve(200), shown: "Video codec not supported or file corrupted", read: false },
      { name: "does not answer", head: refuse(), shown: null, read: true },
    ])("the element failing before the check ends, when the server $name", async ({ head, shown, read }) => {
      const answer = deferred<Response>();
      vi.stubGlobal("fetch", vi.fn(() => answer.promise));
      shell.respond("get_video_url", () => STREAM);
      fileBytes([1]);
      renderPlayer("/v/Title.mp4");
      await waitFor(() => expect(media().getAttribute("src")).toBe(STREAM));
      Object.defineProperty(media(), "error", { value: { code: 3, message: "" }, configurable: true });
      fireEvent(media(), new Event("error"));
      expect(screen.queryByText("Failed to play video")).toBeNull();
      await act(async () => {
        await head()
          .then((response) => answer.resolve(response))
          .catch((error) => answer.reject(error));
      });
      if (shown) expect(screen.getByText(shown)).toBeTruthy();
      else await waitFor(() => expect(media().getAttribute("src")).toBe("blob:trelvo/1"));
      expect(shell.calls.some((c) => c.cmd === "plugin:fs|read_file")).toBe(read);
    });

    it.each([
      [{ code: 2, message: "" }, "Network error while loading video"],
      [{ code: 3, message: "" }, "Video codec not supported or file corrupted"],
      [null, "Video failed to load. The file may be corrupted or in an unsupported format."],
    ])("the element failing on the streamed address with %o shows %j", async (error, text) => {
      vi.stubGlobal("fetch", serve(200));
      shell.respond("get_video_url", () => STREAM);
      renderPlayer("/v/Title.mp4");
      await waitFor(() => expect(media().getAttribute("src")).toBe(STREAM));
      Object.defineProperty(media(), "error", { value: error, configurable: true });
      fireEvent(media(), new Event("error"));
      // Once the check has found the server there: the element's own error says why.
      expect(await screen.findByText("Failed to play video")).toBeTruthy();
      expect(screen.getByText(text)).toBeTruthy();
      expect(screen.getByText("/v/Title.mp4")).toBeTruthy();
    });

    it("closing drops the streamed address, so the element ends its requests", async () => {
      vi.stubGlobal("fetch", serve(200));
      shell.respond("get_video_url", () => STREAM);
      const load = vi.mocked(HTMLMediaElement.prototype.load);
      const { unmount } = renderPlayer("/v/Title.mp4");
      await waitFor(() => expect(media().getAttribute("src")).toBe(STREAM));
      const element = media();
      const loadsBefore = load.mock.calls.length;
      unmount();
      expect(element.hasAttribute("src")).toBe(false);
      expect(load.mock.calls.length).toBe(loadsBefore + 1);
      expect(revoked).toEqual([]);
    });

    it("an answer that comes after the player closed starts nothing", async () => {
      const head = deferred<Response>();
      vi.stubGlobal("fetch", vi.fn(() => head.promise));
      shell.respond("get_video_url", () => STREAM);
      fileBytes([1]);
      const { unmount } = renderPlayer("/v/Title.mp4");
      await waitFor(() => expect(shell.calls.map((c) => c.cmd)).toContain("get_video_url"));
      const element = media();
      unmount();
      await act(async () => head.resolve(new Response(null, { status: 200 })));
      expect(element.hasAttribute("src")).toBe(false);
      expect(shell.calls.some((c) => c.cmd === "plugin:fs|read_file")).toBe(false);
    });
  });
});
