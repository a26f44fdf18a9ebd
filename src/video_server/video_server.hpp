#pragma once
// The loopback video server: 127.0.0.1 only, plain HTTP/1.1, and HTTP/2 for a
// connection that opens with the HTTP/2 preface. Serves /video/<path hash> for the
// files in the registry and /health, behind a permissive cross-origin layer.
#include "base/app_error.hpp"
#include "video_server/video_handler.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace trelvo_lib::video_server {

inline constexpr std::uint16_t kPort = 1422;

// How the server chooses its port when the first choice is taken.
enum class PortChoice {
    or_any_free,  // any free loopback port, as the application does
    only,         // none, as when no port at all can be had
};
// The test host's own first choice of port (0: any free one); the application never
// calls this.
void use_port_for_tests(std::uint16_t port, PortChoice choice = PortChoice::or_any_free);
// The port the server listens on, or is to listen on before it has bound.
std::uint16_t serving_port();
// How long a connection may wait for its peer's next request, for tests that cannot
// wait the usual half minute; the application never calls this.
void use_idle_timeout_for_tests(std::chrono::steady_clock::duration timeout);

// One request as both HTTP versions hand it over.
struct Request {
    std::string method;
    std::string target;                // path and query
    std::optional<std::string> authority;  // the host and port the request names
    std::optional<std::string> range;  // the first Range header
    bool preflight = false;            // OPTIONS with Origin and Access-Control-Request-Method
};

// The routes and the cross-origin layer: a pure function of the request and the
// registry. Only requests that name the server's own address reach them.
boost::asio::awaitable<Answer> handle_request(wvshell::Runtime& runtime, Request request);

// Writes all of `pieces`: at once as far as the (non-blocking) socket takes them, the
// rest as it drains, so a write that fits costs no trip through the executor.
// `progress` runs after every write that got through. False when the socket failed.
boost::asio::awaitable<bool> write_all(boost::asio::ip::tcp::socket& socket,
                                       std::span<const boost::asio::const_buffer> pieces,
                                       const std::function<void()>& progress = {});

class VideoServer {
public:
    // Listens on `port` of the loopback interface or, when that cannot be had (another
    // copy of the application holds it) and `choice` allows, on a free port the system
    // hands out; the error of the last attempt when none could be had.
    static Result<VideoServer> bind(wvshell::Runtime& runtime, std::uint16_t port, PortChoice choice);
    std::uint16_t port() const { return port_; }
    // Serves; returns only with the error that ended it.
    boost::asio::awaitable<AppError> start(wvshell::Runtime& runtime);

private:
    VideoServer(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::uint16_t port)
        : acceptor_(std::move(acceptor)), port_(port) {}
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_;
};

// Start-up's server: binds at once, so that its port is settled before any command
// names it in an address, then serves in the background until the process ends, or
// logs the failure on standard error and ends.
void start_video_server(wvshell::Runtime& runtime);
// The same as one task, binding when it first runs.
boost::asio::awaitable<void> run_video_server(wvshell::Runtime& runtime);

}  // namespace trelvo_lib::video_server
