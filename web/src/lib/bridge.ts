// What the page may send through the shell and what comes back, by name. `invoke` and
// `listen` take their types from these maps, so a misspelt command, a missing or
// stray argument key, or a result or payload read as the wrong type fails to compile.
import type {
  Channel,
  ConversionProgress,
  DownloadProgress,
  Playlist,
  QueueItem,
  Settings,
  SetupProgress,
  Video,
} from "./types";

/** A command without arguments is sent an empty object; any key in it is a mistake. */
type NoArgs = Record<string, never>;

type Url = { url: string };
type VideoId = { videoId: string };
type VideoUrl = { videoUrl: string };

/** The core's commands (in the order of its table), then the shell's plug-in operations the page uses. */
export interface Commands {
  add_channel: { args: Url; result: Channel };
  get_channels: { args: NoArgs; result: Channel[] };
  remove_channel: { args: { id: string }; result: null };
  add_playlist: { args: Url; result: Playlist };
  get_playlists: { args: NoArgs; result: Playlist[] };
  remove_playlist: { args: { id: string }; result: null };
  get_playlist_videos: { args: Url; result: Video[] };
  refresh_playlist_videos: { args: Url; result: Video[] };
  get_videos: { args: Url; result: Video[] };
  /** yt-dlp's information document as text; the page parses it. */
  get_video_formats: { args: VideoUrl; result: string };
  download_video: {
    // Unlike the queue's, a direct download needs a format: the core refuses null.
    args: {
      videoUrl: string;
      formatId: string;
      videoId: string;
      channelId: string;
      channelName: string;
      videoTitle: string;
    };
    result: null;
  };
  cancel_download: { args: VideoId; result: null };
  download_video_direct: { args: VideoUrl; result: null };
  add_direct_to_queue: { args: VideoUrl; result: null };
  get_adhoc_downloads: { args: NoArgs; result: Video[] };
  get_settings: { args: NoArgs; result: Settings };
  set_download_directory: { args: { directory: string }; result: null };
  set_enable_quality_selection: { args: { enabled: boolean }; result: null };
  is_video_downloaded: { args: VideoId; result: boolean };
  get_download_path: { args: VideoId; result: string | null };
  delete_downloaded_video: { args: VideoId; result: null };
  verify_video_file: { args: VideoId; result: string | null };
  /** With `path`: that file's address when it is the video's own file, else null. */
  get_video_url: { args: VideoId & { path?: string }; result: string | null };
  /** Resolves with the MP3 file's path. */
  convert_video_to_mp3: { args: { videoId: string; videoPath: string }; result: string };
  has_mp3_file: { args: VideoId; result: boolean };
  get_mp3_path: { args: VideoId; result: string | null };
  get_mp3_url: { args: VideoId & { path?: string }; result: string | null };
  add_to_queue: {
    args: {
      videoId: string;
      videoUrl: string;
      videoTitle: string;
      channelId: string;
      channelName: string;
      /** Null or absent: the downloader's default selection. */
      formatId?: string | null;
    };
    result: null;
  };
  get_queue: { args: NoArgs; result: QueueItem[] };
  remove_from_queue: { args: VideoId; result: null };
  /** Resolves with how many files were deleted. */
  delete_orphan_files: { args: NoArgs; result: number };
  refresh_channel_videos: { args: Url; result: Video[] };
  update_ytdlp: { args: NoArgs; result: null };
  extract_videos_from_page: { args: Url; result: Video[] };
  get_channel_url_from_video: { args: VideoUrl; result: string };

  "plugin:dialog|open": {
    args: { options: { directory: boolean; multiple: boolean; title: string } };
    /** The chosen path, or null when the user cancels. */
    result: string | null;
  };
  "plugin:dialog|confirm": { args: { message: string; title: string; kind: "warning" }; result: boolean };
  "plugin:fs|read_file": { args: { path: string }; result: Uint8Array };
  /** What the file system says of a path, links followed; the file is not opened. */
  "plugin:fs|stat": { args: { path: string }; result: { size: number; isFile: boolean; isDirectory: boolean } };
  "plugin:opener|open_url": { args: Url; result: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

/** The application's events and their payloads; an event without payload carries null. */
export interface Events {
  "download-progress": DownloadProgress;
  "queue-updated": null;
  "ytdlp-download-progress": SetupProgress;
  "ffmpeg-progress": SetupProgress;
  "conversion-progress": ConversionProgress;
}

export type EventName = keyof Events;
