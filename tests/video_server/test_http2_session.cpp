// The video server's HTTP/2 connections as raw clients meet them, with the server in
// this process so that its idle timeout can be short and its body buffers counted:
// requests that never end, clients that never open their windows, stream identifiers
// out of order, and h2spec's whole suite when the binary is at hand.
#include "host_client.hpp"
#include "video_server/body_buffers.hpp"
#include "video_server/path_registry.hpp"
#include "video_server/video_server.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace trelvo_lib::video_server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileSize = 4 << 20;
constexpr const char* kHash = "5eed";  // registered below; any text serves as a key

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what arrives within `wait` into `into`; false once the peer has closed.
bool receive_some(int fd, std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

struct Field {
    std::string name, value;
};

std::vector<nghttp2_nv> name_values(std::vector<Field>& fields) {
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
    return nva;
}

std::vector<Field> get_fields(unsigned short port, std::size_t from, std::size_t length) {
    return {{":method", "GET"},
            {":scheme", "http"},
            {":authority", "127.0.0.1:" + std::to_string(port)},
            {":path", std::string("/video/") + kHash},
            {"range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + length - 1)}};
}

// An HTTP/2 client of libnghttp2's that opens no window by itself: the streams get
// what their initial window (a SETTINGS of ours) and the calls below allow, while the
// connection's own window is out of the way.
class Client {
public:
    struct Seen {
        int status = 0;
        std::string body;
        bool closed = false;
    };

    Client(unsigned short port, std::uint32_t window) : port_(port), fd_(connect_to(port)) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        set_window(window);
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, (1 << 30));
    }
    ~Client() {
        nghttp2_session_del(session_);
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }

    // A GET of a range; without `ends`, a request whose end never comes.
    std::int32_t get(std::size_t from, std::size_t length, bool ends = true) {
        auto fields = get_fields(port_, from, length);
        const auto nva = name_values(fields);
        return nghttp2_submit_headers(session_, ends ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr,
                                      nva.data(), nva.size(), nullptr);
    }
    void set_window(std::uint32_t window) {
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    }
    void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

    // Sends what is queued, then takes what arrives within `wait`; false once the
    // server has closed the connection.
    bool step(std::chrono::milliseconds wait) {
        const std::uint8_t* data = nullptr;
        std::string out;
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (!open_ || !send_all(fd_, out)) return open_ = false;
        std::string in;
        if (!receive_some(fd_, in, wait)) open_ = false;
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()), in.size()) < 0)
            open_ = false;
        return open_;
    }
    // Steps until `done` holds; false when the connection closed or `limit` passed first.
    template <class Done>
    bool step_until(Done done, Clock::duration limit = 30s) {
        const auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until || !step(20ms)) return done();
        }
        return true;
    }

    std::map<std::int32_t, Seen> streams;
    int pings_acknowledged = 0;

private:
    static Client& of(void* p) { return *static_cast<Client*>(p); }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            of(self).streams[frame->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* self) {
        of(self).streams[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
        of(self).streams[id].closed = true;
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++of(self).pings_acknowledged;
        return 0;
    }

    unsigned short port_;
    int fd_;
    nghttp2_session* session_ = nullptr;
    bool open_ = true;
};

// The frames of a connection written by hand, for what libnghttp2's client would
// never send.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (const int shift : {16, 8, 0}) f.push_back(static_cast<char>((length >> shift) & 0xff));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (const int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
    f.append(payload);
    return f;
}

struct Frame {
    std::uint8_t type, flags;
    std::uint32_t stream;
    std::string payload;
};

// Whole frames from the front of `bytes`, which keeps the rest.
std::vector<Frame> take_frames(std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 9) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length = (b[0] << 16) | (b[1] << 8) | b[2];
        if (bytes.size() - at < 9 + length) break;
        frames.push_back({b[3], b[4], ((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8],
                          bytes.substr(at + 9, length)});
        at += 9 + length;
    }
    bytes.erase(0, at);
    return frames;
}

class Http2Server : public testing::Test {
protected:
    static void SetUpTestSuite() {
        use_port_for_tests(0);
        runtime_ = new wvshell::Runtime(4, 4);
        runtime_->spawn(run_video_server(*runtime_));
        // Waits for the bind, an event of the server's own.
        for (int i = 0; i < 10000 && serving_port() == 0; ++i) std::this_thread::sleep_for(1ms);
        fs::create_directories(home_->path());
        {
            std::ofstream out(file(), std::ios::binary);
            out << pattern_bytes(kFileSize);
        }
        boost::asio::co_spawn(runtime_->executor(), register_video_path(kHash, file().string()), boost::asio::use_future)
            .get();
    }
    static void TearDownTestSuite() {
        runtime_->stop();
        runtime_->drop_pending();
        delete runtime_;
        runtime_ = nullptr;
    }
    static fs::path file() { return home_->path() / "clip.mp4"; }
    static unsigned short port() { return serving_port(); }

    static inline wvshell::Runtime* runtime_ = nullptr;
    static inline std::unique_ptr<trelvo_test::TempDir> home_ = std::make_unique<trelvo_test::TempDir>();
};

// The idle timeout for one test, the usual one after it.
class IdleTimeout {
public:
    explicit IdleTimeout(Clock::duration timeout) { use_idle_timeout_for_tests(timeout); }
    ~IdleTimeout() { use_idle_timeout_for_tests(30s); }
};

}  // namespace

// A request whose end never comes owes the server nothing: its connection is idle and
// is closed once the idle timeout has passed, however often the client pings. An
// answer that waits for its client's window keeps its connection meanwhile.
TEST_F(Http2Server, AnUnfinishedRequestDoesNotKeepItsConnection) {
    const IdleTimeout short_idle(1s);
    ASSERT_NE(port(), 0);
    const std::string bytes = pattern_bytes(kFileSize);

    Client answering(port(), 0);
    ASSERT_TRUE(answering.connected());
    const std::int32_t answered = answering.get(4096, 65536);
    ASSERT_TRUE(answering.step_until([&] { return answering.streams[answered].status != 0; }));
    EXPECT_EQ(answering.streams[answered].status, 206);

    Client unfinished(port(), 65535);
    ASSERT_TRUE(unfinished.connected());
    unfinished.get(0, 100, false);
    // Pings far more often than the idle timeout; each one is answered.
    bool open = true;
    const auto limit = Clock::now() + 30s;
    while (open && Clock::now() < limit) {
        unfinished.ping();
        for (int i = 0; i < 5 && open; ++i) open = unfinished.step(20ms);
    }
    EXPECT_FALSE(open) << "still open after 30 s of pings, " << unfinished.pings_acknowledged << " answered";
    EXPECT_GT(unfinished.pings_acknowledged, 0);

    // Open all along: its answer comes once the window opens.
    ASSERT_TRUE(answering.step(0ms));
    answering.set_window(1 << 24);
    EXPECT_TRUE(answering.step_until([&] { return answering.streams[answered].closed; }));
    EXPECT_TRUE(answering.streams[answered].body == bytes.substr(4096, 65536))
        << answering.streams[answered].body.size() << " bytes";
}

// Streams whose client does not open its window hold no body buffer: with a window of
// zero nothing is read, and with a small one only what goes out at once, so nothing
// is left over once the window is spent. Once the windows open, every byte of every
// stream arrives.
TEST_F(Http2Server, StalledStreamsHoldNoBufferAndFlowOnceOpened) {
    ASSERT_NE(port(), 0);
    const std::string bytes = pattern_bytes(kFileSize);
    constexpr std::size_t kRange = 256 << 10;
    constexpr int kStreams = 100, kConnections = 4;
    for (const std::uint32_t window : {0u, 40000u}) {
        SCOPED_TRACE("initial window " + std::to_string(window));
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < kConnections; ++c) {
            clients.push_back(std::make_unique<Client>(port(), window));
            ASSERT_TRUE(clients.back()->connected());
            for (int i = 0; i < kStreams; ++i) clients.back()->get((c * kStreams + i) * 8192 % (kFileSize - kRange), kRange);
        }
        // Every stream has its head and as much of its body as its window lets through.
        for (auto& client : clients)
            ASSERT_TRUE(client->step_until([&] {
                if (client->streams.size() < kStreams) return false;
                for (const auto& [id, seen] : client->streams)
                    if (seen.status != 206 || seen.body.size() < window) return false;
                return true;
            }));
        // What went out was read for the window alone, and went back once sent.
        EXPECT_EQ(body_buffers().held(), 0u);

        for (auto& client : clients) client->set_window(1 << 24);
        for (int c = 0; c < kConnections; ++c) {
            Client& client = *clients[c];
            EXPECT_TRUE(client.step_until([&] {
                for (const auto& [id, seen] : client.streams)
                    if (!seen.closed) return false;
                return true;
            }));
            int i = 0;
            for (const auto& [id, seen] : client.streams) {
                const std::size_t from = (c * kStreams + i++) * 8192 % (kFileSize - kRange);
                EXPECT_TRUE(seen.body == bytes.substr(from, kRange)) << "stream " << id << ": " << seen.body.size();
            }
        }
        clients.clear();
        // The connections' buffers go back when they end; the server notices the ends
        // as it reads them.
        for (int i = 0; i < 10000 && body_buffers().held() != 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(body_buffers().held(), 0u);
    }
}

// A client's new stream has a larger identifier than any it opened before; any other
// ends the connection with PROTOCOL_ERROR, while identifiers in order, gaps included,
// are all answered.
TEST_F(Http2Server, AStreamIdentifierBelowAnEarlierOneEndsTheConnection) {
    ASSERT_NE(port(), 0);
    struct Case {
        std::vector<std::uint32_t> ids;
        bool refused;
    } cases[] = {
        {{1, 3}, false},
        {{1, 7, 9}, false},
        {{5, 3}, true},
        {{3, 1}, true},
        {{1, 5, 3}, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto id : c.ids) trace += std::to_string(id) + " ";
        SCOPED_TRACE(trace);
        const int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        nghttp2_hd_deflater* deflater = nullptr;
        nghttp2_hd_deflate_new(&deflater, 4096);
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "");
        for (const auto id : c.ids) {
            auto fields = get_fields(port(), id, 10);
            const auto nva = name_values(fields);
            std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
            const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                                 nva.data(), nva.size());
            ASSERT_GT(n, 0);
            block.resize(static_cast<std::size_t>(n));
            out += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id, block);
        }
        nghttp2_hd_deflate_del(deflater);
        ASSERT_TRUE(send_all(fd, out));

        std::optional<std::uint32_t> goaway;
        std::map<std::uint32_t, bool> ended;  // streams whose answer has ended
        std::string in;
        bool open = true;
        const auto limit = Clock::now() + 20s;
        const auto done = [&] {
            if (c.refused) return !open;
            for (const auto id : c.ids)
                if (!ended[id]) return false;
            return true;
        };
        while (!done() && Clock::now() < limit) {
            open = receive_some(fd, in, 20ms) && open;
            for (const auto& f : take_frames(in)) {
                if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) {
                    const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data()) + 4;
                    goaway = (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                }
                if ((f.type == NGHTTP2_DATA || f.type == NGHTTP2_HEADERS) && (f.flags & NGHTTP2_FLAG_END_STREAM))
                    ended[f.stream] = true;
            }
        }
        ::close(fd);
        if (c.refused) {
            EXPECT_FALSE(open);
            ASSERT_TRUE(goaway.has_value());
            EXPECT_EQ(*goaway, std::uint32_t{NGHTTP2_PROTOCOL_ERROR});
            EXPECT_FALSE(ended[c.ids.back()]) << "the stream out of order was answered";
        } else {
            EXPECT_FALSE(goaway.has_value()) << *goaway;
            for (const auto id : c.ids) EXPECT_TRUE(ended[id]) << "stream " << id;
        }
    }
}

// h2spec's suite over h2c, when the binary is given at configure time or in the
// variable TRELVO_H2SPEC (it is not a Debian package).
TEST_F(Http2Server, H2specPassesEveryCase) {
    const char* given = std::getenv("TRELVO_H2SPEC");
    const std::string h2spec = given && *given ? given : TRELVO_H2SPEC;
    if (h2spec.empty() || ::access(h2spec.c_str(), X_OK) != 0) GTEST_SKIP() << "no h2spec (TRELVO_H2SPEC)";
    ASSERT_NE(port(), 0);
    const std::string out = trelvo_test::run_capture("'" + h2spec + "' -h 127.0.0.1 -p " + std::to_string(port()) +
                                                     " -P /video/" + kHash + " 2>&1; echo \"exit $?\"");
    EXPECT_NE(out.find(" 0 failed"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

// The pool's bounds: a connection gets no more than its share, all of them no more
// than the bound, and a connection that waits hears of the next buffer given back.
TEST(BodyBuffers, ShareAndBoundHoldAndAWaiterHearsOfTheNextBuffer) {
    constexpr std::size_t kSize = BodyBuffers::kBufferSize;
    BodyBuffers pool(3 * kSize, 2 * kSize);
    auto first = std::make_shared<BodyBuffers::Share>(), second = std::make_shared<BodyBuffers::Share>();
    std::vector<std::unique_ptr<BodyBuffers::Buffer>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool.take(first));
    EXPECT_NE(held[0], nullptr);
    EXPECT_NE(held[1], nullptr);
    EXPECT_EQ(held[2], nullptr) << "past the connection's share";
    held.pop_back();
    held.push_back(pool.take(second));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(pool.take(second), nullptr) << "past the bound";
    EXPECT_EQ(pool.held(), 3 * kSize);

    int told = 0;
    pool.wait(second, [&] { ++told; });
    EXPECT_EQ(told, 0);
    held.erase(held.begin());  // one of the first connection's
    EXPECT_EQ(told, 1);
    EXPECT_NE(pool.take(second), nullptr);
    held.clear();
    EXPECT_EQ(told, 1) << "told once per wait";
    EXPECT_EQ(pool.held(), 0u);
    // With room, a wait is answered at once.
    pool.wait(first, [&] { ++told; });
    EXPECT_EQ(told, 2);
}

// The bytes of buffers given back serve the next buffers, and the pool keeps no more
// of them than are in use (or its few), so that a burst's memory goes once it ends.
TEST(BodyBuffers, GivenBackBytesServeTheNextBuffersAndGoWithTheirUse) {
    constexpr std::size_t kSize = BodyBuffers::kBufferSize, kMany = 2 * BodyBuffers::kSpareKept + 10;
    BodyBuffers pool(kMany * kSize, kMany * kSize);
    auto share = std::make_shared<BodyBuffers::Share>();
    std::vector<std::unique_ptr<BodyBuffers::Buffer>> held;
    for (std::size_t i = 0; i < kMany; ++i) held.push_back(pool.take(share));
    ASSERT_EQ(pool.held(), kMany * kSize);
    EXPECT_EQ(pool.spare(), 0u);

    std::set<const char*> given_back;
    for (std::size_t i = 0; i < kMany / 2; ++i) {
        given_back.insert(held.back()->data());
        held.pop_back();
    }
    // As many kept as are still in use.
    EXPECT_EQ(pool.spare(), (kMany / 2) * kSize);
    held.push_back(pool.take(share));
    EXPECT_TRUE(given_back.contains(held.back()->data())) << "a new buffer's bytes came from the system";

    held.clear();
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_EQ(pool.spare(), BodyBuffers::kSpareKept * kSize);
}
