import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Video, VideoFormat } from "../lib/types";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { FormatSelectionModal } from "./QualityDialog";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

const video = (id: string): Video => ({
  id,
  title: `Video ${id}`,
  link: `https://www.youtube.com/watch?v=${id}`,
  description: null,
  pub_date: null,
  thumbnail: null,
});

const muxed = (format_id: string, height: number, extra: Partial<VideoFormat> = {}): VideoFormat => ({
  format_id,
  ext: "mp4",
  height,
  vcodec: "avc1.64001F",
  acodec: "mp4a.40.2",
  ...extra,
});

function renderDialog(v: Video = video("abc")) {
  const props = {
    video: v,
    channelId: "chan",
    channelName: "Channel",
    onClose: vi.fn(),
    onDownloadStart: vi.fn(),
    onOpenSettings: vi.fn(),
  };
  const view = render(<FormatSelectionModal {...props} />);
  return { ...props, ...view };
}

function answerFormats(formats: VideoFormat[] | undefined) {
  shell.respond("get_video_formats", () => JSON.stringify(formats === undefined ? { id: "abc" } : { formats }));
}

const formatButtons = () =>
  screen.queryAllByRole("button").filter((b) => b.getAttribute("aria-label") !== "Close");

describe("FormatSelectionModal", () => {
  it("shows nothing without a video", () => {
    const { container } = renderDialog(null as unknown as Video);
    expect(container.innerHTML).toBe("");
    expect(shell.calls).toEqual([]);
  });

  it("offers the compatible formats highest first, labelled", async () => {
    answerFormats([
      muxed("18", 360, { filesize: 15_938_355, format_note: "360p" }),
      muxed("137", 1080, { acodec: "none" }),
      muxed("22", 720, { format_note: "720p" }),
      muxed("140", 0, { vcodec: "none", ext: "m4a" }),
    ]);
    renderDialog();
    expect(screen.getByText("Download: Video abc")).toBeTruthy();
    await waitFor(() => expect(formatButtons()).toHaveLength(2));
    expect(formatButtons().map((b) => b.textContent)).toEqual(["720p • MP4720p ", "360p • MP4360p • 15.2 MB"]);
    expect(shell.calls[0]).toEqual({ cmd: "get_video_formats", args: { videoUrl: "https://www.youtube.com/watch?v=abc" } });
    expect(screen.queryByText("No compatible formats found.")).toBeNull();
  });

  it.each([
    ["no formats list", undefined],
    ["none that passes", [muxed("137", 1080, { acodec: "none" })]],
  ])("with %s says no compatible formats", async (_name, formats) => {
    answerFormats(formats);
    renderDialog();
    await waitFor(() => expect(screen.getByText("No compatible formats found.")).toBeTruthy());
    expect(formatButtons()).toEqual([]);
  });

  it("shows a failed fetch with the core's text", async () => {
    shell.respond("get_video_formats", () => {
      throw "Failed to fetch formats: ERROR: Video unavailable";
    });
    renderDialog();
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Failed to fetch formats: ERROR: Video unavailable"),
    );
  });

  it("shows the yt-dlp installation while it waits, then the list", async () => {
    const formats = deferred<string>();
    shell.respond("get_video_formats", () => formats.promise);
    renderDialog();
    expect(screen.getByText("Fetching formats (this may take a moment)...")).toBeTruthy();
    await waitFor(() => expect(shell.subscribers("ytdlp-download-progress")).toBe(1));

    act(() => shell.emit("ytdlp-download-progress", { message: "Downloading yt-dlp: 10%" }));
    expect(screen.getByText("Downloading yt-dlp")).toBeTruthy();
    expect(screen.getByText("Downloading yt-dlp: 10%")).toBeTruthy();
    expect(screen.getByText("This is a one-time setup. Future downloads will be faster.")).toBeTruthy();
    expect(screen.queryByText("Fetching formats (this may take a moment)...")).toBeNull();
    act(() => shell.emit("ytdlp-download-progress", { message: "Installing yt-dlp" }));
    expect(screen.getByText("Installing yt-dlp")).toBeTruthy();

    await act(async () => formats.resolve(JSON.stringify({ formats: [muxed("22", 720)] })));
    expect(formatButtons()).toHaveLength(1);
    expect(screen.queryByText("Downloading yt-dlp")).toBeNull();
    // A late message changes nothing that is shown.
    act(() => shell.emit("ytdlp-download-progress", { message: "late" }));
    expect(screen.queryByText("late")).toBeNull();
    expect(formatButtons()).toHaveLength(1);
  });

  it("fetches anew for another video and drops the first video's late answer", async () => {
    const first = deferred<string>();
    shell.respond("get_video_formats", ({ videoUrl }) =>
      String(videoUrl).endsWith("one") ? first.promise : JSON.stringify({ formats: [muxed("22", 720)] }),
    );
    const props = renderDialog(video("one"));
    await waitFor(() => expect(shell.subscribers("ytdlp-download-progress")).toBe(1));
    props.rerender(<FormatSelectionModal {...props} video={video("two")} />);
    await waitFor(() => expect(formatButtons()).toHaveLength(1));
    await act(async () => first.resolve(JSON.stringify({ formats: [muxed("18", 360), muxed("43", 360)] })));
    expect(formatButtons().map((b) => b.textContent?.slice(0, 4))).toEqual(["720p"]);
    expect(shell.calls.filter((c) => c.cmd === "get_video_formats")).toHaveLength(2);
    await waitFor(() => expect(shell.subscribers("ytdlp-download-progress")).toBe(1));

    props.unmount();
    await waitFor(() => expect(shell.subscribers("ytdlp-download-progress")).toBe(0));
  });

  it("hands the chosen format over, then closes", async () => {
    answerFormats([muxed("22", 720), muxed("18", 360)]);
    shell.respond("get_settings", () => ({ download_directory: "/d", enable_quality_selection: true }));
    const props = renderDialog();
    await waitFor(() => expect(formatButtons()).toHaveLength(2));
    fireEvent.click(formatButtons()[1]);
    await waitFor(() => expect(props.onClose).toHaveBeenCalledTimes(1));
    expect(props.onDownloadStart).toHaveBeenCalledWith(props.video, "18");
    expect(props.onDownloadStart.mock.invocationCallOrder[0]).toBeLessThan(props.onClose.mock.invocationCallOrder[0]);
    expect(props.onOpenSettings).not.toHaveBeenCalled();
  });

  it.each([null, ""])("with no saved directory (%j) closes and opens the settings instead", async (directory) => {
    answerFormats([muxed("22", 720)]);
    shell.respond("get_settings", () => ({ download_directory: directory, enable_quality_selection: true }));
    const props = renderDialog();
    await waitFor(() => expect(formatButtons()).toHaveLength(1));
    fireEvent.click(formatButtons()[0]);
    await waitFor(() => expect(props.onOpenSettings).toHaveBeenCalledTimes(1));
    expect(props.onClose.mock.invocationCallOrder[0]).toBeLessThan(props.onOpenSettings.mock.invocationCallOrder[0]);
    expect(props.onDownloadStart).not.toHaveBeenCalled();
  });

  it("stays open with the failure when the settings cannot be read", async () => {
    answerFormats([muxed("22", 720)]);
    shell.respond("get_settings", () => {
      throw "Failed to read settings: bad JSON";
    });
    const props = renderDialog();
    await waitFor(() => expect(formatButtons()).toHaveLength(1));
    fireEvent.click(formatButtons()[0]);
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Failed to check settings: Failed to read settings: bad JSON"),
    );
    expect(props.onClose).not.toHaveBeenCalled();
    expect(props.onDownloadStart).not.toHaveBeenCalled();
  });

  it("closes only through its close button", async () => {
    answerFormats([muxed("22", 720)]);
    const props = renderDialog();
    const overlay = screen.getByRole("dialog").parentElement!;
    fireEvent.click(overlay);
    fireEvent.keyDown(overlay, { key: "Escape" });
    expect(props.onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });
});
