// The dispatcher's commands, in their order: each entry names the command and the
// keys of its body's parameters (arguments first, then managed values).
#include "commands/command_bodies.hpp"

// Taking a managed value names its type, which must be complete here.
#include "commands/downloads.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "library/playlist_store.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "tools/ffmpeg.hpp"
#include "tools/ytdlp.hpp"

namespace trelvo_lib {

namespace {

using namespace commands;

// A constexpr array, so every CommandEntry is built at compile time and the table needs no
// start-up work. Each entry's keys name the body's parameters after the CommandCall, in order:
// first the page's arguments under camelCase names ("videoUrl" binds video_url), then the managed
// values under names of their own ("store" for Store, "playlistStore" for PlaylistStore,
// "activeDownloads" for ActiveDownloads). download_video, for example, lists twelve keys: six
// arguments, then six managed values. A body's parameter list and its entry must change together.
// The four grid checks add answering_each with their batch function.
constexpr CommandEntry kCommands[] = {
    command<&add_channel>("add_channel", "url", "store", "ytdlp"),
    command<&get_channels>("get_channels", "store"),
    command<&remove_channel>("remove_channel", "id", "store"),
    command<&add_playlist>("add_playlist", "url", "playlistStore", "ytdlp"),
    command<&get_playlists>("get_playlists", "playlistStore"),
    command<&remove_playlist>("remove_playlist", "id", "playlistStore"),
    command<&get_playlist_videos>("get_playlist_videos", "url", "videoCache", "ytdlp"),
    command<&refresh_playlist_videos>("refresh_playlist_videos", "url", "videoCache", "ytdlp"),
    command<&get_videos>("get_videos", "url", "videoCache", "ytdlp"),
    command<&get_video_formats>("get_video_formats", "videoUrl", "ytdlp"),
    command<&download_video>("download_video", "videoUrl", "formatId", "videoId", "channelId", "channelName",
                             "videoTitle", "ytdlp", "ffmpeg", "settings", "downloads", "fileMapping",
                             "activeDownloads"),
    command<&cancel_download>("cancel_download", "videoId", "activeDownloads"),
    command<&download_video_direct>("download_video_direct", "videoUrl", "ytdlp", "ffmpeg", "settings", "downloads",
                                    "fileMapping", "activeDownloads"),
    command<&add_direct_to_queue>("add_direct_to_queue", "videoUrl", "ytdlp", "queue", "store"),
    command<&get_adhoc_downloads>("get_adhoc_downloads", "downloads"),
    command<&get_settings>("get_settings", "settings"),
    command<&set_download_directory>("set_download_directory", "directory", "settings"),
    command<&set_enable_quality_selection>("set_enable_quality_selection", "enabled", "settings"),
    command<&is_video_downloaded>("is_video_downloaded", "videoId", "downloads", "fileMapping")
        .answering_each(&is_video_downloaded_each),
    command<&get_download_path>("get_download_path", "videoId", "downloads", "fileMapping")
        .answering_each(&get_download_path_each),
    command<&delete_downloaded_video>("delete_downloaded_video", "videoId", "downloads", "fileMapping", "queue"),
    command<&verify_video_file>("verify_video_file", "videoId", "downloads"),
    command<&get_video_url>("get_video_url", "videoId", "path", "downloads", "fileMapping"),
    command<&convert_video_to_mp3>("convert_video_to_mp3", "videoId", "videoPath", "ffmpeg"),
    command<&has_mp3_file>("has_mp3_file", "videoId", "downloads", "fileMapping")
        .answering_each(&has_mp3_file_each),
    command<&get_mp3_path>("get_mp3_path", "videoId", "downloads", "fileMapping")
        .answering_each(&get_mp3_path_each),
    command<&get_mp3_url>("get_mp3_url", "videoId", "path", "downloads", "fileMapping"),
    command<&add_to_queue>("add_to_queue", "videoId", "videoUrl", "videoTitle", "channelId", "channelName",
                           "formatId", "queue"),
    command<&get_queue>("get_queue", "queue"),
    command<&remove_from_queue>("remove_from_queue", "videoId", "queue", "activeDownloads"),
    command<&delete_orphan_files>("delete_orphan_files", "settings", "activeDownloads"),
    command<&refresh_channel_videos>("refresh_channel_videos", "url", "videoCache", "ytdlp"),
    command<&update_ytdlp>("update_ytdlp", "ytdlp"),
    command<&extract_videos_from_page>("extract_videos_from_page", "url", "ytdlp"),
    command<&get_channel_url_from_video>("get_channel_url_from_video", "videoUrl", "ytdlp"),
};

}  // namespace

// Returns a view of the static array rather than a copy. The view stays valid for the whole
// program, keeps the array's order, and gives callers no way to change the entries.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace trelvo_lib
