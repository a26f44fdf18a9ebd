import { describe, expect, it } from "vitest";
import { compatibleFormats, formatDetail, formatLabel, type FormatEntry } from "./formats";
import type { VideoFormat } from "./types";

// A muxed MP4 by default; each case changes what it is about.
function format(fields: Partial<VideoFormat> & { format_id: string }): VideoFormat {
  return { ext: "mp4", height: 360, vcodec: "avc1.42001E", acodec: "mp4a.40.2", ...fields };
}

describe("compatibleFormats", () => {
  const cases: [string, VideoFormat[], string[]][] = [
    ["highest first", [format({ format_id: "18", height: 360 }), format({ format_id: "22", height: 720 })], ["22", "18"]],
    [
      "never video-only or audio-only",
      [
        format({ format_id: "137", acodec: "none" }),
        format({ format_id: "140", vcodec: "none", ext: "m4a" }),
        format({ format_id: "18" }),
      ],
      ["18"],
    ],
    [
      "a missing codec field is not a missing stream",
      [format({ format_id: "a", vcodec: undefined }), format({ format_id: "b", acodec: undefined })],
      ["a", "b"],
    ],
    [
      "other containers only with a known video codec, as a substring of its lower-cased name",
      [
        format({ format_id: "mkv-h264", ext: "mkv", vcodec: "H264-High" }),
        format({ format_id: "mkv-vp9", ext: "mkv", vcodec: "vp09.00" }),
        format({ format_id: "mkv-hevc", ext: "mkv", vcodec: "hevc" }),
        format({ format_id: "flv-none", ext: "flv", vcodec: undefined }),
        format({ format_id: "mkv-av01", ext: "MKV", vcodec: "AV01.0.05M.08" }),
      ],
      ["mkv-h264", "mkv-av01"],
    ],
    [
      "the three containers whatever their case or codec",
      [
        format({ format_id: "webm", ext: "WEBM", vcodec: "theora" }),
        format({ format_id: "m4v", ext: "m4v", vcodec: "mpeg4" }),
      ],
      ["webm", "m4v"],
    ],
    [
      "a missing or zero height sorts as 0, equal heights keep yt-dlp's order",
      [
        format({ format_id: "none", height: undefined }),
        format({ format_id: "zero", height: 0 }),
        format({ format_id: "hd-a", height: 720 }),
        format({ format_id: "null", height: null }),
        format({ format_id: "hd-b", height: 720 }),
      ],
      ["hd-a", "hd-b", "none", "zero", "null"],
    ],
    [
      "a repeated id once, where the higher one sorts",
      [format({ format_id: "dup", height: 360 }), format({ format_id: "x", height: 480 }), format({ format_id: "dup", height: 1080 })],
      ["dup", "x"],
    ],
    ["nothing offered from nothing", [], []],
  ];

  it.each(cases)("%s", (_name, formats, ids) => {
    expect(compatibleFormats(formats).map((entry) => entry.format_id)).toEqual(ids);
  });

  it("keeps the eight fields of each entry and nothing else", () => {
    const [entry] = compatibleFormats([
      format({ format_id: "22", width: 1280, height: 720, filesize: 1000, format_note: "720p", url: "https://x", tbr: 1 }),
    ]);
    expect(entry).toEqual({
      format_id: "22",
      ext: "mp4",
      width: 1280,
      height: 720,
      filesize: 1000,
      format_note: "720p",
      vcodec: "avc1.42001E",
      acodec: "mp4a.40.2",
    });
  });

  it("keeps the first of a repeated id, with its own fields", () => {
    const entries = compatibleFormats([format({ format_id: "d", height: 360, ext: "webm" }), format({ format_id: "d", height: 360 })]);
    expect(entries).toHaveLength(1);
    expect(entries[0].ext).toBe("webm");
  });
});

describe("format labels", () => {
  const entry = (fields: Partial<FormatEntry>): FormatEntry => ({
    format_id: "f",
    ext: "mp4",
    width: undefined,
    height: undefined,
    filesize: undefined,
    format_note: undefined,
    vcodec: undefined,
    acodec: undefined,
    ...fields,
  });

  it.each([
    [entry({ height: 720 }), "720p • MP4"],
    [entry({ height: 2160, ext: "webm" }), "2160p • WEBM"],
    [entry({ height: undefined, ext: "m4a" }), "Audio • M4A"],
    [entry({ height: 0 }), "Audio • MP4"],
    [entry({ height: null }), "Audio • MP4"],
  ])("first line of %o is %s", (e, label) => {
    expect(formatLabel(e)).toBe(label);
  });

  it.each([
    [entry({ format_note: "720p", filesize: 15_938_355 }), "720p • 15.2 MB"],
    [entry({ format_note: "medium", filesize: 1024 * 1024 }), "medium • 1.0 MB"],
    [entry({ format_note: "360p", filesize: 0 }), "360p • 0.0 MB"],
    [entry({ format_note: "360p" }), "360p "],
    [entry({ format_note: "360p", filesize: null }), "360p "],
    [entry({ filesize: 52_428_800 }), " • 50.0 MB"],
  ])("second line of %o is %j", (e, detail) => {
    expect(formatDetail(e)).toBe(detail);
  });
});
