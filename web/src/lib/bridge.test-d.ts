// Compiled by `tsc --noEmit`, never run: every line after an @ts-expect-error must fail
// to compile, and tsc reports the directive itself when it does not.
import type { CommandName, Events } from "./bridge";
import { invoke, listen } from "./core";
import { keysOf } from "./recordKeys";
import type { Channel, DownloadProgress, Settings, Video } from "./types";
import { useShellEvent } from "./useShellEvent";

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
type Expect<T extends true> = T;
type Resolves<K extends CommandName> = Awaited<ReturnType<typeof invoke<K>>>;

export function commands() {
  // @ts-expect-error a command name with a typo
  void invoke("get_channel", {});
  // @ts-expect-error a command name in the wrong case
  void invoke("Get_Channels", {});
  // @ts-expect-error a required key left out
  void invoke("add_to_queue", { videoId: "v", videoUrl: "u", videoTitle: "t", channelId: "c" });
  // @ts-expect-error a key in snake case instead of the core's camelCase
  void invoke("is_video_downloaded", { video_id: "v" });
  // @ts-expect-error a stray key on a command without arguments
  void invoke("get_settings", { id: "x" });
  // @ts-expect-error the string "true" for a boolean
  void invoke("set_enable_quality_selection", { enabled: "true" });
  // @ts-expect-error null for a format the direct download requires
  void invoke("download_video", { videoUrl: "u", formatId: null, videoId: "v", channelId: "c", channelName: "n", videoTitle: "t" });

  // The queue's format is optional: absent and null both compile.
  void invoke("add_to_queue", { videoId: "v", videoUrl: "u", videoTitle: "t", channelId: "c", channelName: "n" });
  void invoke("add_to_queue", { videoId: "v", videoUrl: "u", videoTitle: "t", channelId: "c", channelName: "n", formatId: null });
}

export type Results = [
  Expect<Equal<Resolves<"get_channels">, Channel[]>>,
  Expect<Equal<Resolves<"get_settings">, Settings>>,
  Expect<Equal<Resolves<"get_download_path">, string | null>>,
  Expect<Equal<Resolves<"delete_orphan_files">, number>>,
  Expect<Equal<Resolves<"remove_channel">, null>>,
  Expect<Equal<Resolves<"plugin:fs|read_file">, Uint8Array>>,
  Expect<Equal<Events["queue-updated"], null>>,
];

export async function results() {
  // @ts-expect-error a list of videos read as one
  const video: Video = await invoke("get_videos", { url: "u" });
  // @ts-expect-error a path that may be null read as always there
  const path: string = await invoke("get_mp3_path", { videoId: "v" });
  return [video, path];
}

export function events() {
  // @ts-expect-error an event name with a typo
  void listen("queue-update", () => {});
  // @ts-expect-error a download line read from a setup message's key
  void listen("download-progress", (e) => e.payload.message);
  // @ts-expect-error a handler written for another event's payload
  void listen("conversion-progress", (e: { payload: { message: string } }) => e.payload.message);
  // @ts-expect-error the hook takes the same names
  useShellEvent("queue_updated", () => {});
  // @ts-expect-error and the same payloads
  useShellEvent("ytdlp-download-progress", (e) => e.payload.line);

  void listen("download-progress", (e) => {
    const payload: DownloadProgress = e.payload;
    return payload.line;
  });
}

export function recordKeys() {
  // @ts-expect-error a key of the record left out of its list
  keysOf<Channel>()(["id", "title", "url", "description"]);
  // @ts-expect-error a key the record does not have
  keysOf<Channel>()(["id", "title", "url", "description", "image", "thumbnail"]);
  keysOf<Channel>()(["id", "title", "url", "description", "image"]);
}
