import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandName } from "../lib/bridge";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { SettingsModal } from "./SettingsDialog";

let shell: FakeShell;
let onClose: ReturnType<typeof vi.fn<() => void>>;
beforeEach(() => {
  shell = installFakeShell();
  onClose = vi.fn<() => void>();
});
afterEach(() => {
  vi.useRealTimers();
});

const SAVED = { download_directory: "/home/me/Videos", enable_quality_selection: false };

function commands() {
  return shell.calls.map((c) => c.cmd);
}

async function openWith(settings: object | (() => unknown) = SAVED) {
  shell.respond("get_settings", typeof settings === "function" ? () => settings() : () => settings);
  render(<SettingsModal onClose={onClose} />);
  await waitFor(() => expect(commands()).toContain("get_settings"));
  await act(async () => {});
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const directoryField = () => screen.getByLabelText("Download Directory") as HTMLInputElement;
const errorBox = () => screen.queryByRole("alert")?.textContent ?? null;

describe("SettingsModal opening", () => {
  it("starts from the saved settings", async () => {
    await openWith({ download_directory: "/home/me/Videos", enable_quality_selection: true });
    expect(directoryField().value).toBe("/home/me/Videos");
    expect(screen.getByText("Videos will be downloaded to: /home/me/Videos/[Channel Name]/")).toBeTruthy();
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Enabled")).toBeTruthy();
    expect(screen.getByText("You will be asked to select video quality before downloading")).toBeTruthy();
    expect((button("Save") as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ["no settings file", { download_directory: null, enable_quality_selection: false }],
    ["an empty directory", { download_directory: "", enable_quality_selection: false }],
  ])("with %s shows Not set, the switch off and Save disabled", async (_name, settings) => {
    await openWith(settings);
    expect(directoryField().value).toBe("");
    expect(directoryField().placeholder).toBe("Select download directory...");
    expect(screen.getByText("Videos will be downloaded to: Not set")).toBeTruthy();
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(screen.getByText("Disabled")).toBeTruthy();
    expect(screen.getByText("Videos will be downloaded automatically in the best available quality")).toBeTruthy();
    expect((button("Save") as HTMLButtonElement).disabled).toBe(true);
    expect((button(/Delete Orphan Files/) as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows at once, before the saved settings arrive, and fills them in as they do", async () => {
    const saved = deferred<typeof SAVED>();
    shell.respond("get_settings", () => saved.promise);
    render(<SettingsModal onClose={onClose} />);
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    expect(directoryField().value).toBe("");
    await act(async () => saved.resolve(SAVED));
    expect(directoryField().value).toBe("/home/me/Videos");
  });

  it("shows a failed read and stays empty", async () => {
    await openWith(() => {
      throw "Failed to read settings: bad JSON";
    });
    expect(errorBox()).toBe("Failed to read settings: bad JSON");
    expect(directoryField().value).toBe("");
  });
});

describe("SettingsModal while the saved settings are held back", () => {
  const SAVED_ON = { download_directory: "/home/me/Videos", enable_quality_selection: true };
  let held: ReturnType<typeof deferred<typeof SAVED_ON>>;
  beforeEach(() => {
    held = deferred<typeof SAVED_ON>();
    shell.respond("get_settings", () => held.promise);
    shell.respond("plugin:dialog|open", () => "/media/picked");
    render(<SettingsModal onClose={onClose} />);
  });
  const sets = () => shell.calls.filter((c) => c.cmd.startsWith("set_"));
  const browse = async () => {
    fireEvent.click(button("Browse"));
    await waitFor(() => expect(directoryField().value).toBe("/media/picked"));
  };

  it("marks its fields as loading rather than showing defaults as saved", () => {
    expect(screen.queryByText("Videos will be downloaded to: Not set")).toBeNull();
    expect(screen.queryByText("Disabled")).toBeNull();
    expect(screen.getByText("Videos will be downloaded to: Loading...")).toBeTruthy();
    expect(directoryField().getAttribute("aria-busy")).toBe("true");
    expect(screen.getByRole("switch").getAttribute("aria-busy")).toBe("true");
  });

  it("Save pressed after Browse waits, then keeps the untouched switch as saved", async () => {
    await browse();
    fireEvent.click(button("Save"));
    await act(async () => {});
    expect(sets()).toEqual([]);
    await act(async () => held.resolve(SAVED_ON));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(sets()).toEqual([
      { cmd: "set_download_directory", args: { directory: "/media/picked" } },
      { cmd: "set_enable_quality_selection", args: { enabled: true } },
    ]);
  });

  it("a folder picked and a switch flipped before the answer stay as the user left them", async () => {
    await browse();
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByText("Enabled")).toBeTruthy();
    await act(async () => held.resolve({ download_directory: "/home/me/Videos", enable_quality_selection: false }));
    expect(directoryField().value).toBe("/media/picked");
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(button("Save"));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(sets().map((c) => c.args)).toEqual([{ directory: "/media/picked" }, { enabled: true }]);
  });

  it("a read that fails under a waiting Save saves nothing the user has not seen", async () => {
    await browse();
    fireEvent.click(button("Save"));
    await act(async () => held.reject("Failed to read settings: bad JSON"));
    expect(errorBox()).toBe("Failed to read settings: bad JSON");
    expect(sets()).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    // Now the switch's empty value is in view: a second Save writes it.
    expect(screen.getByText("Disabled")).toBeTruthy();
    fireEvent.click(button("Save"));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(sets().map((c) => c.args)).toEqual([{ directory: "/media/picked" }, { enabled: false }]);
  });
});

describe("SettingsModal browse", () => {
  it("asks the native picker for one folder with its title", async () => {
    await openWith();
    shell.respond("plugin:dialog|open", () => "/media/big");
    fireEvent.click(button("Browse"));
    await waitFor(() => expect(directoryField().value).toBe("/media/big"));
    expect(shell.calls.at(-1)).toEqual({
      cmd: "plugin:dialog|open",
      args: { options: { directory: true, multiple: false, title: "Select Download Directory" } },
    });
  });

  it.each([null, ""])("a cancelled picker (%j) keeps the directory", async (answer) => {
    await openWith();
    shell.respond("plugin:dialog|open", () => answer);
    fireEvent.click(button("Browse"));
    await waitFor(() => expect(commands()).toContain("plugin:dialog|open"));
    await act(async () => {});
    expect(directoryField().value).toBe("/home/me/Videos");
  });

  it.each([
    ["an Error", new Error("no portal"), "Failed to select directory: no portal"],
    ["a text", "dialog refused", "Failed to select directory: dialog refused"],
  ])("a failing picker with %s shows it", async (_name, failure, shown) => {
    await openWith();
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("plugin:dialog|open", () => {
      throw failure;
    });
    fireEvent.click(button("Browse"));
    await waitFor(() => expect(errorBox()).toBe(shown));
    expect(log).toHaveBeenCalledWith("Failed to select directory", failure);
  });
});

describe("SettingsModal save", () => {
  it("saves the directory, then the switch, then closes", async () => {
    await openWith({ download_directory: null, enable_quality_selection: false });
    shell.respond("plugin:dialog|open", () => "/media/big");
    fireEvent.click(button("Browse"));
    await waitFor(() => expect(directoryField().value).toBe("/media/big"));
    fireEvent.click(screen.getByRole("switch"));
    fireEvent.click(button("Save"));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(shell.calls.slice(-2)).toEqual([
      { cmd: "set_download_directory", args: { directory: "/media/big" } },
      { cmd: "set_enable_quality_selection", args: { enabled: true } },
    ]);
  });

  it.each<[string, CommandName, CommandName[]]>([
    ["the directory", "set_download_directory", ["set_download_directory"]],
    ["the switch", "set_enable_quality_selection", ["set_download_directory", "set_enable_quality_selection"]],
  ])("a failure to save %s stays open with the core's text", async (_name, failing, sent) => {
    await openWith();
    shell.respond(failing, () => {
      throw "Failed to write settings: disk full";
    });
    fireEvent.click(button("Save"));
    await waitFor(() => expect(errorBox()).toBe("Failed to write settings: disk full"));
    expect(commands().filter((c) => c.startsWith("set_"))).toEqual(sent);
    expect(onClose).not.toHaveBeenCalled();
    expect(button("Save").textContent).toBe("Save");
  });

  it("reads Saving... while it runs", async () => {
    await openWith();
    let finish!: () => void;
    shell.respond("set_download_directory", () => new Promise<void>((resolve) => (finish = resolve)));
    fireEvent.click(button("Save"));
    await waitFor(() => expect(button("Saving...")).toBeTruthy());
    expect((button("Saving...") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it.each(["Close", "Cancel"])("%s closes without saving", async (name) => {
    await openWith();
    fireEvent.click(screen.getByRole("switch"));
    fireEvent.click(button(name));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(commands().filter((c) => c.startsWith("set_"))).toEqual([]);
  });

  it("does not close on a click outside the panel or on Escape", async () => {
    await openWith();
    const overlay = screen.getByRole("dialog").parentElement!;
    fireEvent.click(overlay);
    fireEvent.keyDown(overlay, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("SettingsModal yt-dlp update", () => {
  it("shows each progress message, then success for three seconds", async () => {
    await openWith();
    let finish!: () => void;
    shell.respond("update_ytdlp", () => new Promise<void>((resolve) => (finish = resolve)));
    fireEvent.click(button("Update yt-dlp to Latest Version"));
    await waitFor(() => expect(screen.getByText("Starting update...")).toBeTruthy());
    expect((button("Updating...") as HTMLButtonElement).disabled).toBe(true);

    act(() => shell.emit("ytdlp-download-progress", { message: "Downloading yt-dlp: 40%" }));
    expect(screen.getByText("Downloading yt-dlp: 40%")).toBeTruthy();

    vi.useFakeTimers();
    await act(async () => finish());
    expect(screen.getByText("Update completed successfully!")).toBeTruthy();
    expect(button("Update yt-dlp to Latest Version")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2999));
    expect(screen.queryByText("Update completed successfully!")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText("Update completed successfully!")).toBeNull();
    expect(shell.subscribers("ytdlp-download-progress")).toBe(0);
  });

  it("a second update is not cut short by the first one's timer", async () => {
    await openWith();
    vi.useFakeTimers();
    fireEvent.click(button("Update yt-dlp to Latest Version"));
    await act(async () => {});
    expect(screen.getByText("Update completed successfully!")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    let finish!: () => void;
    shell.respond("update_ytdlp", () => new Promise<void>((resolve) => (finish = resolve)));
    fireEvent.click(button("Update yt-dlp to Latest Version"));
    await act(async () => {});
    act(() => vi.advanceTimersByTime(1500));
    expect(screen.getByText("Starting update...")).toBeTruthy();
    await act(async () => finish());
  });

  it("a failure shows the core's text and no status line", async () => {
    await openWith();
    shell.respond("update_ytdlp", () => {
      throw "Failed to download yt-dlp: checksum mismatch";
    });
    fireEvent.click(button("Update yt-dlp to Latest Version"));
    await waitFor(() => expect(errorBox()).toBe("Failed to update yt-dlp: Failed to download yt-dlp: checksum mismatch"));
    expect(screen.queryByText("Starting update...")).toBeNull();
    expect(shell.subscribers("ytdlp-download-progress")).toBe(0);
  });
});

describe("SettingsModal clean-up", () => {
  it.each([0, 3])("reports %i deleted files in the alert box", async (count) => {
    await openWith();
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    shell.respond("delete_orphan_files", () => count);
    fireEvent.click(button("Delete Orphan Files (.part, .ytdl)"));
    await waitFor(() => expect(alert).toHaveBeenCalledWith(`Deleted ${count} orphan file(s)`));
    expect(errorBox()).toBeNull();
  });

  it("shows the core's refusal when no directory is saved yet", async () => {
    await openWith({ download_directory: null, enable_quality_selection: false });
    shell.respond("plugin:dialog|open", () => "/picked/not/saved");
    fireEvent.click(button("Browse"));
    await waitFor(() => expect(directoryField().value).toBe("/picked/not/saved"));
    shell.respond("delete_orphan_files", () => {
      throw "Download directory not set. Please configure it in settings.";
    });
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    fireEvent.click(button("Delete Orphan Files (.part, .ytdl)"));
    await waitFor(() =>
      expect(errorBox()).toBe(
        "Failed to delete orphan files: Download directory not set. Please configure it in settings.",
      ),
    );
    expect(alert).not.toHaveBeenCalled();
  });

  it("reads Deleting... and is disabled while it runs", async () => {
    await openWith();
    vi.spyOn(window, "alert").mockImplementation(() => {});
    let finish!: (n: number) => void;
    shell.respond("delete_orphan_files", () => new Promise<number>((resolve) => (finish = resolve)));
    fireEvent.click(button("Delete Orphan Files (.part, .ytdl)"));
    await waitFor(() => expect((button("Deleting...") as HTMLButtonElement).disabled).toBe(true));
    // Each action is held back only by its own flag.
    expect((button("Save") as HTMLButtonElement).disabled).toBe(false);
    await act(async () => finish(1));
    expect(button("Delete Orphan Files (.part, .ytdl)")).toBeTruthy();
  });
});
