#pragma once
// A small HTTP client over libcurl for the few requests the core makes itself:
// YouTube channel pages and the tool downloads. TLS peers are always verified.
//
// A request blocks its thread, so callers on the runtime await `async_get`, which
// runs the transfer on the blocking pool.
#include "base/app_error.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace trelvo_lib {

struct HttpClientOptions {
    std::optional<std::string> user_agent;  // none: no User-Agent header at all
    long max_redirects = 10;                // the client's default redirect policy
    bool https_only = false;                // refuse plain http, redirects included
    // Trust these certificates instead of the system's. Only tests use it.
    std::optional<std::filesystem::path> ca_bundle;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    static Result<HttpClient> create(HttpClientOptions options);
    // The settings of every request for a page of the video service.
    static HttpClientOptions page_options();

    // Follows redirects under the options; any status is a response, only a
    // transport failure (or an address that is not absolute) is an error.
    // A transfer is abandoned (an error) soon after `abandon` becomes true.
    Result<HttpResponse> get(const std::string& url, const std::atomic<bool>* abandon = nullptr) const;

    const HttpClientOptions& options() const { return options_; }

private:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpClientOptions options_;
};

// Gives up when the runtime stops, so a stalled server cannot hold the exit.
boost::asio::awaitable<Result<HttpResponse>> async_get(wvshell::Runtime& runtime, const HttpClient& client,
                                                       std::string url);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace trelvo_lib
