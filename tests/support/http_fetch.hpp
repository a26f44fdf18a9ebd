#pragma once
// A real HTTP client for tests (libcurl): one request, the whole answer with its
// headers in the order they came, over HTTP/1.1 or HTTP/2 with prior knowledge.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trelvo_test {

struct Fetched {
    long status = 0;  // 0: the request failed; see error
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;
    long http_version = 0;  // 11 or 2 as the answer came

    // The first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
    int count(const std::string& name) const;
};

struct FetchOptions {
    std::string method = "GET";
    std::vector<std::string> headers;  // "Name: value" lines, sent as they are
    bool http2 = false;                // prior knowledge, no upgrade
};

Fetched fetch(const std::string& url, const FetchOptions& options = {});

// The port in a "Video server started on port N" line of the text, or 0.
unsigned short started_port(const std::string& log);

class HostProcess;
// Waits until the host's standard error holds `needle`; false after the timeout.
bool wait_for_stderr(const HostProcess& host, const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until the host's video server listens; its port, or 0.
unsigned short wait_for_video_server(const HostProcess& host);

}  // namespace trelvo_test

namespace trelvo_test {

// What an HTTP/2 client sends that then reads nothing: the preface, SETTINGS with
// `window` as the streams' initial window, and a GET of `path` at `authority` for each
// of `ranges` ("bytes=..." values).
std::string http2_get_bytes(std::uint32_t window, const std::vector<std::string>& ranges, const std::string& authority,
                            const std::string& path);

}  // namespace trelvo_test
