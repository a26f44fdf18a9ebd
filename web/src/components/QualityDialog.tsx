import { useEffect, useState } from "react";
import { CircleAlert, Download } from "lucide-react";
import { api } from "../lib/api";
import { DialogFrame, DialogHeader } from "../lib/dialogFrame";
import { errorText } from "../lib/errors";
import { compatibleFormats, formatDetail, formatLabel, type FormatEntry } from "../lib/formats";
import type { Video } from "../lib/types";
import { useShellEvent } from "../lib/useShellEvent";

export interface FormatSelectionModalProps {
  /** The root view mounts the dialog only with a video; without one it shows nothing. */
  video: Video;
  /** Where the video will be filed; the root view queues with its own copy. */
  channelId: string;
  channelName: string;
  onClose: () => void;
  onDownloadStart: (video: Video, formatId: string) => void;
  onOpenSettings: () => void;
}

/** Lets the user pick the format one video is queued in. */
export function FormatSelectionModal({ video, onClose, onDownloadStart, onOpenSettings }: FormatSelectionModalProps) {
  if (!video) return null;
  return (
    <DialogFrame label={`Download: ${video.title}`} panelClassName="flex max-h-[80vh] flex-col">
      <DialogHeader title={`Download: ${video.title}`} onClose={onClose} />
      {/* Keyed by the video so that another video starts with a fresh fetch and subscription. */}
      <FormatChooser
        key={video.id}
        video={video}
        onClose={onClose}
        onDownloadStart={onDownloadStart}
        onOpenSettings={onOpenSettings}
      />
    </DialogFrame>
  );
}

type ChooserProps = Pick<FormatSelectionModalProps, "onClose" | "onDownloadStart" | "onOpenSettings"> & {
  video: Video;
};

function FormatChooser({ video, onClose, onDownloadStart, onOpenSettings }: ChooserProps) {
  const [formats, setFormats] = useState<FormatEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [installing, setInstalling] = useState(false);
  const [installMessage, setInstallMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  // A format fetch that finds yt-dlp missing installs it first and reports through this event.
  useShellEvent("ytdlp-download-progress", (e) => {
    setInstalling(true);
    setInstallMessage(e.payload.message);
  });

  useEffect(() => {
    let current = true;
    const installDone = () => {
      setInstalling(false);
      setInstallMessage(null);
    };
    api
      .getVideoFormats(video.link)
      .then(
        (info) => {
          if (!current) return;
          installDone();
          if (Array.isArray(info.formats)) setFormats(compatibleFormats(info.formats));
        },
        (failure: unknown) => {
          if (!current) return;
          setError(errorText(failure));
          installDone();
        },
      )
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [video.link]);

  async function choose(entry: FormatEntry) {
    let directory: string | null;
    try {
      directory = (await api.getSettings()).download_directory;
    } catch (failure) {
      setError(`Failed to check settings: ${errorText(failure)}`);
      return;
    }
    if (!directory) {
      onClose();
      onOpenSettings();
      return;
    }
    // The root view queues it; the dialog does not wait for that.
    onDownloadStart(video, entry.format_id);
    onClose();
  }

  return (
    <div className="flex-1 overflow-y-auto p-4">
      {loading ? (
        <div className="flex flex-col items-center justify-center gap-2 py-8 text-zinc-500">
          <div role="status" className="h-6 w-6 animate-spin rounded-full border-b-2 border-red-500" />
          {installing ? (
            <>
              <p className="font-medium text-white">Downloading yt-dlp</p>
              <p className="text-xs text-zinc-400">{installMessage ?? "Preparing download..."}</p>
              <p className="text-xs text-zinc-600">This is a one-time setup. Future downloads will be faster.</p>
            </>
          ) : (
            <p>Fetching formats (this may take a moment)...</p>
          )}
        </div>
      ) : error !== null ? (
        <div role="alert" className="flex flex-col items-center gap-2 py-8 text-red-500 [overflow-wrap:anywhere]">
          <CircleAlert className="h-8 w-8" />
          <p className="text-center">{error}</p>
        </div>
      ) : (
        <div className="space-y-2">
          {formats.map((entry) => (
            <button
              type="button"
              key={entry.format_id}
              onClick={() => void choose(entry)}
              className="flex w-full items-center justify-between rounded bg-zinc-800 p-3 text-left transition-colors hover:bg-zinc-700"
            >
              <div>
                <p className="font-medium text-white">{formatLabel(entry)}</p>
                <p className="text-xs text-zinc-500">{formatDetail(entry)}</p>
              </div>
              <Download className="h-4 w-4 text-zinc-400" />
            </button>
          ))}
          {formats.length === 0 && <p className="text-center text-zinc-500">No compatible formats found.</p>}
        </div>
      )}
    </div>
  );
}
