import { describe, expect, it } from "vitest";
import { completeLibraryAddress, directDownloadAddress, embedUrlFor } from "./addresses";

describe("completeLibraryAddress", () => {
  it.each([
    ["@handle", "https://www.youtube.com/@handle"],
    ["handle", "https://www.youtube.com/@handle"],
    ["  @handle  ", "https://www.youtube.com/@handle"],
    ["youtube.com/@handle", "https://youtube.com/@handle"],
    ["www.youtube.com/channel/UC123", "https://www.youtube.com/channel/UC123"],
    ["youtu.be/abc", "https://youtu.be/abc"],
    ["  https://www.youtube.com/@handle ", "https://www.youtube.com/@handle"],
    ["http://example.org/x", "http://example.org/x"],
    // The domains are matched with the case as typed.
    ["YouTube.com/@handle", "https://www.youtube.com/@YouTube.com/@handle"],
  ])("%j becomes %j", (typed, sent) => {
    expect(completeLibraryAddress(typed)).toBe(sent);
  });
});

describe("directDownloadAddress", () => {
  it.each([
    ["https://www.youtube.com/watch?v=abc", "https://www.youtube.com/watch?v=abc"],
    ["  youtube.com/watch?v=abc ", "https://youtube.com/watch?v=abc"],
    ["youtu.be/abc", "https://youtu.be/abc"],
    ["http://youtu.be/abc", "http://youtu.be/abc"],
  ])("%j is queued as %j", (typed, sent) => {
    expect(directDownloadAddress(typed)).toBe(sent);
  });

  it.each(["abc", "https://vimeo.com/123", "http://example.org/?v=abc", "@handle"])("%j is refused", (typed) => {
    expect(() => directDownloadAddress(typed)).toThrow(new Error("Please enter a valid YouTube URL"));
  });
});

describe("embedUrlFor", () => {
  it.each([
    ["https://www.youtube.com/watch?v=abc123", "https://www.youtube.com/embed/abc123?autoplay=1"],
    ["https://m.youtube.com/watch?v=abc123&t=10", "https://www.youtube.com/embed/abc123?autoplay=1"],
    ["https://WWW.YOUTUBE.COM/watch?v=abc123", "https://www.youtube.com/embed/abc123?autoplay=1"],
    ["https://www.youtube.com/embed/xyz", "https://www.youtube.com/embed/xyz?autoplay=1"],
    ["https://youtu.be/short1", "https://www.youtube.com/embed/short1?autoplay=1"],
    ["https://www.youtube.com/watch", null],
    ["https://www.youtube.com/watch/?v=abc", null],
    ["https://www.youtube.com/@channel", null],
    ["https://youtu.be/", null],
    ["https://example.org/watch?v=abc", null],
    ["not a url", null],
  ])("%j gives %j", (address, embed) => {
    expect(embedUrlFor(address)).toBe(embed);
  });
});
