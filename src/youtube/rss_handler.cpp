/*
 * Turns JSON listings from the YtDlpManager into PlaylistInfo and ChannelInfo values.
 * fetch_playlist_info and fetch_channel_info first await ytdlp.ensure_available(), then take an id
 * from the URL, fetch the listing for that id's playlist address and parse it. For a channel, a
 * handle or custom name is first resolved to a UC id by scanning the fetched page. The listing
 * fetched is the channel's uploads playlist, and the channel page is fetched only to fill a
 * missing name or avatar. Playlist parsing quietly drops entries it cannot use, while channel
 * parsing fails on the first entry that has no id.
 */
#include "youtube/rss_handler.hpp"

#include "library/queue.hpp"

#include "tools/http_client.hpp"

#include <re2/re2.h>

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace trelvo_lib::rss_handler {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const RE2& playlist_id_pattern() {
    // Takes the id after "list=" when it follows "?" or "&", up to the first character outside the
    // set. For example, "watch?v=x&list=PL12#t" gives "PL12".
    static const RE2 re("[?&]list=([a-zA-Z0-9_-]+)");
    return re;
}

const RE2& video_id_pattern() {
    // Captures exactly 11 characters, so a longer run after "v=" still matches on its first 11.
    static const RE2 re("[?&]v=([a-zA-Z0-9_-]{11})");
    return re;
}

// PartialMatch searches anywhere in the text, not only from its start, and stores the first
// capture group in `group`.
bool find(const RE2& re, std::string_view text, std::string& group) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group);
}

// The pointer points into `object` and is only valid while it lives. It is null when `object` is
// not an object or the key is missing or not a string.
const std::string* text_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Takes the last element of "thumbnails". That element must be an object with a string "url", or
// the result is empty.
std::optional<std::string> last_thumbnail(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("thumbnails");
    if (it == object.end() || !it->is_array() || it->empty()) return std::nullopt;
    if (const std::string* url = text_member(it->back(), "url")) return *url;
    return std::nullopt;
}

std::string uploads_playlist_id(const std::string& channel_id) {
    // "UCabc" becomes "UUabc", the uploads playlist. Any other id is returned unchanged.
    if (channel_id.size() >= 2 && channel_id.compare(0, 2, "UC") == 0) return "UU" + channel_id.substr(2);
    return channel_id;
}

// json::parse throws on bad input, so its message is turned into a failed Result.
Result<json> parse_listing(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return fail(std::string("Failed to parse playlist JSON: ") + e.what());
    }
}

// One entry of a listing; `channel_form` turns what the playlist form skips into errors.
Result<std::optional<Video>> entry_video(const json& entry, bool channel_form, const ServiceTerms& terms) {
    // The id comes from "id" or else from the "v=" part of "url". In the else-if the match has
    // already written into `id`, which is why its body is empty.
    std::string id;
    if (const std::string* given = text_member(entry, "id")) {
        id = *given;
    } else if (const std::string* url = text_member(entry, "url"); url && find(video_id_pattern(), *url, id)) {
    } else {
        // The playlist form returns an empty optional, and its caller skips the entry.
        if (channel_form) return fail("Video entry missing ID");
        return std::optional<Video>{};
    }
    Video video;
    const std::string* title = text_member(entry, "title");
    video.title = title ? *title : "Unknown Title";
    const std::string* url = text_member(entry, "url");
    // A missing "url" falls back to the watch address built from the id.
    video.link = url ? *url : terms.watch_address(id);
    // Only the playlist form keeps descriptions, and an empty one stays unset.
    if (!channel_form) {
        const std::string* description = text_member(entry, "description");
        if (description && !description->empty()) video.description = *description;
    }
    video.pub_date = publication_date(entry);
    auto thumbnail = last_thumbnail(entry);
    // A missing thumbnail falls back to the address the terms build from the id.
    video.thumbnail = thumbnail ? std::move(*thumbnail) : terms.thumbnail_address(id);
    video.id = std::move(id);
    return std::optional<Video>(std::move(video));
}

// Converts Unix seconds to "YYYY-MM-DDThh:mm:ss+00:00" using a March-based year. For example, -1
// gives days -1 and rest 86399, then z 719467, era 4, doe 135079, yoe 369 and doy 305, hence month
// 12, day 31 and "1969-12-31T23:59:59+00:00".
std::string rfc3339_utc(std::int64_t seconds) {
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Integer division truncates toward zero, so negative seconds borrow one day to keep `rest`
    // within 0..86399.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // The computed year starts in March, so January and February belong to the next civil year.
    if (month <= 2) year += 1;
    // Dates beyond what a calendar library keeps (about 262,000 years) are not written.
    if (year < -262143 || year > 262142) return "";
    char date[32];
    // Years outside 0..9999 get an explicit sign and at least four digits, e.g. -5 becomes
    // "-0005".
    if (year >= 0 && year <= 9999)
        std::snprintf(date, sizeof date, "%04" PRId64, year);
    else
        std::snprintf(date, sizeof date, "%c%04" PRId64, year < 0 ? '-' : '+', year < 0 ? -year : year);
    char out[96];
    std::snprintf(out, sizeof out, "%s-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 "+00:00",
                  date, month, day, rest / 3600, rest / 60 % 60, rest % 60);
    return out;
}

// True for a UTF-8 continuation byte (10xxxxxx).
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// og:title or og:image of a channel page.
std::optional<std::string> meta_property(std::string_view page, const RE2& re) {
    std::string value;
    if (!find(re, page, value)) return std::nullopt;
    return value;
}

std::string tidy_title(std::string title) {
    const std::string suffix = " - YouTube";
    // Removes every occurrence, not only a trailing one, before trimming.
    for (std::size_t at; (at = title.find(suffix)) != std::string::npos;) title.erase(at, suffix.size());
    return std::string(trim_unicode_whitespace(title));
}

// The channel page only fills gaps: when it cannot be had, the listing's values stand.
asio::awaitable<Result<void>> fill_from_channel_page(wvshell::Runtime& runtime, std::string address,
                                                     std::string& name, std::optional<std::string>& avatar) {
    // Only a failure to create the client is an error. A failed or non-2xx fetch leaves `name` and
    // `avatar` as the listing set them.
    auto client = HttpClient::create(HttpClient::page_options());
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await async_get(runtime, *client, std::move(address));
    if (!response || response->status < 200 || response->status > 299) co_return Result<void>{};
    const std::string page = decode_lossy(response->body);
    static const RE2 og_title("<meta property=\"og:title\" content=\"([^\"]+)\"");
    static const RE2 og_image("<meta property=\"og:image\" content=\"([^\"]+)\"");
    // The page title replaces the name only while it is still the default, and only when tidying
    // leaves something.
    if (name == "Unknown Channel") {
        if (auto title = meta_property(page, og_title)) {
            std::string tidy = tidy_title(std::move(*title));
            if (!tidy.empty()) name = std::move(tidy);
        }
    }
    // `avatar` may stay empty when the page has no og:image.
    if (!avatar) avatar = meta_property(page, og_image);
    co_return Result<void>{};
}

struct ChannelListing {
    json document;
    std::string name = "Unknown Channel";
    std::optional<std::string> description;
    std::optional<std::string> avatar;
};

Result<ChannelListing> read_channel_listing(std::string_view text) {
    auto document = parse_listing(text);
    if (!document) return std::unexpected(document.error());
    ChannelListing listing;
    listing.document = std::move(*document);
    const json& doc = listing.document;
    // "channel" is preferred over "uploader", and with neither the default name stands.
    if (const std::string* channel = text_member(doc, "channel"))
        listing.name = *channel;
    else if (const std::string* uploader = text_member(doc, "uploader"))
        listing.name = *uploader;
    if (const std::string* text = text_member(doc, "description")) listing.description = *text;
    listing.avatar = last_thumbnail(doc);
    return listing;
}

Result<ChannelInfo> channel_result(ChannelListing listing, const std::string& url, const std::string& channel_id,
                                   const ServiceTerms& terms) {
    ChannelInfo info;
    // An avatar missing from both the listing and the page falls back to the address built from
    // the channel id.
    if (!listing.avatar) listing.avatar = terms.fallback_avatar_address(channel_id);
    info.channel = Channel{url, listing.name, url, listing.description, listing.avatar};

    const json& doc = listing.document;
    auto entries = doc.is_object() ? doc.find("entries") : doc.end();
    // The dump uses the replace error handler, so invalid UTF-8 in the document cannot throw while
    // the message is built.
    if (!doc.is_object() || entries == doc.end() || !entries->is_array())
        return fail("Playlist data does not contain entries array. Response: " +
                    doc.dump(-1, ' ', false, json::error_handler_t::replace));
    info.videos.reserve(entries->size());
    for (const json& entry : *entries) {
        auto video = entry_video(entry, true, terms);
        if (!video) return std::unexpected(video.error());
        // In channel form a successful entry_video always holds a video, so the double dereference
        // holds.
        info.videos.push_back(std::move(**video));
    }
    return info;
}

}  // namespace

Result<std::string> extract_playlist_id(std::string_view url) {
    std::string id;
    if (find(playlist_id_pattern(), url, id)) return id;
    return fail("Could not extract playlist ID from URL: " + std::string(url));
}

Result<std::string> extract_channel_id(std::string_view url, const ServiceTerms& terms) {
    const std::string domain = terms.domain_pattern();
    // These three patterns depend on the terms' domain, so they are built on each call rather than
    // cached.
    const RE2 channel_path(domain + "/channel/(UC[a-zA-Z0-9_-]{22})");
    const RE2 handle_path(domain + "/@([^/?]+)");
    const RE2 custom_path(domain + "/(?:c|user)/([^/?]+)");
    static const RE2 bare_channel("^(UC[a-zA-Z0-9_-]{22})$");
    static const RE2 uploads_url("playlist\\?list=(UU[a-zA-Z0-9_-]{22})");
    static const RE2 bare_uploads("^(UU[a-zA-Z0-9_-]{22})$");

    std::string group;
    // Handle and custom names come back with "@" or "c/" in front, which fetch_channel_info takes
    // as a sign that the page must be looked up.
    if (find(channel_path, url, group)) return group;
    if (find(handle_path, url, group)) return "@" + group;
    if (find(custom_path, url, group)) return "c/" + group;
    if (find(bare_channel, url, group)) return group;
    // Uploads ids are mapped back to the channel, e.g. "UUxyz" becomes "UCxyz".
    if (find(uploads_url, url, group) || find(bare_uploads, url, group)) return "UC" + group.substr(2);
    return fail("Could not extract channel ID from URL: " + std::string(url));
}

std::optional<std::string> publication_date(const json& entry) {
    if (const std::string* date = text_member(entry, "upload_date")) {
        const std::string& d = *date;
        // A date like "20240131" becomes "2024-01-31T00:00:00Z". The size and continuation checks
        // keep the cuts at 4 and 6 off the middle of a multi-byte character, and any other string
        // is returned as it is.
        if (d.size() == 8 && !continuation(d[4]) && !continuation(d[6]))
            return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T00:00:00Z";
        return d;
    }
    // "timestamp" is read only when "upload_date" is missing or not a string.
    if (entry.is_object()) {
        auto it = entry.find("timestamp");
        if (it != entry.end()) {
            if (it->is_number_unsigned()) {
                auto value = it->get<std::uint64_t>();
                // Unsigned values above the int64 maximum give no date.
                if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return rfc3339_utc(static_cast<std::int64_t>(value));
            } else if (it->is_number_integer()) {
                return rfc3339_utc(it->get<std::int64_t>());
            }
        }
    }
    return std::nullopt;
}

Result<PlaylistInfo> parse_playlist_listing(std::string_view listing, const std::string& playlist_id,
                                            const ServiceTerms& terms) {
    auto document = parse_listing(listing);
    if (!document) return std::unexpected(document.error());
    const json& doc = *document;

    PlaylistInfo info;
    Playlist& playlist = info.playlist;
    playlist.id = playlist_id;
    if (const std::string* title = text_member(doc, "title"))
        playlist.title = *title;
    else if (const std::string* alt = text_member(doc, "playlist_title"))
        playlist.title = *alt;
    else
        playlist.title = "Unknown Playlist";
    playlist.url = terms.playlist_address(playlist_id);
    if (const std::string* description = text_member(doc, "description"); description && !description->empty())
        playlist.description = *description;
    playlist.thumbnail = last_thumbnail(doc);

    auto entries = doc.is_object() ? doc.find("entries") : doc.end();
    if (doc.is_object() && entries != doc.end() && entries->is_array()) {
        // Counts every entry, including null and skipped ones, so it can exceed the number of
        // videos kept.
        playlist.video_count = static_cast<std::uint32_t>(entries->size());
        info.videos.reserve(entries->size());
        for (const json& entry : *entries) {
            if (entry.is_null()) continue;
            auto video = entry_video(entry, false, terms);
            // Entries that fail or lack an id are dropped without error.
            if (video && *video) info.videos.push_back(std::move(**video));
        }
    }
    return info;
}

asio::awaitable<Result<std::string>> fetch_channel_id_from_url(wvshell::Runtime& runtime, std::string url) {
    auto client = HttpClient::create(HttpClient::page_options());
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await async_get(runtime, *client, url);
    if (!response) co_return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        co_return fail("Failed to fetch URL: " + status_text(response->status));
    const std::string page = decode_lossy(response->body);

    static const RE2 channel_id("\"channelId\":\"(UC[a-zA-Z0-9_-]{22})\"");
    static const RE2 external_id("\"externalId\":\"(UC[a-zA-Z0-9_-]{22})\"");
    static const RE2 browse_id("\"browseId\":\"(UC[a-zA-Z0-9_-]{22})\"");
    std::string id;
    // The keys are tried in this order, and the first UC id found wins.
    for (const RE2* re : {&channel_id, &external_id, &browse_id})
        if (find(*re, page, id)) co_return id;
    co_return fail("Could not find channel ID in page HTML");
}

asio::awaitable<Result<PlaylistInfo>> fetch_playlist_info(std::string url, YtDlpManager& ytdlp,
                                                          const ServiceTerms& terms) {
    if (auto ready = co_await ytdlp.ensure_available(); !ready) co_return std::unexpected(ready.error());
    auto playlist_id = extract_playlist_id(url);
    if (!playlist_id) co_return std::unexpected(playlist_id.error());
    auto listing = co_await ytdlp.get_playlist_info(terms.playlist_address(*playlist_id));
    if (!listing) co_return std::unexpected(listing.error());
    co_return parse_playlist_listing(*listing, *playlist_id, terms);
}

asio::awaitable<Result<ChannelInfo>> fetch_channel_info(std::string url, YtDlpManager& ytdlp,
                                                        const ServiceTerms& terms) {
    if (auto ready = co_await ytdlp.ensure_available(); !ready) co_return std::unexpected(ready.error());
    auto identifier = extract_channel_id(url, terms);
    if (!identifier) co_return std::unexpected(identifier.error());

    std::string channel_id = *identifier;
    // A "@" or "c/" marker is not a channel id, so the original URL's page is fetched to find one.
    if (!channel_id.empty() && (channel_id.front() == '@' || channel_id.rfind("c/", 0) == 0)) {
        auto from_page = co_await fetch_channel_id_from_url(ytdlp.runtime(), url);
        if (!from_page) co_return std::unexpected(from_page.error());
        channel_id = std::move(*from_page);
    }

    auto listing = co_await ytdlp.get_playlist_info(terms.playlist_address(uploads_playlist_id(channel_id)));
    if (!listing) co_return std::unexpected(listing.error());
    auto read = read_channel_listing(*listing);
    if (!read) co_return std::unexpected(read.error());

    // The channel page is fetched only when the listing left the avatar or the name unfilled.
    if (!read->avatar || read->name == "Unknown Channel") {
        auto filled = co_await fill_from_channel_page(ytdlp.runtime(), terms.channel_page_address(channel_id),
                                                      read->name, read->avatar);
        if (!filled) co_return std::unexpected(filled.error());
    }
    co_return channel_result(std::move(*read), url, channel_id, terms);
}

}  // namespace trelvo_lib::rss_handler
