// How the player hands a local file to the media element.

const CONTENT_TYPES: Record<string, string> = {
  mp4: "video/mp4",
  webm: "video/webm",
  m4v: "video/x-m4v",
  mov: "video/quicktime",
  avi: "video/x-msvideo",
  mp3: "audio/mpeg",
  m4a: "audio/mp4",
  wav: "audio/wav",
  ogg: "audio/ogg",
};

/** The content type for a file by its extension; unknown ones are offered as MP4, which most downloads are. */
export function contentTypeFor(path: string): string {
  const lower = path.toLowerCase();
  const dot = lower.lastIndexOf(".");
  const extension = dot < 0 ? "" : lower.slice(dot + 1);
  return Object.hasOwn(CONTENT_TYPES, extension) ? CONTENT_TYPES[extension] : "video/mp4";
}

/**
 * Files above this size play from the core's streaming server instead of being read
 * into the page: the page would hold them twice (the bytes read and the blob), and a
 * web view's renderer does not reliably survive a few gigabytes of that.
 */
export const LARGEST_FILE_IN_MEMORY = 256 * 1024 * 1024;
