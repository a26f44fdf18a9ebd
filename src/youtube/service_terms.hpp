#pragma once
// The video service's host names and the addresses built from them. Every address
// the core builds or recognises comes from one ServiceTerms value, so tests can point
// the whole YouTube side at a loopback server and a packager can rename the hosts.
#include <string>
#include <string_view>

namespace trelvo_lib {

struct ServiceTerms {
    std::string service_domain;     // "youtube.com": the domain without the www. label
    std::string short_link_domain;  // "youtu.be"
    std::string root_address;       // "https://www.youtube.com/"
    std::string thumbnail_host;     // "i.ytimg.com"
    std::string avatar_host;        // "yt3.ggpht.com"

    // The values the build was configured with.
    static const ServiceTerms& defaults();
    // Terms for a service domain, with the root address derived from it.
    static ServiceTerms for_domain(std::string domain, std::string short_link_domain,
                                   std::string thumbnail_host, std::string avatar_host);

    std::string watch_address(std::string_view video_id) const;
    std::string playlist_address(std::string_view playlist_id) const;
    std::string channel_page_address(std::string_view channel_id) const;
    std::string thumbnail_address(std::string_view video_id) const;
    std::string fallback_avatar_address(std::string_view channel_id) const;
    // The service domain as a regular expression that matches only itself.
    std::string domain_pattern() const;
};

}  // namespace trelvo_lib
