/*
 * Network helpers for tests of the host's video server. fetch makes one libcurl request and
 * collects its status, headers, body and HTTP version into a Fetched. The stderr pollers find the
 * port the server reports in the host's log. http2_get_bytes builds the raw bytes of HTTP/2 range
 * requests without opening a connection, for the caller to send itself.
 */
#include "http_fetch.hpp"

#include "host_client.hpp"

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <strings.h>

#include <thread>

namespace trelvo_test {

std::string Fetched::header(const std::string& name) const {
    // Names match without regard to case; the first match wins, and an absent header reads as an
    // empty string.
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

int Fetched::count(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* out) {
    static_cast<Fetched*>(out)->body.append(data, size * n);
    // Returning the full count tells curl everything was taken; any other value would abort the
    // transfer.
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto* fetched = static_cast<Fetched*>(out);
    if (line.starts_with("HTTP/")) fetched->headers.clear();  // a new head (after 100 Continue)
    // The status line itself is skipped, and so is the blank line that ends the head, since it has
    // no colon.
    if (auto colon = line.find(':'); colon != std::string::npos && !line.starts_with("HTTP/")) {
        std::string value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.erase(0, 1);
        fetched->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

}  // namespace

Fetched fetch(const std::string& url, const FetchOptions& options) {
    Fetched out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "curl_easy_init failed";
        return out;
    }
    curl_slist* list = nullptr;
    for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // "*" makes curl ignore proxy settings in the environment, so requests go straight to the
    // local server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     options.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    // HEAD uses NOBODY so curl expects no body; every other method except GET is sent as a custom
    // verb.
    if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (options.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        out.error = curl_easy_strerror(rc);
        // A transport failure reports status 0 with curl's message, and http_version keeps its
        // default.
        out.status = 0;
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        long version = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
        // Every version other than HTTP/2, HTTP/1.0 included, is reported as 11.
        out.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : 11;
    }
    // The header list is freed only after the transfer, since curl reads it throughout.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return out;
}

unsigned short started_port(const std::string& log) {
    constexpr std::string_view marker = "Video server started on port ";
    const auto at = log.find(marker);
    if (at == std::string::npos) return 0;
    // For "Video server started on port 8123\n" stoul reads 8123 and stops at the line feed; no
    // digits after the marker makes stoul throw.
    return static_cast<unsigned short>(std::stoul(log.substr(at + marker.size())));
}

}  // namespace trelvo_test

namespace trelvo_test {

bool wait_for_stderr(const HostProcess& host, const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rereads the whole log every 10 ms until the text appears or the deadline passes.
    while (host.stderr_text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

unsigned short wait_for_video_server(const HostProcess& host) {
    if (!wait_for_stderr(host, "Video server started on port ")) return 0;
    // The line is whole once its line feed is there.
    const std::string marker = "Video server started on port ";
    // Waits up to 200 × 10 ms = 2 s, so a half-written "port 81" is never parsed as 81.
    for (int i = 0; i < 200; ++i) {
        const std::string log = host.stderr_text();
        if (log.find('\n', log.find(marker)) != std::string::npos) return started_port(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace trelvo_test

namespace trelvo_test {

std::string http2_get_bytes(std::uint32_t window, const std::vector<std::string>& ranges, const std::string& authority,
                            const std::string& path) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, nullptr);
    // The session keeps its own copy of the callbacks, so the set can be deleted at once; none is
    // set, and no reply is read.
    nghttp2_session_callbacks_del(callbacks);
    // The initial window limits how many body bytes the server may send on each stream before the
    // client grants more.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    for (const auto& range : ranges) {
        // One GET per range, each on its own stream; HTTP/2 header names must be lower case, hence
        // "range".
        std::string fields[][2] = {
            {":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}, {"range", range}};
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }
    std::string out;
    const std::uint8_t* data = nullptr;
    // Drains the queued frames (the settings, then one HEADERS frame per request) until nothing is
    // left or an error is returned.
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    nghttp2_session_del(session);
    return out;
}

}  // namespace trelvo_test
