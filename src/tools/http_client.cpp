/*
 * Runs HTTP GET requests through libcurl. The library's global setup runs once per process, and
 * its result is cached in global_init. Each get first checks that the address is absolute, then
 * sets up a fresh easy handle from the client's options. The body builds up through collect, and a
 * progress callback watches the abandon flag. async_get moves that blocking call onto the
 * runtime's blocking pool. status_text turns a status code into text using a table of reason
 * phrases.
 */
#include "tools/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace trelvo_lib {

namespace {

// The deleters let the unique_ptr aliases free curl handles on every return path, errors included.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A function-local static calls curl_global_init exactly once, even when threads race here. A
// failed setup is remembered, so every later create fails too and nothing retries it.
bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// Appends each chunk to the string passed as WRITEDATA. For example, size 1 and count 512 adds 512
// bytes. Returning any count other than size * count would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Codes not in this table give nullptr, which status_text uses as its signal to print the bare
// number.
const char* reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// curl guesses a scheme for "example.com/x"; a page address must be absolute.
Result<void> check_absolute(const std::string& url) {
    // CURLU_GUESS_SCHEME is not passed, so an address with no scheme is rejected here.
    // CURLU_NON_SUPPORT_SCHEME still lets unknown schemes through; the protocol lists set in get
    // refuse them later.
    UrlHandle handle(curl_url());
    if (!handle) return fail("out of memory");
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail("builder error: " + std::string(curl_url_strerror(rc)) + " (" + url + ")");
    return {};
}

}  // namespace

// A code with no phrase is just the number, for example 299 gives "299".
std::string status_text(long status) {
    const char* reason = reason_phrase(status);
    return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

HttpClientOptions HttpClient::page_options() {
    HttpClientOptions options;
    options.user_agent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36";
    options.max_redirects = 5;
    return options;
}

// Every client needs curl's global setup to have succeeded before it can make a handle.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    if (!global_init()) return fail("Failed to initialise the HTTP client");
    return HttpClient(std::move(options));
}

Result<HttpResponse> HttpClient::get(const std::string& url, const std::atomic<bool>* abandon) const {
    // Checked before any easy handle is made, so a bad address costs nothing.
    if (auto absolute = check_absolute(url); !absolute) return std::unexpected(absolute.error());
    EasyHandle easy(curl_easy_init());
    if (!easy) return fail("Failed to initialise the HTTP client");
    CURL* h = easy.get();

    HttpResponse response;
    // Zeroed so an empty first byte means curl left no detail. The buffer must stay alive until
    // curl_easy_perform returns.
    char error_buffer[CURL_ERROR_SIZE] = {};
    // The same list applies to redirects, so with https_only a redirect to plain http fails as a
    // transport error.
    const char* protocols = options_.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Stops curl from using signals, which matters because requests run on pool threads of a
    // multi-threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_bundle) {
        std::string bundle = options_.ca_bundle->string();
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());  // curl copies the string
        // Clearing CAPATH makes the given bundle the only trust source.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (options_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    if (abandon) {
        // Called about once a second even while nothing arrives.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, abandon);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                         +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                             // A nonzero return aborts the transfer, which curl_easy_perform then
                             // reports as an error. The unary + turns the lambda, which captures
                             // nothing, into the plain function pointer that the variadic setopt
                             // needs.
                             return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
                         });
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // curl's specific message is preferred over the generic text for the code.
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        return fail("error sending request for url (" + url + "): " + detail);
    }
    // Read only after a finished transfer, so a 404 or 500 comes back as a response, not an error.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

boost::asio::awaitable<Result<HttpResponse>> async_get(wvshell::Runtime& runtime, const HttpClient& client,
                                                       std::string url) {
    // Only references are captured: g++ 12 can destroy a capturing job twice on its
    // way through run_blocking, which is harmless only for trivially destructible ones.
    const std::atomic<bool>* abandon = &runtime.stopping();
    // url is a parameter stored in the coroutine frame, so it lives until the job ends. client
    // must outlive the co_await, and the flag belongs to the runtime.
    co_return co_await runtime.run_blocking(
        [&client, &url, abandon]() -> Result<HttpResponse> { return client.get(url, abandon); });
}

}  // namespace trelvo_lib
