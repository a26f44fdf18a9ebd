// The page's bridge to the core: one method per command, arguments under the
// core's camelCase keys, results and error texts passed through unchanged.
import type { Events } from "./bridge";
import { invoke, invokeEach, listen } from "./core";
import type { VideoInfo } from "./types";

type ProgressEventName = "download-progress" | "conversion-progress" | "ytdlp-download-progress";

// Subscribes before invoking so that no progress event of the command is missed,
// and always ends the subscription so a failed command leaves no handler behind.
async function withProgress<E extends ProgressEventName, R>(
  event: E,
  onPayload: (payload: Events[E]) => void,
  run: () => Promise<R>,
): Promise<R> {
  const unlisten = await listen(event, (e) => onPayload(e.payload));
  try {
    return await run();
  } finally {
    await unlisten();
  }
}

export const api = {
  addChannel: (url: string) => invoke("add_channel", { url }),
  getChannels: () => invoke("get_channels", {}),
  removeChannel: (id: string) => invoke("remove_channel", { id }),
  addPlaylist: (url: string) => invoke("add_playlist", { url }),
  getPlaylists: () => invoke("get_playlists", {}),
  removePlaylist: (id: string) => invoke("remove_playlist", { id }),
  getPlaylistVideos: (url: string) => invoke("get_playlist_videos", { url }),
  refreshPlaylistVideos: (url: string) => invoke("refresh_playlist_videos", { url }),
  getVideos: (url: string) => invoke("get_videos", { url }),
  refreshChannelVideos: (url: string) => invoke("refresh_channel_videos", { url }),

  // The core hands yt-dlp's document over as text; a malformed one rejects here.
  getVideoFormats: async (videoUrl: string): Promise<VideoInfo> =>
    JSON.parse(await invoke("get_video_formats", { videoUrl })) as VideoInfo,

  downloadVideo: (
    videoUrl: string,
    formatId: string,
    videoId: string,
    channelId: string,
    channelName: string,
    videoTitle: string,
    onLine: (line: string) => void,
  ) =>
    withProgress(
      "download-progress",
      (p) => onLine(p.line),
      () => invoke("download_video", { videoUrl, formatId, videoId, channelId, channelName, videoTitle }),
    ),

  cancelDownload: (videoId: string) => invoke("cancel_download", { videoId }),
  getSettings: () => invoke("get_settings", {}),
  setDownloadDirectory: (directory: string) => invoke("set_download_directory", { directory }),
  setEnableQualitySelection: (enabled: boolean) => invoke("set_enable_quality_selection", { enabled }),
  isVideoDownloaded: (videoId: string) => invoke("is_video_downloaded", { videoId }),
  // The grid's checks: one call per video, all answers at once (see invokeEach).
  isVideoDownloadedEach: (videoIds: readonly string[]) =>
    invokeEach("is_video_downloaded", videoIds.map((videoId) => ({ videoId }))),
  getDownloadPath: (videoId: string) => invoke("get_download_path", { videoId }),
  getDownloadPathEach: (videoIds: readonly string[]) =>
    invokeEach("get_download_path", videoIds.map((videoId) => ({ videoId }))),
  deleteDownloadedVideo: (videoId: string) => invoke("delete_downloaded_video", { videoId }),
  verifyVideoFile: (videoId: string) => invoke("verify_video_file", { videoId }),
  // With the path, the address of that file only, when it is the video's own.
  getVideoUrl: (videoId: string, path?: string) => invoke("get_video_url", path === undefined ? { videoId } : { videoId, path }),

  // No format (or an empty one) means the downloader's default selection, which the core takes from null.
  addToQueue: (
    videoId: string,
    videoUrl: string,
    videoTitle: string,
    channelId: string,
    channelName: string,
    formatId?: string | null,
  ) =>
    invoke("add_to_queue", {
      videoId,
      videoUrl,
      videoTitle,
      channelId,
      channelName,
      formatId: formatId ? formatId : null,
    }),

  getQueue: () => invoke("get_queue", {}),
  removeFromQueue: (videoId: string) => invoke("remove_from_queue", { videoId }),
  deleteOrphanFiles: () => invoke("delete_orphan_files", {}),

  updateYtDlp: (onMessage: (message: string) => void) =>
    withProgress(
      "ytdlp-download-progress",
      (p) => onMessage(p.message),
      () => invoke("update_ytdlp", {}),
    ),

  downloadVideoDirect: (videoUrl: string, onLine: (line: string) => void) =>
    withProgress(
      "download-progress",
      (p) => onLine(p.line),
      () => invoke("download_video_direct", { videoUrl }),
    ),

  addDirectToQueue: (videoUrl: string) => invoke("add_direct_to_queue", { videoUrl }),
  getAdhocDownloads: () => invoke("get_adhoc_downloads", {}),
  extractVideosFromPage: (url: string) => invoke("extract_videos_from_page", { url }),
  getChannelUrlFromVideo: (videoUrl: string) => invoke("get_channel_url_from_video", { videoUrl }),

  convertVideoToMp3: (videoId: string, videoPath: string, onLine: (line: string) => void): Promise<string> =>
    withProgress(
      "conversion-progress",
      (p) => onLine(p.line),
      () => invoke("convert_video_to_mp3", { videoId, videoPath }),
    ),

  hasMp3File: (videoId: string) => invoke("has_mp3_file", { videoId }),
  hasMp3FileEach: (videoIds: readonly string[]) => invokeEach("has_mp3_file", videoIds.map((videoId) => ({ videoId }))),
  getMp3Path: (videoId: string) => invoke("get_mp3_path", { videoId }),
  getMp3Url: (videoId: string, path?: string) => invoke("get_mp3_url", path === undefined ? { videoId } : { videoId, path }),
};

const PLAYLIST_PARAM = /[?&]list=([a-zA-Z0-9_-]+)/;

/** Whether an address names a playlist (it carries a non-empty list parameter). */
export function isPlaylistUrl(url: string): boolean {
  return PLAYLIST_PARAM.test(url);
}

export const OFFLINE_MODE_KEY = "trelvo-offline-mode";

/** The stored offline-mode flag; anything but the exact text "true", or no usable storage, is off. */
export function readOfflineMode(): boolean {
  try {
    return window.localStorage.getItem(OFFLINE_MODE_KEY) === "true";
  } catch {
    return false;
  }
}

/** Stores the flag; a failure is only logged, since the page keeps the flag in memory anyway. */
export function writeOfflineMode(enabled: boolean): void {
  try {
    window.localStorage.setItem(OFFLINE_MODE_KEY, enabled ? "true" : "false");
  } catch (error) {
    console.error("Failed to save offline mode to localStorage:", error);
  }
}
