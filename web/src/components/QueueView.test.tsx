import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { QueueItem } from "../lib/types";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { QueueView } from "./QueueView";

const item = (video_id: string, status: string, progress = "", error: string | null = null): QueueItem => ({
  video_id,
  video_url: `https://www.youtube.com/watch?v=${video_id}`,
  video_title: `Title ${video_id}`,
  channel_id: "c1",
  channel_name: "Channel One",
  status: status as QueueItem["status"],
  progress,
  error,
  format_id: null,
});

let shell: FakeShell;
let queue: QueueItem[];
beforeEach(() => {
  shell = installFakeShell();
  queue = [];
  shell.respond("get_queue", () => queue);
});

const cardOf = (id: string) => document.querySelector(`[data-queue-item="${id}"]`) as HTMLElement;
const statusLine = (id: string) => cardOf(id).querySelector("[data-status-line]") as HTMLElement;

describe("QueueView", () => {
  it("shows a spinner until the first load ends, then the empty queue and its hint", async () => {
    const first = deferred<QueueItem[]>();
    shell.respond("get_queue", () => first.promise);
    render(<QueueView />);
    expect(screen.getByRole("status")).toBeTruthy();
    await act(async () => first.resolve([]));
    expect(screen.getByText("Queue is empty")).toBeTruthy();
    expect(screen.getByText("Click download on any video to add it to the queue")).toBeTruthy();
    expect(screen.queryByText("Download Queue")).toBeNull();
  });

  it("shows the empty queue when the first load fails", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.respond("get_queue", () => {
      throw "queue unreadable";
    });
    render(<QueueView />);
    await screen.findByText("Queue is empty");
    expect(logged).toHaveBeenCalledWith("Failed to load queue", "queue unreadable");
  });

  it.each([
    { status: "Queued", progress: "", error: null, line: "Queued", colour: "text-zinc-400", icon: "text-zinc-400", spins: false },
    { status: "Downloading", progress: "[download]  42.0%", error: null, line: "[download]  42.0%", colour: "text-blue-400", icon: "text-blue-500", spins: true },
    { status: "Downloading", progress: "", error: null, line: "", colour: "text-blue-400", icon: "text-blue-500", spins: true },
    { status: "Completed", progress: "Completed", error: null, line: "Completed", colour: "text-green-400", icon: "text-green-500", spins: false },
    { status: "Failed", progress: "Failed", error: "HTTP Error 403", line: "Failed", colour: "text-red-400", icon: "text-red-500", spins: false },
    { status: "Paused", progress: "", error: null, line: "Paused", colour: "text-zinc-400", icon: null, spins: false },
  ])("a $status entry shows $line in $colour", async ({ status, progress, error, line, colour, icon, spins }) => {
    queue = [item("v", status, progress, error)];
    render(<QueueView />);
    await screen.findByText("Download Queue");
    const card = cardOf("v");
    expect(within(card).getByText("Title v")).toBeTruthy();
    expect(within(card).getByText("Channel: Channel One")).toBeTruthy();
    expect(statusLine("v").textContent).toBe(line);
    expect(statusLine("v").className).toContain(colour);
    const svg = card.querySelector("svg:not(button svg)");
    if (icon === null) expect(svg).toBeNull();
    else {
      expect(svg?.getAttribute("class")).toContain(icon);
      expect(svg?.getAttribute("class")?.includes("animate-spin")).toBe(spins);
    }
    const errorLine = error === null ? null : within(card).getByText(error);
    expect(errorLine?.className ?? null).toBe(error === null ? null : "text-sm text-red-400 [overflow-wrap:anywhere]");
    expect(card.querySelectorAll("p")).toHaveLength(error === null ? 2 : 3);
  });

  it("lists entries in the order received and follows every queue update", async () => {
    queue = [item("b", "Downloading", "[download]   1.0%"), item("a", "Completed")];
    render(<QueueView />);
    await screen.findByText("Download Queue");
    expect([...document.querySelectorAll("[data-queue-item]")].map((c) => c.getAttribute("data-queue-item"))).toEqual(["b", "a"]);

    for (const percent of ["2.0", "3.5"]) {
      queue = [item("b", "Downloading", `[download]   ${percent}%`), item("a", "Completed")];
      act(() => shell.emit("queue-updated", null));
      await waitFor(() => expect(statusLine("b").textContent).toBe(`[download]   ${percent}%`));
    }
  });

  it.each([{ fails: false }, { fails: true }])("Remove (failing: $fails) removes the entry at the next load", async ({ fails }) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    queue = [item("a", "Queued"), item("b", "Downloading", "x")];
    shell.respond("remove_from_queue", ({ videoId }) => {
      if (fails) throw "queue locked";
      queue = queue.filter((q) => q.video_id !== videoId);
    });
    render(<QueueView />);
    await screen.findByText("Download Queue");
    fireEvent.click(within(cardOf("b")).getByTitle("Remove from queue"));
    if (fails) {
      await waitFor(() => expect(logged).toHaveBeenCalledWith("Failed to remove from queue", "queue locked"));
      expect(cardOf("b")).toBeTruthy();
    } else {
      await waitFor(() => expect(cardOf("b")).toBeNull());
      expect(cardOf("a")).toBeTruthy();
    }
    expect(shell.calls).toContainEqual({ cmd: "remove_from_queue", args: { videoId: "b" } });
  });
});
