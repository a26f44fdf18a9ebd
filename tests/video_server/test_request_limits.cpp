// What clients other than the page send the video server: requests that name another
// host (a page of another site, a rebound DNS name), bodies, heads of many cookies,
// absolute targets and framing that leaves the connection in doubt, each answered;
// and a standard output that nobody reads, which must not stop the serving.
#include "host_client.hpp"
#include "http_fetch.hpp"
#include "library/downloads.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using namespace trelvo_test;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const std::string kClip = [] {
    std::string s(1000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}();

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A host serving one registered clip.
class Served {
public:
    // `stderr_fd`: the host's standard error (and output), when not its log file.
    explicit Served(int stderr_fd = -1) {
        const fs::path data = home_.path() / TRELVO_IDENTIFIER_FOR_TESTS;
        for (const char* tool : {"yt-dlp", "ffmpeg"}) write_file(data / tool, "");  // start-up checks stay quiet
        write_file(home_.path() / "media" / "clip.mp4", kClip);
        auto store = trelvo_lib::DownloadsStore::create_in(data);
        if (store) (void)(*store)->add_download({"v1", "adhoc", (home_.path() / "media" / "clip.mp4").string(), "2024-05-01T10:00:00+00:00"});
        host_ = std::make_unique<HostProcess>(home_.path(), std::vector<std::pair<std::string, std::string>>{},
                                              TRELVO_HOST_PATH, std::vector<std::string>{}, stderr_fd);
        const Json reply = host_->call("get_video_url", {{"videoId", "v1"}});
        if (!reply["result"].is_string()) return;
        url = reply["result"].get<std::string>();
        path = url.substr(url.find("/video/"));
        const std::string authority = url.substr(7, url.find("/video/") - 7);
        port = static_cast<unsigned short>(std::stoul(authority.substr(authority.find(':') + 1)));
    }

    HostProcess& host() { return *host_; }

    std::string url;   // as get_video_url gives it
    std::string path;  // /video/<hash>
    unsigned short port = 0;

private:
    TempDir home_;
    std::unique_ptr<HostProcess> host_;
};

// One HTTP/1.1 connection driven byte by byte; answers read by Beast's parser.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        // A bound on a server that never answers, so the test fails rather than hangs.
        const timeval limit{30, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    // The next answer; none when the connection ended (or failed) first.
    std::optional<http::response<http::string_body>> answer() {
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 << 20);
        boost::system::error_code ec;
        http::read(socket_, buffer_, parser, ec);
        if (ec) {
            last_error_ = ec;
            return std::nullopt;
        }
        return parser.release();
    }
    // Whether the server has ended the connection: nothing more comes, and no error
    // but the end of the stream.
    bool ended() {
        if (buffer_.size() > 0) return false;
        char byte;
        boost::system::error_code ec;
        socket_.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof;
    }
    const boost::system::error_code& last_error() const { return last_error_; }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    beast::flat_buffer buffer_;
    boost::system::error_code last_error_;
};

std::string chunked(std::size_t total, std::size_t piece) {
    std::string out;
    for (std::size_t sent = 0; sent < total; sent += piece) {
        const std::size_t n = std::min(piece, total - sent);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + std::string(n, 'x') + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

// Each exchange on a connection of its own: the answers in order, then either the
// end of the connection or a further request answered on it, which shows that the
// server read exactly what the request sent.
TEST(VideoServerRequests, BodiesHeadsTargetsAndFramingAreAnswered) {
    Served served;
    ASSERT_NE(served.port, 0) << served.host().stderr_text();
    const std::string own = "127.0.0.1:" + std::to_string(served.port);
    const std::string host = "Host: " + own + "\r\n";
    const std::string get_clip = "GET " + served.path + " HTTP/1.1\r\n" + host;
    const std::string cookie_of = "Cookie: c=";
    const auto cookies = [&](std::size_t head_size) {
        return get_clip + cookie_of + std::string(head_size - get_clip.size() - cookie_of.size() - 4, 'k') + "\r\n\r\n";
    };
    struct Exchange {
        std::string what;
        std::string bytes;
        std::vector<std::pair<unsigned, std::string>> answers;  // status, body
        bool ends;
    };
    const std::vector<Exchange> exchanges = {
        {"a POST with a body", "POST /health HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", {{405, ""}}, false},
        {"a GET with a body", get_clip + "Content-Length: 11\r\n\r\nhello world", {{200, kClip}}, false},
        {"a chunked body", get_clip + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         {{200, kClip}}, false},
        {"a body and the next request at once",
         "GET /health HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabcGET /health HTTP/1.1\r\n" + host + "\r\n",
         {{200, "OK"}, {200, "OK"}}, false},
        {"a body of 1 MiB", "PUT /health HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'),
         {{405, ""}}, false},
        {"a body waiting for 100 Continue",
         "GET /health HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
         {{100, ""}, {200, "OK"}}, false},
        {"a body announced past the bound", "POST /health HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n",
         {{413, ""}}, true},
        {"a chunked body past the bound",
         "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunked(2 << 20, 65536),
         {{413, ""}}, true},
        {"a head of 16 KiB", cookies(16 << 10), {{200, kClip}}, false},
        {"a head of 60 KiB", cookies(60 << 10), {{200, kClip}}, false},
        {"a head of 70 KiB", cookies(70 << 10), {{431, ""}}, true},
        {"an absolute target", "GET http://" + own + served.path + " HTTP/1.1\r\n" + host + "\r\n", {{200, kClip}}, false},
        {"an absolute target, whatever the Host",
         "GET HTTP://localhost:" + std::to_string(served.port) + "/health?x=1 HTTP/1.1\r\nHost: other.example\r\n\r\n",
         {{200, "OK"}}, false},
        {"an absolute target naming another host",
         "GET http://other.example:" + std::to_string(served.port) + served.path + " HTTP/1.1\r\n" + host + "\r\n",
         {{421, ""}}, false},
        {"no Host", "GET /health HTTP/1.1\r\n\r\n", {{400, ""}}, true},
        {"no Host in HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", {{400, ""}}, true},
        {"two Hosts", "GET /health HTTP/1.1\r\n" + host + host + "\r\n", {{400, ""}}, true},
        {"a gzip transfer coding", "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nxyz",
         {{400, ""}}, true},
        {"gzip before chunked", "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         {{400, ""}}, true},
        {"a length and a transfer coding",
         "POST /health HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {{400, ""}}, true},
        {"a request line of one word", "GET\r\n" + host + "\r\n", {{400, ""}}, true},
        {"a broken header field", "GET /health HTTP/1.1\r\n" + host + "Bad Field: x\r\n\r\n", {{400, ""}}, true},
        // The parser waits for a CR LF blank line that such a head never sends.
        {"a head of bare LF line ends", "GET /health HTTP/1.1\nHost: " + own + "\n\n", {{400, ""}}, true},
        {"a field line ending in a bare LF", "GET /health HTTP/1.1\r\nHost: " + own + "\nAccept: */*\r\n\r\n",
         {{400, ""}}, true},
        {"a bare LF head after a request",
         "GET /health HTTP/1.1\r\n" + host + "\r\nGET /health HTTP/1.1\nHost: " + own + "\n\n",
         {{200, "OK"}, {400, ""}}, true},
        {"a body of bare LF bytes", get_clip + "Content-Length: 4\r\n\r\n\n\n\n\n", {{200, kClip}}, false},
        // No HTTP/1 client: an HTTP/1.1 answer would be read as something else.
        {"a request line without a version", "INVALID CONNECTION PREFACE\r\n\r\n", {}, true},
    };
    // Each exchange on its own, so that one that fails does not hide the others.
    const auto check = [&](const Exchange& e) {
        RawConnection connection(served.port);
        ASSERT_TRUE(connection.send(e.bytes));
        for (const auto& [status, body] : e.answers) {
            const auto answer = connection.answer();
            ASSERT_TRUE(answer) << connection.last_error().message();
            EXPECT_EQ(answer->result_int(), status);
            EXPECT_TRUE(answer->body() == body) << answer->body().substr(0, 80);
            // Every answer, a refusal too, is one a page may read.
            if (status >= 200) {
                EXPECT_EQ(std::string((*answer)[http::field::access_control_allow_origin]), "*");
            }
            if (status >= 400 && e.ends) {
                EXPECT_FALSE(answer->keep_alive());
            }
        }
        if (e.ends) {
            EXPECT_TRUE(connection.ended());
        } else {
            ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\n" + host + "\r\n"));
            const auto next = connection.answer();
            ASSERT_TRUE(next) << connection.last_error().message();
            EXPECT_EQ(next->body(), "OK");
        }
    };
    for (const auto& e : exchanges) {
        SCOPED_TRACE(e.what);
        check(e);
    }
    EXPECT_EQ(served.host().finish(), 0) << served.host().stderr_text();
}

// The Host of HTTP/1.1 and the :authority of HTTP/2 (which libcurl fills from a Host
// header): the server's own address and port are served, any other name for it is not.
TEST(VideoServerRequests, OnlyRequestsForItsOwnAddressAreServed) {
    Served served;
    ASSERT_NE(served.port, 0) << served.host().stderr_text();
    const std::string port = std::to_string(served.port);
    const std::string other_port = std::to_string(served.port == 65535 ? 65534 : served.port + 1);
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"127.0.0.1:" + port, true},         {"localhost:" + port, true},      {"LocalHost:" + port, true},
        {"attacker.example:" + port, false}, {"attacker.example", false},      {"127.0.0.1", false},
        {"localhost", false},                {"127.0.0.1:" + other_port, false}, {"localhost.:" + port, false},
        {"127.0.0.2:" + port, false},        {"0.0.0.0:" + port, false},       {"127.0.0.1:" + port + ".example", false},
    };
    const std::string base = "http://127.0.0.1:" + port;
    for (const bool http2 : {false, true}) {
        for (const auto& [name, own] : hosts) {
            SCOPED_TRACE(name + (http2 ? " h2" : " h1"));
            const std::size_t logged = served.host().stderr_text().size();
            const Fetched clip = fetch(base + served.path, {.headers = {"Host: " + name, "Range: bytes=0-9"}, .http2 = http2});
            ASSERT_EQ(clip.error, "");
            EXPECT_EQ(clip.http_version, http2 ? 2 : 11);
            EXPECT_EQ(clip.status, own ? 206 : 421);
            EXPECT_EQ(clip.body, own ? kClip.substr(0, 10) : "");
            EXPECT_EQ(clip.header("Access-Control-Allow-Origin"), "*");
            // Not even looked up: whether a file is registered says nothing either.
            EXPECT_EQ(served.host().stderr_text().substr(logged).find("Video request for hash: ") != std::string::npos,
                      own);
            const Fetched preflight =
                fetch(base + served.path, {.method = "OPTIONS",
                                           .headers = {"Host: " + name, "Origin: http://attacker.example",
                                                       "Access-Control-Request-Method: GET"},
                                           .http2 = http2});
            EXPECT_EQ(preflight.status, own ? 200 : 421);
        }
    }
    EXPECT_EQ(served.host().finish(), 0) << served.host().stderr_text();
}

namespace {

struct Http2Answer {
    int status = 0;  // 0: none came
    std::string body;
    std::uint32_t reset = 0;  // the stream's error code as it closed
};

// One HTTP/2 GET of `path` with exactly these :authority and host fields (none when
// empty), over a raw loopback connection.
Http2Answer http2_get(unsigned short port, const std::string& path, const std::string& authority,
                      const std::string& host) {
    struct State {
        Http2Answer answer;
        bool done = false;
    } state;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, +[](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
            if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
                static_cast<State*>(user)->answer.status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, +[](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len, void* user) {
            static_cast<State*>(user)->answer.body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, std::int32_t, std::uint32_t error_code, void* user) {
            static_cast<State*>(user)->answer.reset = error_code;
            static_cast<State*>(user)->done = true;
            return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, &state);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "GET"}, {":scheme", "http"}};
    if (!authority.empty()) fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", path);
    if (!host.empty()) fields.emplace_back("host", host);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    const timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<char, 16384> buffer;
    while (!ec && !state.done) {
        const std::uint8_t* data = nullptr;
        for (ssize_t n; !ec && (n = nghttp2_session_mem_send(session, &data)) > 0;)
            asio::write(socket, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        if (ec || state.done) break;
        const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
        if (!ec && nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer.data()), got) < 0) break;
    }
    nghttp2_session_del(session);
    return state.answer;
}

}  // namespace

// HTTP/2 names the host twice over: :authority, and Host when there is no :authority.
// A request naming neither, or two that differ, is malformed, and its stream is reset.
TEST(VideoServerRequests, Http2AuthorityBeforeHost) {
    Served served;
    ASSERT_NE(served.port, 0) << served.host().stderr_text();
    const std::string own = "127.0.0.1:" + std::to_string(served.port);
    const std::string other = "attacker.example:" + std::to_string(served.port);
    const std::string local = "localhost:" + std::to_string(served.port);
    const std::string upper = "LocalHost:" + std::to_string(served.port);  // names are compared without case
    struct Case {
        std::string authority, host;
        int status;  // 0: reset
    } cases[] = {
        {own, "", 200},   {"", own, 200},    {own, own, 200},   {own, other, 0}, {other, own, 0},
        {own, local, 0},  {local, upper, 200}, {"", other, 421}, {other, "", 421}, {other, other, 421},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(":authority " + c.authority + ", host " + c.host);
        const Http2Answer answer = http2_get(served.port, served.path, c.authority, c.host);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.status == 200 ? kClip : "");
        EXPECT_EQ(answer.reset, c.status == 0 ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_NO_ERROR);
    }
    EXPECT_EQ(served.host().finish(), 0) << served.host().stderr_text();
}

// Standard output a pipe that nobody reads, full before the host starts: every
// request is still answered, the log lines wait or are dropped, and once the pipe
// is read again the lines come out whole, followed by how many were dropped.
TEST(VideoServerRequests, AStandardOutputNobodyReadsStopsNothing) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int read_end = pipe_fds[0], write_end = pipe_fds[1];
    // Filled through a description of its own, so the host's end still blocks.
    const int filler = ::open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string fill(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(filler, fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    ::close(filler);

    std::optional<Served> served;
    served.emplace(write_end);
    ::close(write_end);
    ASSERT_NE(served->port, 0);
    // Far more log than the pipe and the log's backlog hold: each of these writes two
    // lines of 8 KiB.
    const std::string base = "http://127.0.0.1:" + std::to_string(served->port);
    const std::string long_hash(8192, 'a');
    for (int i = 0; i < 400; ++i) {
        const bool http2 = i % 2 == 1;
        const Fetched clip = fetch(served->url, {.headers = {"Range: bytes=" + std::to_string(i) + "-"}, .http2 = http2});
        ASSERT_EQ(clip.status, 206) << i << " " << clip.error;
        ASSERT_EQ(clip.body, kClip.substr(i)) << i;
        const Fetched missing = fetch(base + "/video/" + long_hash, {.headers = {}, .http2 = http2});
        ASSERT_EQ(missing.status, 404) << i << " " << missing.error;
    }

    // Read again: what was there first, then the lines that waited, then the count.
    std::string out;
    const std::string dropped = "log lines: standard output was not being read\n";
    char chunk[65536];
    while (out.find(dropped) == std::string::npos) {
        pollfd p{read_end, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30000), 0) << "no count of dropped lines; read " << out.size() << " bytes";
        const ssize_t n = ::read(read_end, chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        out.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out.substr(0, filled), std::string(filled, '.'));
    const std::string logged = out.substr(filled);
    EXPECT_TRUE(logged.starts_with("Video server started on port " + std::to_string(served->port) + "\nRegistering video path: "))
        << logged.substr(0, 200);
    const std::size_t count_at = logged.rfind("\nDropped ");
    ASSERT_NE(count_at, std::string::npos);
    EXPECT_GT(std::stoul(logged.substr(count_at + 9)), 0u) << logged.substr(count_at);
    // Only whole lines, every one of them a line of the log.
    std::size_t at = 0;
    for (std::size_t end; (end = logged.find('\n', at)) != std::string::npos && at < count_at; at = end + 1) {
        const std::string line = logged.substr(at, end - at);
        static const std::vector<std::string> starts = {
            "Video server started on port ", "Registering video path: ", "Video request for hash: ",
            "Video not found in store for hash: ", "Found video path: ", "File size: ", "Content-Type: ",
            "Range header: ", "Parsing range: ", "Serving range: ", "Content-Range: ", "Content-Length: "};
        EXPECT_TRUE(std::ranges::any_of(starts, [&](const std::string& s) { return line.starts_with(s); }))
            << line.substr(0, 100);
    }

    // Read from now on: a request's lines come out at once.
    ASSERT_EQ(fetch(served->url).status, 200);
    std::string after;
    while (after.find("Sending full file response, size: 1000\n") == std::string::npos) {
        pollfd p{read_end, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 30000), 0) << after;
        const ssize_t n = ::read(read_end, chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        after.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(after.starts_with("Video request for hash: ")) << after.substr(0, 200);
    EXPECT_EQ(served->host().finish(), 0);
    ::close(read_end);
}
