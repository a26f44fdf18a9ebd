import { useState, type FormEvent, type MouseEvent, type ReactNode } from "react";
import {
  CircleAlert,
  Download,
  Globe,
  Link,
  ListVideo,
  LoaderCircle,
  Plus,
  RefreshCw,
  Settings,
  Trash2,
  Tv,
} from "lucide-react";
import { isPlaylistUrl } from "../lib/api";
import { completeLibraryAddress, directDownloadAddress } from "../lib/addresses";
import { confirmDialog } from "../lib/core";
import type { Channel, Playlist } from "../lib/types";

export interface SidebarProps {
  channels: Channel[];
  playlists: Playlist[];
  selectedChannelId: string | null;
  selectedPlaylistId: string | null;
  isQueueSelected: boolean;
  isAdhocSelected: boolean;
  isBrowserSelected: boolean;
  queueCount: number;
  offlineMode: boolean;
  onSelectChannel: (id: string | null) => void;
  onSelectPlaylist: (id: string) => void;
  onSelectQueue: () => void;
  onSelectAdhoc: () => void;
  onSelectBrowser: () => void;
  onAddChannel: (url: string) => Promise<void>;
  onAddPlaylist: (url: string) => Promise<void>;
  onRemoveChannel: (id: string) => Promise<void>;
  onRemovePlaylist: (id: string) => Promise<void>;
  onRefreshChannel: (url: string) => void;
  onRefreshPlaylist: (url: string) => void;
  onAddDirectToQueue: (url: string) => Promise<void>;
  onOpenSettings: () => void;
  onOfflineModeChange: (enabled: boolean) => void;
}

/** The name the removal confirmation carries as its title. */
const PRODUCT_NAME = "Trelvo";

/**
 * One of the sidebar's two forms: a field and a square submit button, busy while its
 * handler runs, with the handler's failure shown below until the next keystroke.
 */
function SidebarForm({
  placeholder,
  buttonTitle,
  icon,
  onSubmit,
}: {
  placeholder: string;
  buttonTitle?: string;
  icon: ReactNode;
  /** Runs the submission; resolves to clear the field, or rejects with what to show. */
  onSubmit: (text: string) => Promise<void>;
}) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!text || busy) return;
    setBusy(true);
    setError(null);
    try {
      await onSubmit(text);
      setText("");
    } catch (failure) {
      setError(failure as string);
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <form onSubmit={(event) => void submit(event)} className="flex gap-2">
        <input
          type="text"
          value={text}
          placeholder={placeholder}
          disabled={busy}
          onChange={(event) => {
            setText(event.target.value);
            setError(null);
          }}
          className={`min-w-0 flex-1 rounded border bg-zinc-800 px-2 py-1 text-sm focus:border-red-500 focus:outline-none disabled:opacity-50 ${
            error !== null ? "border-red-500" : "border-zinc-700"
          }`}
        />
        <button
          type="submit"
          title={buttonTitle}
          aria-label={buttonTitle ?? "Add"}
          disabled={busy || !text}
          className="flex w-8 shrink-0 items-center justify-center rounded bg-red-600 enabled:hover:bg-red-700 disabled:bg-zinc-700 disabled:opacity-50"
        >
          {busy ? <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden="true" /> : icon}
        </button>
      </form>
      {/* Shown whole, however long: the core's errors end with what matters (the host
          that could not be reached), and the sidebar scrolls as a whole to hold it. */}
      {error !== null && (
        <p role="alert" className="mt-2 flex items-start gap-1 break-words text-xs text-red-400">
          <CircleAlert className="mt-px h-3 w-3 shrink-0" aria-hidden="true" />
          <span className="min-w-0 [overflow-wrap:anywhere]">{error}</span>
        </p>
      )}
    </>
  );
}

const CIRCLE = "flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-zinc-700";
const SQUARE = "flex h-8 w-8 shrink-0 items-center justify-center rounded bg-zinc-700";
const SMALL_ICON = "h-4 w-4";

function Row({
  selected,
  avatar,
  label,
  onClick,
  buttons,
}: {
  selected: boolean;
  avatar: ReactNode;
  label: ReactNode;
  onClick: () => void;
  buttons?: ReactNode;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      aria-current={selected ? "true" : undefined}
      onClick={onClick}
      onKeyDown={(event) => {
        // A key pressed on one of the row's own buttons is that button's, not the row's.
        if (event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onClick();
        }
      }}
      className={`group flex cursor-pointer items-center gap-3 border-l-4 p-3 hover:bg-zinc-800 ${
        selected ? "border-red-500 bg-zinc-800" : "border-transparent"
      }`}
    >
      {avatar}
      <div className="min-w-0 flex-1 text-sm font-medium">{label}</div>
      {buttons && (
        <div className="flex shrink-0 gap-1 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
          {buttons}
        </div>
      )}
    </div>
  );
}

function RowButtons({
  kind,
  onRefresh,
  onRemove,
}: {
  kind: "channel" | "playlist";
  onRefresh: () => void;
  onRemove: () => void;
}) {
  // A press on a row button is not a click on the row.
  const only = (action: () => void) => (event: MouseEvent) => {
    event.stopPropagation();
    action();
  };
  const buttons = [
    { title: `Refresh ${kind}`, icon: RefreshCw, hover: "hover:bg-blue-500/10 hover:text-blue-400", action: onRefresh },
    { title: `Remove ${kind}`, icon: Trash2, hover: "hover:bg-red-500/10 hover:text-red-400", action: onRemove },
  ];
  return buttons.map(({ title, icon: Icon, hover, action }) => (
    <button
      key={title}
      type="button"
      title={title}
      aria-label={title}
      onClick={only(action)}
      className={`rounded p-1 text-zinc-500 ${hover}`}
    >
      <Icon className={SMALL_ICON} aria-hidden="true" />
    </button>
  ));
}

/** The first character as a reader sees it: a whole emoji, not half of its code units. */
export function firstCharacter(text: string): string {
  if (typeof Intl !== "undefined" && "Segmenter" in Intl) {
    for (const { segment } of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) return segment;
    return "";
  }
  return Array.from(text)[0] ?? "";
}

/** An avatar picture that gives way to `fallback` when it cannot be loaded (offline, say). */
function Picture({ src, alt, className, fallback }: { src: string; alt: string; className: string; fallback: ReactNode }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (failed === src) return fallback;
  return <img src={src} alt={alt} className={className} onError={() => setFailed(src)} />;
}

function PlaylistIcon() {
  return (
    <div className={SQUARE}>
      <ListVideo className={SMALL_ICON} aria-hidden="true" />
    </div>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h3 className="px-3 py-2 text-xs font-semibold uppercase tracking-wider text-zinc-500">{children}</h3>;
}

export function Sidebar(props: SidebarProps) {
  const { channels, playlists, selectedChannelId, selectedPlaylistId, queueCount, offlineMode } = props;
  const allSelected =
    selectedChannelId === null &&
    selectedPlaylistId === null &&
    !props.isQueueSelected &&
    !props.isAdhocSelected &&
    !props.isBrowserSelected;

  const addToLibrary = async (typed: string) => {
    const url = completeLibraryAddress(typed);
    try {
      await (isPlaylistUrl(url) ? props.onAddPlaylist(url) : props.onAddChannel(url));
    } catch (error) {
      console.error("Failed to add channel/playlist", error);
      // The core's error is a plain text; the page's own errors read "Error: ...".
      throw String(error) || "Failed to add.";
    }
  };

  const addDirect = async (typed: string) => {
    try {
      await props.onAddDirectToQueue(directDownloadAddress(typed));
    } catch (error) {
      console.error("Failed to add to queue", error);
      throw String(error) || "Failed to add to queue.";
    }
  };

  // Removal is the one step here that cannot be undone, so it asks first.
  const confirmRemoval = async (title: string, remove: () => Promise<void>) => {
    try {
      if (await confirmDialog(`Remove ${title}?`, PRODUCT_NAME)) await remove();
    } catch (error) {
      console.error("Failed to remove", error);
    }
  };

  return (
    <aside className="flex h-screen w-64 shrink-0 flex-col overflow-y-auto border-r border-zinc-800 bg-zinc-900 text-white">
      <div className="flex justify-center border-b border-zinc-800 p-4">
        <Tv className="h-6 w-6 text-red-500" aria-hidden="true" />
      </div>

      <div className="border-b border-zinc-800 p-4">
        <p className="mb-2 text-xs text-zinc-400">Offline mode</p>
        <button
          type="button"
          role="switch"
          aria-checked={offlineMode}
          aria-label="Offline mode"
          onClick={() => props.onOfflineModeChange(!offlineMode)}
          className={`relative inline-flex h-6 w-11 items-center rounded-full transition-colors focus:outline-none focus:ring-2 focus:ring-red-500 focus:ring-offset-2 focus:ring-offset-zinc-900 ${
            offlineMode ? "bg-red-600" : "bg-zinc-700"
          }`}
        >
          <span
            className={`inline-block h-4 w-4 rounded-full bg-white transition-transform ${
              offlineMode ? "translate-x-6" : "translate-x-1"
            }`}
          />
        </button>
      </div>

      <div className="p-4">
        <SidebarForm
          placeholder="Channel or Playlist URL"
          icon={<Plus className={SMALL_ICON} aria-hidden="true" />}
          onSubmit={addToLibrary}
        />
      </div>

      {/* Contained, so that what changes outside it (a character typed in a field above)
          lays out and paints none of a long list of channels. Its size no longer follows
          its rows, so it keeps room for four of them however low the window; the sidebar
          scrolls as a whole below that. */}
      <nav className="min-h-56 flex-1 overflow-y-auto contain-strict">
        <Row
          selected={allSelected}
          avatar={<div className={`${CIRCLE} font-bold`}>A</div>}
          label={<span className="block truncate">All</span>}
          onClick={() => props.onSelectChannel(null)}
        />
        <Row
          selected={props.isAdhocSelected}
          avatar={
            <div className={CIRCLE}>
              <Link className={SMALL_ICON} aria-hidden="true" />
            </div>
          }
          label={<span className="block truncate">Ad-hoc downloads</span>}
          onClick={() => props.onSelectAdhoc()}
        />
        {channels.length > 0 && <Heading>Channels</Heading>}
        {channels.map((channel) => (
          <Row
            key={channel.id}
            selected={selectedChannelId === channel.id}
            avatar={
              channel.image ? (
                <Picture
                  src={channel.image}
                  alt={channel.title}
                  className="h-8 w-8 shrink-0 rounded-full object-cover"
                  fallback={<div className={CIRCLE}>{firstCharacter(channel.title)}</div>}
                />
              ) : (
                <div className={CIRCLE}>{firstCharacter(channel.title)}</div>
              )
            }
            label={<span className="block truncate">{channel.title}</span>}
            onClick={() => props.onSelectChannel(channel.id)}
            buttons={
              <RowButtons
                kind="channel"
                onRefresh={() => props.onRefreshChannel(channel.url)}
                onRemove={() => void confirmRemoval(channel.title, () => props.onRemoveChannel(channel.id))}
              />
            }
          />
        ))}
        {playlists.length > 0 && <Heading>Playlists</Heading>}
        {playlists.map((playlist) => (
          <Row
            key={playlist.id}
            selected={selectedPlaylistId === playlist.id}
            avatar={
              playlist.thumbnail ? (
                <Picture
                  src={playlist.thumbnail}
                  alt=""
                  className="h-8 w-8 shrink-0 rounded object-cover"
                  fallback={<PlaylistIcon />}
                />
              ) : (
                <PlaylistIcon />
              )
            }
            label={
              <>
                <span className="block truncate">{playlist.title}</span>
                {playlist.video_count !== null && playlist.video_count !== undefined && (
                  <span className="block text-xs text-zinc-500">{playlist.video_count} videos</span>
                )}
              </>
            }
            onClick={() => props.onSelectPlaylist(playlist.id)}
            buttons={
              <RowButtons
                kind="playlist"
                onRefresh={() => props.onRefreshPlaylist(playlist.url)}
                onRemove={() => void confirmRemoval(playlist.title, () => props.onRemovePlaylist(playlist.id))}
              />
            }
          />
        ))}
      </nav>

      <div className="border-t border-zinc-800">
        <div className="border-b border-zinc-800 p-4">
          <p className="mb-2 text-xs text-zinc-400">Download Video</p>
          <SidebarForm
            placeholder="YouTube URL"
            buttonTitle="Add to queue"
            icon={<Download className={SMALL_ICON} aria-hidden="true" />}
            onSubmit={addDirect}
          />
        </div>
        <Row
          selected={props.isQueueSelected}
          avatar={
            <div className={CIRCLE}>
              <Download className={SMALL_ICON} aria-hidden="true" />
            </div>
          }
          label={
            <span className="flex items-center gap-2">
              <span className="truncate">Queue</span>
              {queueCount > 0 && <span className="text-zinc-400">({queueCount})</span>}
            </span>
          }
          onClick={() => props.onSelectQueue()}
        />
        <Row
          selected={props.isBrowserSelected}
          avatar={
            <div className={CIRCLE}>
              <Globe className={SMALL_ICON} aria-hidden="true" />
            </div>
          }
          label={<span className="block truncate">Browser</span>}
          onClick={() => props.onSelectBrowser()}
        />
        <div className="border-t border-zinc-800 p-4">
          <button
            type="button"
            onClick={() => props.onOpenSettings()}
            className="flex w-full items-center justify-center gap-2 rounded bg-zinc-800 p-2 text-sm hover:bg-zinc-700"
          >
            <Settings className={SMALL_ICON} aria-hidden="true" />
            Settings
          </button>
        </div>
      </div>
    </aside>
  );
}
