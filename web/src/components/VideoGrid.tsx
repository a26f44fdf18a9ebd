import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { observeElementRect, useVirtualizer } from "@tanstack/react-virtual";
import { CircleCheck, Download, Headphones, LoaderCircle, Music, Play, Trash2 } from "lucide-react";
import { api } from "../lib/api";
import type { Video } from "../lib/types";
import { useQueueFeed, type QueueRead } from "../lib/queueFeed";
import { useCoalescedTask } from "../hooks/useCoalescedTask";
import { ErrorBar } from "./ErrorBar";

export interface VideoGridProps {
  videos: Video[];
  isLoading: boolean;
  /** A failure to show above the list, which stays as it was. */
  failure?: string | null;
  /**
   * Resolves once the video is queued, or once the root view has done what it does
   * instead. For a video whose entry failed, `replace` carries out the replacement of
   * that entry by the new one, when the root view has settled on queueing it.
   */
  onDownload: (video: Video, replace?: ReplaceFailed) => void | Promise<void>;
  onPlayVideo: (video: Video, pathOrUrl: string) => void;
  offlineMode: boolean;
}

/**
 * Runs `requeue` (which removes a failed entry and queues its video anew) with the
 * card shown queued throughout, then checks the card's state again; a failure of
 * `requeue` is passed on.
 */
export type ReplaceFailed = (requeue: () => Promise<void>) => Promise<void>;

/** What a card offers, from what the core says about its video. */
export type CardState = "downloaded" | "Downloading" | "Queued" | "Failed" | "none";

export function cardState(downloaded: boolean, status: string | undefined): CardState {
  if (downloaded || status === "Completed") return "downloaded";
  if (status === "Downloading" || status === "Queued" || status === "Failed") return status;
  return "none";
}

async function checkDownloaded(videos: Video[]): Promise<{ ids: Set<string>; paths: Map<string, string> }> {
  const failed = (id: string, error: unknown) => console.error(`Failed to check download status for ${id}:`, error);
  const asked = videos.map((video) => video.id);
  const answers = await api.isVideoDownloadedEach(asked);
  const downloaded: string[] = [];
  answers.forEach((answer, i) => {
    if (!answer.ok) failed(asked[i], answer.error);
    else if (answer.value) downloaded.push(asked[i]);
  });
  const pathAnswers = await api.getDownloadPathEach(downloaded);
  const ids = new Set<string>();
  const paths = new Map<string, string>();
  pathAnswers.forEach((answer, i) => {
    const id = downloaded[i];
    if (!answer.ok) {
      failed(id, answer.error);
      return;
    }
    ids.add(id);
    if (answer.value !== null) paths.set(id, answer.value);
  });
  return { ids, paths };
}

async function checkMp3(downloaded: Set<string>): Promise<Set<string>> {
  const asked = [...downloaded];
  const answers = await api.hasMp3FileEach(asked);
  const ids = new Set<string>();
  answers.forEach((answer, i) => {
    if (!answer.ok) console.error(`Failed to check MP3 status for ${asked[i]}:`, answer.error);
    else if (answer.value) ids.add(asked[i]);
  });
  return ids;
}

interface QueueStatus {
  status: Map<string, string>;
  errors: Map<string, string>;
}

/**
 * Each video's queue status, and the error of each failed entry that has one; a read
 * that cannot be had, or is not a list, counts as nothing queued.
 */
function queueStatusOf(read: QueueRead): QueueStatus {
  const status = new Map<string, string>();
  const errors = new Map<string, string>();
  if (!read.ok) {
    console.error("Failed to load queue status:", read.error);
    return { status, errors };
  }
  const queue: unknown = read.value;
  if (!Array.isArray(queue)) return { status, errors };
  for (const item of queue as { video_id?: unknown; status?: unknown; error?: unknown }[]) {
    if (typeof item?.video_id !== "string" || typeof item.status !== "string") continue;
    status.set(item.video_id, item.status);
    if (item.status === "Failed" && typeof item.error === "string" && item.error !== "") errors.set(item.video_id, item.error);
    else errors.delete(item.video_id);
  }
  return { status, errors };
}

// A pass that finds what the last one found keeps the old value, so the cards do not
// re-render: most passes find what the last one found.
function keepIfSame<T extends Set<string> | Map<string, string>>(previous: T, next: T): T {
  if (previous.size !== next.size) return next;
  for (const [key, value] of next.entries()) {
    if (previous instanceof Map ? previous.get(key) !== value : !previous.has(key)) return next;
  }
  return previous;
}

/**
 * Whether a change of the queue can have changed what the downloaded-state checks
 * find: an entry that reaches Completed or Failed (or any status but the two of a
 * download not yet ended), or one that leaves the queue, as a deletion's does. A
 * progress line, a new entry and a download's start leave every answer as it was.
 */
export function queueChangeNeedsChecks(before: ReadonlyMap<string, string>, after: ReadonlyMap<string, string>): boolean {
  for (const [id, status] of after) {
    if (status !== before.get(id) && status !== "Queued" && status !== "Downloading") return true;
  }
  for (const id of before.keys()) if (!after.has(id)) return true;
  return false;
}

function Message({ children }: { children: ReactNode }) {
  return <div className="flex flex-1 items-center justify-center text-zinc-500">{children}</div>;
}

/** What the checks found, replaced as one so that a pass costs the cards one render at most. */
interface Checks {
  downloadedIds: Set<string>;
  downloadPaths: Map<string, string>;
  queueStatus: Map<string, string>;
  queueErrors: Map<string, string>;
  mp3Ids: Set<string>;
}

const noChecks: Checks = {
  downloadedIds: new Set(),
  downloadPaths: new Map(),
  queueStatus: new Map(),
  queueErrors: new Map(),
  mp3Ids: new Set(),
};

function keepChecksIfSame(previous: Checks, next: Checks): Checks {
  const kept: Checks = {
    downloadedIds: keepIfSame(previous.downloadedIds, next.downloadedIds),
    downloadPaths: keepIfSame(previous.downloadPaths, next.downloadPaths),
    queueStatus: keepIfSame(previous.queueStatus, next.queueStatus),
    queueErrors: keepIfSame(previous.queueErrors, next.queueErrors),
    mp3Ids: keepIfSame(previous.mp3Ids, next.mp3Ids),
  };
  const same = (Object.keys(kept) as (keyof Checks)[]).every((key) => kept[key] === previous[key]);
  return same ? previous : kept;
}

export function VideoGrid({ failure = null, ...props }: VideoGridProps) {
  return (
    <>
      {failure !== null && <ErrorBar>{failure}</ErrorBar>}
      <GridArea {...props} />
    </>
  );
}

function GridArea({ videos, isLoading, onDownload, onPlayVideo, offlineMode }: Omit<VideoGridProps, "failure">) {
  const [checks, setChecks] = useState<Checks>(noChecks);
  const { downloadedIds, downloadPaths, queueStatus, queueErrors, mp3Ids } = checks;
  const shownChecks = useRef(checks);
  shownChecks.current = checks;
  const [visibleIds, setVisibleIds] = useState<Set<string>>(() => new Set());
  const [convertingIds, setConvertingIds] = useState<Set<string>>(() => new Set());
  // Failed videos whose new download is being asked for: they show as queued meanwhile,
  // where the passes in between would show the removed entry as never downloaded.
  const [requeuingIds, setRequeuingIds] = useState<Set<string>>(() => new Set());
  // Conversions that end while a pass runs: its MP3 answers may predate them.
  const convertedDuringPass = useRef(new Set<string>());

  // The queue as the last read found it (none before the first), and whether the
  // next pass checks the downloaded states whatever the queue says.
  const knownQueue = useRef<Map<string, string> | null>(null);
  const checkAll = useRef(false);

  // The queue as the last read handed to the page found it (none before the first):
  // every read, this grid's own or another view's, is followed by a pass.
  const readQueueStatus = useRef<QueueStatus | null>(null);
  const readQueue = useQueueFeed((read) => {
    readQueueStatus.current = queueStatusOf(read);
    void refresh();
  });

  // One pass: the queue, and the downloaded and MP3 states when they can have changed.
  // A download prints a line a moment, each told by a "queue-updated" that changes
  // only its entry's progress text: those passes take the queue the page read for
  // the event and check nothing. Passes never overlap (see useCoalescedTask), so a
  // later pass's results are never replaced by those of an earlier one.
  const refresh = useCoalescedTask(async () => {
    const known = knownQueue.current;
    const all = checkAll.current || known === null;
    checkAll.current = false;
    convertedDuringPass.current = new Set();
    let downloaded: Awaited<ReturnType<typeof checkDownloaded>> | null = null;
    // The read's answer reaches readQueueStatus through the listener below.
    if (all) [, downloaded] = await Promise.all([readQueue(), checkDownloaded(videos)]);
    const queue = readQueueStatus.current;
    if (queue === null) return;
    if (!all && queueChangeNeedsChecks(known, queue.status)) downloaded = await checkDownloaded(videos);
    knownQueue.current = queue.status;
    if (downloaded === null) {
      const current = shownChecks.current;
      if (keepIfSame(current.queueStatus, queue.status) === current.queueStatus && keepIfSame(current.queueErrors, queue.errors) === current.queueErrors) return;
      setChecks((previous) => {
        const queueStatus = keepIfSame(previous.queueStatus, queue.status);
        const queueErrors = keepIfSame(previous.queueErrors, queue.errors);
        return queueStatus === previous.queueStatus && queueErrors === previous.queueErrors ? previous : { ...previous, queueStatus, queueErrors };
      });
      return;
    }
    const mp3Ids = await checkMp3(downloaded.ids);
    for (const id of convertedDuringPass.current) if (downloaded.ids.has(id)) mp3Ids.add(id);
    const next = {
      downloadedIds: downloaded.ids,
      downloadPaths: downloaded.paths,
      queueStatus: queue.status,
      queueErrors: queue.errors,
      mp3Ids,
    };
    // Even an update that keeps the state can cost a render.
    if (keepChecksIfSame(shownChecks.current, next) !== shownChecks.current) {
      setChecks((previous) => keepChecksIfSame(previous, next));
    }
  });
  // A pass over every check: a new list, a deletion.
  const recheck = useCallback(() => {
    checkAll.current = true;
    return refresh();
  }, [refresh]);

  useEffect(() => {
    if (videos.length > 0) void recheck();
  }, [videos, recheck]);

  const shown = useMemo(
    () => (offlineMode ? videos.filter((video) => downloadedIds.has(video.id)) : videos),
    [videos, offlineMode, downloadedIds],
  );

  // Only the cards near the view are in the document (see CardGrid), and they come and
  // go as the grid scrolls: each is watched once it is there, unless it has been seen.
  const observer = useRef<IntersectionObserver | null>(null);
  const seenIds = useRef(visibleIds);
  seenIds.current = visibleIds;
  const watchCards = useCallback((within: ParentNode) => {
    const watching = observer.current;
    if (!watching) return;
    within.querySelectorAll<HTMLElement>("[data-video-id]").forEach((card) => {
      if (!seenIds.current.has(card.dataset.videoId ?? "")) watching.observe(card);
    });
  }, []);

  // While loading no card is in the document; the cards that come back are new elements.
  useEffect(() => {
    if (isLoading || shown.length === 0) return;
    const watching = new IntersectionObserver(
      (entries) => {
        const seen: string[] = [];
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const id = (entry.target as HTMLElement).dataset.videoId;
          if (id !== undefined) seen.push(id);
          watching.unobserve(entry.target);
        }
        if (seen.length > 0) setVisibleIds((previous) => new Set([...previous, ...seen]));
      },
      { rootMargin: "200px", threshold: 0.01 },
    );
    observer.current = watching;
    // Once the cards of this list are in the document.
    const timer = setTimeout(() => watchCards(document), 0);
    return () => {
      clearTimeout(timer);
      watching.disconnect();
      if (observer.current === watching) observer.current = null;
    };
  }, [shown, isLoading, watchCards]);

  const shownStatus = (id: string) => {
    const status = queueStatus.get(id);
    return requeuingIds.has(id) && status !== "Downloading" ? "Queued" : status;
  };

  const play = (video: Video) => onPlayVideo(video, downloadPaths.get(video.id) ?? video.link);

  const convert = async (video: Video) => {
    const path = downloadPaths.get(video.id);
    if (path === undefined) {
      console.error("Video path not found");
      return;
    }
    setConvertingIds((previous) => new Set(previous).add(video.id));
    try {
      await api.convertVideoToMp3(video.id, path, (line) => console.log("Conversion progress:", line));
      convertedDuringPass.current.add(video.id);
      setChecks((previous) => ({ ...previous, mp3Ids: new Set(previous.mp3Ids).add(video.id) }));
    } catch (error) {
      console.error("Failed to convert video to MP3:", error);
    } finally {
      setConvertingIds((previous) => {
        const next = new Set(previous);
        next.delete(video.id);
        return next;
      });
    }
  };

  const playMp3 = async (video: Video) => {
    try {
      const path = await api.getMp3Path(video.id);
      if (path) onPlayVideo(video, path);
    } catch (error) {
      console.error("Failed to get MP3 path:", error);
    }
  };

  // The core queues no video that has an entry, whatever its status: a failed entry
  // gives way to a new one, but only once the root view queues it (after the quality
  // dialog, when that is asked), so that a download not asked for after all leaves the
  // failed entry and its error in place.
  const replaceFailed =
    (video: Video): ReplaceFailed =>
    async (requeue) => {
      setRequeuingIds((previous) => new Set(previous).add(video.id));
      try {
        await requeue();
      } finally {
        await recheck();
        setRequeuingIds((previous) => {
          const next = new Set(previous);
          next.delete(video.id);
          return next;
        });
      }
    };

  const remove = async (video: Video) => {
    try {
      await api.deleteDownloadedVideo(video.id);
    } catch (error) {
      console.error("Failed to delete video:", error);
    }
    await recheck();
  };

  if (isLoading) return <Message>Loading videos...</Message>;
  if (videos.length === 0) return <Message>No videos available.</Message>;
  if (shown.length === 0) return <Message>No videos match the current filter.</Message>;

  return (
    <CardGrid videos={shown} onRowsShown={watchCards}>
      {(video) => (
        <VideoCard
          key={video.id}
          video={video}
          visible={visibleIds.has(video.id)}
          state={cardState(downloadedIds.has(video.id), shownStatus(video.id))}
          failure={queueErrors.get(video.id)}
          hasMp3={mp3Ids.has(video.id)}
          converting={convertingIds.has(video.id)}
          onPlay={() => play(video)}
          onDownload={() => void (queueStatus.get(video.id) === "Failed" ? onDownload(video, replaceFailed(video)) : onDownload(video))}
          onConvert={() => void convert(video)}
          onPlayMp3={() => void playMp3(video)}
          onDelete={() => void remove(video)}
        />
      )}
    </CardGrid>
  );
}

// The grid's padding and gaps (1.5rem) and the window widths (in rem) from which it
// has 2, 3 and 4 columns, as the classes below lay it out.
const PADDING = 24;
const GAP = 24;
const COLUMN_BREAKS = [48, 64, 80];
// A title of two lines under its 0.75rem padding.
const TITLE_AREA = 64;
// The sidebar beside the grid (16rem).
const SIDEBAR = 256;

// Media queries measure rem in the browser's initial font size, 16px.
export function columnsFor(windowWidth: number): number {
  return 1 + COLUMN_BREAKS.filter((rem) => windowWidth >= rem * 16).length;
}

function onResize(changed: () => void) {
  window.addEventListener("resize", changed);
  return () => window.removeEventListener("resize", changed);
}

function useColumns(): number {
  return useSyncExternalStore(onResize, () => columnsFor(window.innerWidth));
}

/**
 * The cards in rows, of which only those near the view are in the document: a list
 * of thousands would otherwise cost seconds of layout, paint and hit testing on
 * every change. Each row is a grid of the same classes a grid of all cards would
 * have, so a card looks as it would there.
 */
function CardGrid({
  videos,
  onRowsShown,
  children,
}: {
  videos: Video[];
  onRowsShown: (within: ParentNode) => void;
  children: (video: Video) => ReactNode;
}) {
  const columns = useColumns();
  const scroller = useRef<HTMLDivElement>(null);
  const rows = Math.ceil(videos.length / columns);
  // Asked for every row not yet measured: worked out once, without reading the layout.
  const width = window.innerWidth - SIDEBAR - 2 * PADDING;
  const estimate = ((width - (columns - 1) * GAP) / columns) * (9 / 16) + TITLE_AREA;
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimate,
    // Before its first layout the area has no height; the window's is the most it can show.
    observeElementRect: (instance, changed) =>
      observeElementRect(instance, (rect) => changed(rect.height > 0 ? rect : { width: rect.width, height: window.innerHeight })),
    scrollMargin: PADDING,
    gap: GAP,
    overscan: 2,
  });
  const shownRows = virtualizer.getVirtualItems();
  const first = shownRows[0]?.index ?? -1;
  const last = shownRows[shownRows.length - 1]?.index ?? -1;

  useEffect(() => {
    if (scroller.current) onRowsShown(scroller.current);
  }, [first, last, columns, videos, onRowsShown]);

  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto bg-black p-6">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {shownRows.map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            className="absolute left-0 top-0 grid w-full grid-cols-1 gap-6 md:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4"
            style={{ transform: `translateY(${row.start - PADDING}px)` }}
          >
            {videos.slice(row.index * columns, (row.index + 1) * columns).map(children)}
          </div>
        ))}
      </div>
    </div>
  );
}

interface VideoCardProps {
  video: Video;
  visible: boolean;
  state: CardState;
  /** The error of the video's failed queue entry. */
  failure?: string;
  hasMp3: boolean;
  converting: boolean;
  onPlay: () => void;
  onDownload: () => void;
  onConvert: () => void;
  onPlayMp3: () => void;
  onDelete: () => void;
}

const ROUND = "rounded-full p-3 text-white transition-colors";
const BUSY = "cursor-not-allowed opacity-75";
const ICON = "h-5 w-5";

function CardButton({
  title,
  colour,
  onClick,
  disabled = false,
  children,
}: {
  title: string;
  colour: string;
  onClick?: () => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  // Marked disabled rather than disabled: a button that becomes "Queued" under the
  // keyboard (a retry, a conversion) keeps the focus, which a disabled one would drop
  // to the page's body.
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-disabled={disabled || undefined}
      onClick={disabled ? undefined : onClick}
      className={`${ROUND} ${colour} ${disabled ? BUSY : ""}`}
    >
      {children}
    </button>
  );
}

function VideoCard(props: VideoCardProps) {
  const { video, visible, state, failure, hasMp3, converting } = props;
  const failed = state === "Failed";
  // The core's own text already says that the download failed.
  const failedText = failure ?? "Download failed";
  const [imageFailed, setImageFailed] = useState(false);
  const busy = state === "Downloading" || state === "Queued";

  return (
    <div data-video-id={video.id} className="group overflow-hidden rounded-lg bg-zinc-900 hover:ring-2 hover:ring-zinc-700">
      <div className="relative aspect-video bg-zinc-800">
        {visible && video.thumbnail ? (
          <img
            src={video.thumbnail}
            alt={video.title}
            loading="lazy"
            className={`h-full w-full object-cover ${imageFailed ? "hidden" : ""}`}
            onError={() => setImageFailed(true)}
          />
        ) : (
          <div className="absolute inset-0 flex items-center justify-center text-zinc-600">
            {video.thumbnail ? "Loading..." : "No Thumbnail"}
          </div>
        )}

        {hasMp3 && (
          <div data-badge="mp3" className="absolute left-2 top-2 rounded-full bg-purple-600 p-1">
            <Music className="h-4 w-4 text-white" aria-hidden="true" />
          </div>
        )}
        {state === "downloaded" ? (
          <div data-badge="downloaded" className="absolute right-2 top-2 rounded-full bg-green-600 p-1">
            <CircleCheck className="h-4 w-4 text-white" aria-hidden="true" />
          </div>
        ) : (
          busy && (
            <div data-badge="queued" className="absolute right-2 top-2 rounded-full bg-blue-600 p-1">
              <LoaderCircle className="h-4 w-4 animate-spin text-white" aria-hidden="true" />
            </div>
          )
        )}

        <div className="absolute inset-0 flex items-center justify-center gap-2 bg-black/50 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
          <CardButton title="Play Video" colour="bg-green-600 hover:bg-green-700" onClick={props.onPlay}>
            <Play className={ICON} aria-hidden="true" />
          </CardButton>
          {state === "downloaded" ? (
            <>
              {hasMp3 ? (
                <CardButton title="Play MP3 Audio" colour="bg-purple-600 hover:bg-purple-700" onClick={props.onPlayMp3}>
                  <Headphones className={ICON} aria-hidden="true" />
                </CardButton>
              ) : converting ? (
                <CardButton title="Converting to MP3..." colour="bg-purple-600" disabled>
                  <LoaderCircle className={`${ICON} animate-spin`} aria-hidden="true" />
                </CardButton>
              ) : (
                <CardButton title="Convert to MP3" colour="bg-purple-600 hover:bg-purple-700" onClick={props.onConvert}>
                  <Music className={ICON} aria-hidden="true" />
                </CardButton>
              )}
              <CardButton title="Delete Download" colour="bg-red-600 hover:bg-red-700" onClick={props.onDelete}>
                <Trash2 className={ICON} aria-hidden="true" />
              </CardButton>
            </>
          ) : busy ? (
            <CardButton title={state === "Downloading" ? "Downloading..." : "Queued"} colour="bg-blue-600" disabled>
              <LoaderCircle className={`${ICON} animate-spin`} aria-hidden="true" />
            </CardButton>
          ) : failed ? (
            <CardButton title={`${failedText}. Download again`} colour="bg-red-600 hover:bg-red-700" onClick={props.onDownload}>
              <Download className={ICON} aria-hidden="true" />
            </CardButton>
          ) : (
            <CardButton title="Download" colour="bg-red-600 hover:bg-red-700" onClick={props.onDownload}>
              <Download className={ICON} aria-hidden="true" />
            </CardButton>
          )}
        </div>
      </div>
      <div className="p-3">
        <h3 title={video.title} className="line-clamp-2 text-sm font-medium text-white">
          {video.title}
        </h3>
        {failed && (
          <p data-failure title={failedText} className="mt-1 truncate text-xs text-red-400">
            {failedText}
          </p>
        )}
      </div>
    </div>
  );
}
