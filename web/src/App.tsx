import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { api, readOfflineMode, writeOfflineMode } from "./lib/api";
import { errorText } from "./lib/errors";
import type { Channel, Playlist, QueueItem, Settings, Video } from "./lib/types";
import { mergeAllVideos } from "./lib/videos";
import { useQueueFeed } from "./lib/queueFeed";
import { Sidebar } from "./components/Sidebar";
import { VideoGrid, type ReplaceFailed } from "./components/VideoGrid";
import { QueueView } from "./components/QueueView";
import { VideoPlayer } from "./components/Player";
import { BrowserView } from "./components/BrowserView";
import { SettingsModal } from "./components/SettingsDialog";
import { FormatSelectionModal } from "./components/QualityDialog";

type Playing = { video: Video; path: string };

/**
 * The player with its state of its own: opening it renders the player alone, where
 * the root's state would render the sidebar and every card of the grid again before
 * the overlay could be drawn.
 */
function PlayerSlot({ open }: { open: RefObject<((playing: Playing) => void) | null> }) {
  const [playing, setPlaying] = useState<Playing | null>(null);
  useLayoutEffect(() => {
    open.current = setPlaying;
    return () => void (open.current = null);
  }, [open]);
  if (!playing) return null;
  return (
    <VideoPlayer
      videoPath={playing.path}
      videoTitle={playing.video.title}
      videoId={playing.video.id}
      onClose={() => setPlaying(null)}
    />
  );
}

/** What the sidebar has selected; at most one item, and All when none. */
export type Selection =
  | { kind: "all" }
  | { kind: "adhoc" }
  | { kind: "queue" }
  | { kind: "browser" }
  | { kind: "channel"; id: string }
  | { kind: "playlist"; id: string };

const ALL: Selection = { kind: "all" };

// Selections that name the same item are the same selection: choosing it again loads nothing.
function selectionKey(selection: Selection): string {
  return "id" in selection ? `${selection.kind}:${selection.id}` : selection.kind;
}

function mapTo(videos: Video[], channelId: string): Map<string, string> {
  return new Map(videos.map((video) => [video.id, channelId]));
}

/** The channel id under which the core files a video of no followed channel or playlist. */
const ADHOC_CHANNEL_ID = "adhoc";

/** Errors from a browser download that mean the settings need attention first. */
const SETTINGS_ERRORS = ["Download directory not set", "Please configure it in settings", "download directory"];

export default function App() {
  const [channels, setChannels] = useState<Channel[]>([]);
  const [playlists, setPlaylists] = useState<Playlist[]>([]);
  const [selection, setSelection] = useState<Selection>(ALL);
  const [videos, setVideos] = useState<Video[]>([]);
  const [videoChannelMap, setVideoChannelMap] = useState<Map<string, string>>(() => new Map());
  // The selection whose list `videos` is: a download is filed under the list it was shown from.
  const [listOwner, setListOwner] = useState<Selection>(ALL);
  const [listLoading, setListLoading] = useState(false);
  const [refreshing, setRefreshing] = useState(0);
  // Until a list has been loaded with the channels read, All would call the library
  // empty while it only knows the ad-hoc downloads: the grid keeps its loading text.
  const [firstListLoaded, setFirstListLoaded] = useState(false);
  const [channelsUnreadable, setChannelsUnreadable] = useState(false);
  const channelsRead = useRef(false);
  // A refresh that failed, shown over the list it left in place until the next load.
  const [refreshFailure, setRefreshFailure] = useState<string | null>(null);
  const [showSettings, setShowSettings] = useState(false);
  const [showFormatModal, setShowFormatModal] = useState(false);
  const [formatVideo, setFormatVideo] = useState<Video | null>(null);
  const [formatChannelId, setFormatChannelId] = useState("");
  const [formatChannelName, setFormatChannelName] = useState("");
  const openPlayer = useRef<((playing: Playing) => void) | null>(null);
  const [queueCount, setQueueCount] = useState(0);
  const [offlineMode, setOfflineMode] = useState(readOfflineMode);

  // Handlers finish after awaits; they act on the state in force then, not when they started.
  const now = useRef({ channels, playlists, selection, listOwner, videoChannelMap, formatChannelId, formatChannelName });
  now.current = { channels, playlists, selection, listOwner, videoChannelMap, formatChannelId, formatChannelName };

  // Loads overlap and none is cancelled: only the most recently started one may
  // replace the list or end the loading text, so the list in force wins.
  const loadSeq = useRef(0);
  const beginLoad = useCallback(() => {
    const ticket = ++loadSeq.current;
    const withChannels = channelsRead.current;
    setListLoading(true);
    setRefreshFailure(null);
    return { current: () => ticket === loadSeq.current, ended: () => withChannels && setFirstListLoaded(true) };
  }, []);
  // Supersedes every load still running, with a list at hand or with none to load.
  const settleList = useCallback((list?: Video[], map?: Map<string, string>, owner?: Selection) => {
    ++loadSeq.current;
    setListLoading(false);
    if (list && map) {
      setFirstListLoaded(true);
      setVideos(list);
      setVideoChannelMap(map);
      if (owner) setListOwner(owner);
    }
  }, []);
  const isLoading = listLoading || refreshing > 0 || (!firstListLoaded && !channelsUnreadable);

  const loadChannels = useCallback(async (): Promise<Channel[] | null> => {
    try {
      const list = await api.getChannels();
      now.current.channels = list;
      channelsRead.current = true;
      setChannels(list);
      return list;
    } catch (error) {
      console.error("Failed to load channels", error);
      // No load with the channels will come: the one running, or the one shown, is all there is.
      setChannelsUnreadable(true);
      return null;
    }
  }, []);

  const loadPlaylists = useCallback(async () => {
    try {
      setPlaylists(await api.getPlaylists());
    } catch (error) {
      console.error("Failed to load playlists", error);
    }
  }, []);

  // Every read of the queue, the page's own or another view's, gives the count; a read
  // that leaves it as it was costs no render (a download's every line is one).
  const shownQueueCount = useRef(queueCount);
  const readQueue = useQueueFeed((read) => {
    if (!read.ok) {
      console.error("Failed to load queue count", read.error);
      return;
    }
    const count = read.value.filter((item) => item.status === "Queued" || item.status === "Downloading").length;
    if (count === shownQueueCount.current) return;
    shownQueueCount.current = count;
    setQueueCount(count);
  });
  const loadQueueCount = useCallback(async () => void (await readQueue()), [readQueue]);

  const loadList = useCallback(
    async (owner: Selection, fetch: () => Promise<Video[]>, channelId: string | null, failure: string) => {
      const { current, ended } = beginLoad();
      try {
        const list = await fetch();
        if (current()) {
          setVideos(list);
          setVideoChannelMap(channelId === null ? new Map() : mapTo(list, channelId));
          setListOwner(owner);
        }
      } catch (error) {
        console.error(failure, error);
        // Another list's videos under this selection would be taken for its own: a
        // failed load keeps only a list of the same selection.
        if (current() && selectionKey(now.current.listOwner) !== selectionKey(owner)) {
          setVideos([]);
          setVideoChannelMap(new Map());
          setListOwner(owner);
        }
      } finally {
        if (current()) {
          setListLoading(false);
          ended();
        }
      }
    },
    [beginLoad],
  );

  const loadAllVideos = useCallback(
    async (from: Channel[]) => {
      const { current, ended } = beginLoad();
      try {
        const [lists, adhoc] = await Promise.all([
          Promise.all(
            from.map(async (channel) => ({
              channel,
              videos: await api.getVideos(channel.url).catch((error: unknown): Video[] => {
                console.error(`Failed to load videos for channel ${channel.title}:`, error);
                return [];
              }),
            })),
          ),
          api.getAdhocDownloads().catch((error: unknown): Video[] => {
            console.error("Failed to load ad-hoc downloads", error);
            return [];
          }),
        ]);
        const merged = mergeAllVideos(lists, adhoc);
        if (current()) {
          setVideos(merged.videos);
          setVideoChannelMap(merged.videoChannelMap);
          setListOwner(ALL);
        }
      } catch (error) {
        console.error("Failed to load all videos", error);
      } finally {
        if (current()) {
          setListLoading(false);
          ended();
        }
      }
    },
    [beginLoad],
  );

  // The list for the selection in force, whenever the selection changes or either
  // library list is read anew.
  const key = selectionKey(selection);
  useEffect(() => {
    switch (selection.kind) {
      case "queue":
      case "browser":
        settleList([], new Map(), selection);
        return;
      case "adhoc":
        void loadList(selection, () => api.getAdhocDownloads(), null, "Failed to load ad-hoc downloads");
        return;
      case "playlist": {
        const playlist = playlists.find((p) => p.id === selection.id);
        if (playlist)
          void loadList(selection, () => api.getPlaylistVideos(playlist.url), null, "Failed to load playlist videos");
        else settleList();
        return;
      }
      case "channel": {
        const channel = channels.find((c) => c.id === selection.id);
        if (channel) void loadList(selection, () => api.getVideos(channel.url), channel.id, "Failed to load videos");
        else settleList();
        return;
      }
      case "all":
        void loadAllVideos(channels);
    }
    // The key stands for the selection: an equal selection set anew loads nothing.
  }, [key, channels, playlists, loadList, loadAllVideos, settleList]);

  useEffect(() => {
    void loadChannels();
    void loadPlaylists();
    void loadQueueCount();
  }, [loadChannels, loadPlaylists, loadQueueCount]);

  useEffect(() => {
    writeOfflineMode(offlineMode);
  }, [offlineMode]);

  // Settles the browser card that opened the quality dialog: whether a format was queued.
  const formatSettled = useRef<((queued: boolean) => void) | null>(null);
  const settleFormat = (queued: boolean) => {
    formatSettled.current?.(queued);
    formatSettled.current = null;
  };

  // The queueing of the quality dialog's video when it replaces a failed entry: only a
  // chosen format removes that entry, closing the dialog leaves it.
  const formatRequeue = useRef<((formatId: string) => Promise<void>) | null>(null);

  const openFormat = (video: Video, id: string, name: string, requeue: ((formatId: string) => Promise<void>) | null = null) => {
    settleFormat(false);
    formatRequeue.current = requeue;
    setFormatVideo(video);
    setFormatChannelId(id);
    setFormatChannelName(name);
    setShowFormatModal(true);
  };

  // A video whose entry failed is queued anew under the entry's own channel or
  // playlist, by `add_to_queue`: the core refuses a video that has an entry, so the
  // failed one is removed first, but only once nothing is left that could still fail
  // but the queue's own write (no settings read, no dialog, no look-up of the video).
  const downloadAgain = async (video: Video, failed: QueueItem, settings: Settings, replace: ReplaceFailed) => {
    const requeue = (formatId?: string) =>
      replace(async () => {
        await api.removeFromQueue(video.id);
        await api.addToQueue(video.id, video.link, video.title, failed.channel_id, failed.channel_name, formatId);
        await loadQueueCount();
      }).catch((error: unknown) => console.error("Failed to add to queue", error));
    if (settings.enable_quality_selection && failed.channel_id !== ADHOC_CHANNEL_ID) {
      openFormat(video, failed.channel_id, failed.channel_name, requeue);
      return;
    }
    await requeue();
  };

  const handleDownload = async (video: Video, replace?: ReplaceFailed) => {
    try {
      const settings = await api.getSettings();
      if (!settings.download_directory) {
        setShowSettings(true);
        return;
      }
      const failed = replace && (await api.getQueue()).find((item) => item.video_id === video.id && item.status === "Failed");
      if (replace && failed) return await downloadAgain(video, failed, settings, replace);
      // The list the video was shown in, which may not be the selection (a load after it failed).
      const { listOwner: selection, playlists, channels, videoChannelMap } = now.current;
      const playlist = selection.kind === "playlist" ? playlists.find((p) => p.id === selection.id) : undefined;
      if (playlist) {
        if (settings.enable_quality_selection) return openFormat(video, playlist.id, playlist.title);
        await api.addToQueue(video.id, video.link, video.title, playlist.id, playlist.title);
        await loadQueueCount();
        return;
      }
      const channelId = selection.kind === "channel" ? selection.id : videoChannelMap.get(video.id);
      const channel = channelId === undefined ? undefined : channels.find((c) => c.id === channelId);
      // Not filed under a followed channel: the core files it by the video's own channel.
      if (!channel) {
        await api.addDirectToQueue(video.link);
        await loadQueueCount();
        return;
      }
      if (settings.enable_quality_selection) return openFormat(video, channel.id, channel.title);
      await api.addToQueue(video.id, video.link, video.title, channel.id, channel.title);
      await loadQueueCount();
    } catch (error) {
      console.error("Failed to check settings", error);
      setShowSettings(true);
    }
  };

  /** Resolves to whether the video was queued, so that the browser card knows when it is not. */
  const handleBrowserDownload = async (video: Video, channelUrl: string): Promise<boolean> => {
    try {
      const settings = await api.getSettings();
      if (!settings.download_directory) {
        setShowSettings(true);
        return false;
      }
      let channel: Channel | undefined;
      if (channelUrl) {
        try {
          channel = await api.addChannel(channelUrl);
          await loadChannels();
        } catch (error) {
          console.error("Channel might already exist, trying to find it:", error);
          const byUrl = (list: Channel[]) => list.find((c) => c.url === channelUrl);
          channel = byUrl(await api.getChannels());
          if (!channel) {
            await loadChannels();
            channel = byUrl(await api.getChannels());
          }
        }
      }
      if (settings.enable_quality_selection && channel) {
        const chosen = new Promise<boolean>((resolve) => {
          openFormat(video, channel.id, channel.title);
          formatSettled.current = resolve;
        });
        return await chosen;
      }
      if (channel) {
        await api.addToQueue(video.id, video.link, video.title, channel.id, channel.title);
      } else {
        console.warn("Could not find channel, adding as ad-hoc download");
        await api.addDirectToQueue(video.link);
      }
      await loadQueueCount();
      return true;
    } catch (error) {
      console.error("Failed to download video", error);
      const text = String(error);
      if (SETTINGS_ERRORS.some((part) => text.includes(part))) setShowSettings(true);
      return false;
    }
  };

  const handleFormatChosen = async (video: Video, formatId: string) => {
    settleFormat(true);
    const requeue = formatRequeue.current;
    formatRequeue.current = null;
    if (requeue) return requeue(formatId);
    const { formatChannelId, formatChannelName } = now.current;
    if (!formatChannelId || !formatChannelName) {
      console.error("Channel/playlist info not found");
      return;
    }
    try {
      await api.addToQueue(video.id, video.link, video.title, formatChannelId, formatChannelName, formatId);
      await loadQueueCount();
    } catch (error) {
      console.error("Failed to add to queue", error);
    }
  };

  const handleAddDirectToQueue = async (url: string) => {
    let settings;
    try {
      settings = await api.getSettings();
    } catch (error) {
      console.error("Failed to check settings", error);
      setShowSettings(true);
      return;
    }
    if (!settings.download_directory) {
      setShowSettings(true);
      return;
    }
    try {
      await api.addDirectToQueue(url);
      await loadQueueCount();
    } catch (error) {
      console.error("Failed to add to queue", error);
      throw error;
    }
  };

  const handleAddChannel = async (url: string) => {
    await api.addChannel(url);
    const fresh = await loadChannels();
    if (now.current.selection.kind === "all") await loadAllVideos(fresh ?? now.current.channels);
  };

  const handleRemoveChannel = async (id: string) => {
    await api.removeChannel(id);
    const { selection } = now.current;
    if (selection.kind === "channel" && selection.id === id) setSelection(ALL);
    await loadChannels();
  };

  const handleAddPlaylist = async (url: string) => {
    await api.addPlaylist(url);
    await loadPlaylists();
  };

  const handleRemovePlaylist = async (id: string) => {
    await api.removePlaylist(id);
    const { selection } = now.current;
    if (selection.kind === "playlist" && selection.id === id) setSelection(ALL);
    await loadPlaylists();
  };

  // A refresh shows the loading text while it runs, whichever list is on screen.
  const refresh = async (run: () => Promise<void>, failure: string) => {
    setRefreshing((n) => n + 1);
    setRefreshFailure(null);
    try {
      await run();
    } catch (error) {
      console.error(failure, error);
      setRefreshFailure(`${failure}: ${errorText(error, "unknown error")}`);
    } finally {
      setRefreshing((n) => n - 1);
    }
  };

  const handleRefreshChannel = (url: string) =>
    refresh(async () => {
      const list = await api.refreshChannelVideos(url);
      const { channels, selection } = now.current;
      const channel = channels.find((c) => c.url === url);
      if (!channel) return;
      if (selection.kind === "channel" && selection.id === channel.id) settleList(list, mapTo(list, channel.id), selection);
      else if (selection.kind === "all") await loadAllVideos(channels);
    }, "Failed to refresh channel");

  const handleRefreshPlaylist = (url: string) =>
    refresh(async () => {
      const list = await api.refreshPlaylistVideos(url);
      const { playlists, selection } = now.current;
      const playlist = playlists.find((p) => p.url === url);
      if (playlist && selection.kind === "playlist" && selection.id === playlist.id) settleList(list, new Map(), selection);
    }, "Failed to refresh playlist");

  const handlePlayVideo = useCallback((video: Video, path: string) => openPlayer.current?.({ video, path }), []);

  const closeFormat = () => {
    settleFormat(false);
    formatRequeue.current = null;
    setShowFormatModal(false);
    setFormatVideo(null);
  };

  return (
    <div className="flex h-screen bg-black text-white">
      <Sidebar
        channels={channels}
        playlists={playlists}
        selectedChannelId={selection.kind === "channel" ? selection.id : null}
        selectedPlaylistId={selection.kind === "playlist" ? selection.id : null}
        isQueueSelected={selection.kind === "queue"}
        isAdhocSelected={selection.kind === "adhoc"}
        isBrowserSelected={selection.kind === "browser"}
        queueCount={queueCount}
        offlineMode={offlineMode}
        onSelectChannel={(id) => setSelection(id === null ? ALL : { kind: "channel", id })}
        onSelectPlaylist={(id) => setSelection({ kind: "playlist", id })}
        onSelectQueue={() => {
          setSelection({ kind: "queue" });
          void loadQueueCount();
        }}
        onSelectAdhoc={() => setSelection({ kind: "adhoc" })}
        onSelectBrowser={() => setSelection({ kind: "browser" })}
        onAddChannel={handleAddChannel}
        onAddPlaylist={handleAddPlaylist}
        onRemoveChannel={handleRemoveChannel}
        onRemovePlaylist={handleRemovePlaylist}
        onRefreshChannel={(url) => void handleRefreshChannel(url)}
        onRefreshPlaylist={(url) => void handleRefreshPlaylist(url)}
        onAddDirectToQueue={handleAddDirectToQueue}
        onOpenSettings={() => setShowSettings(true)}
        onOfflineModeChange={setOfflineMode}
      />
      <main className="flex min-w-0 flex-1 flex-col overflow-hidden">
        {selection.kind === "queue" ? (
          <QueueView />
        ) : selection.kind === "browser" ? (
          <BrowserView
            onPlayVideo={handlePlayVideo}
            onAddChannel={handleAddChannel}
            onDownloadVideo={handleBrowserDownload}
          />
        ) : (
          <VideoGrid
            videos={videos}
            isLoading={isLoading}
            failure={refreshFailure}
            offlineMode={offlineMode}
            onDownload={handleDownload}
            onPlayVideo={handlePlayVideo}
          />
        )}
      </main>
      {showSettings && <SettingsModal onClose={() => setShowSettings(false)} />}
      {showFormatModal && formatVideo && (
        <FormatSelectionModal
          video={formatVideo}
          channelId={formatChannelId}
          channelName={formatChannelName}
          onClose={closeFormat}
          onDownloadStart={(video, formatId) => void handleFormatChosen(video, formatId)}
          onOpenSettings={() => {
            closeFormat();
            setShowSettings(true);
          }}
        />
      )}
      <PlayerSlot open={openPlayer} />
    </div>
  );
}
