import { describe, expect, it } from "vitest";
import { contentTypeFor } from "./media";

describe("contentTypeFor", () => {
  it.each([
    ["/v/a.mp4", "video/mp4"],
    ["/v/A.MP4", "video/mp4"],
    ["/v/a.webm", "video/webm"],
    ["/v/a.m4v", "video/x-m4v"],
    ["/v/a.mov", "video/quicktime"],
    ["/v/a.avi", "video/x-msvideo"],
    ["/v/a.mp3", "audio/mpeg"],
    ["/v/a.m4a", "audio/mp4"],
    ["/v/a.wav", "audio/wav"],
    ["/v/a.ogg", "audio/ogg"],
    ["/v/a.mkv", "video/mp4"],
    ["/v/no-extension", "video/mp4"],
    ["/v/a.b.mp3", "audio/mpeg"],
    ["/v/a.constructor", "video/mp4"],
  ])("%s plays as %s", (path, type) => {
    expect(contentTypeFor(path)).toBe(type);
  });
});
