import { useCallback, useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { ArrowLeft, ArrowRight, Check, Download, House, LoaderCircle, Play, Plus, Search } from "lucide-react";
import { api } from "../lib/api";
import { errorText } from "../lib/errors";
import {
  DEFAULT_RESULT_COUNT,
  RESULT_COUNTS,
  displayText,
  homeTarget,
  targetCount,
  targetFromAddress,
} from "../lib/targets";
import type { QueueItemStatus, Video } from "../lib/types";
import { useQueueFeed, type QueueRead } from "../lib/queueFeed";
import { ErrorBar } from "./ErrorBar";

export interface BrowserViewProps {
  onPlayVideo: (video: Video, pathOrUrl: string) => void;
  onAddChannel: (url: string) => Promise<unknown> | void;
  /**
   * An empty channel URL means none was found for the video. Resolves to false when
   * nothing was queued (no download directory, the quality dialog closed).
   */
  onDownloadVideo: (video: Video, channelUrl: string) => Promise<boolean | void> | void;
}

const DEFAULT_TARGET = homeTarget(DEFAULT_RESULT_COUNT);
const EMPTY_PAGE = "No videos found on this page. Try a channel URL, search query, or video URL.";
const HOME_PAGE_UNSUPPORTED = [
  "YouTube homepage is not supported. Please try:",
  "- A channel URL (e.g., a channel's @channelname address)",
  "- A search query",
  "- A video URL",
].join("\n");
// The channel button stays busy this long after the channel was added, so a second
// press right after does not add it again.
const ADD_CHANNEL_COOLDOWN_MS = 1000;
const THUMBNAIL_MARGIN = "200px";
// The core's answer for a video whose information names no channel: it is still
// downloaded, filed by the core itself.
const NO_CHANNEL = "Could not extract channel URL from video";

function namesNoChannel(failure: unknown): boolean {
  return errorText(failure, "") === NO_CHANNEL;
}

type QueueStates = ReadonlyMap<string, QueueItemStatus>;

/** The selector's choices, with a count typed into the address among them when it is in use. */
function countChoices(inUse: number): number[] {
  return (RESULT_COUNTS as readonly number[]).includes(inUse) ? [...RESULT_COUNTS] : [...RESULT_COUNTS, inUse].sort((a, b) => a - b);
}

function loadErrorText(failure: unknown): string {
  const text = errorText(failure, "Failed to load videos from page");
  return text.includes("home page") || text.includes("redirected") ? HOME_PAGE_UNSUPPORTED : text;
}

// A read that cannot be had, or is not a list, counts as nothing queued.
function queueStatesOf(read: QueueRead): QueueStates {
  const states = new Map<string, QueueItemStatus>();
  if (!read.ok) {
    console.error("Failed to load queue status:", read.error);
    return states;
  }
  if (!Array.isArray(read.value)) return states;
  for (const item of read.value) {
    if (item?.video_id && item.status) states.set(item.video_id, item.status);
  }
  return states;
}

function sameStates(shown: QueueStates, read: QueueStates): boolean {
  if (shown.size !== read.size) return false;
  for (const [id, state] of read) if (shown.get(id) !== state) return false;
  return true;
}

/**
 * A set of video ids for rendering, with a synchronous view of it, so that a second
 * click that arrives before the next render still sees the first one.
 */
function useIdSet() {
  const ids = useRef(new Set<string>());
  const [shown, setShown] = useState<ReadonlySet<string>>(ids.current);
  const publish = useCallback(() => setShown(new Set(ids.current)), []);
  const add = useCallback(
    (id: string) => {
      if (ids.current.has(id)) return false;
      ids.current.add(id);
      publish();
      return true;
    },
    [publish],
  );
  const remove = useCallback(
    (id: string) => {
      if (ids.current.delete(id)) publish();
    },
    [publish],
  );
  const removeWhere = useCallback(
    (drop: (id: string) => boolean) => {
      const before = ids.current.size;
      for (const id of [...ids.current]) if (drop(id)) ids.current.delete(id);
      if (ids.current.size !== before) publish();
    },
    [publish],
  );
  return { shown, add, remove, removeWhere };
}

/** The in-application browser: searches and pages listed as video cards, with a history. */
export function BrowserView({ onPlayVideo, onAddChannel, onDownloadVideo }: BrowserViewProps) {
  const [resultCount, setResultCount] = useState(DEFAULT_RESULT_COUNT);
  const [history, setHistory] = useState({ entries: [DEFAULT_TARGET], position: 0 });
  const [addressText, setAddressText] = useState(displayText(DEFAULT_TARGET));
  const [videos, setVideos] = useState<Video[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [visibleIds, setVisibleIds] = useState<ReadonlySet<string>>(new Set());
  const [queueStates, setQueueStates] = useState<QueueStates>(new Map());
  const adding = useIdSet();
  const pending = useIdSet();
  const results = useRef<HTMLDivElement>(null);
  const cooldowns = useRef(new Set<ReturnType<typeof setTimeout>>());

  const currentTarget = history.entries[history.position];

  // Reads never overlap (see readQueue), so the last one delivered is the newest; a
  // read that changes no state, as a download's progress line's, costs no render.
  const shownQueueStates = useRef(queueStates);
  shownQueueStates.current = queueStates;
  const readQueue = useQueueFeed((read) => {
    const states = queueStatesOf(read);
    if (!sameStates(shownQueueStates.current, states)) setQueueStates(states);
  });
  const refreshQueueStates = useCallback(async () => void (await readQueue()), [readQueue]);

  const settlePending = pending.removeWhere;
  useEffect(() => {
    settlePending((id) => {
      const state = queueStates.get(id);
      return state === "Completed" || state === "Failed";
    });
  }, [queueStates, settlePending]);

  // A load whose target has been left by the time it ends changes nothing.
  useEffect(() => {
    let current = true;
    setLoading(true);
    setError(null);
    api.extractVideosFromPage(currentTarget).then(
      (found) => {
        if (!current) return;
        if (found.length === 0) setError(EMPTY_PAGE);
        setVideos(found);
        setLoading(false);
        if (found.length > 0) void refreshQueueStates();
      },
      (failure: unknown) => {
        if (!current) return;
        console.error("Failed to load videos from URL", failure);
        setError(loadErrorText(failure));
        setVideos([]);
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [currentTarget, refreshQueueStates]);

  // Thumbnails load only for cards that have come near the visible part of the results.
  useEffect(() => {
    const root = results.current;
    if (videos.length === 0 || !root) return;
    const observer = new IntersectionObserver(
      (entries) => {
        const near = entries.filter((entry) => entry.isIntersecting).map((entry) => entry.target);
        if (near.length === 0) return;
        near.forEach((card) => observer.unobserve(card));
        setVisibleIds((ids) => {
          const next = new Set(ids);
          near.forEach((card) => next.add((card as HTMLElement).dataset.videoId ?? ""));
          return next;
        });
      },
      { root, rootMargin: THUMBNAIL_MARGIN, threshold: 0.01 },
    );
    root.querySelectorAll("[data-video-id]").forEach((card) => observer.observe(card));
    return () => observer.disconnect();
  }, [videos]);

  useEffect(() => {
    const timers = cooldowns.current;
    return () => timers.forEach(clearTimeout);
  }, []);

  function show(target: string) {
    setAddressText(displayText(target));
    const count = targetCount(target);
    if (count !== undefined) setResultCount(count);
  }

  function navigate(target: string) {
    setHistory(({ entries, position }) => {
      const kept = entries.slice(0, position + 1);
      return { entries: [...kept, target], position: kept.length };
    });
    show(target);
  }

  function step(by: -1 | 1) {
    const position = history.position + by;
    if (position < 0 || position >= history.entries.length) return;
    setHistory({ entries: history.entries, position });
    show(history.entries[position]);
  }

  function submit(event: FormEvent) {
    event.preventDefault();
    const target = targetFromAddress(addressText, resultCount);
    if (target !== undefined) navigate(target);
  }

  async function addChannel(video: Video) {
    if (!adding.add(video.id)) return;
    try {
      const channelUrl = await api.getChannelUrlFromVideo(video.link);
      if (!channelUrl) {
        setError(NO_CHANNEL);
        adding.remove(video.id);
        return;
      }
      await onAddChannel(channelUrl);
      const timer = setTimeout(() => {
        cooldowns.current.delete(timer);
        adding.remove(video.id);
      }, ADD_CHANNEL_COOLDOWN_MS);
      cooldowns.current.add(timer);
    } catch (failure) {
      console.error("Failed to add channel", failure);
      setError(errorText(failure, "Failed to add channel"));
      adding.remove(video.id);
    }
  }

  async function download(video: Video) {
    if (!pending.add(video.id)) return;
    try {
      const channelUrl = await api.getChannelUrlFromVideo(video.link).catch((failure: unknown) => {
        if (namesNoChannel(failure)) return "";
        throw failure;
      });
      if (channelUrl) {
        try {
          await onAddChannel(channelUrl);
        } catch {
          // Already followed, or not addable: the download goes ahead either way.
        }
      }
      // It stays pending until the queue reports it finished, unless nothing was queued.
      if ((await onDownloadVideo(video, channelUrl || "")) === false) pending.remove(video.id);
    } catch (failure) {
      console.error("Failed to download video", failure);
      setError(errorText(failure, "Failed to download video"));
      pending.remove(video.id);
    }
  }

  const navButton =
    "rounded p-2 text-zinc-400 transition-colors hover:bg-zinc-800 hover:text-white disabled:cursor-not-allowed disabled:opacity-50";
  const field =
    "rounded border border-zinc-700 bg-zinc-800 px-3 py-2 text-sm text-white focus:border-red-500 focus:outline-none";

  return (
    <div className="flex h-full min-h-0 flex-1 flex-col bg-black text-white">
      {/* In a narrow window the address form wraps under the buttons rather than
          pushing its selector and Go out of the view. */}
      <div className="flex flex-wrap items-center gap-2 border-b border-zinc-800 bg-zinc-900 p-3">
        <button type="button" title="Back" onClick={() => step(-1)} disabled={history.position <= 0} className={navButton}>
          <ArrowLeft className="h-4 w-4" />
        </button>
        <button
          type="button"
          title="Forward"
          onClick={() => step(1)}
          disabled={history.position >= history.entries.length - 1}
          className={navButton}
        >
          <ArrowRight className="h-4 w-4" />
        </button>
        <button type="button" title="Home" onClick={() => navigate(homeTarget(resultCount))} className={navButton}>
          <House className="h-4 w-4" />
        </button>
        <form onSubmit={submit} className="flex min-w-56 flex-1 items-center gap-2">
          <input
            type="text"
            aria-label="Address"
            value={addressText}
            onChange={(e) => setAddressText(e.target.value)}
            placeholder="Enter YouTube URL, channel, or search query"
            className={`min-w-0 flex-1 placeholder-zinc-500 ${field}`}
          />
          <select
            title="Number of search results"
            value={resultCount}
            onChange={(e) => setResultCount(Number(e.target.value))}
            className={field}
          >
            {countChoices(resultCount).map((count) => (
              <option key={count} value={count}>
                {count}
              </option>
            ))}
          </select>
          <button
            type="submit"
            title="Go"
            className="rounded bg-red-600 p-2 text-white transition-colors hover:bg-red-700"
          >
            <Search className="h-4 w-4" />
          </button>
        </form>
      </div>

      {error !== null && <ErrorBar>{error}</ErrorBar>}

      <div ref={results} className="flex-1 overflow-y-auto p-6">
        {loading ? (
          <div className="flex flex-col items-center justify-center gap-2 py-12 text-zinc-500">
            <LoaderCircle className="h-6 w-6 animate-spin" />
            <p>Loading videos...</p>
          </div>
        ) : videos.length === 0 ? (
          error === null && (
            <p className="py-12 text-center text-zinc-500">
              No videos found. Try a channel URL, search query, or video URL.
            </p>
          )
        ) : (
          <div className="grid grid-cols-1 gap-6 md:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
            {videos.map((video) => (
              <BrowserCard
                key={video.id}
                video={video}
                visible={visibleIds.has(video.id)}
                queueState={queueStates.get(video.id)}
                pending={pending.shown.has(video.id)}
                addingChannel={adding.shown.has(video.id)}
                onPlay={() => onPlayVideo(video, video.link)}
                onAddChannel={() => void addChannel(video)}
                onDownload={() => void download(video)}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

interface BrowserCardProps {
  video: Video;
  visible: boolean;
  queueState: QueueItemStatus | undefined;
  pending: boolean;
  addingChannel: boolean;
  onPlay: () => void;
  onAddChannel: () => void;
  onDownload: () => void;
}

const DOWNLOAD_TOOLTIPS: Partial<Record<QueueItemStatus, string>> = {
  Downloading: "Downloading...",
  Queued: "Queued",
  Completed: "Downloaded",
};

// Each button acts for itself only: the card has no action of its own.
function only(action: () => void) {
  return (event: MouseEvent) => {
    event.stopPropagation();
    action();
  };
}

function BrowserCard({ video, visible, queueState, pending, addingChannel, onPlay, onAddChannel, onDownload }: BrowserCardProps) {
  const busy = pending || queueState === "Queued" || queueState === "Downloading";
  const roundButton =
    "rounded-full p-3 text-white transition-colors disabled:cursor-not-allowed disabled:opacity-75";

  return (
    <div
      data-video-id={video.id}
      className="group overflow-hidden rounded-lg bg-zinc-900 transition-shadow hover:ring-2 hover:ring-zinc-700"
    >
      <div className="relative aspect-video bg-zinc-800">
        {visible && video.thumbnail ? (
          <img
            src={video.thumbnail}
            alt={video.title}
            loading="lazy"
            onError={(e) => (e.currentTarget.style.display = "none")}
            className="h-full w-full object-cover"
          />
        ) : (
          <div className="flex h-full w-full items-center justify-center text-sm text-zinc-600">
            {video.thumbnail ? "Loading..." : "No Thumbnail"}
          </div>
        )}

        {queueState === "Completed" ? (
          <div data-testid="downloaded-badge" className="absolute top-2 right-2 rounded-full bg-green-600 p-1">
            <Check className="h-4 w-4 text-white" />
          </div>
        ) : (
          busy && (
            <div data-testid="busy-badge" className="absolute top-2 right-2 rounded-full bg-blue-600 p-1">
              <LoaderCircle className="h-4 w-4 animate-spin text-white" />
            </div>
          )
        )}

        <div className="absolute inset-0 flex items-center justify-center gap-2 bg-black/50 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
          <button type="button" title="Play Video" onClick={only(onPlay)} className={`${roundButton} bg-green-600 hover:bg-green-700`}>
            <Play className="h-5 w-5" />
          </button>
          <button
            type="button"
            title={addingChannel ? "Adding Channel..." : "Add Channel"}
            onClick={only(onAddChannel)}
            disabled={addingChannel}
            className={`${roundButton} bg-blue-600 hover:bg-blue-700`}
          >
            {addingChannel ? <LoaderCircle className="h-5 w-5 animate-spin" /> : <Plus className="h-5 w-5" />}
          </button>
          <button
            type="button"
            title={(queueState && DOWNLOAD_TOOLTIPS[queueState]) ?? "Download Video"}
            onClick={only(onDownload)}
            disabled={busy}
            className={`${roundButton} bg-red-600 hover:bg-red-700`}
          >
            {busy ? <LoaderCircle className="h-5 w-5 animate-spin" /> : <Download className="h-5 w-5" />}
          </button>
        </div>
      </div>
      <div className="p-3">
        <h3 title={video.title} className="line-clamp-2 text-sm font-medium text-white">
          {video.title}
        </h3>
      </div>
    </div>
  );
}
