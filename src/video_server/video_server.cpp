#include "video_server/video_server.hpp"

#include "base/diagnostics.hpp"
#include "json/json_record.hpp"
#include "video_server/http2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <span>

namespace trelvo_lib::video_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::atomic<std::uint16_t> configured_port{kPort};
std::atomic<std::uint16_t> bound_port{0};

constexpr auto kIdleTimeout = 30s;
constexpr auto kWriteTimeout = 60s;

// "%XX" decoded; none for a bad escape or a result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

Answer bare(unsigned status, std::string text = {}) {
    Answer a;
    a.status = status;
    a.text = std::move(text);
    return a;
}

Answer method_not_allowed() {
    Answer a = bare(405);
    a.headers = {{"Allow", "GET,HEAD"}};
    return a;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return true;
    return false;
}

// Any origin, any method, any header; preflights answered here.
void add_cors(Answer& answer) {
    if (!has_header(answer.headers, "Access-Control-Allow-Origin"))
        answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    answer.headers.emplace_back("Access-Control-Expose-Headers", "*");
}

asio::awaitable<Answer> route(wvshell::Runtime& runtime, const Request& request) {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const bool readable = request.method == "GET" || request.method == "HEAD";
    constexpr std::string_view video = "/video/";
    if (path.starts_with(video) && path.size() > video.size() &&
        path.find('/', video.size()) == std::string_view::npos) {
        if (!readable) co_return method_not_allowed();
        auto hash = percent_decode(path.substr(video.size()));
        if (!hash) co_return bare(400, "Invalid URL");
        co_return co_await serve_video(runtime, std::move(*hash), request.range);
    }
    if (path == "/health") {
        if (!readable) co_return method_not_allowed();
        co_return bare(200, "OK");
    }
    co_return bare(404);
}

// The body goes straight to the socket after the head (its length is in the head):
// a timer of the stream's own for every read costs more than the write. A peer that
// stops reading is cut off by the kernel instead (TCP_USER_TIMEOUT, set on accept).
// The chunks of one read go out in one gathered write.
asio::awaitable<bool> send_body(wvshell::Runtime& runtime, tcp::socket& socket, Answer& answer) {
    if (!answer.file) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer.text), asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return !ec;
    }
    FileBody& body = *answer.file;
    std::array<asio::const_buffer, kChunksPerRead> pieces;
    while (body.remaining() > 0) {
        const long n = co_await body.read(runtime);
        if (n <= 0) co_return false;  // the file failed or shrank: end the connection
        const auto read = static_cast<std::size_t>(n);
        std::size_t count = 0;
        for (std::size_t at = 0; at < read; at += kChunkSize)
            pieces[count++] = asio::buffer(body.data() + at, std::min(kChunkSize, read - at));
        auto [ec, written] = co_await asio::async_write(socket, std::span(pieces.data(), count),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (ec) co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_http1(wvshell::Runtime& runtime, beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    for (;;) {
        stream.expires_after(kIdleTimeout);
        http::request_parser<http::empty_body> parser;
        auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_n;
        if (read_ec) co_return;
        const auto& req = parser.get();
        Request request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        if (auto range = req.find(http::field::range); range != req.end()) request.range = std::string(range->value());
        request.preflight = req.method() == http::verb::options && req.find(http::field::origin) != req.end() &&
                            req.find(http::field::access_control_request_method) != req.end();
        Answer answer = co_await handle_request(runtime, std::move(request));

        http::response<http::empty_body> res{static_cast<http::status>(answer.status), req.version()};
        res.keep_alive(req.keep_alive());
        for (const auto& [name, value] : answer.headers) res.insert(name, value);
        if (!answer.file && !has_header(answer.headers, "Content-Length"))
            res.content_length(answer.text.size());
        http::response_serializer<http::empty_body> sr{res};
        stream.expires_after(kWriteTimeout);
        auto [head_ec, head_n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        (void)head_n;
        if (head_ec) co_return;
        if (req.method() != http::verb::head && !co_await send_body(runtime, stream.socket(), answer)) co_return;
        if (!res.keep_alive()) co_return;
    }
}

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve_connection(wvshell::Runtime& runtime, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Read until the first bytes tell the preface of HTTP/2 from an HTTP/1.1 request.
    for (;;) {
        const auto data = buffer.data();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
        if (n == kHttp2Preface.size()) {
            stream.expires_never();
            co_await serve_http2(runtime, stream.release_socket(), seen);
            co_return;
        }
        stream.expires_after(kIdleTimeout);
        auto [ec, got] = co_await stream.async_read_some(buffer.prepare(kChunkSize), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.commit(got);
    }
    co_await serve_http1(runtime, stream, buffer);
}

}  // namespace

void use_port_for_tests(std::uint16_t port) { configured_port = port; }

std::uint16_t serving_port() {
    const auto bound = bound_port.load();
    return bound ? bound : configured_port.load();
}

asio::awaitable<Answer> handle_request(wvshell::Runtime& runtime, Request request) {
    if (request.preflight) {
        Answer a = bare(200);
        a.headers = {{"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Methods", "*"},
                     {"Access-Control-Allow-Headers", "*"}};
        co_return a;
    }
    Answer answer = co_await route(runtime, request);
    add_cors(answer);
    co_return answer;
}

asio::awaitable<AppError> VideoServer::start(wvshell::Runtime& runtime) {
    const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port_};
    tcp::acceptor acceptor(runtime.executor());
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return AppError{ec.message()};
    const auto port = acceptor.local_endpoint().port();
    bound_port = port;
    log_line("Video server started on port " + std::to_string(port));
    for (;;) {
        // Each connection is one task on a strand of its own.
        auto strand = asio::make_strand(runtime.executor());
        auto [accept_ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            // Out of descriptors and the like: wait and go on rather than end the server.
            if (accept_ec == asio::error::operation_aborted) co_return AppError{accept_ec.message()};
            asio::steady_timer pause(runtime.executor(), 100ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Heads and bodies go out as separate writes: without this, Nagle's algorithm
        // and the peer's delayed acknowledgement hold a small answer back for 40 ms.
        boost::system::error_code option_ec;
        socket.set_option(tcp::no_delay(true), option_ec);
        const int unacknowledged_ms = static_cast<int>(std::chrono::milliseconds(kWriteTimeout).count());
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
        asio::co_spawn(strand, serve_connection(runtime, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> run_video_server(wvshell::Runtime& runtime) {
    VideoServer server(configured_port.load());
    const AppError error = co_await server.start(runtime);
    log_error_line("Failed to start video server: " + error.message);
}

}  // namespace trelvo_lib::video_server
