// The video server as a client meets it: trelvo-host registers files through
// get_video_url and serves them; libcurl asks over HTTP/1.1 and HTTP/2.
#include "host_client.hpp"
#include "http_fetch.hpp"
#include "library/downloads.hpp"
#include "library/video_cache.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

// Each byte is built from both i*7 and i/251, so bytes taken from the wrong offset differ from
// those expected.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // the caller goes on.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Names are lowercased in the order they were received, so HTTP/1.1 answers compare with HTTP/2
// ones, whose header names are lowercase by that protocol. The structured binding copies each
// pair, so the Fetched itself is left unchanged.
std::vector<std::string> header_names(const Fetched& f) {
    std::vector<std::string> names;
    for (auto [n, v] : f.headers) {
        std::ranges::transform(n, n.begin(), [](unsigned char c) { return std::tolower(c); });
        names.push_back(n);
    }
    return names;
}


// An HTTP/2 client that reads nothing: `requests` GETs of `path` on `port`, each for
// another 4 KiB range, with `window` as the streams' initial window.
std::string http2_client_bytes(std::uint32_t window, int requests, const std::string& path, unsigned short port) {
    // The ranges are adjacent 4 KiB blocks; for example, i = 2 gives "bytes=8192-12287".
    std::vector<std::string> ranges;
    for (int i = 0; i < requests; ++i)
        ranges.push_back("bytes=" + std::to_string(i * 4096) + "-" + std::to_string(i * 4096 + 4095));
    // This only builds the bytes a client would send; connect_and_send writes them to the socket.
    return http2_get_bytes(window, ranges, "127.0.0.1:" + std::to_string(port), path);
}

// A raw loopback connection that has sent `bytes`; -1 when it could not.
int connect_and_send(unsigned short port, const std::string& bytes) {
    // The socket is opened in blocking mode, so connect and send finish before the function
    // returns.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Short-circuiting keeps connect and send from running on a failed socket. MSG_NOSIGNAL turns
    // a peer that has already closed into an error rather than SIGPIPE, and a partial send counts
    // as a failure.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Reads and drops whatever arrives until the server has closed every one of `fds`
// or `deadline` has come; how many are still open.
std::size_t wait_until_closed(const std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
    // Every descriptor is watched for input; end of stream and errors are reported through revents
    // as well.
    std::vector<pollfd> open;
    for (const int fd : fds) open.push_back({fd, POLLIN, 0});
    char sink[65536];
    // The descriptors are not closed here; the caller still owns them.
    while (!open.empty()) {
        // The poll timeout is taken from the time left on each pass, so the loop cannot outlast
        // the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // When poll times out or is interrupted, the loop goes round again and the deadline check
        // decides whether to stop.
        if (::poll(open.data(), open.size(), static_cast<int>(left.count())) <= 0) continue;
        std::erase_if(open, [&](pollfd& p) {
            if (!p.revents) return false;
            p.revents = 0;
            // Only a read of zero (the server closed the connection) or a real error removes a
            // descriptor. Received data keeps it in the set, and errno is not even examined then,
            // because of the &&.
            return ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0 && errno != EAGAIN;
        });
    }
    return open.size();
}

std::size_t open_descriptors(int pid) {
    std::size_t n = 0;
    // Every entry in /proc/<pid>/fd is one open descriptor of that process; the iterator does not
    // yield "." and "..".
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// The soft limit on open files while it lives; the old one after.
class OpenFileLimit {
public:
    // The soft limit cannot go above the hard one, so the request is clamped to it; RLIM_INFINITY
    // therefore means "as high as the hard limit". Resource limits pass to child processes, so a
    // host started while this object lives starts with the new soft limit.
    explicit OpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &changed);
    }
    // The destructor restores both limits exactly as they were saved.
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
};

class VideoServerTest : public testing::Test {
protected:
    // The data folder, named by the test identifier, holds the downloads store and the stub tools;
    // media() is a separate folder in the same home.
    fs::path data() const { return home_.path() / TRELVO_IDENTIFIER_FOR_TESTS; }
    fs::path media() const { return home_.path() / "media"; }

    // Starts a host and waits until its server listens; returns the port.
    unsigned short start(std::vector<std::pair<std::string, std::string>> env = {}) {
        // The previous host is destroyed before a new one starts in the same home.
        host_.reset();  // an earlier host's log goes with it
        // Both tools "present": the start-up checks end at once and log nothing.
        for (const char* tool : {"yt-dlp", "ffmpeg"}) write_file(data() / tool, "");
        host_ = std::make_unique<HostProcess>(home_.path(), std::move(env));
        // A port of 0 means the server never started listening, which is what the tests assert
        // against.
        return wait_for_video_server(*host_);
    }

    void record(const std::string& id, const fs::path& file) {
        // The record is written straight into the store in the data folder, and the host reads it
        // when get_video_url is called.
        auto store = trelvo_lib::DownloadsStore::create_in(data());
        ASSERT_TRUE(store) << store.error().message;
        // A failed ASSERT here only returns from this helper; the failure is still recorded
        // against the test.
        ASSERT_TRUE((*store)->add_download({id, "adhoc", file.string(), "2024-05-01T10:00:00+00:00"}));
    }

    // Records the file and returns the address get_video_url hands out.
    std::string url_of(const std::string& id, const fs::path& file) {
        record(id, file);
        const Json reply = host_->call("get_video_url", {{"videoId", id}});
        EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
        // When result is not a string, an empty address is returned, so the caller's check fails
        // instead of the JSON accessor throwing.
        return reply["result"].is_string() ? reply["result"].get<std::string>() : "";
    }

    // The server's log lines written while `request` ran.
    template <class F>
    std::string log_of(F request) {
        // Only text appended to the host's stderr between the two reads is returned, so lines from
        // earlier requests are left out.
        const std::size_t before = host_->stderr_text().size();
        request();
        return host_->stderr_text().substr(before);
    }

    TempDir home_;
    std::unique_ptr<HostProcess> host_;
};

}  // namespace

TEST_F(VideoServerTest, EveryRangeCaseOverBothVersions) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    const std::string bytes = pattern_bytes(1000);
    write_file(media() / "clip.mp4", bytes);
    const std::string url = url_of("v1", media() / "clip.mp4");
    ASSERT_TRUE(url.starts_with("http://localhost:")) << url;

    struct Case {
        const char* range;
        // For the range cases, start and end are the inclusive span of the expected 206 answer.
        long start = -1, end = -1;  // -1: no range, the whole file
    } cases[] = {
        {"bytes=0-499", 0, 499},  {"bytes=0-", 0, 999},      {"bytes=500-", 500, 999},
        {"bytes=900-2000", 900, 999}, {"bytes=-200", 800, 999}, {"bytes=-1000", 0, 999},
        {"bytes=+5-+10", 5, 10},  {"bytes=-1001"},           {"bytes=-0"},
        {"bytes=-"},              {"bytes=1000-"},           {"bytes=1000-1000"},
        {"bytes=5-3"},            {"bytes=0-1,5-6"},         {"bytes=5"},
        {"bytes="},               {"bytes= 0-5"},            {"Bytes=0-5"},
        {"bytes=ab-cd"},          {"bytes=99999999999999999999-"},
    };
    // Every case runs once over HTTP/1.1 and once over HTTP/2; Fetched reports 1.1 as 11.
    for (const bool http2 : {false, true}) {
        for (const auto& c : cases) {
            Fetched f;
            const std::string log = log_of([&] { f = fetch(url, {.headers = {std::string("Range: ") + c.range}, .http2 = http2}); });
            SCOPED_TRACE(std::string(c.range) + (http2 ? " h2" : " h1"));
            ASSERT_EQ(f.error, "");
            EXPECT_EQ(f.http_version, http2 ? 2 : 11);
            EXPECT_EQ(f.header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(f.count("Access-Control-Allow-Origin"), 1);
            EXPECT_EQ(f.header("Accept-Ranges"), "bytes");
            EXPECT_EQ(f.header("Cache-Control"), "no-cache");
            // Every parsable-looking Range value is logged as received before it is parsed,
            // including values that are then refused.
            EXPECT_NE(log.find(std::string("Parsing range: ") + c.range + "\n"), std::string::npos) << log;
            if (c.start < 0) {
                EXPECT_EQ(f.status, 200);
                EXPECT_EQ(f.header("Content-Length"), "1000");
                EXPECT_EQ(f.header("Content-Range"), "");
                EXPECT_EQ(f.body, bytes);
                // A refused value gives a 200 with the whole file, and the failure line is
                // followed at once by the full-file line.
                EXPECT_NE(log.find(std::string("Failed to parse range: ") + c.range +
                                   "\nServing full file (no range requested)\n"),
                          std::string::npos)
                    << log;
            } else {
                // The span is inclusive; for example, 900-999 gives 999 - 900 + 1 = 100 bytes.
                const long length = c.end - c.start + 1;
                EXPECT_EQ(f.status, 206);
                EXPECT_EQ(f.header("Content-Range"),
                          "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
                EXPECT_EQ(f.header("Content-Length"), std::to_string(length));
                EXPECT_EQ(f.body, bytes.substr(c.start, length));
                EXPECT_NE(log.find("Serving range: " + std::to_string(c.start) + "-" + std::to_string(c.end)),
                          std::string::npos)
                    << log;
            }
        }
    }
}

TEST_F(VideoServerTest, HeadersInTheirOrderAndTheLogOfARequest) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    write_file(media() / "Clip.MOV", pattern_bytes(1000));
    const std::string url = url_of("v1", media() / "Clip.MOV");
    // The hash is the last path segment of the address.
    const std::string hash = url.substr(url.rfind('/') + 1);
    // The server logs the resolved path, so the expectation uses the canonical form of the file's
    // path.
    const std::string canonical = fs::canonical(media() / "Clip.MOV").string();

    for (const bool http2 : {false, true}) {
        Fetched partial;
        const std::string log = log_of([&] { partial = fetch(url, {.headers = {"Range: bytes=10-19"}, .http2 = http2}); });
        EXPECT_EQ(partial.status, 206);
        // Both the order of the header names and the fact that no other header is present are
        // checked.
        EXPECT_EQ(header_names(partial),
                  (std::vector<std::string>{"content-type", "content-length", "content-range", "accept-ranges",
                                            "cache-control", "access-control-allow-origin",
                                            "access-control-expose-headers"}));
        EXPECT_EQ(partial.header("Content-Type"), "video/quicktime");
        // The whole log of a range request is compared exactly, line by line.
        EXPECT_EQ(log, "Video request for hash: " + hash + "\nFound video path: \"" + canonical +
                           "\"\nFile size: 1000 bytes\nContent-Type: video/quicktime\nRange header: \"bytes=10-19\"\n"
                           "Parsing range: bytes=10-19\nServing range: 10-19\nContent-Range: bytes 10-19/1000\n"
                           "Content-Length: 10\n");

        Fetched whole;
        const std::string whole_log = log_of([&] { whole = fetch(url, {.headers = {}, .http2 = http2}); });
        EXPECT_EQ(whole.status, 200);
        // Without a range, only Content-Range is missing from the list; the order of the rest is
        // unchanged.
        EXPECT_EQ(header_names(whole),
                  (std::vector<std::string>{"content-type", "content-length", "accept-ranges", "cache-control",
                                            "access-control-allow-origin", "access-control-expose-headers"}));
        EXPECT_NE(whole_log.find("Content-Type: video/quicktime\nNo range header, serving full file\n"
                                 "Serving full file (no range requested)\nSending full file response, size: 1000\n"),
                  std::string::npos)
            << whole_log;
    }
}

TEST_F(VideoServerTest, ContentTypesAndAnEmptyFile) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    struct Case {
        const char* name;
        const char* type;
    } types[] = {{"a.webm", "video/webm"}, {"b.mkv", "video/mp4"}, {"c.m4v", "video/x-m4v"}, {"d", "video/mp4"}};
    int n = 0;
    for (const auto& c : types) {
        write_file(media() / c.name, "x");
        const Fetched f = fetch(url_of("t" + std::to_string(n++), media() / c.name));
        EXPECT_EQ(f.header("Content-Type"), c.type) << c.name;
    }

    write_file(media() / "empty.mp4", "");
    const std::string url = url_of("empty", media() / "empty.mp4");
    // The empty string stands for a request with no Range header at all. As with parse_range on a
    // size of zero, every form is expected to give 200 with no body.
    for (const char* range : {"", "bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"}) {
        FetchOptions options;
        if (*range) options.headers = {std::string("Range: ") + range};
        const Fetched f = fetch(url, options);
        EXPECT_EQ(f.status, 200) << range;
        EXPECT_EQ(f.header("Content-Length"), "0") << range;
        EXPECT_EQ(f.body, "") << range;
    }
}

TEST_F(VideoServerTest, ARangeWithABinaryByteGetsTheWholeFileUnparsed) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    const std::string bytes = pattern_bytes(1000);
    write_file(media() / "clip.mp4", bytes);
    const std::string url = url_of("v1", media() / "clip.mp4");
    Fetched f;
    // The Range value carries a non-ASCII byte pair after the digits.
    const std::string log = log_of([&] { f = fetch(url, {.headers = {"Range: bytes=0-1\xC3\xA9"}}); });
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, bytes);
    // The value is logged quoted and then answered with the whole file.
    EXPECT_NE(log.find("Range header: \"bytes=0-1\xC3\xA9\"\nServing full file (no range requested)\n"),
              std::string::npos)
        << log;
    // There is no "Parsing range" line at all: the value is passed over before any parsing.
    EXPECT_EQ(log.find("Parsing range: "), std::string::npos) << log;
}

TEST_F(VideoServerTest, FailuresAreAnswers) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    write_file(media() / "gone.mp4", "soon gone");
    const std::string gone = url_of("gone", media() / "gone.mp4");
    // base is the scheme, host and port, without the /video/ path.
    const std::string base = gone.substr(0, gone.find("/video/"));

    // A socket exists and has metadata, but cannot be opened as a file.
    const fs::path socket_path = media() / "sock.mp4";
    // A bound Unix socket leaves a node on disk at socket_path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket is registered while it exists, like any other path.
    const std::string unopenable = url_of("sock", socket_path);
    // The file is removed only after its registration, so the store still knows the path while the
    // file itself is gone.
    fs::remove(media() / "gone.mp4");

    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2" : "h1");
        Fetched f;
        // A hash that was never registered gives a 404 with a plain-text body and no Content-Type.
        std::string log = log_of([&] { f = fetch(base + "/video/0123abc", {.headers = {}, .http2 = http2}); });
        EXPECT_EQ(f.status, 404);
        EXPECT_EQ(f.body, "Video not found");
        EXPECT_EQ(f.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(f.header("Content-Type"), "");
        EXPECT_NE(log.find("Video not found in store for hash: 0123abc\n"), std::string::npos) << log;

        // Upper-casing the hash gives an address that differs from the registered one only in
        // case.
        const std::string upper = gone.substr(0, gone.rfind('/') + 1) + [&] {
            std::string h = gone.substr(gone.rfind('/') + 1);
            std::ranges::transform(h, h.begin(), [](unsigned char c) { return std::toupper(c); });
            return h;
        }();
        // If the hash has no letters, upper-casing changes nothing, so the case check is skipped.
        if (upper != gone) {
            // Hashes are matched case-sensitively: the upper-case form is unknown.
            EXPECT_EQ(fetch(upper, {.headers = {}, .http2 = http2}).body, "Video not found");
        }

        // A registered hash whose file is gone gives a different 404 body from an unknown hash.
        log = log_of([&] { f = fetch(gone, {.headers = {}, .http2 = http2}); });
        EXPECT_EQ(f.status, 404);
        EXPECT_EQ(f.body, "File not found");
        EXPECT_NE(log.find("File does not exist: \"" + (media() / "gone.mp4").string() + "\"\n"), std::string::npos)
            << log;

        // Opening the socket node fails, which gives a 500 instead of a 404.
        log = log_of([&] { f = fetch(unopenable, {.headers = {}, .http2 = http2}); });
        EXPECT_EQ(f.status, 500);
        EXPECT_EQ(f.body, "Failed to open file");
        EXPECT_NE(log.find("Failed to open file: Os { code: 6, kind: Uncategorized, message: \"No such device or address\" }"),
                  std::string::npos)
            << log;

        // An unknown route, an empty hash, an extra path segment, and a POST to /health are each
        // refused with a status rather than a dropped connection.
        EXPECT_EQ(fetch(base + "/nothing", {.headers = {}, .http2 = http2}).status, 404);
        EXPECT_EQ(fetch(base + "/video/", {.headers = {}, .http2 = http2}).status, 404);
        EXPECT_EQ(fetch(base + "/video/a/b", {.headers = {}, .http2 = http2}).status, 404);
        EXPECT_EQ(fetch(base + "/health", {.method = "POST", .headers = {}, .http2 = http2}).status, 405);
    }
    ::close(fd);
}

TEST_F(VideoServerTest, HealthAndPreflight) {
    const unsigned short port = start();
    ASSERT_NE(port, 0) << host_->stderr_text();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (const bool http2 : {false, true}) {
        const Fetched health = fetch(base + "/health", {.headers = {}, .http2 = http2});
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "OK");
        EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");

        // A CORS preflight for a video address, which is answered without looking up the hash.
        const Fetched preflight =
            fetch(base + "/video/abc", {.method = "OPTIONS",
                                        .headers = {"Origin: http://example.test", "Access-Control-Request-Method: GET",
                                                    "Access-Control-Request-Headers: range"},
                                        .http2 = http2});
        EXPECT_EQ(preflight.status, 200);
        EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "*");
        EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "*");
    }
    // Bound to the loopback address alone: the listening socket's local address.
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, "%04X", port);
    // In /proc/net/tcp and tcp6, field 2 is the local address as hex IP:port, and state 0A is
    // LISTEN.
    const std::string listening = run_capture("awk '$4 == \"0A\" {print $2}' /proc/net/tcp /proc/net/tcp6");
    EXPECT_NE(listening.find(std::string("0100007F:") + hex_port), std::string::npos) << listening;
    // 00000000 would mean the server listens on every IPv4 address, which must not be the case.
    EXPECT_EQ(listening.find(std::string("00000000:") + hex_port), std::string::npos) << listening;
}

TEST_F(VideoServerTest, SixtyFourConcurrentRangesEachExact) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    const std::string bytes = pattern_bytes(4 << 20);
    write_file(media() / "big.webm", bytes);
    const std::string url = url_of("big", media() / "big.webm");
    // The fixed seed makes the 64 ranges the same on every run.
    std::mt19937_64 random(42);
    struct Job {
        std::size_t start, end;
        bool http2;
        Fetched got;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 64; ++i) {
        const std::size_t start = random() % bytes.size();
        // Each span is up to 256 KiB long and is clamped to the last byte of the file.
        const std::size_t end = std::min(bytes.size() - 1, start + random() % (256 << 10));
        // Odd-numbered jobs use HTTP/2 and even-numbered ones HTTP/1.1.
        jobs.push_back({start, end, i % 2 == 1, {}});
    }
    std::vector<std::thread> threads;
    for (auto& job : jobs)
        threads.emplace_back([&job, &url] {
            job.got = fetch(url, {.headers = {"Range: bytes=" + std::to_string(job.start) + "-" + std::to_string(job.end)},
                                  .http2 = job.http2});
        });
    for (auto& t : threads) t.join();
    for (const auto& job : jobs) {
        EXPECT_EQ(job.got.status, 206) << job.got.error;
        EXPECT_TRUE(job.got.body == bytes.substr(job.start, job.end - job.start + 1))
            << job.start << "-" << job.end << " got " << job.got.body.size() << " bytes";
    }
}

// A file cut short while its body streams: the answer ends early rather than wait or
// make bytes up, whatever has been sent is the file's, and the server goes on.
TEST_F(VideoServerTest, AFileCutShortWhileItStreamsEndsTheAnswerEarly) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    // Far more than loopback's socket buffers and an HTTP/2 window hold: most of the
    // body is still to be read when the client's first bytes arrive.
    const std::string bytes = pattern_bytes(64 << 20);
    // The file is cut to 1 MiB once the client has received its first bytes.
    constexpr std::size_t kCut = 1 << 20;
    const fs::path file = media() / "cut.mp4";
    write_file(file, bytes);
    const std::string url = url_of("cut", file);
    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2" : "h1");
        // The file is written in full before each pass, because the previous pass cut it.
        write_file(file, bytes);
        struct Seen {
            fs::path file;
            std::string body;
        } seen{file, {}};
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                         http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
        // A lambda without captures converts with + into the plain function pointer that curl
        // takes; kCut is constexpr, so it needs no capture.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            auto& seen = *static_cast<Seen*>(out);
            // The file is cut only on the first call, while nothing has been kept yet; later calls
            // just keep the bytes.
            if (seen.body.empty()) fs::resize_file(seen.file, kCut);
            seen.body.append(data, size * n);
            return size * n;
        });
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        // Ended by the server, not by a wait that ran out.
        EXPECT_EQ(rc, http2 ? CURLE_HTTP2_STREAM : CURLE_PARTIAL_FILE) << curl_easy_strerror(rc);
        // Some bytes arrive, but fewer than the whole file, and every one matches the file at the
        // same offset.
        EXPECT_GT(seen.body.size(), 0u);
        EXPECT_LT(seen.body.size(), bytes.size());
        EXPECT_TRUE(seen.body == bytes.substr(0, seen.body.size()))
            << seen.body.size() << " bytes, the first wrong at "
            << std::ranges::mismatch(seen.body, bytes).in1 - seen.body.begin();
        // The next request is expected to see the file's new size.
        const Fetched after = fetch(url, {.headers = {}, .http2 = http2});
        EXPECT_EQ(after.header("Content-Length"), std::to_string(kCut));
        EXPECT_TRUE(after.body == bytes.substr(0, kCut)) << after.body.size() << " bytes";
    }
}

// A second copy whose first choice of port the first one holds serves on a port of its
// own and says so; each copy's addresses name its own port and are unknown to the
// other's server. Without any port of its own the copy says it has no server, runs on,
// and its addresses reach no file: the other copy does not know them.
TEST_F(VideoServerTest, ATakenPortGivesAPortOfItsOwnAndAddressesStayApart) {
    const unsigned short port = start();
    ASSERT_NE(port, 0) << host_->stderr_text();
    write_file(media() / "clip.mp4", "the clip");
    const std::string first_url = url_of("v1", media() / "clip.mp4");
    const std::string taken = std::to_string(port);
    const auto hash_of = [](const std::string& url) { return url.substr(url.rfind('/') + 1); };
    const auto at = [](unsigned short p, const std::string& hash) {
        return "http://127.0.0.1:" + std::to_string(p) + "/video/" + hash;
    };

    TempDir other_home;
    // The second copy gets its own home and store, with a record of the same id for the same file.
    auto store = trelvo_lib::DownloadsStore::create_in(other_home.path() / TRELVO_IDENTIFIER_FOR_TESTS);
    ASSERT_TRUE(store && (*store)->add_download({"v1", "adhoc", (media() / "clip.mp4").string(), "2024-05-01T10:00:00+00:00"}));
    // The second copy is told to use the port the first one already holds.
    HostProcess second(other_home.path(), {{"TRELVO_VIDEO_SERVER_PORT", taken}});
    const unsigned short own = wait_for_video_server(second);
    ASSERT_NE(own, 0) << second.stderr_text();
    EXPECT_NE(own, port);
    // The log line names both the port that was taken and the port used instead.
    EXPECT_NE(second.stderr_text().find("Video server port " + taken + " is not free (Address already in use); serving on port " +
                                        std::to_string(own) + " instead\n"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_EQ(second.stderr_text().find("Failed to start video server"), std::string::npos) << second.stderr_text();
    const Json reply = second.call("get_video_url", {{"videoId", "v1"}});
    ASSERT_TRUE(reply["result"].is_string()) << reply.dump();
    const std::string second_url = reply["result"];
    // The address the second copy hands out names its own port.
    EXPECT_TRUE(second_url.starts_with("http://localhost:" + std::to_string(own) + "/video/")) << second_url;
    EXPECT_EQ(fetch(at(own, hash_of(second_url))).body, "the clip");
    EXPECT_EQ(fetch(at(port, hash_of(first_url))).body, "the clip");
    // Each server is given the other copy's hash and is expected to answer 404, because each
    // registry belongs to its own process.
    for (const auto& [server, hash] : {std::pair{own, hash_of(first_url)}, std::pair{port, hash_of(second_url)}}) {
        const Fetched other = fetch(at(server, hash));
        EXPECT_EQ(other.status, 404) << at(server, hash);
        EXPECT_EQ(other.body, "Video not found");
    }

    TempDir third_home;
    // With PORT_ONLY set, the third copy is not allowed to fall back to another port.
    HostProcess third(third_home.path(), {{"TRELVO_VIDEO_SERVER_PORT", taken}, {"TRELVO_VIDEO_SERVER_PORT_ONLY", "1"}});
    ASSERT_TRUE(wait_for_stderr(third, "Failed to start video server: Address already in use\n")) << third.stderr_text();
    // The third copy still answers calls even though its server failed to start.
    EXPECT_TRUE(third.call("get_settings")["ok"].get<bool>());
    EXPECT_EQ(fetch("http://127.0.0.1:" + taken + "/health").body, "OK") << "the first one still serves";
}

// Each run keys its addresses afresh: no other program can work one out from a path
// it guesses (as it could with the zero-keyed hash), and none outlives its run.
TEST_F(VideoServerTest, AnAddressFromAnEarlierRunIsNeverFoundAgain) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    write_file(media() / "clip.mp4", "old run");
    const std::string old_url = url_of("v1", media() / "clip.mp4");
    const std::string hash = old_url.substr(old_url.rfind('/') + 1);
    EXPECT_EQ(fetch(old_url).body, "old run");
    // Within one run, the same id gives the same address.
    EXPECT_EQ(host_->call("get_video_url", {{"videoId", "v1"}})["result"], old_url) << "the same within a run";
    // keyed_hash of the canonical path, in hex, is formatted here so it can be checked that the
    // address hash differs from it.
    const std::string guessable = fmt::format("{:x}", trelvo_lib::keyed_hash(fs::canonical(media() / "clip.mp4").string()));
    EXPECT_NE(hash, guessable);
    // The first host ends here; start() then runs a new one in the same home.
    host_->finish();

    const unsigned short port = start();
    ASSERT_NE(port, 0) << host_->stderr_text();
    const std::string same_path = "http://127.0.0.1:" + std::to_string(port) + "/video/" + hash;
    const Fetched before = fetch(same_path);
    EXPECT_EQ(before.status, 404);
    EXPECT_EQ(before.body, "Video not found");
    const Json again = host_->call("get_video_url", {{"videoId", "v1"}});
    ASSERT_TRUE(again["result"].is_string()) << again.dump();
    const std::string new_url = again["result"];
    const std::string new_hash = new_url.substr(new_url.rfind('/') + 1);
    EXPECT_NE(new_hash, hash);
    EXPECT_NE(new_hash, guessable);
    // The new hash is lowercase hex without a leading zero, the form that {:x} gives a number.
    EXPECT_EQ(new_hash.find_first_not_of("0123456789abcdef"), std::string::npos) << new_hash;
    EXPECT_NE(new_hash.front(), '0');
    EXPECT_NE(host_->stderr_text().find("Registering video path: " + new_hash + " -> \"" +
                                        fs::canonical(media() / "clip.mp4").string() + "\"\n"),
              std::string::npos)
        << host_->stderr_text();
    // The hash from the earlier run still finds nothing after the new registration.
    EXPECT_EQ(fetch(same_path).body, "Video not found");
    EXPECT_EQ(fetch(new_url).body, "old run");
}

// Records that name no regular file: a FIFO would wait for a writer (and took the
// registry with it), a folder has no bytes to send. Both are answers, at once, and
// the registry stays free for everything else.
TEST_F(VideoServerTest, AFifoOrAFolderRecordIsRefusedAndTheRestGoesOn) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    const fs::path fifo = media() / "pipe.mp4";
    fs::create_directories(media());
    // mkfifo creates a named pipe that no process writes to.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(media() / "folder.mp4");
    write_file(media() / "clip.mp4", "regular bytes");
    struct Case {
        const char* id;
        fs::path file;
        const char* logged;
    } cases[] = {
        {"fifo", fifo, "Failed to open file: Os { code: 22, kind: InvalidInput, message: \"Invalid argument\" }\n"},
        {"folder", media() / "folder.mp4",
         "Failed to open file: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n"},
    };
    for (const auto& c : cases) {
        const std::string url = url_of(c.id, c.file);
        for (const bool http2 : {false, true}) {
            SCOPED_TRACE(std::string(c.id) + (http2 ? " h2" : " h1"));
            // The empty entry sends no Range header, so both the full and the range path are
            // tried.
            for (const char* range : {"", "Range: bytes=0-9"}) {
                FetchOptions options{.headers = {}, .http2 = http2};
                if (*range) options.headers = {range};
                Fetched f;
                const std::string log = log_of([&] { f = fetch(url, options); });
                // A FIFO or a folder gives the same 500 as a path that cannot be opened, along
                // with its own logged reason.
                EXPECT_EQ(f.status, 500) << f.error;
                EXPECT_EQ(f.body, "Failed to open file");
                EXPECT_EQ(f.header("Access-Control-Allow-Origin"), "*");
                EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            }
        }
    }
    // Registrations and other files are served meanwhile.
    const std::string clip = url_of("clip", media() / "clip.mp4");
    EXPECT_EQ(fetch(clip).body, "regular bytes");
    EXPECT_EQ(fetch(clip, {.headers = {}, .http2 = true}).body, "regular bytes");
}

// The hash is checked in the log only in its quoted form.
TEST_F(VideoServerTest, AHashThatIsNotHexIsQuotedInTheLog) {
    const unsigned short port = start();
    ASSERT_NE(port, 0) << host_->stderr_text();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/video/";
    for (const bool http2 : {false, true}) {
        Fetched f;
        const std::string log = log_of([&] {
            // The percent-encoded hash decodes to text with a newline and quotes, followed by
            // words shaped like a registration line.
            f = fetch(base + "abc%0ARegistering%20video%20path:%20x%22%20-%3E%20%22%2Fetc%2Fpasswd%22",
                      {.headers = {}, .http2 = http2});
        });
        EXPECT_EQ(f.status, 404);
        EXPECT_EQ(f.body, "Video not found");
        // In the log, the hash appears quoted with its newline and quotes escaped, so it stays on
        // one line.
        const std::string shown = R"("abc\nRegistering video path: x\" -> \"/etc/passwd\"")";
        EXPECT_NE(log.find("Video request for hash: " + shown + "\nVideo not found in store for hash: " + shown + "\n"),
                  std::string::npos)
            << log;
        // No line in the log starts with the registration wording.
        EXPECT_EQ(log.find("\nRegistering video path: "), std::string::npos) << log;
    }
}

// Clients that hold what they get: 1,100 HTTP/2 connections that say nothing after
// their SETTINGS, and 8 that ask 128 ranges each with a window of zero. The server,
// with the 1,024 descriptors of an ordinary login, still answers others and leaves
// the application its files; then the peers run out of time and are closed.
TEST_F(VideoServerTest, HostileHttp2ClientsLeaveRoomAndRunOutOfTime) {
    unsigned short port = 0;
    {
        // The 1,024 soft limit applies only while the host starts, so the host inherits it. The
        // test raises its own limit afterwards, once login is destroyed.
        const OpenFileLimit login(1024);
        // The test itself opens 1,108 connections, so it needs a hard limit with room above that.
        if (login.hard() < 2048) GTEST_SKIP() << "the test itself needs more than 1,100 descriptors";
        port = start();
    }
    ASSERT_NE(port, 0) << host_->stderr_text();
    // The test's own limit goes up to the hard limit, so its own sockets do not count against the
    // host's.
    const OpenFileLimit ours(RLIM_INFINITY);
    const std::string bytes = pattern_bytes(1 << 20);
    write_file(media() / "clip.mp4", bytes);
    const std::string url = url_of("clip", media() / "clip.mp4");
    // path is the /video/<hash> part of the address, used both in the raw HTTP/2 requests and in
    // fetch.
    const std::string path = url.substr(url.find("/video/"));

    const auto began = std::chrono::steady_clock::now();
    std::vector<int> idle, stalled;
    // With zero requests, the bytes are only the connection preface and SETTINGS.
    const std::string hello = http2_client_bytes(65535, 0, path, port);
    for (int i = 0; i < 1100; ++i) idle.push_back(connect_and_send(port, hello));
    // A window of zero lets the server send headers but no body bytes for any of the 128 streams.
    const std::string greedy = http2_client_bytes(0, 128, path, port);
    for (int i = 0; i < 8; ++i) stalled.push_back(connect_and_send(port, greedy));
    // Every one of the 1,108 connections must have been made and its bytes sent.
    EXPECT_EQ(std::ranges::count(idle, -1) + std::ranges::count(stalled, -1), 0);

    // A normal client over either version still gets an exact range while those connections stay
    // open.
    for (const bool http2 : {false, true}) {
        const Fetched f =
            fetch("http://127.0.0.1:" + std::to_string(port) + path, {.headers = {"Range: bytes=100-199"}, .http2 = http2});
        EXPECT_EQ(f.status, 206) << f.error;
        EXPECT_TRUE(f.body == bytes.substr(100, 100)) << f.body.size() << " bytes";
    }
    // A call to the application, apart from the server, still succeeds.
    const Json saved = host_->call("set_enable_quality_selection", {{"enabled", true}});
    EXPECT_TRUE(saved["ok"].get<bool>()) << saved.dump();
    // Even with 1,108 client connections open, the host keeps fewer than 512 descriptors open.
    EXPECT_LT(open_descriptors(host_->pid()), 512u);

    // Idle ones within the idle timeout (30 s), stalled answers within the time a
    // peer has to take the next bytes (60 s), each with some slack.
    using namespace std::chrono_literals;
    EXPECT_EQ(wait_until_closed(idle, began + 40s), 0u);
    EXPECT_EQ(wait_until_closed(stalled, began + 75s), 0u);
    // wait_until_closed leaves the descriptors open, so the test closes them here.
    for (const int fd : idle) ::close(fd);
    for (const int fd : stalled) ::close(fd);
    // The server still answers after the connections are gone.
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/health").body, "OK");
}

// The server keeps a file open for a while after its answer; the path still decides
// what the next answer is.
TEST_F(VideoServerTest, AFileReplacedOrRemovedAfterItsAnswerIsSeenAtOnce) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    const fs::path file = media() / "clip.mp4";
    write_file(file, "first version");
    const std::string url = url_of("clip", file);
    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2" : "h1");
        // The original content is written back before each pass, because the previous pass
        // replaced and then removed it.
        write_file(file, "first version");
        EXPECT_EQ(fetch(url, {.headers = {}, .http2 = http2}).body, "first version");
        write_file(media() / "next.part", "the second, longer version");
        // rename puts a different file in place at the same path.
        fs::rename(media() / "next.part", file);
        const Fetched replaced = fetch(url, {.headers = {"Range: bytes=4-9"}, .http2 = http2});
        EXPECT_EQ(replaced.body, "second");
        // In "the second, longer version", bytes 4-9 are "second", and the total is 26 bytes.
        EXPECT_EQ(replaced.header("Content-Range"), "bytes 4-9/26");
        write_file(file, "cut");  // in place: the same file, shorter
        EXPECT_EQ(fetch(url, {.headers = {}, .http2 = http2}).body, "cut");
        // Once the path is gone, the answer is the "File not found" 404, not content from a file
        // the server still has open.
        fs::remove(file);
        const Fetched removed = fetch(url, {.headers = {}, .http2 = http2});
        EXPECT_EQ(removed.status, 404);
        EXPECT_EQ(removed.body, "File not found");
    }
}

// Between a file's answers the server looks at its path only when something on the
// way to it may have changed: every change below, to the file or to a folder above
// it, is seen by the very next request.
TEST_F(VideoServerTest, AChangeAnywhereOnAKeptFilesPathIsSeenByTheNextRequest) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    struct Case {
        const char* name;
        void (*change)(const fs::path& top, const fs::path& file);
        int status;
        const char* body;
        bool linked = false;  // the file has another name, elsewhere, from the start
    };
    // Each case changes something after two reads and states the status and body that the next
    // request should give.
    const Case cases[] = {
        {"the file grown in place",
         [](const fs::path&, const fs::path& file) { std::ofstream(file, std::ios::app) << " and more"; }, 200,
         "kept file and more"},
        {"the file cut through another name",
         [](const fs::path& top, const fs::path&) { fs::resize_file(top / "other-name.mp4", 4); }, 200, "kept", true},
        {"its folder renamed",
         [](const fs::path&, const fs::path& file) {
             // Renaming the folder leaves the file under a path other than the registered one.
             fs::rename(file.parent_path(), file.parent_path().parent_path() / "moved");
         },
         404, "File not found"},
        {"a folder above replaced by another holding another file",
         [](const fs::path& top, const fs::path& file) {
             // Moving folder "a" away, then writing the file again, creates new folders a/b and a
             // new file at the registered path.
             fs::rename(top / "a", top / "a-old");
             write_file(file, "another file");
         },
         200, "another file"},
        {"the file replaced by a link to another",
         [](const fs::path& top, const fs::path& file) {
             write_file(top / "elsewhere.mp4", "linked");
             fs::remove(file);
             fs::create_symlink(top / "elsewhere.mp4", file);
         },
         200, "linked"},
    };
    int n = 0;
    for (const bool http2 : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (http2 ? ", h2" : ", h1"));
            // Each case and version gets its own top folder and id; n counts across both passes,
            // so no folder or id is reused.
            const fs::path top = media() / ("case" + std::to_string(n));
            const fs::path file = top / "a" / "b" / "clip.mp4";
            write_file(file, "kept file");
            if (c.linked) fs::create_hard_link(file, top / "other-name.mp4");
            const std::string url = url_of("clip" + std::to_string(n++), file);
            ASSERT_EQ(fetch(url, {.headers = {}, .http2 = http2}).body, "kept file");
            ASSERT_EQ(fetch(url, {.headers = {}, .http2 = http2}).body, "kept file");  // from the kept file
            c.change(top, file);
            const Fetched after = fetch(url, {.headers = {}, .http2 = http2});
            EXPECT_EQ(after.status, c.status);
            EXPECT_EQ(after.body, c.body);
            // Content-Length must match the new content, which shows the size was read again.
            if (c.status == 200) EXPECT_EQ(after.header("Content-Length"), std::to_string(std::strlen(c.body)));
        }
}

// A file stays open a little after its answer for the next request; a video deleted
// meanwhile must give its space back even when no request comes after it.
TEST_F(VideoServerTest, AFileDeletedAfterItsAnswerIsClosedWithoutAnotherRequest) {
    ASSERT_NE(start(), 0) << host_->stderr_text();
    const fs::path file = media() / "gone.mp4";
    write_file(file, "soon deleted");
    ASSERT_EQ(fetch(url_of("gone", file), {.headers = {}, .http2 = false}).body, "soon deleted");
    fs::remove(file);
    // A deleted file's descriptor link reads as the old path with " (deleted)" appended, so a
    // prefix match still finds it.
    const auto holds_it = [&] {
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(host_->pid()) + "/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).string().starts_with(file.string())) return true;
        }
        return false;
    };
    // This first check shows that the server still had the file open when it was deleted.
    EXPECT_TRUE(holds_it()) << "the file was not kept open, so this shows nothing";
    bool held = true;
    // The check is polled every 100 ms, 300 times, for up to 30 seconds in all.
    for (int i = 0; i < 300 && held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held = holds_it();
    }
    EXPECT_FALSE(held) << "the deleted file is still open 30 s after its answer";
}

// The application itself starts with every descriptor the system allows it, so its
// clients and its own files do not share a login's 1,024.
TEST(OpenFileLimit, TheApplicationRaisesItsSoftLimitToTheHardOne) {
    // The application opens a window, so it needs a display.
    VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    TempDir home;
    const OpenFileLimit login(1024);
    if (login.hard() <= 1024) GTEST_SKIP() << "the hard limit leaves no room to raise the soft one into";
    // Nothing of the user's own: every folder the window's libraries use is the test's.
    std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display.name()}};
    for (const char* dir : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) env.emplace_back(dir, (home.path() / dir).string());
    // The application starts with a soft limit of 1,024, inherited from login.
    HostProcess app(home.path(), std::move(env), TRELVO_APP_PATH);
    // The Max open files line in /proc/<pid>/limits gives the soft limit and then the hard one;
    // both should equal the hard limit.
    const std::string wanted = std::to_string(login.hard()) + " " + std::to_string(login.hard());
    const std::string limits = "/proc/" + std::to_string(app.pid()) + "/limits";
    std::string seen;
    // The file is read every 50 ms, up to 200 times, for at most 10 seconds, until the raised
    // limit shows; tr squeezes the column padding to single spaces.
    for (int i = 0; i < 200 && seen.find(wanted) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = run_capture("grep 'Max open files' " + limits + " | tr -s ' '");
    }
    EXPECT_NE(seen.find("Max open files " + wanted + " files"), std::string::npos) << seen << app.stderr_text();
}
