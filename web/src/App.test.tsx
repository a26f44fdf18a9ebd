import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "./test/fakeShell";
import App from "./App";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

describe("App", () => {
  it.each([
    [{ download_directory: "/home/me/Videos", enable_quality_selection: true }, "/home/me/Videos", "On"],
    [{ download_directory: null, enable_quality_selection: false }, "No download directory", "Off"],
  ])("shows the settings it reads from the core: %o", async (settings, directory, quality) => {
    shell.respond("get_settings", () => settings);
    render(<App />);
    const probe = await screen.findByTestId("settings-probe");
    expect(probe.textContent).toContain(directory);
    expect(probe.textContent).toContain(quality);
    expect(shell.calls).toContainEqual({ cmd: "get_settings", args: {} });
  });

  it("shows the core's error text when the settings cannot be read", async () => {
    shell.respond("get_settings", () => {
      throw "Failed to read settings: expected value at line 1 column 1";
    });
    render(<App />);
    expect((await screen.findByTestId("settings-error")).textContent).toBe(
      "Failed to read settings: expected value at line 1 column 1",
    );
    expect(screen.queryByTestId("settings-probe")).toBeNull();
  });

  it("counts queue updates and stops listening when it goes away", async () => {
    const { unmount } = render(<App />);
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(1));
    act(() => {
      shell.emit("queue-updated", null);
      shell.emit("queue-updated", null);
    });
    expect(screen.getByTestId("queue-events").textContent).toBe("2");

    unmount();
    await waitFor(() => expect(shell.subscribers("queue-updated")).toBe(0));
  });

  it("ends a subscription that arrives after it has gone away", async () => {
    shell.holdSubscriptions();
    const { unmount } = render(<App />);
    unmount();
    shell.release();
    await waitFor(() => expect(shell.log).toContain("unlisten:queue-updated"));
    expect(shell.subscribers("queue-updated")).toBe(0);
  });
});
