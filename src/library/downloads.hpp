#pragma once
// The records of finished downloads and the store that keeps them in downloads.json.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_file.hpp"
#include "json/json_record.hpp"

namespace wvshell {
class PathResolver;
}

namespace trelvo_lib {

struct DownloadRecord {
    std::string video_id;
    std::string channel_id;  // "adhoc" when filed under no followed channel or playlist
    std::string file_path;
    std::string downloaded_at;  // RFC 3339, UTC
    bool operator==(const DownloadRecord&) const = default;
};

// Video id to record. Nothing may depend on the members' order in the file.
using DownloadMap = std::map<std::string, DownloadRecord>;

nlohmann::ordered_json to_json(const DownloadRecord& record);
void to_json(nlohmann::ordered_json& out, const DownloadRecord& record);
void write_json(JsonOut& out, const DownloadRecord& record);
bool read_json(JsonReader& reader, DownloadRecord& out);
bool read_json(JsonReader& reader, DownloadMap& out);
Result<DownloadMap> parse_downloads(std::string_view text);

// RFC 3339 in UTC as the records keep times: offset "+00:00", and a fraction of
// 3, 6 or 9 digits (the fewest that show it) or none when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

class DownloadsStore {
public:
    static Result<std::shared_ptr<DownloadsStore>> create(const wvshell::PathResolver& paths);
    static Result<std::shared_ptr<DownloadsStore>> create_in(const std::filesystem::path& app_data_dir);

    explicit DownloadsStore(std::filesystem::path file) : file_(std::move(file)) {}
    DownloadsStore(const DownloadsStore&) = delete;
    DownloadsStore& operator=(const DownloadsStore&) = delete;

    const std::filesystem::path& path() const noexcept { return file_.path(); }

    Result<DownloadMap> get_downloads() const;
    Result<void> save_downloads(const DownloadMap& downloads) const;
    // Replaces a record stored under the same video id.
    Result<void> add_download(const DownloadRecord& record) const;
    // Rewrites the file even when nothing was stored under the id.
    Result<void> remove_download(std::string_view video_id) const;
    Result<std::optional<std::string>> get_download_path(std::string_view video_id) const;
    // The records as the file holds them now, read again only when its stamp changed:
    // for many look-ups from one reading.
    Result<std::shared_ptr<const DownloadMap>> current() const;

    // What identifies one version of the file: any write through a store replaces the
    // file (a new inode), and an edit in place changes its size or times.
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    JsonFile file_;
    mutable std::mutex cache_mutex_;
    mutable std::optional<Stamp> cached_stamp_;
    mutable std::shared_ptr<const DownloadMap> cached_;
};

}  // namespace trelvo_lib
