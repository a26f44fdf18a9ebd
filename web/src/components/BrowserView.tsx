// Placeholder until the browser view lands; it renders nothing.
import type { Video } from "../lib/types";

export interface BrowserViewProps {
  onPlayVideo: (video: Video, pathOrUrl: string) => void;
  onAddChannel: (url: string) => Promise<void>;
  onDownloadVideo: (video: Video, channelUrl: string) => void;
}

export function BrowserView(_props: BrowserViewProps) {
  return null;
}
