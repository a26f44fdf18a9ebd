#pragma once
// The last fetched video list of each channel and playlist, one file per list in
// the video_cache folder, named by the keyed hash of the list's key.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "library/models.hpp"

namespace wvshell {
class PathResolver;
}

namespace trelvo_lib {

// SipHash-1-3 with zero keys over the text's UTF-8 bytes and one 0xFF byte. It
// names cache files (in decimal), so its values must never change.
std::uint64_t keyed_hash(std::string_view text) noexcept;

// A cached list as its file holds it, its videos viewing the file's text: the
// cache-first commands answer with it written out from the views, without first
// copying every text of every video into a record of its own. A file in exactly the
// pretty writer's form (every file the cache writes) is not read into texts at all:
// its compact form is made from its values as they stand, in one pass over it, in
// the text's own bytes.
class CachedVideoList {
public:
    // The list in its compact JSON form, as to_compact_json writes a list of videos.
    std::string compact_json() &&;

private:
    friend class VideoCache;
    struct Parsed {
        explicit Parsed(std::string bytes) : text(std::move(bytes)), reader(text) {}
        std::string text;
        JsonReader reader;  // holds the unescaped texts that views point to
        std::vector<VideoView> videos;
        bool compact = false;  // the text is the list's compact form already
    };
    explicit CachedVideoList(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
    std::unique_ptr<Parsed> parsed_;  // never moves, so the views stay valid
};

class VideoCache {
public:
    static Result<std::shared_ptr<VideoCache>> create(const wvshell::PathResolver& paths);
    // Uses app_data_dir/video_cache, created with every missing parent.
    static Result<std::shared_ptr<VideoCache>> create_in(const std::filesystem::path& app_data_dir);

    explicit VideoCache(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
    VideoCache(const VideoCache&) = delete;
    VideoCache& operator=(const VideoCache&) = delete;

    const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }

    // The key's cache file, whether or not it exists. Playlists use it as well.
    std::filesystem::path get_cache_path_for_channel(std::string_view key) const;
    bool is_cached(std::string_view key) const;
    // None when the key has no cache file.
    Result<std::optional<std::vector<Video>>> get_cached_videos(std::string_view key) const;
    // The same list, viewing the file's text; the same errors.
    Result<std::optional<CachedVideoList>> read_cached_list(std::string_view key) const;
    // Replaces the key's list as a whole.
    Result<void> cache_videos(std::string_view key, const std::vector<Video>& videos) const;

private:
    std::filesystem::path cache_dir_;
};

}  // namespace trelvo_lib
