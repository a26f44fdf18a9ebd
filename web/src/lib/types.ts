// Records as the core sends them: snake_case keys, optional fields as null.

export interface Channel {
  id: string;
  title: string;
  url: string;
  description: string | null;
  image: string | null;
}

export interface Video {
  id: string;
  title: string;
  link: string;
  description: string | null;
  pub_date: string | null;
  thumbnail: string | null;
}

export interface Playlist {
  id: string;
  title: string;
  url: string;
  description: string | null;
  thumbnail: string | null;
  video_count: number | null;
}

export type QueueItemStatus = "Queued" | "Downloading" | "Completed" | "Failed";

export interface QueueItem {
  video_id: string;
  video_url: string;
  video_title: string;
  channel_id: string;
  channel_name: string;
  status: QueueItemStatus;
  progress: string;
  error: string | null;
  format_id: string | null;
}

export interface Settings {
  download_directory: string | null;
  enable_quality_selection: boolean;
}

/** One format of yt-dlp's video information; yt-dlp leaves out what it does not know. */
export interface VideoFormat {
  format_id: string;
  ext?: string;
  width?: number | null;
  height?: number | null;
  filesize?: number | null;
  format_note?: string | null;
  vcodec?: string | null;
  acodec?: string | null;
  [key: string]: unknown;
}

/** yt-dlp's information document for one video; only the format list is read. */
export interface VideoInfo {
  formats?: VideoFormat[];
  [key: string]: unknown;
}

export interface DownloadProgress {
  line: string;
}

export interface ConversionProgress {
  line: string;
}

export interface SetupProgress {
  message: string;
}
