import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Channel, Playlist } from "../lib/types";
import { deferred } from "../test/deferred";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { firstCharacter, Sidebar, type SidebarProps } from "./Sidebar";

const channel: Channel = { id: "c1", title: "Cooking", url: "https://www.youtube.com/@cook", description: null, image: null };
const playlist = (video_count: number | null): Playlist => ({
  id: "p1",
  title: "Mix",
  url: "https://www.youtube.com/playlist?list=p1",
  description: null,
  thumbnail: null,
  video_count,
});

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

function renderSidebar(props: Partial<SidebarProps> = {}) {
  const handlers = {
    onSelectChannel: vi.fn(),
    onSelectPlaylist: vi.fn(),
    onSelectQueue: vi.fn(),
    onSelectAdhoc: vi.fn(),
    onSelectBrowser: vi.fn(),
    onAddChannel: vi.fn(async () => {}),
    onAddPlaylist: vi.fn(async () => {}),
    onRemoveChannel: vi.fn(async () => {}),
    onRemovePlaylist: vi.fn(async () => {}),
    onRefreshChannel: vi.fn(),
    onRefreshPlaylist: vi.fn(),
    onAddDirectToQueue: vi.fn(async () => {}),
    onOpenSettings: vi.fn(),
    onOfflineModeChange: vi.fn(),
  };
  const all: SidebarProps = {
    channels: [],
    playlists: [],
    selectedChannelId: null,
    selectedPlaylistId: null,
    isQueueSelected: false,
    isAdhocSelected: false,
    isBrowserSelected: false,
    queueCount: 0,
    offlineMode: false,
    ...handlers,
    ...props,
  };
  const view = render(<Sidebar {...all} />);
  return { ...view, ...all };
}

const addField = () => screen.getByPlaceholderText("Channel or Playlist URL") as HTMLInputElement;
const directField = () => screen.getByPlaceholderText("YouTube URL") as HTMLInputElement;
const submit = (field: HTMLInputElement, text: string) => {
  fireEvent.change(field, { target: { value: text } });
  fireEvent.submit(field.form!);
};
const alerts = () => screen.queryAllByRole("alert").map((a) => a.textContent);
const selectedRows = () => [...document.querySelectorAll("[aria-current=true]")].map((r) => r.textContent);

describe("Sidebar add form", () => {
  it.each([
    ["@cook", "onAddChannel", "https://www.youtube.com/@cook"],
    ["cook", "onAddChannel", "https://www.youtube.com/@cook"],
    ["youtube.com/@cook", "onAddChannel", "https://youtube.com/@cook"],
    ["  https://www.youtube.com/channel/UC1 ", "onAddChannel", "https://www.youtube.com/channel/UC1"],
    ["https://www.youtube.com/watch?v=a&list=PL1", "onAddPlaylist", "https://www.youtube.com/watch?v=a&list=PL1"],
    ["youtube.com/playlist?list=PL1", "onAddPlaylist", "https://youtube.com/playlist?list=PL1"],
  ] as const)("%j goes to %s as %j and empties the field", async (typed, handler, url) => {
    const props = renderSidebar();
    submit(addField(), typed);
    await waitFor(() => expect(addField().value).toBe(""));
    expect(props[handler]).toHaveBeenCalledExactlyOnceWith(url);
    const other = handler === "onAddChannel" ? props.onAddPlaylist : props.onAddChannel;
    expect(other).not.toHaveBeenCalled();
  });

  it.each([
    ["Could not extract channel ID from URL: https://www.youtube.com/@x", "Could not extract channel ID from URL: https://www.youtube.com/@x"],
    ["", "Failed to add."],
  ])("shows the failure %j as %j, keeps the text, and clears it on typing", async (failure, shown) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    renderSidebar({ onAddChannel: vi.fn(() => Promise.reject(failure)) });
    submit(addField(), "@x");
    await waitFor(() => expect(alerts()).toEqual([shown]));
    expect(addField().value).toBe("@x");
    expect(addField().className).toContain("border-red-500");
    expect(logged).toHaveBeenCalledWith("Failed to add channel/playlist", failure);
    fireEvent.change(addField(), { target: { value: "@xy" } });
    expect(alerts()).toEqual([]);
    expect(addField().className).toContain("border-zinc-700");
  });

  it("is busy while adding: field and button disabled, a second submission ignored", async () => {
    const adding = deferred<void>();
    const onAddChannel = vi.fn(() => adding.promise);
    renderSidebar({ onAddChannel });
    const button = addField().form!.querySelector("button")!;
    expect(button.disabled).toBe(true);
    submit(addField(), "@a");
    expect(addField().disabled).toBe(true);
    expect(button.disabled).toBe(true);
    fireEvent.submit(addField().form!);
    await act(async () => adding.resolve());
    expect(onAddChannel).toHaveBeenCalledTimes(1);
    expect(addField().disabled).toBe(false);
  });
});

describe("Sidebar direct-download form", () => {
  it.each([
    ["https://www.youtube.com/watch?v=a", "https://www.youtube.com/watch?v=a"],
    [" youtu.be/a ", "https://youtu.be/a"],
  ])("queues %j as %j", async (typed, url) => {
    const props = renderSidebar();
    submit(directField(), typed);
    await waitFor(() => expect(directField().value).toBe(""));
    expect(props.onAddDirectToQueue).toHaveBeenCalledExactlyOnceWith(url);
  });

  it.each([
    { typed: "cooking videos", failure: undefined, shown: "Error: Please enter a valid YouTube URL" },
    { typed: "https://vimeo.com/1", failure: undefined, shown: "Error: Please enter a valid YouTube URL" },
    { typed: "youtu.be/a", failure: "Failed to get video info: gone", shown: "Failed to get video info: gone" },
    { typed: "youtu.be/a", failure: "", shown: "Failed to add to queue." },
  ])("shows $shown for $typed", async ({ typed, failure, shown }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onAddDirectToQueue = vi.fn(() => (failure === undefined ? Promise.resolve() : Promise.reject(failure)));
    renderSidebar({ onAddDirectToQueue });
    submit(directField(), typed);
    await waitFor(() => expect(alerts()).toEqual([shown]));
    expect(onAddDirectToQueue).toHaveBeenCalledTimes(failure === undefined ? 0 : 1);
    expect(directField().value).toBe(typed);
  });
});

describe("Sidebar rows", () => {
  it.each([
    { props: {}, selected: ["AAll"] },
    { props: { isAdhocSelected: true }, selected: ["Ad-hoc downloads"] },
    { props: { selectedChannelId: "c1" }, selected: ["CCooking"] },
    { props: { selectedPlaylistId: "p1" }, selected: ["Mix3 videos"] },
    { props: { isQueueSelected: true }, selected: ["Queue"] },
    { props: { isBrowserSelected: true }, selected: ["Browser"] },
  ])("marks only $selected for $props", ({ props, selected }) => {
    renderSidebar({ channels: [channel], playlists: [playlist(3)], ...props });
    expect(selectedRows()).toEqual(selected);
  });

  it.each([
    { count: 0, label: "Queue" },
    { count: 1, label: "Queue(1)" },
    { count: 12, label: "Queue(12)" },
  ])("the Queue row reads $label at $count", ({ count, label }) => {
    renderSidebar({ queueCount: count, isQueueSelected: true });
    expect(selectedRows()).toEqual([label]);
  });

  it.each([
    { count: 0, shown: "0 videos" },
    { count: null, shown: null },
  ])("a playlist with count $count shows $shown", ({ count, shown }) => {
    renderSidebar({ playlists: [playlist(count)] });
    expect(screen.queryByText(/ videos$/)?.textContent ?? null).toBe(shown);
  });

  it("shows the headings only when there are channels or playlists", () => {
    const { rerender, ...props } = renderSidebar();
    expect(screen.queryByText("Channels")).toBeNull();
    expect(screen.queryByText("Playlists")).toBeNull();
    rerender(<Sidebar {...props} channels={[channel]} playlists={[playlist(1)]} />);
    expect(screen.getByText("Channels").className).toContain("uppercase");
    expect(screen.getByText("Playlists")).toBeTruthy();
  });

  it("uses the avatar, or the title's first letter", () => {
    renderSidebar({ channels: [{ ...channel, image: "https://yt3.example/a.jpg" }, { ...channel, id: "c2", title: "Zoo" }] });
    expect((screen.getByAltText("Cooking") as HTMLImageElement).src).toBe("https://yt3.example/a.jpg");
    expect(screen.getByText("Z")).toBeTruthy();
  });

  it.each([
    ["All", "onSelectChannel", [null]],
    ["Ad-hoc downloads", "onSelectAdhoc", []],
    ["Cooking", "onSelectChannel", ["c1"]],
    ["Mix", "onSelectPlaylist", ["p1"]],
    ["Queue", "onSelectQueue", []],
    ["Browser", "onSelectBrowser", []],
    ["Settings", "onOpenSettings", []],
  ] as const)("a click on %s calls %s", (label, handler, args) => {
    const props = renderSidebar({ channels: [channel], playlists: [playlist(null)] });
    fireEvent.click(screen.getByText(label));
    expect(props[handler]).toHaveBeenCalledExactlyOnceWith(...args);
  });

  it("the offline switch reports the opposite of its state", () => {
    const props = renderSidebar({ offlineMode: true });
    const toggle = screen.getByRole("switch", { name: "Offline mode" });
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toggle.className).toContain("bg-red-600");
    fireEvent.click(toggle);
    expect(props.onOfflineModeChange).toHaveBeenCalledExactlyOnceWith(false);
  });

  it.each([
    { kind: "channel", answer: true, removed: ["c1"] },
    { kind: "channel", answer: false, removed: [] },
    { kind: "playlist", answer: true, removed: ["p1"] },
  ])("removing a $kind asks first (confirmed: $answer)", async ({ kind, answer, removed }) => {
    shell.respond("plugin:dialog|confirm", () => answer);
    const props = renderSidebar({ channels: [channel], playlists: [playlist(2)] });
    fireEvent.click(screen.getByTitle(`Remove ${kind}`));
    const title = kind === "channel" ? "Cooking" : "Mix";
    await waitFor(() =>
      expect(shell.calls).toContainEqual({
        cmd: "plugin:dialog|confirm",
        args: { message: `Remove ${title}?`, title: "Trelvo", kind: "warning" },
      }),
    );
    const remove = kind === "channel" ? props.onRemoveChannel : props.onRemovePlaylist;
    await waitFor(() => expect(vi.mocked(remove).mock.calls).toEqual(removed.map((id) => [id])));
    expect(props.onSelectChannel).not.toHaveBeenCalled();
    expect(props.onSelectPlaylist).not.toHaveBeenCalled();
  });

  it.each([
    ["Refresh channel", "onRefreshChannel", "https://www.youtube.com/@cook"],
    ["Refresh playlist", "onRefreshPlaylist", "https://www.youtube.com/playlist?list=p1"],
  ] as const)("%s refreshes by address without selecting the row", (title, handler, url) => {
    const props = renderSidebar({ channels: [channel], playlists: [playlist(2)] });
    fireEvent.click(screen.getByTitle(title));
    expect(props[handler]).toHaveBeenCalledExactlyOnceWith(url);
    expect(props.onSelectChannel).not.toHaveBeenCalled();
    expect(props.onSelectPlaylist).not.toHaveBeenCalled();
  });
});

describe("firstCharacter", () => {
  // An avatar letter cut from a title's first code unit shows half an emoji.
  it.each([
    ["🎸 Guitar", "🎸"],
    ["👩‍👩‍👧 Family", "👩‍👩‍👧"],
    ["🇫🇷 France", "🇫🇷"],
    ["e\u0301cole", "e\u0301"],
    ["Channel", "C"],
    ["", ""],
  ])("of %j is %j", (title, first) => {
    expect(firstCharacter(title)).toBe(first);
  });
});
