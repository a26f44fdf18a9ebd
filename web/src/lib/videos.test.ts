import { describe, expect, it } from "vitest";
import type { Channel, Video } from "./types";
import { mergeAllVideos } from "./videos";

const channel = (id: string): Channel => ({ id, title: id, url: id, description: null, image: null });
const video = (id: string, pub_date: string | null): Video => ({
  id,
  title: id,
  link: `https://www.youtube.com/watch?v=${id}`,
  description: null,
  pub_date,
  thumbnail: null,
});

describe("mergeAllVideos", () => {
  it.each([
    {
      name: "newest first across channels",
      lists: [
        ["A", [video("a1", "2024-01-01T00:00:00Z"), video("a2", "2024-03-01T00:00:00Z")]],
        ["B", [video("b1", "2024-02-01T00:00:00Z")]],
      ],
      adhoc: [],
      order: ["a2", "b1", "a1"],
    },
    {
      name: "one day keeps channel order, then listing order, then ad-hoc",
      lists: [
        ["A", [video("a1", "2024-01-05T00:00:00Z"), video("a2", "2024-01-05T00:00:00Z")]],
        ["B", [video("b1", "2024-01-05T00:00:00Z")]],
      ],
      adhoc: [video("h1", "2024-01-05T00:00:00+00:00")],
      order: ["a1", "a2", "b1", "h1"],
    },
    {
      name: "undated and unparsable after every dated video, in merge order",
      lists: [["A", [video("a1", null), video("a2", "not a date"), video("a3", "1999-12-31T23:59:59Z")]]],
      adhoc: [video("h1", "2020-01-01T10:00:00+02:00")],
      order: ["h1", "a3", "a1", "a2"],
    },
    {
      name: "offsets compare as instants",
      lists: [["A", [video("a1", "2024-01-01T01:00:00+02:00"), video("a2", "2024-01-01T00:00:00Z")]]],
      adhoc: [],
      order: ["a2", "a1"],
    },
    { name: "no channels: the ad-hoc downloads only", lists: [], adhoc: [video("h1", null)], order: ["h1"] },
  ] as { name: string; lists: [string, Video[]][]; adhoc: Video[]; order: string[] }[])("$name", ({ lists, adhoc, order }) => {
    const { videos } = mergeAllVideos(
      lists.map(([id, videos]) => ({ channel: channel(id), videos })),
      adhoc,
    );
    expect(videos.map((v) => v.id)).toEqual(order);
  });

  it("maps channel videos to their channel, the later channel winning, and leaves ad-hoc videos out", () => {
    const { videos, videoChannelMap } = mergeAllVideos(
      [
        { channel: channel("A"), videos: [video("x", null), video("shared", null)] },
        { channel: channel("B"), videos: [video("shared", null)] },
      ],
      [video("h", null)],
    );
    expect(videos.map((v) => v.id)).toEqual(["x", "shared", "shared", "h"]);
    expect([...videoChannelMap]).toEqual([
      ["x", "A"],
      ["shared", "B"],
    ]);
  });
});
