// Drives the headless host for browser tests: one process per test, each with its
// own data directory, spoken to over its stdin/stdout line protocol while a browser
// opens the page it serves.
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const DEFAULT_HOST = fileURLToPath(new URL("../../build/tests/trelvo-host", import.meta.url));
const HOST = process.env.TRELVO_HOST || DEFAULT_HOST;
const START_TIMEOUT_MS = 15_000;
const CALL_TIMEOUT_MS = 15_000;

/**
 * Why these tests cannot run here, or undefined when they can. A host named in
 * TRELVO_HOST that is missing is a failure, not a reason to skip.
 */
export function missingHost() {
  if (process.env.TRELVO_HOST || existsSync(DEFAULT_HOST)) return undefined;
  return `TRELVO_HOST is not set and no host is built at ${DEFAULT_HOST}`;
}

// Hosts still running when the runner exits (a test killed by its timeout, say) are
// killed here, so none outlives the run.
const live = new Set();
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});

/** Debian's Chromium, headless, with a throw-away profile. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/**
 * The host's page in a browser context of its own, at the application's window size,
 * with the page's uncaught errors collected; the context closes with the test.
 */
export async function openHostPage(t, browser, host) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.goto(host.url);
  return { page, pageErrors };
}

/** The application's data directory under a host's XDG_DATA_HOME. */
export function appDataDir(dataHome) {
  return path.join(dataHome, "app.trelvo.desktop");
}

const FAKE_YTDLP = fileURLToPath(new URL("../../tests/fixtures/fake-ytdlp", import.meta.url));

/**
 * Puts the scripted yt-dlp stand-in where the core looks for yt-dlp, answering
 * `responses` (see the script), and an empty ffmpeg so the start-up check stays off
 * the network. The script is copied, not linked: it reads its answers beside itself.
 */
export async function installFakeYtDlp(dataHome, responses) {
  const dir = appDataDir(dataHome);
  await mkdir(dir, { recursive: true });
  await copyFile(FAKE_YTDLP, path.join(dir, "yt-dlp"));
  await chmod(path.join(dir, "yt-dlp"), 0o755);
  await writeFile(path.join(dir, "fake-ytdlp-responses.json"), JSON.stringify(responses));
  if (!existsSync(path.join(dir, "ffmpeg"))) await writeFile(path.join(dir, "ffmpeg"), "");
}

/**
 * A short VP8/Vorbis clip made by Debian's ffmpeg, in a folder removed after the test;
 * with `audioOnly`, two seconds of Vorbis alone, which is much quicker to make.
 */
export async function makeClip(t, { audioOnly = false } = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), "trelvo-clip-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const clip = path.join(dir, audioOnly ? "clip.ogg" : "clip.webm");
  const picture = ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25"];
  await promisify(execFile)("ffmpeg", [
    ...["-hide_banner", "-loglevel", "error", ...(audioOnly ? [] : picture)],
    ...["-f", "lavfi", "-i", "sine=frequency=440", "-t", "2"],
    ...(audioOnly ? [] : ["-c:v", "libvpx", "-deadline", "realtime"]),
    ...["-c:a", "libvorbis", clip],
  ]);
  return clip;
}

/**
 * Starts `trelvo-host --serve` with a fresh XDG_DATA_HOME and resolves once it
 * announces the address it serves. `prepare(dataHome)` runs before the host starts,
 * to lay out its data. With `sharing`, a running host, the new one is a second copy
 * on that host's data instead, which stays until that host's stop(). Always pair
 * with stop().
 */
export async function startHost({ prepare, sharing } = {}) {
  const dataHome = sharing?.dataHome ?? (await mkdtemp(path.join(tmpdir(), "trelvo-e2e-")));
  if (prepare) {
    try {
      await prepare(dataHome);
    } catch (error) {
      if (!sharing) await rm(dataHome, { recursive: true, force: true });
      throw error;
    }
  }
  const host = new Host(dataHome, { owned: !sharing });
  try {
    await host.started;
  } catch (error) {
    await host.stop();
    throw error;
  }
  return host;
}

class Host {
  /** The directory given as XDG_DATA_HOME; removed by stop() unless shared from another host. */
  dataHome;
  /** The address to open, token included. */
  url = "";
  /** Every event line the host wrote, in order: { event, payload }. */
  events = [];
  /** Everything the host wrote on standard error: its diagnostics and log lines. */
  log = "";

  #child;
  #exited;
  #pending = new Map();
  #nextId = 1;
  #stderr = "";
  #stopping;
  #owned;

  constructor(dataHome, { owned = true } = {}) {
    this.dataHome = dataHome;
    this.#owned = owned;
    this.#child = spawn(HOST, ["--serve"], {
      env: { ...process.env, XDG_DATA_HOME: dataHome },
      stdio: ["pipe", "pipe", "pipe"],
    });
    live.add(this.#child);
    // Kept for failure messages: the host's own diagnostics say why it stopped.
    this.#child.stderr.setEncoding("utf8");
    this.#child.stderr.on("data", (chunk) => {
      this.log += chunk;
      this.#stderr = (this.#stderr + chunk).slice(-4000);
    });
    this.#child.stdin.on("error", () => {}); // a host that died is reported through #exited
    this.#exited = new Promise((resolve) => {
      this.#child.on("error", (error) => resolve(`could not start ${HOST}: ${error.message}`));
      this.#child.on("exit", (code, signal) => resolve(`host exited (code ${code}, signal ${signal})`));
    }).then((why) => {
      live.delete(this.#child);
      const error = this.#failure(why);
      for (const { reject } of this.#pending.values()) reject(error);
      this.#pending.clear();
      return error;
    });

    let announced;
    const serving = new Promise((resolve) => (announced = resolve));
    createInterface({ input: this.#child.stdout }).on("line", (line) => this.#receive(line, announced));

    let timer;
    this.started = Promise.race([
      serving,
      this.#exited.then((error) => Promise.reject(error)),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(this.#failure("no serving address announced")), START_TIMEOUT_MS);
      }),
    ]).then((url) => {
      this.url = url;
    });
    this.started.finally(() => clearTimeout(timer)).catch(() => {});
  }

  /** Sends one call on stdin; resolves with its result, rejects with the host's error text. */
  call(cmd, args = {}) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#pending.delete(id);
        reject(this.#failure(`no answer to ${cmd} within ${CALL_TIMEOUT_MS} ms`));
      }, CALL_TIMEOUT_MS);
      this.#pending.set(id, {
        resolve: (value) => (clearTimeout(timer), resolve(value)),
        reject: (error) => (clearTimeout(timer), reject(error)),
      });
      this.#child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  /** Ends the host (closing stdin first, killing it if it lingers) and removes its data unless shared. */
  stop() {
    this.#stopping ??= (async () => {
      if (this.#child.exitCode === null && this.#child.signalCode === null) {
        this.#child.stdin.end();
        const lingering = setTimeout(() => this.#child.kill("SIGKILL"), 3000);
        await this.#exited;
        clearTimeout(lingering);
      }
      if (this.#owned) await rm(this.dataHome, { recursive: true, force: true });
    })();
    return this.#stopping;
  }

  #receive(line, announced) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return; // not a protocol line
    }
    if (typeof message.serving === "string") {
      announced(message.serving);
    } else if (typeof message.event === "string") {
      this.events.push({ event: message.event, payload: message.payload });
    } else if (this.#pending.has(message.id)) {
      const { resolve, reject } = this.#pending.get(message.id);
      this.#pending.delete(message.id);
      if (message.ok) resolve(message.result);
      else reject(new Error(message.error));
    }
  }

  #failure(why) {
    return new Error(this.#stderr ? `${why}; host stderr:\n${this.#stderr}` : why);
  }
}
