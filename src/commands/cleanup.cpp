// Removing files: one downloaded video with its records, and the partial files
// downloads leave behind. Both go on past a file that cannot be removed.
#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "commands/file_paths.hpp"
#include "commands/files.hpp"
#include "commands/progress.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "tools/child_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace trelvo_lib {

namespace fs = std::filesystem;

namespace {

// Removes one directory entry (a link itself, never its target; never a directory).
bool remove_entry(const std::string& path, std::string& error) {
    if (::unlink(path.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

CommandTask delete_downloaded_video(CommandCall& call) {
    TRELVO_TAKE(video_id, call.text("videoId"));
    TRELVO_TAKE(downloads, call.state<DownloadsStore>("downloads"));
    TRELVO_TAKE(map, call.state<FileMapping>("fileMapping"));
    TRELVO_TAKE(queue, call.state<QueueStore>("queue"));

    // The row names the file when there is one, whether or not that file is there.
    std::optional<std::string> video_path;
    if (auto mapped = map->get_file_path(video_id); mapped && *mapped) video_path = **mapped;
    else if (auto recorded = downloads->get_download_path(video_id); recorded && *recorded) video_path = **recorded;

    std::string error;
    if (video_path)
        if (auto mp3 = mp3_companion(*video_path); mp3 && path_exists(*mp3) && !remove_entry(*mp3, error))
            log_error_line("Failed to delete MP3 file " + decode_lossy(*mp3) + ": " + error);

    // The records go before the file, and the page hears of it before the file goes.
    (void)map->remove_mapping(video_id);
    (void)downloads->remove_download(video_id);
    (void)queue->remove_from_queue(video_id);
    emit_queue_updated(call.app());

    if (video_path && path_exists(*video_path) && !remove_entry(*video_path, error))
        log_error_line("Failed to delete file " + decode_lossy(*video_path) + ": " + error);
    co_return nullptr;
}

bool is_orphan_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "part" || ext == "ytdl";
}

// Depth first, in the order the system lists entries, links followed. A folder that
// cannot be listed is passed over; an entry that cannot be read ends the walk.
Result<void> find_orphan_files(const fs::path& dir, std::uint32_t& count) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        std::error_code kind_ec;
        // stat() follows links; in a cycle of links it fails once the path is too
        // deep to resolve, and such an entry is neither a folder nor a file.
        const auto status = fs::status(path, kind_ec);
        if (!kind_ec && fs::is_directory(status)) {
            if (auto walked = find_orphan_files(path, count); !walked) return walked;
        } else if (!kind_ec && fs::is_regular_file(status) && is_orphan_name(path.filename().native())) {
            std::string error;
            if (remove_entry(path.native(), error)) ++count;
            else log_error_line("Failed to delete orphan file " + quote_for_log(path.native()) + ": " + error);
        }
        it.increment(ec);
        if (ec) return fail("Failed to read directory entry: " + ec.message());
    }
    return {};
}

CommandTask delete_orphan_files(CommandCall& call) {
    TRELVO_TAKE(settings_store, call.state<SettingsStore>("settings"));
    auto settings = settings_store->get_settings();
    if (!settings) co_return std::unexpected(settings.error());
    if (!settings->download_directory)
        co_return fail("Download directory not set. Please configure it in settings.");
    const fs::path dir = *settings->download_directory;
    if (!path_exists(dir.native())) co_return 0;
    std::uint32_t count = 0;
    if (auto walked = find_orphan_files(dir, count); !walked) co_return std::unexpected(walked.error());
    co_return count;
}

}  // namespace

void add_cleanup_commands(CommandTable& table) {
    table.push_back({"delete_downloaded_video", delete_downloaded_video});
    table.push_back({"delete_orphan_files", delete_orphan_files});
}

}  // namespace trelvo_lib
