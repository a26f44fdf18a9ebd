// Removing files: one downloaded video with its records, and the partial files
// downloads leave behind. Both go on past a file that cannot be removed.
#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "commands/file_paths.hpp"
#include "commands/command_bodies.hpp"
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

namespace trelvo_lib::commands {

namespace fs = std::filesystem;

namespace {

// Removes one directory entry (a link itself, never its target; never a directory).
bool remove_entry(const std::string& path, std::string& error) {
    if (::unlink(path.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

// The file that a video's records name, and its MP3 companion, each removed when
// present, and the records between them (see the order below).
void delete_video(const std::string& video_id, const DownloadsStore& downloads, const FileMapping& map,
                  const QueueStore& queue, const wvshell::AppHandle& app) {
    // The row names the file when there is one, whether or not that file is there.
    std::optional<std::string> video_path;
    if (auto mapped = map.get_file_path(video_id); mapped && *mapped) video_path = **mapped;
    else if (auto recorded = downloads.get_download_path(video_id); recorded && *recorded) video_path = **recorded;

    std::string error;
    if (video_path)
        if (auto mp3 = mp3_companion(*video_path); mp3 && path_exists(*mp3) && !remove_entry(*mp3, error))
            log_error_line("Failed to delete MP3 file " + decode_lossy(*mp3) + ": " + error);

    // The records go before the file, and the page hears of it before the file goes.
    (void)map.remove_mapping(video_id);
    (void)downloads.remove_download(video_id);
    (void)queue.remove_from_queue(video_id);
    emit_queue_updated(app);

    if (video_path && path_exists(*video_path) && !remove_entry(*video_path, error))
        log_error_line("Failed to delete file " + decode_lossy(*video_path) + ": " + error);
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

// The count of partial files removed under the download directory.
Result<std::uint32_t> delete_orphans(const SettingsStore& settings_store) {
    auto settings = settings_store.get_settings();
    if (!settings) return std::unexpected(settings.error());
    if (!settings->download_directory) return fail("Download directory not set. Please configure it in settings.");
    const fs::path dir = *settings->download_directory;
    if (!path_exists(dir.native())) return 0;
    std::uint32_t count = 0;
    if (auto walked = find_orphan_files(dir, count); !walked) return std::unexpected(walked.error());
    return count;
}

}  // namespace

CommandTask delete_downloaded_video(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                                    Managed<FileMapping> file_mapping, Managed<QueueStore> queue) {
    co_await call.blocking([&] { delete_video(video_id, *downloads, *file_mapping, *queue, call.app()); });
    co_return nullptr;
}

CommandTask delete_orphan_files(CommandCall& call, Managed<SettingsStore> settings) {
    auto count = co_await call.blocking([&] { return delete_orphans(*settings); });
    if (!count) co_return std::unexpected(count.error());
    co_return *count;
}

}  // namespace trelvo_lib::commands
