// Where a downloaded video's file is: the commands that read the file map and the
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

// Where the rules below read a video's mapped path (a failed look-up counts as no
// row) and its recorded path: the stores themselves for one call.
struct StoreSource {
    const DownloadsStore& downloads;
    const FileMapping& map;

    std::optional<std::string> mapped(const std::string& video_id) const {
        auto path = map.get_file_path(video_id);
        return path ? *path : std::nullopt;
    }
    Result<std::optional<std::string>> recorded(const std::string& video_id) const {
        return downloads.get_download_path(video_id);
    }
};

// One reading of each store for many calls, each look-up then a search in memory.
struct ReadingSource {
    std::shared_ptr<const FileMapping::PathsById> rows;  // none: the reading failed, so no row
    Result<std::shared_ptr<const DownloadMap>> records;

    ReadingSource(const DownloadsStore& downloads, const FileMapping& map) : records(downloads.current()) {
        if (auto read = map.file_paths()) rows = std::move(*read);
    }
    std::optional<std::string> mapped(const std::string& video_id) const {
        if (!rows) return std::nullopt;
        const auto it = rows->find(video_id);
        return it == rows->end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    Result<std::optional<std::string>> recorded(const std::string& video_id) const {
        if (!records) return std::unexpected(records.error());
        const auto it = (*records)->find(video_id);
        return it == (*records)->end() ? std::nullopt : std::optional<std::string>(it->second.file_path);
    }
};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class Source>
bool downloaded(const Source& source, const std::string& video_id) {
    if (auto mapped = source.mapped(video_id)) return path_exists(*mapped);
    auto recorded = source.recorded(video_id);
    return recorded && *recorded && path_exists(**recorded);
}

template <class Source>
Result<std::optional<std::string>> download_path(const Source& source, const std::string& video_id) {
    if (auto mapped = source.mapped(video_id); mapped && path_exists(*mapped)) return mapped;
    return source.recorded(video_id);
}

// The companion of the video's path as the file system names it, when the path and its
// companion both exist.
template <class Source>
Result<std::optional<std::string>> existing_mp3_native(const Source& source, const std::string& video_id) {
    std::optional<std::string> video_path;
    if (auto mapped = source.mapped(video_id)) {
        // A row decides alone: its file missing means no path, whatever the record says.
        if (path_exists(*mapped)) video_path = std::move(mapped);
    } else {
        auto recorded = source.recorded(video_id);
        if (!recorded) return std::unexpected(recorded.error());
        video_path = std::move(*recorded);
    }
    if (!video_path || !path_exists(*video_path)) return std::nullopt;
    auto companion = mp3_companion(*video_path);
    if (!companion || !path_exists(*companion)) return std::nullopt;
    return companion;
}

template <class Source>
Result<std::optional<std::string>> existing_mp3(const Source& source, const std::string& video_id) {
    auto mp3 = existing_mp3_native(source, video_id);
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

// The answers of the commands that read both stores, from either source.
template <class Source>
CommandResult downloaded_answer(const Source& source, const std::string& video_id) {
    return downloaded(source, video_id);
}

template <class Source>
CommandResult download_path_answer(const Source& source, const std::string& video_id) {
    auto path = download_path(source, video_id);
    if (!path) return std::unexpected(path.error());
    return optional_text(*path);
}

template <class Source>
CommandResult has_mp3_answer(const Source& source, const std::string& video_id) {
    auto mp3 = existing_mp3(source, video_id);
    if (!mp3) return std::unexpected(mp3.error());
    return mp3->has_value();
}

template <class Source>
CommandResult mp3_path_answer(const Source& source, const std::string& video_id) {
    auto mp3 = existing_mp3(source, video_id);
    if (!mp3) return std::unexpected(mp3.error());
    return optional_text(*mp3);
}

// One call of such a command: its look-ups on the blocking pool.
template <CommandResult (*Answer)(const StoreSource&, const std::string&)>
CommandTask answer_one(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                       Managed<FileMapping> map) {
    co_return co_await call.blocking([&] { return Answer(StoreSource{*downloads, *map}, video_id); });
}

// Many calls of such a command (keys: the video id, then the two stores), already on
// the blocking pool: one reading of each store for them all.
template <CommandResult (*Answer)(const ReadingSource&, const std::string&)>
void answer_each(const CommandCall& shared, std::span<const std::string_view> keys,
                 const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers) {
    const auto downloads = shared.state<DownloadsStore>(keys[1]);
    const auto map = shared.state<FileMapping>(keys[2]);
    std::optional<ReadingSource> source;
    if (downloads && map) source.emplace(**downloads, **map);
    for (size_t i = 0; i < answers.size(); ++i) {
        auto& out = answers[i];
        auto video_id = shared.text_in(args, from + i, keys[0]);
        if (!video_id) out = {false, std::move(video_id.error().message)};
        else if (!downloads) out = {false, downloads.error().message};
        else if (!map) out = {false, map.error().message};
        else if (auto answer = Answer(*source, *video_id)) out = {true, std::move(*answer).json_text()};
        else out = {false, std::move(answer.error().message)};
    }
}

// The handed file's canonical path when it is the video's own: the file its record or
// its file-map row names or, for `companion`, the MP3 companion of either. The page
// plays the file whose name it shows, and the two stores can disagree (a record write
// that failed after the row's). A record that cannot be read fails only when the row
// does not name the file.
Result<std::optional<std::string>> handed_file(const StoreSource& source, const std::string& video_id,
                                               const std::string& handed, bool companion) {
    if (!path_exists(handed)) return std::nullopt;
    auto recorded = source.recorded(video_id);
    const std::optional<std::string> named[] = {source.mapped(video_id),
                                                recorded ? *recorded : std::nullopt};
    for (const auto& path : named) {
        if (!path) continue;
        const auto file = companion ? mp3_companion(*path) : path;
        std::error_code ec;
        if (file && !names_nothing(*file) && std::filesystem::equivalent(*file, handed, ec))
            return canonical_text(handed);
    }
    if (!recorded) return std::unexpected(recorded.error());
    return std::nullopt;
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
    return answer_one<downloaded_answer<StoreSource>>(call, std::move(video_id), std::move(downloads), std::move(file_mapping));
}

CommandTask get_download_path(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                              Managed<FileMapping> file_mapping) {
    return answer_one<download_path_answer<StoreSource>>(call, std::move(video_id), std::move(downloads), std::move(file_mapping));
}

CommandTask has_mp3_file(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                         Managed<FileMapping> file_mapping) {
    return answer_one<has_mp3_answer<StoreSource>>(call, std::move(video_id), std::move(downloads), std::move(file_mapping));
}

CommandTask get_mp3_path(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads,
                         Managed<FileMapping> file_mapping) {
    return answer_one<mp3_path_answer<StoreSource>>(call, std::move(video_id), std::move(downloads), std::move(file_mapping));
}

void is_video_downloaded_each(const CommandCall& shared, std::span<const std::string_view> keys,
                              const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers) {
    answer_each<downloaded_answer<ReadingSource>>(shared, keys, args, from, answers);
}

void get_download_path_each(const CommandCall& shared, std::span<const std::string_view> keys,
                            const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers) {
    answer_each<download_path_answer<ReadingSource>>(shared, keys, args, from, answers);
}

void has_mp3_file_each(const CommandCall& shared, std::span<const std::string_view> keys,
                       const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers) {
    answer_each<has_mp3_answer<ReadingSource>>(shared, keys, args, from, answers);
}

void get_mp3_path_each(const CommandCall& shared, std::span<const std::string_view> keys,
                       const wvshell::EachArgs& args, std::size_t from, std::span<wvshell::EachAnswer> answers) {
    answer_each<mp3_path_answer<ReadingSource>>(shared, keys, args, from, answers);
}

CommandTask verify_video_file(CommandCall& call, std::string video_id, Managed<DownloadsStore> downloads) {
    auto path = co_await call.blocking([&] { return verified_path(*downloads, video_id); });
    if (!path) co_return std::unexpected(path.error());
    co_return optional_text(*path);
}

CommandTask get_video_url(CommandCall& call, std::string video_id, std::optional<std::string> handed,
                          Managed<DownloadsStore> downloads, Managed<FileMapping> file_mapping) {
    auto path = co_await call.blocking([&] {
        return handed ? handed_file(StoreSource{*downloads, *file_mapping}, video_id, *handed, false)
                      : verified_path(*downloads, video_id);
    });
    if (!path) co_return std::unexpected(path.error());
    if (!*path) co_return nullptr;
    co_return co_await served_url(std::move(**path));
}

CommandTask get_mp3_url(CommandCall& call, std::string video_id, std::optional<std::string> handed,
                        Managed<DownloadsStore> downloads, Managed<FileMapping> file_mapping) {
    auto path = co_await call.blocking([&]() -> Result<std::optional<std::string>> {
        const StoreSource source{*downloads, *file_mapping};
        if (handed) return handed_file(source, video_id, *handed, true);
        auto mp3 = existing_mp3_native(source, video_id);
        if (!mp3 || !*mp3) return mp3;
        return canonical_text(**mp3);
    });
    if (!path) co_return std::unexpected(path.error());
    if (!*path) co_return nullptr;
    co_return co_await served_url(std::move(**path));
}

}  // namespace trelvo_lib::commands
