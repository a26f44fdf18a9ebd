// The keys of each record and event payload, in the order the core writes them. The
// compiler holds each list to its type here; the browser tests hold the core's real
// answers to the lists, so a field renamed on either side fails one of the two.
import type {
  Channel,
  ConversionProgress,
  DownloadProgress,
  Playlist,
  QueueItem,
  Settings,
  SetupProgress,
  Video,
} from "./types";

type Unlisted<T, K extends readonly unknown[]> = Exclude<keyof T, K[number]>;

// Takes only keys of T, and fails to compile, naming the key, when one of T's is left out.
export function keysOf<T>() {
  return <const K extends readonly (keyof T)[]>(
    keys: K & ([Unlisted<T, K>] extends [never] ? unknown : { missingKey: Unlisted<T, K> }),
  ): K => keys;
}

export const RECORD_KEYS = {
  Channel: keysOf<Channel>()(["id", "title", "url", "description", "image"]),
  Video: keysOf<Video>()(["id", "title", "link", "description", "pub_date", "thumbnail"]),
  Playlist: keysOf<Playlist>()(["id", "title", "url", "description", "thumbnail", "video_count"]),
  QueueItem: keysOf<QueueItem>()([
    "video_id",
    "video_url",
    "video_title",
    "channel_id",
    "channel_name",
    "status",
    "progress",
    "error",
    "format_id",
  ]),
  Settings: keysOf<Settings>()(["download_directory", "enable_quality_selection"]),
  DownloadProgress: keysOf<DownloadProgress>()(["line"]),
  ConversionProgress: keysOf<ConversionProgress>()(["line"]),
  SetupProgress: keysOf<SetupProgress>()(["message"]),
};

export type RecordName = keyof typeof RECORD_KEYS;
