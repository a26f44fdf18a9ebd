#pragma once
// Which file on disk holds each downloaded video (file_mapping.db), and the
// file-name normalisation that names download folders and files.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/app_error.hpp"

struct sqlite3;

namespace wvshell {
class PathResolver;
}

namespace trelvo_lib {

// A title or a channel or playlist name as a file-name stem: letters and digits
// of every script, '-', '_', '.' and ' ' stay, everything else becomes '_'; runs
// of spaces become one (none at either end), runs of underscores one.
std::string normalize_filename(std::string_view text);

class FileMapping {
public:
    static Result<std::shared_ptr<FileMapping>> create(const wvshell::PathResolver& paths);
    // Opens (or creates) app_data_dir/file_mapping.db, creating the folder.
    static Result<std::shared_ptr<FileMapping>> create_in(const std::filesystem::path& app_data_dir);

    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Replaces a row of the same video, its time included.
    Result<void> add_mapping(std::string_view video_id, std::string_view normalized_filename,
                             std::string_view original_filename, std::string_view file_path) const;
    // None when the video has no row.
    Result<std::optional<std::string>> get_file_path(std::string_view video_id) const;
    // Succeeds also when the video has no row.
    Result<void> remove_mapping(std::string_view video_id) const;
    // Whether a row of a video other than `video_id` names this file path.
    Result<bool> names_for_other_video(std::string_view file_path, std::string_view video_id) const;

    // Every row's file path by video id, as the database holds it now: for many
    // look-ups from one reading, read again only after a change by any connection
    // (this process's or another's). A row whose path get_file_path would fail to
    // read is left out, as that failure counts as no row.
    using PathsById = std::unordered_map<std::string, std::string>;
    Result<std::shared_ptr<const PathsById>> file_paths() const;

    struct ConnectionCloser {
        void operator()(sqlite3* db) const noexcept;
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    explicit FileMapping(Connection conn) : conn_(std::move(conn)) {}

private:
    Connection conn_;
    // The connection is opened without SQLite's own mutex; this one serialises it.
    mutable std::mutex mutex_;
    // The last reading of file_paths and the database's version then; under mutex_.
    mutable std::shared_ptr<const PathsById> paths_;
    mutable std::int64_t paths_version_ = 0;
};

}  // namespace trelvo_lib
