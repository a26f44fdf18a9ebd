#include "youtube/service_terms.hpp"

#include <re2/re2.h>

#ifndef TRELVO_SERVICE_DOMAIN
#define TRELVO_SERVICE_DOMAIN "youtube.com"
#endif
#ifndef TRELVO_SHORT_LINK_DOMAIN
#define TRELVO_SHORT_LINK_DOMAIN "youtu.be"
#endif
#ifndef TRELVO_THUMBNAIL_HOST
#define TRELVO_THUMBNAIL_HOST "i.ytimg.com"
#endif
#ifndef TRELVO_AVATAR_HOST
#define TRELVO_AVATAR_HOST "yt3.ggpht.com"
#endif

namespace trelvo_lib {

// A function-local static is built on the first call, and C++ makes that initialisation
// thread-safe. Every later call returns the same object.
const ServiceTerms& ServiceTerms::defaults() {
    static const ServiceTerms terms = for_domain(TRELVO_SERVICE_DOMAIN, TRELVO_SHORT_LINK_DOMAIN,
                                                 TRELVO_THUMBNAIL_HOST, TRELVO_AVATAR_HOST);
    return terms;
}

ServiceTerms ServiceTerms::for_domain(std::string domain, std::string short_link_domain,
                                      std::string thumbnail_host, std::string avatar_host) {
    ServiceTerms terms;
    terms.root_address = "https://www." + domain + "/";
    terms.service_domain = std::move(domain);
    terms.short_link_domain = std::move(short_link_domain);
    terms.thumbnail_host = std::move(thumbnail_host);
    terms.avatar_host = std::move(avatar_host);
    return terms;
}

std::string ServiceTerms::watch_address(std::string_view video_id) const {
    return root_address + "watch?v=" + std::string(video_id);
}

std::string ServiceTerms::playlist_address(std::string_view playlist_id) const {
    return root_address + "playlist?list=" + std::string(playlist_id);
}

std::string ServiceTerms::channel_page_address(std::string_view channel_id) const {
    return root_address + "channel/" + std::string(channel_id);
}

std::string ServiceTerms::thumbnail_address(std::string_view video_id) const {
    return "https://" + thumbnail_host + "/vi/" + std::string(video_id) + "/hqdefault.jpg";
}

std::string ServiceTerms::fallback_avatar_address(std::string_view channel_id) const {
    return "https://" + avatar_host + "/ytc/" + std::string(channel_id);
}

std::string ServiceTerms::domain_pattern() const {
    // QuoteMeta escapes every dot (and anything else a packager's host might hold).
    return RE2::QuoteMeta(service_domain);
}

}  // namespace trelvo_lib
