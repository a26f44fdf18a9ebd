#pragma once
// The commands that read YouTube: adding channels and playlists, their video
// lists (with the video-list cache), the browser's page listings and the yt-dlp
// commands, and the rules they follow, on their own for tests.
#include "commands/command.hpp"
#include "library/models.hpp"
#include "youtube/service_terms.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_lib {

namespace commands {

// What the browser's address or search text becomes for yt-dlp: an address it can
// list, or a "ytsearch" query.
std::string page_target(std::string_view url, const ServiceTerms& terms = ServiceTerms::defaults());

// The videos of a listing document: its entries, or the document as one video.
std::vector<Video> extract_videos_from_json(const nlohmann::json& document,
                                            const ServiceTerms& terms = ServiceTerms::defaults());
// The channel address that a video's information document names: its channel_url,
// else the handle address of its uploader_id, else the address of its channel_id.
std::optional<std::string> channel_url_of_video(const nlohmann::json& info,
                                                const ServiceTerms& terms = ServiceTerms::defaults());
std::optional<Video> extract_video_from_entry(const nlohmann::json& entry,
                                              const ServiceTerms& terms = ServiceTerms::defaults());

}  // namespace commands
}  // namespace trelvo_lib
