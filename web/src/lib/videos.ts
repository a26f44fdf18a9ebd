// Building the All list from every followed channel and the ad-hoc downloads.
import type { Channel, Video } from "./types";

export interface ChannelVideos {
  channel: Channel;
  videos: Video[];
}

/**
 * The time a video sorts by. Missing dates count as the epoch, and so do dates that do
 * not parse, so neither can end up among the dated videos in an arbitrary place.
 */
export function publishedAt(video: Video): number {
  if (!video.pub_date) return 0;
  const time = Date.parse(video.pub_date);
  return Number.isNaN(time) ? 0 : time;
}

/**
 * Channels' lists in channel order, then the ad-hoc downloads, sorted newest first.
 * The sort is stable, so equal dates keep that order. Channel videos map to their
 * channel (a later channel wins an id listed twice); ad-hoc videos are not mapped.
 */
export function mergeAllVideos(
  lists: ChannelVideos[],
  adhoc: Video[],
): { videos: Video[]; videoChannelMap: Map<string, string> } {
  const videoChannelMap = new Map<string, string>();
  const merged: Video[] = [];
  for (const { channel, videos } of lists) {
    for (const video of videos) {
      merged.push(video);
      videoChannelMap.set(video.id, channel.id);
    }
  }
  merged.push(...adhoc);
  const keyed = merged.map((video) => ({ video, time: publishedAt(video) }));
  keyed.sort((a, b) => b.time - a.time);
  return { videos: keyed.map((k) => k.video), videoChannelMap };
}
