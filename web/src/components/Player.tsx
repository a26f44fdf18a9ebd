import { useEffect, useRef, useState } from "react";
import { CircleAlert, X } from "lucide-react";
import { api } from "../lib/api";
import { embedUrlFor } from "../lib/addresses";
import { fileSize, readFileBytes } from "../lib/core";
import { contentTypeFor } from "../lib/media";
import { useFocusTrap } from "./focusTrap";

export interface VideoPlayerProps {
  videoPath: string;
  videoTitle: string;
  videoId: string;
  onClose: () => void;
}

const FRAME_PERMISSIONS = "accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture";

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// The media element's error codes (MediaError.MEDIA_ERR_*).
const MEDIA_ERROR_TEXTS: Record<number, string> = {
  1: "Video loading was aborted",
  2: "Network error while loading video",
  3: "Video codec not supported or file corrupted",
  4: "Video format not supported by browser",
};

/** What the media element's own error says, for a file the page handed it. */
export function fileErrorText(error: MediaError | null): string {
  if (!error) return "Video failed to load. The file may be corrupted or in an unsupported format.";
  return MEDIA_ERROR_TEXTS[error.code] ?? "Video error: " + (error.message || "Unknown error");
}

/** How long the player waits for the video server to answer before it reads the file itself. */
export const SERVER_CHECK_MS = 2000;

/**
 * The most a file read into the page may hold: WebKit's media element plays a small
 * file from a blob, but fails larger ones after seconds with a decoding error that
 * would call a good download corrupted.
 */
export const PLAYABLE_FROM_MEMORY_BYTES = 4 * 1024 * 1024;

/** Shown for a download the server did not stream and the page cannot play from memory. */
export const NOT_STREAMED_TEXT = "The file could not be streamed: the video server did not answer.";

/**
 * The core's streamed address for the handed file, or null to read the file into the
 * page instead. WebKit's media element plays a large file from a blob unreliably (it may
 * never show a frame, stop at the first, or stall before it starts), where it reads the
 * same bytes in ranges from an address without fault; so every downloaded video file and
 * MP3 companion streams whenever the server can serve it. The path goes with the
 * question: the core answers only for that file, when it is the video's own, so the
 * player never plays another file than the one whose name it shows.
 */
async function streamedAddress(videoId: string, path: string): Promise<string | null> {
  const type = contentTypeFor(path);
  const address = type.startsWith("video/") ? api.getVideoUrl : type === "audio/mpeg" ? api.getMp3Url : null;
  if (!videoId || !address) return null;
  try {
    return await address(videoId, path);
  } catch (error) {
    console.error("Failed to get the streamed address:", error);
    return null;
  }
}

/**
 * Whether the server behind `url` answers for it within `bound` ms. The address is
 * handed out whether or not the server runs, and a port held by something that never
 * answers would keep the element waiting for ever. A HEAD: the answer has no body for
 * the server to open the file for and send.
 */
export async function serverAnswers(url: string, bound: number = SERVER_CHECK_MS): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), bound);
  try {
    const response = await fetch(url, { method: "HEAD", signal: controller.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Resolves once the frame after this one has been drawn. WebKit sets up a media
 * element's pipeline on the page's main thread as soon as the element has a source,
 * and the frame that would draw the overlay waits behind it: the overlay goes first.
 */
function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

export function VideoPlayer({ videoPath, videoTitle, videoId, onClose }: VideoPlayerProps) {
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [pathInUse, setPathInUse] = useState(() => (videoPath ?? "").trim());
  const [useFrame, setUseFrame] = useState(false);
  const [embedUrl, setEmbedUrl] = useState<string | null>(null);
  // The element's controls come with its source: WebKit builds them in the page when
  // the element first shows them, and the overlay's first frame would wait for that.
  const [controls, setControls] = useState(false);
  const videoRef = useRef<HTMLVideoElement>(null);
  const overlay = useRef<HTMLDivElement>(null);
  useFocusTrap(overlay);

  useEffect(() => {
    const element = videoRef.current;
    const path = (videoPath ?? "").trim();
    setPathInUse(path);
    let active = true;
    let blobUrl: string | null = null;
    const disarms: (() => void)[] = [];

    const fail = (text: string) => {
      setError(text);
      setLoading(false);
    };

    // "loadeddata" or "canplay" ends loading (and calls `onLoaded`), "error" calls
    // `onError`; each fires once. Returns what takes the listeners off again.
    const arm = (element: HTMLVideoElement, onError: () => void, onLoaded?: () => void) => {
      const loaded = () => {
        console.log("Video loaded successfully");
        setLoading(false);
        onLoaded?.();
        // WebKit may keep a source it could play short of "enough data" for good, and
        // autoplay waits for that: start it here, as soon as it can play at all.
        if (element.paused) void Promise.resolve(element.play()).catch(() => {});
      };
      const failed = (event: Event) => {
        console.error("Video error event:", event);
        const media = element.error;
        console.error("Video error details:", {
          code: media?.code,
          message: media?.message,
          networkState: element.networkState,
          readyState: element.readyState,
        });
        onError();
      };
      element.addEventListener("loadeddata", loaded, { once: true });
      element.addEventListener("canplay", loaded, { once: true });
      element.addEventListener("error", failed, { once: true });
      const disarm = () => {
        element.removeEventListener("loadeddata", loaded);
        element.removeEventListener("canplay", loaded);
        element.removeEventListener("error", failed);
      };
      disarms.push(disarm);
      return disarm;
    };

    const play = (element: HTMLVideoElement, source: string, onError: () => void, onLoaded?: () => void) => {
      const disarm = arm(element, onError, onLoaded);
      setControls(true);
      element.src = source;
      element.load();
      return disarm;
    };

    // The file read whole into the page and played from a blob. `unstreamed`: a
    // download the server should have streamed, which the page plays only when it is
    // small enough to play from memory, and never calls corrupted.
    const readIntoPage = async (element: HTMLVideoElement | null, unstreamed: boolean) => {
      let bytes: Uint8Array;
      try {
        // The size first: a download of hundreds of megabytes read into the page would
        // take seconds and the page's memory many times over, only to be refused.
        if (unstreamed && (await fileSize(path)) > PLAYABLE_FROM_MEMORY_BYTES) {
          if (active) fail(NOT_STREAMED_TEXT);
          return;
        }
        if (!active) return;
        bytes = await readFileBytes(path);
      } catch (readError) {
        if (!active) return;
        console.error("Failed to read file:", readError);
        fail("Failed to load video: Failed to read video file: " + messageOf(readError));
        return;
      }
      // Closed meanwhile: drop the bytes rather than hold them in a blob nobody plays.
      if (!active || !element) return;
      // The file may have grown since its size was asked.
      if (unstreamed && bytes.byteLength > PLAYABLE_FROM_MEMORY_BYTES) {
        fail(NOT_STREAMED_TEXT);
        return;
      }
      blobUrl = URL.createObjectURL(new Blob([bytes as BlobPart], { type: contentTypeFor(path) }));
      console.log("Video loaded, blob URL created:", blobUrl);
      play(element, blobUrl, () => fail(unstreamed ? NOT_STREAMED_TEXT : fileErrorText(element.error)));
    };

    // The element starts on the address as soon as the overlay is drawn; the check of
    // the server runs beside its first request, and only a server that does not answer
    // in time turns the player to reading the file.
    const stream = (element: HTMLVideoElement, url: string) => {
      const answered = serverAnswers(url);
      let settled = false;  // playing, or already fallen back
      let disarm = () => {};
      const fallBack = () => {
        if (!active || settled) return;
        settled = true;
        disarm();
        element.removeAttribute("src");
        element.load();
        console.log("Video server did not answer, reading the file:", path);
        void readIntoPage(element, true);
      };
      const failed = () =>
        void answered.then((ok) => {
          if (!active) return;
          // Once it played, the server was there: the element's own error says why it stopped.
          if (ok || settled) fail(fileErrorText(element.error));
          else fallBack();
        });
      disarm = play(element, url, failed, () => (settled = true));
      void answered.then((ok) => {
        if (!ok) fallBack();
      });
    };

    const start = async () => {
      if (!path) {
        setError(null);
        setLoading(false);
        return;
      }
      if (path.startsWith("http://") || path.startsWith("https://")) {
        const embed = embedUrlFor(path);
        console.log("Loading video from URL:", path);
        setEmbedUrl(embed);
        setUseFrame(embed !== null);
        setError(null);
        if (embed !== null) {
          setLoading(false);
          return;
        }
        setLoading(true);
        if (element) play(element, path, () => fail("Failed to load video. The URL may not be directly playable."));
        return;
      }

      setUseFrame(false);
      setEmbedUrl(null);
      setLoading(true);
      setError(null);
      console.log("Loading video from file:", path);
      try {
        const painted = afterNextPaint();
        const streamed = await streamedAddress(videoId, path);
        await painted;
        if (!active) return;
        if (streamed !== null) {
          if (element) stream(element, streamed);
          return;
        }
        await readIntoPage(element, false);
      } catch (otherError) {
        if (!active) return;
        console.error("Error loading video:", otherError);
        fail("Failed to load video: " + messageOf(otherError));
      }
    };
    void start();

    return () => {
      active = false;
      disarms.forEach((disarm) => disarm());
      if (blobUrl !== null) URL.revokeObjectURL(blobUrl);
      if (element && element.getAttribute("src") !== null) {
        element.removeAttribute("src");
        element.load();
      }
    };
  }, [videoPath, videoId]);

  const blank = !pathInUse;

  return (
    <div ref={overlay} tabIndex={-1} role="dialog" aria-label={videoTitle} className="fixed inset-0 z-50 flex flex-col bg-black outline-none">
      <div className="flex items-center justify-between gap-4 border-b border-zinc-800 p-4">
        <h2 className="truncate font-medium text-white">{videoTitle}</h2>
        <button
          type="button"
          aria-label="Close"
          onClick={onClose}
          className="shrink-0 text-zinc-500 transition-colors hover:text-white"
        >
          <X className="h-5 w-5" aria-hidden="true" />
        </button>
      </div>
      <div className="relative flex flex-1 items-center justify-center overflow-hidden bg-black">
        {blank ? (
          <p className="text-white">No video path provided</p>
        ) : error !== null ? (
          <div role="alert" className="flex max-w-xl flex-col items-center gap-2 p-6 text-center">
            <CircleAlert className="h-16 w-16 text-red-500" aria-hidden="true" />
            <h3 className="font-medium text-white">Failed to play video</h3>
            <p className="text-sm text-zinc-400">{error}</p>
            <p className="break-all text-xs text-zinc-500">{pathInUse}</p>
          </div>
        ) : (
          useFrame &&
          embedUrl !== null && (
            <iframe
              src={embedUrl}
              title={videoTitle}
              className="h-full w-full border-0"
              allow={FRAME_PERMISSIONS}
              allowFullScreen
              onLoad={() => setLoading(false)}
            />
          )
        )}
        <video
          ref={videoRef}
          controls={controls}
          autoPlay
          className={`h-full w-full object-contain ${blank || error !== null || useFrame ? "hidden" : ""}`}
        >
          Your browser does not support the video tag.
        </video>
        {loading && !blank && error === null && (
          <div className="absolute inset-0 flex flex-col items-center justify-center gap-3">
            <div className="h-8 w-8 animate-spin rounded-full border-b-2 border-red-500" />
            <p className="text-sm text-zinc-500">Loading video...</p>
          </div>
        )}
      </div>
    </div>
  );
}
