// Test-only: mounts one screen of the page on its own over the real bridge, so the
// browser tests can drive it against the real core before the root view wires it in.
// What the screen hands back to the root view is recorded in window.harnessLog.
import { createRoot, type Root } from "react-dom/client";
import { BrowserView } from "../../src/components/BrowserView";
import { FormatSelectionModal } from "../../src/components/QualityDialog";
import { SettingsModal } from "../../src/components/SettingsDialog";
import { api } from "../../src/lib/api";
import { listen } from "../../src/lib/core";
import { compatibleFormats } from "../../src/lib/formats";
import { RECORD_KEYS } from "../../src/lib/recordKeys";
import type { Video } from "../../src/lib/types";
import "../../src/index.css";

type Entry = [string, ...unknown[]];

declare global {
  interface Window {
    harnessLog: Entry[];
    harness: {
      mount(screen: "browser" | "settings" | "quality", video?: Video): void;
      /** When the last page listing reached the page (performance.now()), for the benchmark. */
      answeredAt: number;
      compatibleFormats: typeof compatibleFormats;
      /** The page's bridge and its key lists, for tests that check the core's answers against them. */
      api: typeof api;
      listen: typeof listen;
      recordKeys: typeof RECORD_KEYS;
    };
  }
}

let root: Root | undefined;

window.harnessLog = [];
const record = (...entry: Entry) => void window.harnessLog.push(entry);

const listPage = api.extractVideosFromPage;
api.extractVideosFromPage = async (url) => {
  const videos = await listPage(url);
  window.harness.answeredAt = performance.now();
  return videos;
};

window.harness = {
  answeredAt: 0,
  compatibleFormats,
  api,
  listen,
  recordKeys: RECORD_KEYS,
  mount(screen, video) {
    root?.unmount();
    document.getElementById("root")?.remove();
    let container = document.getElementById("harness");
    if (!container) {
      container = document.createElement("div");
      container.id = "harness";
      container.className = "flex h-screen bg-black text-white";
      document.body.append(container);
    }
    root = createRoot(container);
    if (screen === "browser") {
      root.render(
        <BrowserView
          onPlayVideo={(v, url) => record("play", v.id, url)}
          onAddChannel={async (url) => {
            record("addChannel", url);
            await api.addChannel(url);
          }}
          onDownloadVideo={(v, url) => record("download", v.id, url)}
        />,
      );
    } else if (screen === "settings") {
      root.render(<SettingsModal onClose={() => record("close")} />);
    } else {
      if (!video) throw new Error("The quality dialog needs a video");
      root.render(
        <FormatSelectionModal
          video={video}
          channelId="c"
          channelName="C"
          onClose={() => record("close")}
          onDownloadStart={(v, formatId) => record("downloadStart", v.id, formatId)}
          onOpenSettings={() => record("openSettings")}
        />,
      );
    }
  },
};
