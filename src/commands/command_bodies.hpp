/*
 * Declares the body of each command the dispatcher can run, each a coroutine returning
 * CommandTask. A body that takes a CommandCall gets it first, then its page arguments by value,
 * then the managed values it uses as shared pointers. command_table.cpp pairs each body with its
 * command name and the keys of those parameters in this same order, so a parameter added, removed
 * or moved here needs the same change to its entry there. The functions ending in _each answer
 * many calls of one grid check at once and are attached to their single-call entries in that
 * table.
 */
#pragma once
// Every command body, in the order of the dispatcher's table (command_table.cpp),
// which names the keys of their parameters.
#include "commands/command.hpp"

#include <memory>
#include <optional>
#include <string>

namespace trelvo_lib {

// Only declared: the signatures below hold these types through shared pointers, which need no
// complete type; command_table.cpp includes each full header because building its entries needs
// them complete.
class ActiveDownloads;
class DownloadsStore;
class FFmpegManager;
class FileMapping;
class PlaylistStore;
class QueueStore;
class SettingsStore;
class Store;
class VideoCache;
class YtDlpManager;

namespace commands {

// Shared ownership: a coroutine copies its parameters into its frame, so each body keeps the
// managed values it was given alive until it finishes, across every suspension.
template <class T>
using Managed = std::shared_ptr<T>;

CommandTask add_channel(CommandCall& call, std::string url, Managed<Store> store, Managed<YtDlpManager> ytdlp);
CommandTask get_channels(CommandCall& call, Managed<Store> store);
CommandTask remove_channel(CommandCall& call, std::string id, Managed<Store> store);
// The playlist commands take a PlaylistStore under the key "playlistStore", not the Store that the
// channel commands take under "store".
CommandTask add_playlist(CommandCall& call, std::string url, Managed<PlaylistStore> store,
                         Managed<YtDlpManager> ytdlp);
CommandTask get_playlists(CommandCall& call, Managed<PlaylistStore> store);
CommandTask remove_playlist(CommandCall& call, std::string id, Managed<PlaylistStore> store);
// get_playlist_videos, refresh_playlist_videos, get_videos and refresh_channel_videos share one
// shape: a URL, the VideoCache and the yt-dlp manager.
CommandTask get_playlist_videos(CommandCall& call, std::string url, Managed<VideoCache> cache,
                                Managed<YtDlpManager> ytdlp);
CommandTask refresh_playlist_videos(CommandCall& call, std::string url, Managed<VideoCache> cache,
                                    Managed<YtDlpManager> ytdlp);
CommandTask get_videos(CommandCall& call, std::string url, Managed<VideoCache> cache, Managed<YtDlpManager> ytdlp);
// No CommandCall here, nor in cancel_download, update_ytdlp, extract_videos_from_page and
// get_channel_url_from_video; their table entries list only their argument and managed keys.
CommandTask get_video_formats(std::string video_url, Managed<YtDlpManager> ytdlp);
// Six string arguments in the order of the table's keys, videoUrl through videoTitle; since all
// are std::string, swapping two here without swapping their keys still compiles, so only the
// entry's key order guards it.
CommandTask download_video(CommandCall& call, std::string video_url, std::string format_id, std::string video_id,
                           std::string channel_id, std::string channel_name, std::string video_title,
                           Managed<YtDlpManager> ytdlp, Managed<FFmpegManager> ffmpeg,
                           Managed<SettingsStore> settings, Managed<DownloadsStore> downloads,
                           Managed<FileMapping> file_mapping, Managed<ActiveDownloads> active);
CommandTask cancel_download(std::string video_id, Managed<ActiveDownloads> active);
// Gets only the URL from the page, none of the format, ids, channel or title that download_video
// receives, yet the same six managed values.
CommandTask download_video_direct(CommandCall& call, std::string video_url, Managed<YtDlpManager> ytdlp,
                                  Managed<FFmpegManager> ffmpeg, Managed<SettingsStore> settings,
                                  Managed<DownloadsStore> downloads, Managed<FileMapping> file_mapping,
                                  Managed<ActiveDownloads> active);
CommandTask add_direct_to_queue(CommandCall& call, std::string video_url, Managed<YtDlpManager> ytdlp,
                                Managed<QueueStore> queue, Managed<Store> store);
CommandTask get_adhoc_downloads(CommandCall& call, Managed<DownloadsStore> downloads);
CommandTask get_settings(CommandCall& call, Managed<SettingsStore> settings);
CommandTask set_download_directory(CommandCall& call, std::string directory, Managed<SettingsStore> settings);
CommandTask set_enable_quality_selection(CommandCall& call, bool enabled, Managed<SettingsStore> settings);
CommandTask is_video_downloaded(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                                Managed<FileMapping> file_mapping);
CommandTask get_download_path(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                              Managed<FileMapping> file_mapping);
CommandTask delete_downloaded_video(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                                    Managed<FileMapping> file_mapping, Managed<QueueStore> queue);
CommandTask verify_video_file(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads);
// With `path`: the address of that file when it is the video's own (its record's or its
// row's), else none; without: the recorded file's.
CommandTask get_video_url(CommandCall& call, std::string video_id, std::optional<std::string> path,
                          Managed<DownloadsStore> downloads, Managed<FileMapping> file_mapping);
// The path alone decides and video_id is ignored. It fails when FFmpeg is unavailable, the file is
// missing or the same companion is already being converted; otherwise it answers the MP3
// companion's path once FFmpeg's output, written to a temporary beside it, has been renamed into
// place.
CommandTask convert_video_to_mp3(CommandCall& call, std::string video_id, std::string video_path,
                                 Managed<FFmpegManager> ffmpeg);
CommandTask has_mp3_file(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                         Managed<FileMapping> file_mapping);
CommandTask get_mp3_path(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                         Managed<FileMapping> file_mapping);
// The MP3 companion's streamed address, the companion chosen as "get_mp3_path" chooses it;
// with `path`, that file's when it is the companion of the video's recorded or mapped file.
CommandTask get_mp3_url(CommandCall& call, std::string video_id, std::optional<std::string> path,
                        Managed<DownloadsStore> downloads, Managed<FileMapping> file_mapping);
// format_id is the only optional argument of this entry, bound to "formatId"; get_video_url and
// get_mp3_url likewise take an optional "path".
CommandTask add_to_queue(CommandCall& call, std::string video_id, std::string video_url, std::string video_title,
                         std::string channel_id, std::string channel_name, std::optional<std::string> format_id,
                         Managed<QueueStore> queue);
CommandTask get_queue(CommandCall& call, Managed<QueueStore> queue);
CommandTask remove_from_queue(CommandCall& call, std::string video_id, Managed<QueueStore> queue,
                              Managed<ActiveDownloads> active);
CommandTask delete_orphan_files(CommandCall& call, Managed<SettingsStore> settings, Managed<ActiveDownloads> active);
// Many calls of the grid's checks at once (see EachBody).
void is_video_downloaded_each(const CommandCall& shared, std::span<const std::string_view> keys,
                              const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers);
// Attached to the "get_download_path" entry through answering_each, beside that command's
// single-call body; the other three batch checks are paired with their entries the same way.
void get_download_path_each(const CommandCall& shared, std::span<const std::string_view> keys,
                            const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers);
void has_mp3_file_each(const CommandCall& shared, std::span<const std::string_view> keys,
                       const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers);
void get_mp3_path_each(const CommandCall& shared, std::span<const std::string_view> keys,
                       const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers);
// Placed after the batch checks because the table lists it there; these declarations follow the
// table's order.
CommandTask refresh_channel_videos(CommandCall& call, std::string url, Managed<VideoCache> cache,
                                   Managed<YtDlpManager> ytdlp);
CommandTask update_ytdlp(Managed<YtDlpManager> ytdlp);
CommandTask extract_videos_from_page(std::string url, Managed<YtDlpManager> ytdlp);
CommandTask get_channel_url_from_video(std::string video_url, Managed<YtDlpManager> ytdlp);

}  // namespace commands
}  // namespace trelvo_lib
