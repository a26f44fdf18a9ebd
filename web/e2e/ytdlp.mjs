// The scripted yt-dlp of host.mjs, with calls for loopback addresses handed to
// Debian's real yt-dlp, so that a clip served by the test gets a real format list.
import { chmod, readFile, rename, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { appDataDir, installFakeYtDlp } from "./host.mjs";

const YOUTUBE_FIXTURES = fileURLToPath(new URL("../../tests/fixtures/youtube/", import.meta.url));

export const pageArgs = (target) => ["-J", "--flat-playlist", "--no-warnings", "--socket-timeout", "30", "--", target];
export const infoArgs = (url) => ["-J", "--no-playlist", "--no-warnings", "--socket-timeout", "30", "--", url];
export const listingArgs = (url) => ["--flat-playlist", "-J", "--playlist-end", "200", "--", url];

/** The channel the YouTube fixtures' first search result belongs to, and that video. */
export const CHANNEL = "https://www.youtube.com/channel/UCaaaaaaaaaaaaaaaaaaaaaa";
export const FIRST_VIDEO = "https://www.youtube.com/watch?v=cat00000001";

/**
 * The YouTube the browser tests see: the default search, a search for cats with 50
 * results, and the first result's information and channel listing.
 */
export const YOUTUBE = [
  [pageArgs("ytsearch10:popular"), "page_listing.json"],
  [pageArgs("ytsearch50:cats"), "page_listing_second.json"],
  [infoArgs(FIRST_VIDEO), "video_info.json"],
  [listingArgs("https://www.youtube.com/playlist?list=UUaaaaaaaaaaaaaaaaaaaaaa"), "channel_uploads.json"],
];

/**
 * responses: [args, file] pairs, where a bare file name is one of the YouTube fixtures,
 * or responses in the stand-in's own form (a download with its steps, say).
 */
export async function installYtDlp(dataHome, responses) {
  await installFakeYtDlp(
    dataHome,
    responses.map((response) => {
      if (!Array.isArray(response)) return response;
      const [args, file] = response;
      return { args, stdout_file: path.isAbsolute(file) ? file : path.join(YOUTUBE_FIXTURES, file), exit: 0 };
    }),
  );
  const dir = appDataDir(dataHome);
  // The stand-in reads its answers beside itself, so it stays in this folder under another name.
  await rename(path.join(dir, "yt-dlp"), path.join(dir, "fake-ytdlp"));
  await writeFile(
    path.join(dir, "yt-dlp"),
    [
      "#!/bin/sh",
      'case "$*" in *"http://127.0.0.1:"*) exec /usr/bin/yt-dlp "$@" ;; esac',
      'exec /usr/bin/python3 "$(dirname "$0")/fake-ytdlp" "$@"',
      "",
    ].join("\n"),
  );
  await chmod(path.join(dir, "yt-dlp"), 0o755);
}

/** Every argument list the stand-in was started with, in order. */
export async function ytdlpCalls(dataHome) {
  try {
    const log = await readFile(path.join(appDataDir(dataHome), "fake-ytdlp.log"), "utf8");
    return log.split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}

// A master playlist of muxed variants as a streaming site serves it, and one without
// sound that the quality dialog must leave out. yt-dlp reads the formats from it alone.
const MASTER_PLAYLIST = [
  "#EXTM3U",
  '#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS="avc1.4d401e,mp4a.40.2"',
  "v360.m3u8",
  '#EXT-X-STREAM-INF:BANDWIDTH=2800000,RESOLUTION=1280x720,CODECS="avc1.4d401f,mp4a.40.2"',
  "v720.m3u8",
  '#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2"',
  "v180.m3u8",
  '#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720,CODECS="avc1.4d401f"',
  "v720-silent.m3u8",
  "",
].join("\n");

/** The offer the quality dialog makes for the clip, and the id of its first entry. */
export const CLIP_LABELS = ["720p • MP4", "360p • MP4", "180p • MP4"];
export const CLIP_FIRST_FORMAT = "2800";

/** Serves the clip's master playlist on loopback for the test; resolves with its address. */
export async function serveClip(t) {
  const server = http.createServer((_req, res) => {
    res.writeHead(200, { "content-type": "application/vnd.apple.mpegurl" });
    res.end(MASTER_PLAYLIST);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/clip/master.m3u8`;
}
