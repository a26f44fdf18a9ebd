import { useEffect, useRef, useState, type ReactNode } from "react";
import { CircleAlert, CircleCheck, LoaderCircle, Trash2 } from "lucide-react";
import { api } from "../lib/api";
import type { QueueItem } from "../lib/types";
import { useQueueFeed } from "../lib/queueFeed";

const ICON = "h-4 w-4 shrink-0";

/** The icon and status-line colour of an entry, by status. */
const STATUS_LOOK: Record<string, { icon: ReactNode; line: string }> = {
  Queued: { icon: <LoaderCircle className={`${ICON} text-zinc-400`} aria-hidden="true" />, line: "text-zinc-400" },
  Downloading: {
    icon: <LoaderCircle className={`${ICON} animate-spin text-blue-500`} aria-hidden="true" />,
    line: "text-blue-400",
  },
  Completed: { icon: <CircleCheck className={`${ICON} text-green-500`} aria-hidden="true" />, line: "text-green-400" },
  Failed: { icon: <CircleAlert className={`${ICON} text-red-500`} aria-hidden="true" />, line: "text-red-400" },
};

const OTHER_STATUS = { icon: null, line: "text-zinc-400" };

// Most reads find the list as it was but for one entry's progress text, and many find
// it unchanged: those keep the shown list, so the view renders only for a change.
function sameEntries(shown: readonly QueueItem[], read: readonly QueueItem[]): boolean {
  if (!Array.isArray(read) || shown.length !== read.length) return false;
  return shown.every((item, i) => {
    const other = read[i];
    const keys = Object.keys(item) as (keyof QueueItem)[];
    return keys.length === Object.keys(other ?? {}).length && keys.every((key) => item[key] === other[key]);
  });
}

export function QueueView() {
  const [items, setItems] = useState<QueueItem[]>([]);
  const [firstLoad, setFirstLoad] = useState(true);

  // Even a state update that keeps the state can cost a render: none is made for a read
  // that finds what is shown.
  const shown = useRef({ items, firstLoad });
  shown.current = { items, firstLoad };
  const reload = useQueueFeed((read) => {
    if (!read.ok) console.error("Failed to load queue", read.error);
    else if (!sameEntries(shown.current.items, read.value)) setItems(read.value);
    if (shown.current.firstLoad) setFirstLoad(false);
  });

  useEffect(() => {
    void reload();
  }, [reload]);

  const remove = async (videoId: string) => {
    try {
      await api.removeFromQueue(videoId);
      await reload();
    } catch (error) {
      console.error("Failed to remove from queue", error);
    }
  };

  if (firstLoad) {
    return (
      <div className="flex flex-1 items-center justify-center text-zinc-500">
        <LoaderCircle role="status" aria-label="Loading queue" className="h-6 w-6 animate-spin" />
      </div>
    );
  }
  if (items.length === 0) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center">
        <p className="text-lg text-zinc-500">Queue is empty</p>
        <p className="text-sm text-zinc-600">Click download on any video to add it to the queue</p>
      </div>
    );
  }
  return (
    <div className="min-h-0 flex-1 overflow-y-auto bg-black p-6">
      <div className="mx-auto max-w-4xl">
        <h2 className="mb-6 text-2xl font-bold">Download Queue</h2>
        <ul className="space-y-3">
          {items.map((item) => {
            const look = STATUS_LOOK[item.status] ?? OTHER_STATUS;
            return (
              <li
                key={item.video_id}
                data-queue-item={item.video_id}
                className="flex items-start justify-between gap-4 rounded-lg border border-zinc-800 bg-zinc-900 p-4 hover:border-zinc-700"
              >
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    {look.icon}
                    <span className="truncate font-medium text-white">{item.video_title}</span>
                  </div>
                  <p className="text-sm text-zinc-500 [overflow-wrap:anywhere]">Channel: {item.channel_name}</p>
                  <p data-status-line className={`text-sm font-medium [overflow-wrap:anywhere] ${look.line}`}>
                    {item.status === "Downloading" ? item.progress : item.status}
                  </p>
                  {item.error && <p className="text-sm text-red-400 [overflow-wrap:anywhere]">{item.error}</p>}
                </div>
                <button
                  type="button"
                  title="Remove from queue"
                  aria-label="Remove from queue"
                  onClick={() => void remove(item.video_id)}
                  className="rounded p-2 text-zinc-500 transition-colors hover:bg-red-500/10 hover:text-red-400"
                >
                  <Trash2 className="h-4 w-4" aria-hidden="true" />
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
