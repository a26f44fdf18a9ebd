// Placeholder until the quality dialog lands; it renders nothing.
import type { Video } from "../lib/types";

export interface FormatSelectionModalProps {
  video: Video;
  channelId: string;
  channelName: string;
  onClose: () => void;
  onDownloadStart: (video: Video, formatId: string) => void;
  onOpenSettings: () => void;
}

export function FormatSelectionModal(_props: FormatSelectionModalProps) {
  return null;
}
