// Puts the scripted yt-dlp stand-in where the core looks for yt-dlp, answering the
// given calls. Calls for loopback addresses go to Debian's real yt-dlp instead, so a
// clip served by the test gets a real format list.
import { chmod, copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const FIXTURES = fileURLToPath(new URL("../../tests/fixtures/", import.meta.url));

export const fixture = (name) => path.join(FIXTURES, "youtube", name);

export const pageArgs = (target) => ["-J", "--flat-playlist", "--no-warnings", "--socket-timeout", "30", "--", target];
export const infoArgs = (url) => ["-J", "--no-playlist", "--no-warnings", "--socket-timeout", "30", "--", url];
export const listingArgs = (url) => ["--flat-playlist", "-J", "--playlist-end", "200", "--", url];

/** responses: [args, file] pairs; a bare file name is one of the YouTube fixtures. */
export async function installYtDlp(dataDir, responses) {
  await mkdir(dataDir, { recursive: true });
  await copyFile(path.join(FIXTURES, "fake-ytdlp"), path.join(dataDir, "fake-ytdlp"));
  await writeFile(
    path.join(dataDir, "fake-ytdlp-responses.json"),
    JSON.stringify(responses.map(([args, file]) => ({ args, stdout_file: path.isAbsolute(file) ? file : fixture(file), exit: 0 }))),
  );
  const wrapper = path.join(dataDir, "yt-dlp");
  await writeFile(
    wrapper,
    [
      "#!/bin/sh",
      'case "$*" in *"http://127.0.0.1:"*) exec /usr/bin/yt-dlp "$@" ;; esac',
      'exec /usr/bin/python3 "$(dirname "$0")/fake-ytdlp" "$@"',
      "",
    ].join("\n"),
  );
  await chmod(wrapper, 0o755);
}

/** Every argument list the stand-in was started with, in order. */
export async function ytdlpCalls(dataDir) {
  try {
    const log = await readFile(path.join(dataDir, "fake-ytdlp.log"), "utf8");
    return log.split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}
