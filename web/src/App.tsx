import { useEffect, useState } from "react";
import { Tv } from "lucide-react";
import { api } from "./lib/api";
import type { Settings } from "./lib/types";
import { useShellEvent } from "./lib/useShellEvent";

// Start-up view until the library screens take over the main area: it shows that
// commands and events reach the core.
export default function App() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [queueEvents, setQueueEvents] = useState(0);

  useEffect(() => {
    let current = true;
    api.getSettings().then(
      (result) => current && setSettings(result),
      (error: unknown) => current && setSettingsError(String(error)),
    );
    return () => {
      current = false;
    };
  }, []);

  useShellEvent("queue-updated", () => setQueueEvents((n) => n + 1));

  return (
    <div className="flex h-screen bg-black text-white">
      <aside className="flex w-64 flex-col border-r border-zinc-800 bg-zinc-900 p-4">
        <div className="flex items-center gap-2 text-lg font-semibold">
          <Tv className="h-6 w-6 text-red-500" aria-hidden="true" />
          Trelvo
        </div>
      </aside>
      <main className="flex flex-1 flex-col gap-4 overflow-y-auto p-6">
        <section className="rounded-lg border border-zinc-800 bg-zinc-900 p-4 text-sm">
          <h2 className="mb-2 font-medium">Settings</h2>
          {settingsError !== null ? (
            <p data-testid="settings-error" className="text-red-500">
              {settingsError}
            </p>
          ) : settings === null ? (
            <p className="text-zinc-500">Loading settings...</p>
          ) : (
            <dl data-testid="settings-probe" className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1">
              <dt className="text-zinc-400">Download directory</dt>
              <dd className="truncate">{settings.download_directory || "No download directory"}</dd>
              <dt className="text-zinc-400">Quality selection</dt>
              <dd className="flex items-center gap-2">
                <span
                  aria-hidden="true"
                  className={`inline-block h-4 w-8 rounded-full ${
                    settings.enable_quality_selection ? "bg-green-500" : "bg-zinc-700"
                  }`}
                />
                {settings.enable_quality_selection ? "On" : "Off"}
              </dd>
            </dl>
          )}
        </section>
        <section className="rounded-lg border border-zinc-800 bg-zinc-900 p-4 text-sm">
          <span className="text-zinc-400">Queue updates received: </span>
          <span data-testid="queue-events">{queueEvents}</span>
        </section>
      </main>
    </div>
  );
}
