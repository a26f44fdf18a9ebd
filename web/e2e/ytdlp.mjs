// The scripted yt-dlp of host.mjs, with calls for loopback addresses handed to
// Debian's real yt-dlp, so that a clip served by the test gets a real format list.
import { chmod, readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { appDataDir, installFakeYtDlp } from "./host.mjs";

const YOUTUBE_FIXTURES = fileURLToPath(new URL("../../tests/fixtures/youtube/", import.meta.url));

export const pageArgs = (target) => ["-J", "--flat-playlist", "--no-warnings", "--socket-timeout", "30", "--", target];
export const infoArgs = (url) => ["-J", "--no-playlist", "--no-warnings", "--socket-timeout", "30", "--", url];
export const listingArgs = (url) => ["--flat-playlist", "-J", "--playlist-end", "200", "--", url];

/** responses: [args, file] pairs; a bare file name is one of the YouTube fixtures. */
export async function installYtDlp(dataHome, responses) {
  await installFakeYtDlp(
    dataHome,
    responses.map(([args, file]) => ({
      args,
      stdout_file: path.isAbsolute(file) ? file : path.join(YOUTUBE_FIXTURES, file),
      exit: 0,
    })),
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
