#pragma once
// Channels and playlists of the video service: telling them apart by their
// addresses, and turning their yt-dlp listings (and, for channels, their web pages)
// into the library's records and video lists. Nothing here stores anything.
#include "base/app_error.hpp"
#include "library/models.hpp"
#include "youtube/service_terms.hpp"
#include "tools/ytdlp.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_lib {

struct PlaylistInfo {
    Playlist playlist;
    std::vector<Video> videos;
};

struct ChannelInfo {
    Channel channel;
    std::vector<Video> videos;
};

namespace rss_handler {

// The value of the address's "list" parameter.
Result<std::string> extract_playlist_id(std::string_view url);
// A channel ID ("UC..."), a handle reference ("@name") or a custom-name
// reference ("c/name"), read from an address or a bare ID.
Result<std::string> extract_channel_id(std::string_view url, const ServiceTerms& terms = ServiceTerms::defaults());

// Reads the channel ID out of a channel's web page.
boost::asio::awaitable<Result<std::string>> fetch_channel_id_from_url(wvshell::Runtime& runtime, std::string url);

boost::asio::awaitable<Result<PlaylistInfo>> fetch_playlist_info(std::string url, YtDlpManager& ytdlp,
                                                                 const ServiceTerms& terms = ServiceTerms::defaults());
boost::asio::awaitable<Result<ChannelInfo>> fetch_channel_info(std::string url, YtDlpManager& ytdlp,
                                                               const ServiceTerms& terms = ServiceTerms::defaults());

// The record and videos of a playlist's flat listing (the text yt-dlp wrote).
Result<PlaylistInfo> parse_playlist_listing(std::string_view listing, const std::string& playlist_id,
                                            const ServiceTerms& terms = ServiceTerms::defaults());
// The publication date of a listing entry: upload_date as an RFC 3339 midnight,
// else the timestamp, else none.
std::optional<std::string> publication_date(const nlohmann::json& entry);

}  // namespace rss_handler
}  // namespace trelvo_lib
