// Which of yt-dlp's formats the quality dialog offers, and how it labels them.
import type { VideoFormat } from "./types";

/** The part of a yt-dlp format the dialog keeps. */
export interface FormatEntry {
  format_id: string;
  ext: string | undefined;
  width: number | null | undefined;
  height: number | null | undefined;
  filesize: number | null | undefined;
  format_note: string | null | undefined;
  vcodec: string | null | undefined;
  acodec: string | null | undefined;
}

const PLAYABLE_CONTAINERS = ["mp4", "webm", "m4v"];
const PLAYABLE_CODECS = ["avc1", "h264", "vp8", "vp9", "av01"];

function lower(value: unknown): string {
  return typeof value === "string" ? value.toLowerCase() : "";
}

// Only an explicit "none" marks a missing stream; yt-dlp leaves the field out when it cannot tell.
function hasBothStreams(format: VideoFormat): boolean {
  return format.vcodec !== "none" && format.acodec !== "none";
}

function isPlayable(format: VideoFormat): boolean {
  const vcodec = lower(format.vcodec);
  return PLAYABLE_CONTAINERS.includes(lower(format.ext)) || PLAYABLE_CODECS.some((codec) => vcodec.includes(codec));
}

function toEntry(format: VideoFormat): FormatEntry {
  const { format_id, ext, width, height, filesize, format_note, vcodec, acodec } = format;
  return { format_id, ext, width, height, filesize, format_note, vcodec, acodec };
}

/**
 * The formats worth offering: picture and sound together in something the player
 * can show, highest first (the sort is stable, so equal heights keep yt-dlp's order),
 * each format id once.
 */
export function compatibleFormats(formats: readonly VideoFormat[]): FormatEntry[] {
  const seen = new Set<string>();
  return formats
    .filter((format) => hasBothStreams(format) && isPlayable(format))
    .map(toEntry)
    .sort((a, b) => (b.height || 0) - (a.height || 0))
    .filter((entry) => {
      if (seen.has(entry.format_id)) return false;
      seen.add(entry.format_id);
      return true;
    });
}

/** "720p • MP4", or "Audio • M4A" for an entry without a height. */
export function formatLabel(entry: FormatEntry): string {
  const resolution = entry.height ? `${entry.height}p` : "Audio";
  return `${resolution} • ${(entry.ext ?? "").toUpperCase()}`;
}

/** yt-dlp's note and, when the size is known, the size in MiB. */
export function formatDetail(entry: FormatEntry): string {
  const size = typeof entry.filesize === "number" ? `• ${(entry.filesize / 1024 / 1024).toFixed(1)} MB` : "";
  return `${entry.format_note ?? ""} ${size}`;
}
