import { useEffect, useRef, useState } from "react";
import { Download, FolderOpen, Trash2 } from "lucide-react";
import { api } from "../lib/api";
import { openFolderDialog } from "../lib/core";
import { DialogFrame, DialogHeader } from "../lib/dialogFrame";
import { errorMessage, errorText } from "../lib/errors";
import type { Settings } from "../lib/types";

export interface SettingsModalProps {
  onClose: () => void;
}

const UPDATE_STATUS_MS = 3000;
// What a field shows until the saved settings arrive, where a default would pass for them.
const LOADING = "Loading...";

const sectionLabel = "mb-2 block text-sm font-medium text-zinc-300";
const hint = "mt-1 text-sm text-zinc-500";
const wideButton =
  "flex w-full items-center justify-center gap-2 rounded bg-zinc-800 px-4 py-2 text-sm text-white transition-colors hover:bg-zinc-700 disabled:opacity-50";

/**
 * The download directory and quality switch (saved only by "Save"), the yt-dlp
 * update and the clean-up of partial downloads. Mounted afresh on every opening, so
 * it always starts from the saved settings.
 */
export function SettingsModal({ onClose }: SettingsModalProps) {
  // What the user picked or switched here (null: untouched). An untouched field shows
  // the saved value once it has arrived, and Save writes that value: the answer may come
  // after the user has picked a folder, and must neither undo the pick nor be saved over
  // as a default nobody saw.
  const [pickedDirectory, setPickedDirectory] = useState<string | null>(null);
  const [switchedQuality, setSwitchedQuality] = useState<boolean | null>(null);
  const [saved, setSaved] = useState<Settings | null>(null);
  const [loading, setLoading] = useState(true);
  const savedRead = useRef<Promise<Settings | null> | null>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [updateStatus, setUpdateStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const directory = pickedDirectory ?? saved?.download_directory ?? "";
  const qualitySelection = switchedQuality ?? saved?.enable_quality_selection ?? false;
  const directoryLoading = loading && pickedDirectory === null;
  const qualityLoading = loading && switchedQuality === null;

  useEffect(() => {
    let open = true;
    // Null when the read failed: the fields then show their empty values as they are.
    const read = api.getSettings().then(
      (settings) => {
        if (open) setSaved(settings);
        return settings;
      },
      (failure: unknown) => {
        if (open) setError(errorText(failure));
        return null;
      },
    );
    savedRead.current = read;
    void read.finally(() => open && setLoading(false));
    return () => {
      open = false;
      clearTimeout(statusTimer.current);
    };
  }, []);

  async function browse() {
    setError(null);
    try {
      const picked = await openFolderDialog("Select Download Directory");
      if (typeof picked === "string" && picked !== "") setPickedDirectory(picked);
    } catch (failure) {
      console.error("Failed to select directory", failure);
      setError(`Failed to select directory: ${errorMessage(failure)}`);
    }
  }

  async function save() {
    // Whether the user has seen what each untouched field holds: pressed before the
    // saved settings arrived, an untouched field saves what is saved, which Save waits for.
    const untouchedUnseen = loading && (pickedDirectory === null || switchedQuality === null);
    if (!directory && !loading) {
      setError("Please select a download directory");
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const settings = await savedRead.current;
      // The read failed: its error is up and the fields show their empty values, which
      // the user may save knowingly by pressing Save again.
      if (settings === null && untouchedUnseen) return;
      const toSave = {
        directory: pickedDirectory ?? settings?.download_directory ?? "",
        quality: switchedQuality ?? settings?.enable_quality_selection ?? false,
      };
      if (!toSave.directory) {
        setError("Please select a download directory");
        return;
      }
      // The quality switch is saved only once the directory is, so a failure never
      // leaves a new switch position beside the old directory.
      await api.setDownloadDirectory(toSave.directory);
      await api.setEnableQualitySelection(toSave.quality);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  async function updateYtDlp() {
    setUpdating(true);
    setError(null);
    clearTimeout(statusTimer.current);
    setUpdateStatus("Starting update...");
    try {
      await api.updateYtDlp((message) => setUpdateStatus(message));
      setUpdateStatus("Update completed successfully!");
      statusTimer.current = setTimeout(() => setUpdateStatus(null), UPDATE_STATUS_MS);
    } catch (failure) {
      setError(`Failed to update yt-dlp: ${errorText(failure)}`);
      setUpdateStatus(null);
    } finally {
      setUpdating(false);
    }
  }

  async function deleteOrphans() {
    if (!directory) {
      setError("Please set download directory first");
      return;
    }
    setDeleting(true);
    setError(null);
    try {
      const deleted = await api.deleteOrphanFiles();
      setError(null);
      window.alert(`Deleted ${deleted} orphan file(s)`);
    } catch (failure) {
      setError(`Failed to delete orphan files: ${errorText(failure)}`);
    } finally {
      setDeleting(false);
    }
  }

  return (
    <DialogFrame label="Settings">
      <DialogHeader title="Settings" onClose={onClose} />
      <div className="space-y-4 p-4">
        <div>
          <label htmlFor="settings-directory" className={sectionLabel}>
            Download Directory
          </label>
          <div className="flex gap-2">
            <input
              id="settings-directory"
              type="text"
              readOnly
              value={directory}
              placeholder={directoryLoading ? LOADING : "Select download directory..."}
              aria-busy={directoryLoading}
              className="flex-1 rounded border border-zinc-700 bg-zinc-800 px-3 py-2 text-sm text-white placeholder-zinc-500 focus:ring-2 focus:ring-red-500 focus:outline-none"
            />
            <button
              type="button"
              title="Browse"
              onClick={browse}
              className="rounded bg-zinc-800 px-3 py-2 text-white transition-colors hover:bg-zinc-700"
            >
              <FolderOpen className="h-4 w-4" />
            </button>
          </div>
          <p className={`${hint} [overflow-wrap:anywhere]`}>
            Videos will be downloaded to:{" "}
            {directory ? `${directory}/[Channel Name]/` : directoryLoading ? LOADING : "Not set"}
          </p>
        </div>

        <div>
          <span className={sectionLabel}>Enable selection of quality for download</span>
          <div className="flex items-center gap-3">
            <button
              type="button"
              role="switch"
              aria-checked={qualitySelection}
              aria-busy={qualityLoading}
              aria-label="Enable selection of quality for download"
              onClick={() => setSwitchedQuality(!qualitySelection)}
              className={`relative inline-flex h-6 w-11 items-center rounded-full transition-colors ${
                qualitySelection ? "bg-red-600" : "bg-zinc-700"
              } ${qualityLoading ? "opacity-50" : ""}`}
            >
              <span
                className={`inline-block h-4 w-4 rounded-full bg-white transition-transform ${
                  qualitySelection ? "translate-x-6" : "translate-x-1"
                }`}
              />
            </button>
            <span className="text-sm text-zinc-400">{qualityLoading ? LOADING : qualitySelection ? "Enabled" : "Disabled"}</span>
          </div>
          {!qualityLoading && (
            <p className={hint}>
              {qualitySelection
                ? "You will be asked to select video quality before downloading"
                : "Videos will be downloaded automatically in the best available quality"}
            </p>
          )}
        </div>

        <div>
          <span className={sectionLabel}>yt-dlp Update</span>
          <button type="button" onClick={updateYtDlp} disabled={updating} className={wideButton}>
            <Download className="h-4 w-4" />
            {updating ? "Updating..." : "Update yt-dlp to Latest Version"}
          </button>
          {updateStatus !== null && <p className="mt-2 text-sm text-blue-400">{updateStatus}</p>}
          <p className={hint}>Downloads and installs the latest version of yt-dlp. This may fix download issues.</p>
        </div>

        <div>
          <span className={sectionLabel}>Cleanup</span>
          <button type="button" onClick={deleteOrphans} disabled={deleting || !directory} className={wideButton}>
            <Trash2 className="h-4 w-4" />
            {deleting ? "Deleting..." : "Delete Orphan Files (.part, .ytdl)"}
          </button>
          <p className={hint}>Removes incomplete download files from the download folder</p>
        </div>

        {error !== null && (
          <div role="alert" className="rounded border border-red-500/50 bg-red-500/10 p-3 text-sm text-red-400 [overflow-wrap:anywhere]">
            {error}
          </div>
        )}
      </div>

      <div className="flex justify-end gap-2 p-4">
        <button
          type="button"
          onClick={onClose}
          className="rounded bg-zinc-800 px-4 py-2 text-sm text-white transition-colors hover:bg-zinc-700"
        >
          Cancel
        </button>
        <button
          type="button"
          onClick={save}
          disabled={saving || !directory}
          className="rounded bg-red-600 px-4 py-2 text-sm text-white transition-colors hover:bg-red-700 disabled:cursor-not-allowed disabled:bg-zinc-700"
        >
          {saving ? "Saving..." : "Save"}
        </button>
      </div>
    </DialogFrame>
  );
}
