// Where a downloaded video's file is: seven commands that read the file map and the
// download records, each choosing the video's path by its own rule.
#include "commands/command_bodies.hpp"

#include "commands/file_paths.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "tools/child_process.hpp"
#include "video_server/path_registry.hpp"
#include "video_server/video_server.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace trelvo_lib::commands {

namespace {

// The file map's row; a failed look-up counts as no row.
std::optional<std::string> mapped_path(const FileMapping& map, const std::string& video_id) {
    auto path = map.get_file_path(video_id);
    return path ? *path : std::nullopt;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool downloaded(const DownloadsStore& downloads, const FileMapping& map, const std::string& video_id) {
    if (auto mapped = map.get_file_path(video_id); mapped && *mapped) return path_exists(**mapped);
    auto recorded = downloads.get_download_path(video_id);
    return recorded && *recorded && path_exists(**recorded);
}

Result<std::optional<std::string>> download_path(const DownloadsStore& downloads, const FileMapping& map,
                                                 const std::string& video_id) {
    if (auto mapped = mapped_path(map, video_id); mapped && path_exists(*mapped)) return mapped;
    return downloads.get_download_path(video_id);
}

// The companion of the video's path as the file system names it, when the path and its
// companion both exist.
Result<std::optional<std::string>> existing_mp3_native(const DownloadsStore& downloads, const FileMapping& map,
                                                       const std::string& video_id) {
    std::optional<std::string> video_path;
    if (auto mapped = map.get_file_path(video_id); mapped && *mapped) {
        // A row decides alone: its file missing means no path, whatever the record says.
        if (path_exists(**mapped)) video_path = **mapped;
    } else {
        auto recorded = downloads.get_download_path(video_id);
        if (!recorded) return std::unexpected(recorded.error());
        video_path = *recorded;
    }
    if (!video_path || !path_exists(*video_path)) return std::nullopt;
    auto companion = mp3_companion(*video_path);
    if (!companion || !path_exists(*companion)) return std::nullopt;
    return companion;
}

Result<std::optional<std::string>> existing_mp3(const DownloadsStore& downloads, const FileMapping& map,
                                                const std::string& video_id) {
    auto mp3 = existing_mp3_native(downloads, map, video_id);
    if (!mp3 || !*mp3) return mp3;
    return decode_lossy(**mp3);
}

// An existing file's canonical path as text.
Result<std::string> canonical_text(const std::string& path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail("Failed to get absolute path: " + ec.message());
    return decode_lossy(canonical.native());
}

// Registers a canonical path with the video server and answers with its address.
boost::asio::awaitable<Json> served_url(std::string canonical) {
    std::string hash = video_server::path_hash(canonical);
    std::string url = fmt::format("http://localhost:{}/video/{}", video_server::serving_port(), hash);
    co_await video_server::register_video_path(std::move(hash), std::move(canonical));
    co_return url;
}

// The recorded file's canonical path; none without a record or a file.
Result<std::optional<std::string>> verified_path(const DownloadsStore& downloads, const std::string& video_id) {
    auto recorded = downloads.get_download_path(video_id);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded || !path_exists(**recorded)) return std::nullopt;
    return canonical_text(**recorded);
}

}  // namespace

CommandTask is_video_downloaded(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                                Managed<FileMapping> file_mapping) {
    co_return co_await call.blocking([&] { return downloaded(*downloads, *file_mapping, video_id); });
}

CommandTask get_download_path(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                              Managed<FileMapping> file_mapping) {
    auto path = co_await call.blocking([&] { return download_path(*downloads, *file_mapping, video_id); });
    if (!path) co_return std::unexpected(path.error());
    co_return optional_text(*path);
}

CommandTask has_mp3_file(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                         Managed<FileMapping> file_mapping) {
    auto mp3 = co_await call.blocking([&] { return existing_mp3(*downloads, *file_mapping, video_id); });
    if (!mp3) co_return std::unexpected(mp3.error());
    co_return mp3->has_value();
}

CommandTask get_mp3_path(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                         Managed<FileMapping> file_mapping) {
    auto mp3 = co_await call.blocking([&] { return existing_mp3(*downloads, *file_mapping, video_id); });
    if (!mp3) co_return std::unexpected(mp3.error());
    co_return optional_text(*mp3);
}

CommandTask verify_video_file(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads) {
    auto path = co_await call.blocking([&] { return verified_path(*downloads, video_id); });
    if (!path) co_return std::unexpected(path.error());
    co_return optional_text(*path);
}

CommandTask get_video_url(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads) {
    auto path = co_await call.blocking([&] { return verified_path(*downloads, video_id); });
    if (!path) co_return std::unexpected(path.error());
    if (!*path) co_return nullptr;
    co_return co_await served_url(std::move(**path));
}

CommandTask get_mp3_url(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                        Managed<FileMapping> file_mapping) {
    auto path = co_await call.blocking([&]() -> Result<std::optional<std::string>> {
        auto mp3 = existing_mp3_native(*downloads, *file_mapping, video_id);
        if (!mp3 || !*mp3) return mp3;
        return canonical_text(**mp3);
    });
    if (!path) co_return std::unexpected(path.error());
    if (!*path) co_return nullptr;
    co_return co_await served_url(std::move(**path));
}

}  // namespace trelvo_lib::commands
