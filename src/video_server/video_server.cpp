#include "video_server/video_server.hpp"

#include "base/diagnostics.hpp"
#include "json/json_record.hpp"
#include "video_server/http2_session.hpp"
#include "video_server/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <span>

namespace trelvo_lib::video_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::atomic<std::uint16_t> configured_port{kPort};
std::atomic<PortChoice> configured_choice{PortChoice::or_any_free};
std::atomic<std::uint16_t> bound_port{0};
// Requests answered so far, for the sweep to tell a busy spell from a quiet one.
std::atomic<std::uint64_t> requests_answered{0};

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

// The server's own address as a request names it: 127.0.0.1 or localhost and the
// port it listens on. A page of another site that its own name leads here (DNS
// rebinding) names that site; a page that reached a file under another name could
// read it.
bool names_this_server(std::string_view authority) {
    const std::string port = ":" + std::to_string(serving_port());
    if (!authority.ends_with(port)) return false;
    const std::string_view host = authority.substr(0, authority.size() - port.size());
    return beast::iequals(host, "127.0.0.1") || beast::iequals(host, "localhost");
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

// The head as Beast's serializer writes it (status line, the fields in their order,
// the blank line), to go out in one write with the body's start. Built here in one
// string: walking the serializer's buffer sequences cost a few per cent of a small
// answer's CPU time.
std::string head_text(const http::response<http::empty_body>& res) {
    std::string out;
    out.reserve(320);
    const unsigned version = res.version(), code = res.result_int();
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += static_cast<char>('0' + code / 100 % 10);
    out += static_cast<char>('0' + code / 10 % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& field : res) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// The head, then the body straight after it (its length is in the head): the head
// with the body's first read, so a small answer is one write, then each read in one
// gathered write. The reads take the page cache's bytes without waiting and go to the
// blocking pool only for bytes that must come from the disk. Not sendfile(2): the
// pages it queues are read again as the socket sends them, and a file cut short
// meanwhile sends zeros it never held in place of the bytes it had.
asio::awaitable<bool> send_answer(wvshell::Runtime& runtime, Peer& peer, const std::string& head, Answer& answer,
                                  bool with_body) {
    std::array<asio::const_buffer, 1 + kChunksPerRead> pieces;
    std::size_t count = 0;
    pieces[count++] = asio::buffer(head);
    if (with_body && !answer.file) pieces[count++] = asio::buffer(answer.text);
    FileBody* body = with_body ? answer.file.get() : nullptr;
    // Every write that gets through gives the peer the write timeout again: a long
    // body goes on, a peer that stops reading is cut off.
    const auto progress = [&peer] { peer.allow(kWriteTimeout); };
    for (;;) {
        if (body && body->remaining() > 0) {
            const long n = co_await body->read(runtime);
            if (n <= 0) co_return false;  // the file failed or shrank: end the connection
            const auto read = static_cast<std::size_t>(n);
            for (std::size_t at = 0; at < read; at += kChunkSize)
                pieces[count++] = asio::buffer(body->data() + at, std::min(kChunkSize, read - at));
        }
        progress();
        if (!co_await write_all(peer.socket, std::span(pieces.data(), count), progress)) co_return false;
        count = 0;
        if (!body || body->remaining() == 0) co_return true;
    }
}

// What a request may send: browsers send every cookie of 127.0.0.1, whatever its
// port, so heads grow far past the usual 8 KiB; no route reads a body, so one is
// read only to be dropped.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// How long a refused peer may go on sending before the connection closes.
constexpr auto kLingerTimeout = 5s;

// The answer to a request that cannot be read on: the parser's failures and
// framing that leaves the rest of the connection in doubt. None for the peer's
// own going away, nor for a peer that does not speak HTTP/1 (a request line without
// its version, such as a broken HTTP/2 preface), which could not read the answer.
unsigned refusal_for(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::bad_version)
        return 0;
    if (ec.category() == beast::error_code(http::error::bad_method).category()) return 400;
    return 0;
}

// Answers and ends the connection. The peer's further bytes are read and dropped for
// a while first: a socket closed with bytes unread resets the connection, and the
// reset can reach the peer before it has read the answer.
asio::awaitable<void> refuse(Peer& peer, unsigned status, unsigned version) {
    Answer answer = bare(status);
    add_cors(answer);  // a page is told why, like any other answer
    http::response<http::empty_body> res{static_cast<http::status>(status), version};
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.keep_alive(false);
    res.content_length(0);
    const std::string head = head_text(res);
    const asio::const_buffer piece = asio::buffer(head);
    peer.allow(kWriteTimeout);
    if (!co_await write_all(peer.socket, {&piece, 1})) co_return;
    boost::system::error_code ec;
    peer.socket.shutdown(tcp::socket::shutdown_send, ec);
    peer.mark(Peer::Clock::now().time_since_epoch().count());  // may make room for another
    peer.allow(kLingerTimeout);
    std::array<char, 1024> sink;
    for (;;) {
        auto [read_ec, n] = co_await peer.socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (read_ec) co_return;
    }
}

// A request target in absolute form names its authority itself, in place of Host.
struct Target {
    std::optional<std::string> authority;
    std::string path;  // and query
};

Target split_target(std::string_view target) {
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme))
        return {std::nullopt, std::string(target)};
    target.remove_prefix(scheme.size());
    const std::size_t end = std::min(target.find_first_of("/?"), target.size());
    std::string path(target.substr(end));
    if (path.empty() || path.front() == '?') path.insert(0, "/");
    return {std::string(target.substr(0, end)), std::move(path)};
}

// Reads a request's body and drops it: 0 once it is read, the status of the answer
// that refuses it, or none when the peer went away.
template <class Parser>
asio::awaitable<std::optional<unsigned>> drop_body(Peer& peer, beast::flat_buffer& buffer, Parser& parser) {
    const auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const asio::const_buffer piece = asio::buffer(go_on.data(), go_on.size());
        if (!co_await write_all(peer.socket, {&piece, 1})) co_return std::nullopt;
    }
    std::array<char, kChunkSize> sink;
    while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        auto [ec, n] = co_await http::async_read(peer.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == http::error::need_buffer) continue;
        if (ec) {
            if (const unsigned status = refusal_for(ec)) co_return status;
            co_return std::nullopt;
        }
    }
    co_return 0u;
}

// Reads until the buffer holds a whole head, or more than the parser takes. The
// parser waits for a blank line of CR LF, which a head of bare LF line ends never
// sends: such a head is found here and refused (true) rather than waited for.
asio::awaitable<std::optional<bool>> head_has_bare_lf(Peer& peer, beast::flat_buffer& buffer) {
    for (std::size_t scanned = 0;;) {
        const auto data = buffer.data();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        for (std::size_t at; (at = seen.find('\n', scanned)) != std::string_view::npos; scanned = at + 1) {
            if (at == 0 || seen[at - 1] != '\r') co_return true;
            if (at >= 3 && seen.substr(at - 3, 2) == "\r\n") co_return false;
        }
        scanned = seen.size();
        if (seen.size() > kHeadLimit) co_return false;  // the parser's own refusal
        auto [ec, got] =
            co_await peer.socket.async_read_some(buffer.prepare(kChunkSize), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        buffer.commit(got);
    }
}

asio::awaitable<void> serve_http1(wvshell::Runtime& runtime, Peer& peer, beast::flat_buffer& buffer) {
    for (;;) {
        peer.wait_for_request();
        const auto bare_lf = co_await head_has_bare_lf(peer, buffer);
        if (!bare_lf) co_return;
        if (*bare_lf) {
            co_await refuse(peer, 400, 11);
            co_return;
        }
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(kHeadLimit);
        parser.body_limit(kBodyLimit);
        // The head is in the buffer by now (or more than the parser takes): parsed in
        // place, without the trip through the executor that a read costs even when it
        // finds its bytes there.
        beast::error_code read_ec;
        buffer.consume(parser.put(buffer.data(), read_ec));
        if (read_ec == http::error::need_more) {
            auto [ec, n] =
                co_await http::async_read_header(peer.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            read_ec = ec;
        }
        if (read_ec) {
            if (const unsigned status = refusal_for(read_ec)) co_await refuse(peer, status, 11);
            co_return;
        }
        const auto& req = parser.get();
        // One Host, and no body whose end the parser cannot find (a transfer coding
        // other than chunked alone): anything else leaves the next request in doubt.
        const auto host = req.find(http::field::host);
        const auto coding = req.find(http::field::transfer_encoding);
        if (req.count(http::field::host) != 1 ||
            (coding != req.end() && !beast::iequals(coding->value(), "chunked"))) {
            co_await refuse(peer, 400, req.version());
            co_return;
        }
        peer.busy();
        if (!parser.is_done()) {
            const auto dropped = co_await drop_body(peer, buffer, parser);
            if (!dropped) co_return;
            if (*dropped != 0) {
                co_await refuse(peer, *dropped, req.version());
                co_return;
            }
        }
        Target target = split_target(req.target());
        Request request;
        request.method = std::string(req.method_string());
        request.target = std::move(target.path);
        request.authority = target.authority ? std::move(target.authority) : std::string(host->value());
        if (auto range = req.find(http::field::range); range != req.end()) request.range = std::string(range->value());
        request.preflight = req.method() == http::verb::options && req.find(http::field::origin) != req.end() &&
                            req.find(http::field::access_control_request_method) != req.end();
        peer.wait_for_us();
        Answer answer = co_await handle_request(runtime, std::move(request));

        http::response<http::empty_body> res{static_cast<http::status>(answer.status), req.version()};
        res.keep_alive(req.keep_alive());
        for (const auto& [name, value] : answer.headers) res.insert(name, value);
        if (!answer.file && !has_header(answer.headers, "Content-Length"))
            res.content_length(answer.text.size());
        if (!co_await send_answer(runtime, peer, head_text(res), answer, req.method() != http::verb::head)) co_return;
        if (!res.keep_alive()) co_return;
    }
}

// The connections being served, so that they stay within a bound: each holds a
// descriptor, and the rest of the application needs its own. At the bound a new
// connection takes the place of the one that has waited longest for its next
// request; when every one owes or is owed an answer, accepting waits.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    using List = std::list<std::weak_ptr<Peer>>;

    // Leaves the list with the connection's task.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Connections> owner, List::iterator at) : owner_(std::move(owner)), at_(at) {}
        Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)), at_(other.at_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (!owner_) return;
            std::lock_guard lock(owner_->mutex_);
            owner_->peers_.erase(at_);
        }

    private:
        std::shared_ptr<Connections> owner_;
        List::iterator at_;
    };

    explicit Connections(std::size_t bound) : bound_(bound) {}

    Ticket admit(const std::shared_ptr<Peer>& peer) {
        std::lock_guard lock(mutex_);
        return Ticket(shared_from_this(), peers_.insert(peers_.end(), peer));
    }

    // Whether there is room for one more, after closing the connection idle longest
    // if need be. The closing runs on that connection's strand; until its task has
    // ended the place counts as free, so the bound is passed only by the connections
    // on their way out.
    bool make_room() {
        std::shared_ptr<Peer> oldest;
        {
            std::lock_guard lock(mutex_);
            if (peers_.size() < bound_) return true;
            std::size_t leaving = 0;
            Peer::Clock::rep since = Peer::kBusy;
            for (const auto& weak : peers_) {
                auto peer = weak.lock();
                if (!peer) continue;
                const auto at = peer->idle_since.load(std::memory_order_relaxed);
                if (at == Peer::kClosing) {
                    ++leaving;
                } else if (at < since) {
                    since = at;
                    oldest = std::move(peer);
                }
            }
            if (peers_.size() - leaving < bound_) return true;
            if (!oldest) return false;
            oldest->idle_since.store(Peer::kClosing, std::memory_order_relaxed);
        }
        asio::post(oldest->socket.get_executor(), [oldest] { oldest->close(); });
        return true;
    }

private:
    std::mutex mutex_;
    List peers_;
    std::size_t bound_;
};

// A quarter of the descriptors the process may open, within sensible limits.
std::size_t connection_bound() {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return std::clamp<std::size_t>(descriptors / 4, 8, 1024);
}

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve_connection(wvshell::Runtime& runtime, std::shared_ptr<Peer> peer,
                                      [[maybe_unused]] Connections::Ticket ticket) {  // held while it runs
    asio::co_spawn(peer->socket.get_executor(), watch(peer), asio::detached);
    beast::flat_buffer buffer;
    // Read until the first bytes tell the preface of HTTP/2 from an HTTP/1.1 request.
    for (;;) {
        const auto data = buffer.data();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
        if (n == kHttp2Preface.size()) {
            co_await serve_http2(runtime, peer, seen);
            co_return peer->finish();
        }
        auto [ec, got] =
            co_await peer->socket.async_read_some(buffer.prepare(kChunkSize), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return peer->finish();
        buffer.commit(got);
    }
    co_await serve_http1(runtime, *peer, buffer);
    peer->finish();
}

}  // namespace

void use_port_for_tests(std::uint16_t port, PortChoice choice) {
    configured_port = port;
    configured_choice = choice;
}

void use_idle_timeout_for_tests(std::chrono::steady_clock::duration timeout) {
    idle_timeout_ticks.store(timeout.count(), std::memory_order_relaxed);
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::span<const asio::const_buffer> pieces,
                                const std::function<void()>& progress) {
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(pieces);
    std::size_t left = beast::buffer_bytes(pieces);
    while (left > 0) {
        boost::system::error_code ec;
        const std::size_t n = socket.write_some(rest, ec);
        if (!ec) {
            rest.consume(n);
            left -= n;
            if (progress) progress();
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return false;
    }
    co_return true;
}

std::uint16_t serving_port() {
    const auto bound = bound_port.load();
    return bound ? bound : configured_port.load();
}

asio::awaitable<Answer> handle_request(wvshell::Runtime& runtime, Request request) {
    requests_answered.fetch_add(1, std::memory_order_relaxed);
    if (!request.authority || !names_this_server(*request.authority)) {
        Answer a = bare(request.authority ? 421 : 400);
        add_cors(a);
        co_return a;
    }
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

namespace {

// What a busy spell of answers freed stays resident in the allocator's arenas, one
// for each thread that answered (glibc gives back only the top of an arena, and a
// long-lived block pins it): once the server has gone quiet, their free pages go back
// to the system, once for each spell.
void give_back_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Files kept open for the next request are closed once their time is up, whether
// or not another request comes; a sweep that finds no request since the one before
// hands the memory back.
asio::awaitable<void> sweep_open_files(wvshell::Runtime& runtime) {
    asio::steady_timer timer(runtime.executor());
    std::uint64_t at_last_sweep = 0, at_last_give_back = 0;
    for (;;) {
        timer.expires_after(open_file_kept_for() / 2);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        release_idle_open_files();
        const std::uint64_t answered = requests_answered.load(std::memory_order_relaxed);
        if (answered == at_last_sweep && answered != at_last_give_back) {
            give_back_freed_memory();
            at_last_give_back = answered;
        }
        at_last_sweep = answered;
    }
}

}  // namespace

namespace {

Result<std::unique_ptr<tcp::acceptor>> listen_on(wvshell::Runtime& runtime, std::uint16_t port) {
    const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
    auto acceptor = std::make_unique<tcp::acceptor>(runtime.executor());
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return acceptor;
}

}  // namespace

Result<VideoServer> VideoServer::bind(wvshell::Runtime& runtime, std::uint16_t port, PortChoice choice) {
    auto acceptor = listen_on(runtime, port);
    if (!acceptor && port != 0 && choice == PortChoice::or_any_free) {
        // Another copy of the application (or another program) has the first choice:
        // a port of our own keeps our addresses ours, where the other copy's server
        // would answer them with "not found".
        const std::string taken = acceptor.error().message;
        acceptor = listen_on(runtime, 0);
        if (acceptor)
            log_error_line("Video server port " + std::to_string(port) + " is not free (" + taken +
                           "); serving on port " + std::to_string((*acceptor)->local_endpoint().port()) + " instead");
    }
    if (!acceptor) return std::unexpected(acceptor.error());
    const auto bound = (*acceptor)->local_endpoint().port();
    bound_port = bound;
    log_line("Video server started on port " + std::to_string(bound));
    return VideoServer(std::move(*acceptor), bound);
}

asio::awaitable<AppError> VideoServer::start(wvshell::Runtime& runtime) {
    auto& acceptor = *acceptor_;
    asio::co_spawn(runtime.executor(), sweep_open_files(runtime), asio::detached);
    const auto connections = std::make_shared<Connections>(connection_bound());
    for (;;) {
        if (!connections->make_room()) {
            // Full of answers in progress: one that ends, or a peer that runs out of
            // time, frees a place.
            asio::steady_timer pause(runtime.executor(), 10ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Each connection is one task on a strand of its own, on one of the event
        // loops: a request is read, answered from the page cache and written on the
        // thread that saw it arrive.
        auto strand = asio::make_strand(runtime.loop_executor());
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
        // Writes are tried at once and waited for only when the socket is full.
        socket.non_blocking(true, option_ec);
        const int unacknowledged_ms = static_cast<int>(std::chrono::milliseconds(kWriteTimeout).count());
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
        auto peer = std::make_shared<Peer>(std::move(socket));
        auto ticket = connections->admit(peer);
        asio::co_spawn(strand, serve_connection(runtime, std::move(peer), std::move(ticket)), asio::detached);
    }
}

namespace {

asio::awaitable<void> serve_until_it_fails(wvshell::Runtime& runtime, std::shared_ptr<VideoServer> server) {
    const AppError error = co_await server->start(runtime);
    log_error_line("Failed to start video server: " + error.message);
}

}  // namespace

void start_video_server(wvshell::Runtime& runtime) {
    auto server = VideoServer::bind(runtime, configured_port.load(), configured_choice.load());
    if (!server) return log_error_line("Failed to start video server: " + server.error().message);
    runtime.spawn(serve_until_it_fails(runtime, std::make_shared<VideoServer>(std::move(*server))));
}

asio::awaitable<void> run_video_server(wvshell::Runtime& runtime) {
    auto server = VideoServer::bind(runtime, configured_port.load(), configured_choice.load());
    if (!server) {
        log_error_line("Failed to start video server: " + server.error().message);
        co_return;
    }
    co_await serve_until_it_fails(runtime, std::make_shared<VideoServer>(std::move(*server)));
}

}  // namespace trelvo_lib::video_server
