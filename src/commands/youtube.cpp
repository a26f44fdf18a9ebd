#include "commands/youtube.hpp"

#include "commands/command_bodies.hpp"
#include "commands/store_change.hpp"

#include "library/playlist_store.hpp"
#include "youtube/rss_handler.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "tools/ytdlp.hpp"

namespace trelvo_lib {

namespace commands {

namespace {

const std::string* text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

std::string page_target(std::string_view url, const ServiceTerms& terms) {
    const std::string https_domain = "https://" + terms.service_domain;
    const std::string_view root = terms.root_address;
    const std::string_view root_bare = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
    if (url == https_domain || url == root_bare || url == root) return "ytsearch10:popular";
    for (std::string_view bare : {"ytsearch:", "ytsearch10:", "ytsearch20:", "ytsearch50:", "ytsearch100:"})
        if (url == bare) return "ytsearch10:popular";
    if (url.starts_with("ytsearch")) return std::string(url);
    if (url.find("/results?search_query=") != std::string_view::npos) {
        std::string_view query = url.substr(url.find("search_query=") + std::string_view("search_query=").size());
        query = query.substr(0, query.find('&'));
        std::string words(query);
        replace_all(words, "+", " ");
        replace_all(words, "%20", " ");
        return "ytsearch10:" + words;
    }
    if (url.find(terms.service_domain) != std::string_view::npos ||
        url.find(terms.short_link_domain) != std::string_view::npos)
        return std::string(url);
    return "ytsearch10:" + std::string(url);
}

std::optional<Video> extract_video_from_entry(const nlohmann::json& entry, const ServiceTerms& terms) {
    if (!entry.is_object()) return std::nullopt;
    const std::string* id = text_member(entry, "id");
    const std::string* title = text_member(entry, "title");
    if (!id || !title) return std::nullopt;
    Video video;
    video.id = *id;
    video.title = *title;
    if (const std::string* url = text_member(entry, "url"))
        video.link = *url;
    else if (const std::string* page = text_member(entry, "webpage_url"))
        video.link = *page;
    else
        video.link = terms.watch_address(*id);
    if (const std::string* description = text_member(entry, "description")) video.description = *description;
    if (const std::string* date = text_member(entry, "upload_date"))
        video.pub_date = *date;
    else if (const std::string* published = text_member(entry, "published"))
        video.pub_date = *published;
    if (const std::string* thumbnail = text_member(entry, "thumbnail")) {
        video.thumbnail = *thumbnail;
    } else if (auto list = entry.find("thumbnails"); list != entry.end() && list->is_array() && !list->empty()) {
        if (list->back().is_object())
            if (const std::string* url = text_member(list->back(), "url")) video.thumbnail = *url;
    }
    return video;
}

std::optional<std::string> channel_url_of_video(const nlohmann::json& info, const ServiceTerms& terms) {
    if (const std::string* url = text_member(info, "channel_url")) return *url;
    if (const std::string* uploader = text_member(info, "uploader_id"))
        return terms.root_address + "@" + *uploader + "/videos";
    if (const std::string* channel = text_member(info, "channel_id")) return terms.root_address + "channel/" + *channel;
    return std::nullopt;
}

std::vector<Video> extract_videos_from_json(const nlohmann::json& document, const ServiceTerms& terms) {
    std::vector<Video> videos;
    if (document.is_object()) {
        if (auto entries = document.find("entries"); entries != document.end() && entries->is_array()) {
            videos.reserve(entries->size());
            for (const auto& entry : *entries)
                if (auto video = extract_video_from_entry(entry, terms)) videos.push_back(std::move(*video));
            return videos;
        }
        if (const std::string* type = text_member(document, "_type"); type && *type == "playlist") return videos;
    }
    if (auto video = extract_video_from_entry(document, terms)) videos.push_back(std::move(*video));
    return videos;
}

namespace {

Result<nlohmann::json> parse_output(const std::string& standard_output) {
    try {
        return nlohmann::json::parse(decode_lossy(standard_output));
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("Failed to parse JSON: ") + e.what());
    }
}

// yt-dlp ends its error text with a line break, which would stand between the text and
// the full stop that follows it in a message.
std::string without_final_break(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::vector<std::string> page_listing_args(std::string target) {
    return ytdlp_args({"-J", "--flat-playlist", "--no-warnings", "--socket-timeout", "30"}, std::move(target));
}

}  // namespace

CommandTask add_channel(CommandCall& call, std::string url, Managed<Store> store, Managed<YtDlpManager> ytdlp) {
    auto info = co_await rss_handler::fetch_channel_info(url, *ytdlp);
    if (!info) co_return std::unexpected(info.error());
    if (auto saved = co_await store_change(call.app().runtime(), store->path(), [&] { return store->save_channel(info->channel); }); !saved) co_return std::unexpected(saved.error());
    co_return CommandValue::record(info->channel);
}

CommandTask add_playlist(CommandCall& call, std::string url, Managed<PlaylistStore> store,
                         Managed<YtDlpManager> ytdlp) {
    auto info = co_await rss_handler::fetch_playlist_info(url, *ytdlp);
    if (!info) co_return std::unexpected(info.error());
    if (auto saved = co_await store_change(call.app().runtime(), store->path(), [&] { return store->save_playlist(info->playlist); }); !saved) co_return std::unexpected(saved.error());
    co_return CommandValue::record(info->playlist);
}

namespace {

enum class ListKind { Channel, Playlist };

boost::asio::awaitable<Result<std::vector<Video>>> fetch_list(ListKind kind, const std::string& url,
                                                               YtDlpManager& ytdlp) {
    if (kind == ListKind::Channel) {
        auto info = co_await rss_handler::fetch_channel_info(url, ytdlp);
        if (!info) co_return std::unexpected(info.error());
        co_return std::move(info->videos);
    }
    auto info = co_await rss_handler::fetch_playlist_info(url, ytdlp);
    if (!info) co_return std::unexpected(info.error());
    co_return std::move(info->videos);
}

// The cache-first commands answer from a readable cache file without touching
// yt-dlp or the network; the refresh commands always fetch.
CommandTask video_list(CommandCall& call, ListKind kind, bool cache_first, std::string url, Managed<VideoCache> cache,
                       Managed<YtDlpManager> ytdlp) {
    if (cache_first) {
        auto cached = co_await call.blocking([&] { return cache->read_cached_list(url); });
        if (cached && *cached) co_return CommandValue::compact_json(std::move(**cached).compact_json());
    }
    auto videos = co_await fetch_list(kind, url, *ytdlp);
    if (!videos) co_return std::unexpected(videos.error());
    if (auto written = co_await call.blocking([&] { return cache->cache_videos(url, *videos); }); !written) {
        if (cache_first) co_return fail("Failed to cache videos: " + written.error().message);
        co_return std::unexpected(written.error());
    }
    co_return CommandValue::record(*videos);
}

}  // namespace

CommandTask get_videos(CommandCall& call, std::string url, Managed<VideoCache> cache, Managed<YtDlpManager> ytdlp) {
    return video_list(call, ListKind::Channel, true, std::move(url), std::move(cache), std::move(ytdlp));
}
CommandTask refresh_channel_videos(CommandCall& call, std::string url, Managed<VideoCache> cache,
                                   Managed<YtDlpManager> ytdlp) {
    return video_list(call, ListKind::Channel, false, std::move(url), std::move(cache), std::move(ytdlp));
}
CommandTask get_playlist_videos(CommandCall& call, std::string url, Managed<VideoCache> cache,
                                Managed<YtDlpManager> ytdlp) {
    return video_list(call, ListKind::Playlist, true, std::move(url), std::move(cache), std::move(ytdlp));
}
CommandTask refresh_playlist_videos(CommandCall& call, std::string url, Managed<VideoCache> cache,
                                    Managed<YtDlpManager> ytdlp) {
    return video_list(call, ListKind::Playlist, false, std::move(url), std::move(cache), std::move(ytdlp));
}

CommandTask get_video_formats(std::string video_url, Managed<YtDlpManager> ytdlp) {
    if (auto ready = co_await ytdlp->ensure_available(); !ready) co_return std::unexpected(ready.error());
    auto formats = co_await ytdlp->get_formats(video_url);
    if (!formats) co_return std::unexpected(formats.error());
    co_return Json(std::move(*formats));
}

CommandTask update_ytdlp(Managed<YtDlpManager> ytdlp) {
    if (auto updated = co_await ytdlp->update(); !updated) co_return std::unexpected(updated.error());
    co_return nullptr;
}

CommandTask extract_videos_from_page(std::string url, Managed<YtDlpManager> ytdlp) {
    if (auto ready = co_await ytdlp->ensure_available(); !ready) co_return std::unexpected(ready.error());
    const auto args = page_listing_args(page_target(url));

    auto first = co_await ytdlp->run(args);
    if (!first) co_return fail("Failed to execute yt-dlp: " + first.error().message);
    std::string listing;
    if (first->success()) {
        listing = std::move(first->standard_output);
    } else {
        // A listing often fails once on a transient service error; one more try.
        auto second = co_await ytdlp->run(args);
        if (!second) co_return fail("Failed to execute yt-dlp: " + second.error().message);
        if (!second->success())
            co_return fail("Failed to extract videos: " + without_final_break(decode_lossy(first->standard_error)) +
                           ". " + decode_lossy(first->standard_output));
        listing = std::move(second->standard_output);
    }
    auto document = parse_output(listing);
    if (!document) co_return std::unexpected(document.error());
    co_return CommandValue::record(extract_videos_from_json(*document));
}

CommandTask get_channel_url_from_video(std::string video_url, Managed<YtDlpManager> ytdlp) {
    if (auto ready = co_await ytdlp->ensure_available(); !ready) co_return std::unexpected(ready.error());
    auto output = co_await ytdlp->run(video_info_args(video_url));
    if (!output) co_return fail("Failed to execute yt-dlp: " + output.error().message);
    if (!output->success()) co_return fail("Failed to get video info: " + decode_lossy(output->standard_error));
    auto document = parse_output(output->standard_output);
    if (!document) co_return std::unexpected(document.error());
    if (auto channel = channel_url_of_video(*document)) co_return Json(std::move(*channel));
    co_return fail("Could not extract channel URL from video");
}

}  // namespace commands
}  // namespace trelvo_lib
