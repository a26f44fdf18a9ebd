// Removing files: one downloaded video with its records, and the partial files
// downloads leave behind. Both go on past a file that cannot be removed.
#include "commands/cleanup.hpp"

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "commands/file_paths.hpp"
#include "commands/command_bodies.hpp"
#include "commands/downloads.hpp"
#include "commands/progress.hpp"
#include "commands/store_change.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "tools/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace trelvo_lib::commands {

namespace fs = std::filesystem;

namespace {

// Removes one directory entry (a link itself, never its target; never a directory).
bool remove_entry(const std::string& path, std::string& error) {
    if (names_nothing(path)) {
        error = std::strerror(ENOENT);
        return false;
    }
    if (::unlink(path.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

// The file that a video's records name (the row's when there is one, whether or not
// that file is there), after its MP3 companion is removed when present.
std::optional<std::string> video_file_removing_mp3(const std::string& video_id, const DownloadsStore& downloads,
                                                   const FileMapping& map) {
    std::optional<std::string> video_path;
    if (auto mapped = map.get_file_path(video_id); mapped && *mapped) video_path = **mapped;
    else if (auto recorded = downloads.get_download_path(video_id); recorded && *recorded) video_path = **recorded;

    std::string error;
    if (video_path)
        if (auto mp3 = mp3_companion(*video_path); mp3 && path_exists(*mp3) && !remove_entry(*mp3, error))
            log_error_line("Failed to delete MP3 file " + decode_lossy(*mp3) + ": " + error);
    return video_path;
}

void remove_video_file(const std::optional<std::string>& video_path) {
    std::string error;
    if (video_path && path_exists(*video_path) && !remove_entry(*video_path, error))
        log_error_line("Failed to delete file " + decode_lossy(*video_path) + ": " + error);
}

bool is_orphan_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "part" || ext == "ytdl";
}

FolderId folder_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct OrphanWalk {
    std::vector<RunningOutput> running;
    std::set<FolderId> visited;  // each real folder is walked once, however many links lead to it
    std::uint32_t count = 0;
};

bool belongs_to_running_download(const OrphanWalk& walk, const FolderId& folder, const std::string& name) {
    return std::ranges::any_of(walk.running, [&](const RunningOutput& r) { return r.covers(folder, name); });
}

// Depth first, in the order the system lists entries, links followed. A folder that
// cannot be listed is passed over; an entry that cannot be read ends the walk. A
// folder reached again (through a link back into the tree) is not walked again, so
// the walk ends after every real folder has been walked once.
Result<void> find_orphan_files(const fs::path& dir, const FolderId& id, OrphanWalk& walk) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        struct stat st {};
        // stat() follows links; an entry it cannot resolve is neither a folder nor a file.
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (walk.visited.insert(folder_id(st)).second)
                    if (auto walked = find_orphan_files(path, folder_id(st), walk); !walked) return walked;
            } else if (is_claim_name(path.filename().native())) {
                // A killed copy's claim goes too, uncounted: the count is of partial files.
                (void)remove_left_claim(path);
            } else if (S_ISREG(st.st_mode) && is_orphan_name(path.filename().native()) &&
                       !belongs_to_running_download(walk, id, path.filename().native()) &&
                       !claimed_by_a_download(path)) {
                std::string error;
                if (remove_entry(path.native(), error)) ++walk.count;
                else log_error_line("Failed to delete orphan file " + quote_for_log(path.native()) + ": " + error);
            }
        }
        it.increment(ec);
        if (ec) return fail("Failed to read directory entry: " + ec.message());
    }
    return {};
}

// The count of partial files removed under the download directory; the files of
// downloads still running are no orphans.
Result<std::uint32_t> delete_orphans(const SettingsStore& settings_store, const ActiveDownloads& active) {
    auto settings = settings_store.get_settings();
    if (!settings) return std::unexpected(settings.error());
    if (!settings->download_directory) return fail("Download directory not set. Please configure it in settings.");
    const std::string& dir = *settings->download_directory;
    struct stat st {};
    if (names_nothing(dir) || ::stat(dir.c_str(), &st) != 0) return 0;  // no such folder
    OrphanWalk walk{active.outputs(), {folder_id(st)}, 0};
    if (auto walked = find_orphan_files(dir, folder_id(st), walk); !walked) return std::unexpected(walked.error());
    return walk.count;
}

// The folders where downloads of this data folder run or ran: those of the download
// records and the file map, and those the queue's entries are filed in.
std::set<fs::path> download_folders(const SettingsStore& settings, const DownloadsStore& downloads,
                                    const FileMapping& map, const QueueStore& queue) {
    std::set<fs::path> folders;
    auto add_file = [&](const std::string& file) {
        if (!names_nothing(file)) folders.insert(absolute_path(fs::path(file).parent_path()));
    };
    if (auto rows = map.file_paths(); rows && *rows)
        for (const auto& [id, path] : **rows) add_file(path);
    if (auto records = downloads.current(); records && *records)
        for (const auto& [id, record] : **records) add_file(record.file_path);
    auto current = settings.get_settings();
    if (!current || !current->download_directory || names_nothing(*current->download_directory)) return folders;
    const fs::path directory = absolute_path(*current->download_directory);
    if (auto items = queue.get_raw_queue())
        for (const auto& item : *items) folders.insert(queue_entry_folder(directory, item));
    return folders;
}

}  // namespace

boost::asio::awaitable<void> sweep_left_claims(wvshell::AppHandle app) {
    const auto settings = app.state<SettingsStore>();
    const auto downloads = app.state<DownloadsStore>();
    const auto map = app.state<FileMapping>();
    const auto queue = app.state<QueueStore>();
    if (!settings || !downloads || !map || !queue) co_return;
    co_await app.runtime().run_blocking([&] {
        for (const auto& folder : download_folders(*settings, *downloads, *map, *queue))
            (void)remove_left_claims_in(folder);
    });
}

CommandTask delete_downloaded_video(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                                    Managed<FileMapping> file_mapping, Managed<QueueStore> queue) {
    auto& runtime = call.app().runtime();
    const auto video_path = co_await call.blocking([&] {
        auto path = video_file_removing_mp3(video_id, *downloads, *file_mapping);
        (void)file_mapping->remove_mapping(video_id);
        return path;
    });
    // The records go before the file, and the page hears of it before the file goes.
    // Each store change on its own: one whose lock another copy holds waits without
    // a thread, and is tried again alone.
    (void)co_await store_change(runtime, downloads->path(), [&] { return downloads->remove_download(video_id); });
    (void)co_await store_change(runtime, queue->path(), [&] { return queue->remove_from_queue(video_id); });
    emit_queue_updated(call.app());
    co_await call.blocking([&] { remove_video_file(video_path); });
    co_return nullptr;
}

CommandTask delete_orphan_files(CommandCall& call, Managed<SettingsStore> settings, Managed<ActiveDownloads> active) {
    auto count = co_await call.blocking([&] { return delete_orphans(*settings, *active); });
    if (!count) co_return std::unexpected(count.error());
    co_return *count;
}

}  // namespace trelvo_lib::commands
