// A long mixed load on one trelvo-host, the way a user's session meets it over hours,
// to see whether the host's memory levels off and is given back: queue changes,
// channel listings (get_videos), the grid's file checks in messages of 2,000 calls
// over the page's bridge, HTTP/1.1 range requests on kept-alive connections, h2c
// requests from h2load, and requests the video server refuses. The host's resident
// memory, threads and descriptors are sampled every 10 s while the load runs and for
// a while after it stops.
//
// TRELVO_SOAK_MINUTES: minutes of load (60 unless set); TRELVO_SOAK_REST_SECONDS:
// sampling after the load (120 unless set); TRELVO_BENCH_HOST: another build of the
// host; TRELVO_SOAK_LOG: a file for the samples besides standard output.
// Everything goes to loopback; every loop is paced, so its requests are bounded in
// count as well as in time.
#include "app_window.hpp"
#include "bench_support.hpp"
#include "host_client.hpp"
#include "library/downloads.hpp"
#include "library/video_cache.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace trelvo_test;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kBigSize = 64ull << 20;
constexpr int kDownloads = 4000;  // half of the grid's checks find a download
constexpr int kChecks = 2000;     // calls in one message of file checks
constexpr int kChannels = 5;
constexpr int kChannelVideos = 300;
constexpr int kQueueIds = 50;

std::string video_id(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "v%010d", i);
    return id;
}

std::string channel_url(int i) { return "https://www.youtube.com/@SoakChannel" + std::to_string(i); }

double env_number(const char* name, double otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtod(value, nullptr) : otherwise;
}

// What the loads have done, and how much of it failed.
struct Counters {
    std::atomic<std::uint64_t> calls{0}, checks{0}, h1{0}, h2{0}, refused{0}, failures{0};
};

// Runs `step` at most `per_second` times a second until `stop`; a step that throws
// counts as a failure and the loop goes on with a fresh `setup`.
template <class Setup, class Step>
void paced(const std::atomic<bool>& stop, double per_second, Counters& counters, Setup setup, Step step) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
    auto next = Clock::now();
    while (!stop) {
        try {
            auto state = setup();
            while (!stop) {
                step(state);
                next += period;
                const auto now = Clock::now();
                if (next > now) std::this_thread::sleep_for(next - now);
                else next = now;  // behind: no burst to catch up
            }
        } catch (const std::exception& e) {
            if (counters.failures++ < 20) std::fprintf(stderr, "soak: %s\n", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// The page's bridge: a WebSocket to the host's loopback front end, one message at a
// time, the events the host sends meanwhile read and dropped.
class Bridge {
public:
    Bridge(unsigned short port, const std::string& token) : ws_(io_) {
        ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
        ws_.read_message_max(256 << 20);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/__wvshell/bridge?token=" + token);
    }

    // The answer's result; throws when the call failed.
    Json ask(Json message) {
        const int id = next_id_++;
        message["id"] = id;
        ws_.write(asio::buffer(message.dump()));
        for (;;) {
            buffer_.clear();
            ws_.read(buffer_);
            Json answer = Json::parse(beast::buffers_to_string(buffer_.data()));
            if (!answer.contains("id") || answer["id"] != id) continue;
            if (answer["ok"] != true) throw std::runtime_error(message["cmd"].get<std::string>() + ": " + answer.dump());
            return std::move(answer["result"]);
        }
    }
    Json call(const std::string& cmd, Json args) { return ask({{"cmd", cmd}, {"args", std::move(args)}}); }

private:
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    beast::flat_buffer buffer_;
    int next_id_ = 1;
};

// One kept-alive HTTP/1.1 connection; the body is counted, not kept.
class Client {
public:
    Client() : curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void* seen) {
            *static_cast<std::uint64_t*>(seen) += s * n;
            return s * n;
        });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &received_);
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    }
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The answer's status, 0 when the request failed.
    long get(const std::string& url, const std::string& range) {
        received_ = 0;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
        long status = 0;
        if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    std::uint64_t received() const { return received_; }

private:
    CURL* curl_;
    std::uint64_t received_ = 0;
};

// Sends `request` on a fresh connection and reads the answer's status line; "" when
// the connection closed without one.
std::string raw_exchange(unsigned short port, const std::string& request) {
    const int fd = bench_support::connect_loopback(port);
    if (fd < 0) return {};
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

long proc_status(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
}

std::size_t open_descriptors(int pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The data folder as a library of downloads leaves it: `kDownloads` recorded files and
// one large one, and the cached listings of a few channels.
void make_library(const fs::path& home, const fs::path& data) {
    const fs::path media = home / "media";
    fs::create_directories(media);
    bench_support::write_random_file(media / "big.mp4", kBigSize);
    fs::create_directories(data);
    for (const char* tool : {"yt-dlp", "ffmpeg"}) std::ofstream(data / tool) << "";
    trelvo_lib::DownloadMap records;
    records["big"] = {"big", "adhoc", (media / "big.mp4").string(), "2024-05-01T10:00:00+00:00"};
    for (int i = 0; i < kDownloads; ++i) {
        const std::string id = video_id(2 * i);
        const std::string file = (media / (id + ".mp4")).string();
        std::ofstream(file) << std::string(4096 + i, 'x');
        records[id] = {id, "channel", file, "2024-01-01T00:00:00+00:00"};
    }
    auto store = trelvo_lib::DownloadsStore::create_in(data);
    if (!store || !(*store)->save_downloads(records)) std::fprintf(stderr, "soak: cannot write the downloads\n");
    auto cache = trelvo_lib::VideoCache::create_in(data);
    for (int c = 0; cache && c < kChannels; ++c) {
        std::vector<trelvo_lib::Video> videos;
        for (int v = 0; v < kChannelVideos; ++v) {
            const std::string id = video_id(c * kChannelVideos + v);
            videos.push_back({id, "A video title of ordinary length, number " + std::to_string(v),
                              "https://www.youtube.com/watch?v=" + id, "A description that runs on for a while.",
                              "2024-01-01T00:00:00+00:00", "https://i.ytimg.com/vi/" + id + "/hqdefault.jpg"});
        }
        (void)(*cache)->cache_videos(channel_url(c), videos);
    }
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const double minutes = env_number("TRELVO_SOAK_MINUTES", 60);
    const double rest_s = env_number("TRELVO_SOAK_REST_SECONDS", 120);
    const char* other_host = std::getenv("TRELVO_BENCH_HOST");
    const char* log_path = std::getenv("TRELVO_SOAK_LOG");
    std::ofstream log_file;
    if (log_path && *log_path) log_file.open(log_path);

    TempDir home;
    const fs::path data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    make_library(home.path(), data);
    // The host's log goes nowhere: an hour of it is no part of the host's memory.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    HostProcess host(home.path(), {{"TRELVO_VIDEO_SERVER_PORT", "0"}}, other_host ? other_host : TRELVO_HOST_PATH,
                     {"--serve"}, null_fd);
    std::string serving;
    if (!host.wait_lines([&](const std::vector<std::string>& lines) {
            for (const auto& l : lines)
                if (l.find("\"serving\"") != std::string::npos) serving = Json::parse(l)["serving"];
            return !serving.empty();
        })) {
        std::fprintf(stderr, "soak: the host serves no page\n");
        return 1;
    }
    const unsigned short bridge_port =
        static_cast<unsigned short>(std::stoi(serving.substr(serving.rfind(':') + 1)));
    const std::string token = serving.substr(serving.find("?token=") + 7);
    // A bridge that reads no more would hold the host's events for it: closed at once.
    const std::string big = Bridge(bridge_port, token).call("get_video_url", {{"videoId", "big"}});
    const std::string origin = big.substr(0, big.find("/video/"));
    const unsigned short video_port = static_cast<unsigned short>(std::stoi(origin.substr(origin.rfind(':') + 1)));

    const long at_rest = rss_kib(host.pid());
    Counters counters;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loads;
    auto bridge = [&] { return std::make_unique<Bridge>(bridge_port, token); };

    // Queue changes: an entry added, the queue read, another removed, over a few ids.
    loads.emplace_back([&] {
        int round = 0;
        paced(stop, 10, counters, bridge, [&](auto& b) {
            const std::string id = "q" + std::to_string(round % kQueueIds);
            b->call("add_to_queue", {{"videoId", id},
                                     {"videoUrl", "https://www.youtube.com/watch?v=" + id},
                                     {"videoTitle", "Queued video " + id},
                                     {"channelId", "UCsoak"},
                                     {"channelName", "Soak channel"}});
            b->call("get_queue", Json::object());
            b->call("remove_from_queue", {{"videoId", "q" + std::to_string((round + kQueueIds / 2) % kQueueIds)}});
            counters.calls += 3;
            ++round;
        });
    });
    // Channel listings from the cache.
    loads.emplace_back([&] {
        int round = 0;
        paced(stop, 5, counters, bridge, [&](auto& b) {
            if (b->call("get_videos", {{"url", channel_url(round++ % kChannels)}}).size() != kChannelVideos)
                throw std::runtime_error("get_videos: a short list");
            ++counters.calls;
        });
    });
    // The grid's file checks: 2,000 ids, then the paths of those downloaded, and the
    // address of one of them, which the HTTP/1.1 loads then fetch.
    std::mutex small_mutex;
    std::vector<std::string> small_urls;
    loads.emplace_back([&] {
        int round = 0;
        paced(stop, 2.5, counters, bridge, [&](auto& b) {
            Json each = Json::array();
            const int first = (round * kChecks) % (2 * kDownloads);
            for (int i = 0; i < kChecks; ++i) each.push_back({{"videoId", video_id((first + i) % (2 * kDownloads))}});
            const Json found = b->ask({{"cmd", "is_video_downloaded"}, {"each", each}});
            Json downloaded = Json::array();
            for (std::size_t i = 0; i < found["results"].size(); ++i)
                if (found["results"][i] == true) downloaded.push_back(each[i]);
            if (downloaded.size() != kChecks / 2) throw std::runtime_error("is_video_downloaded: a wrong count");
            const Json paths = b->ask({{"cmd", "get_download_path"}, {"each", downloaded}});
            if (paths["results"].size() != downloaded.size()) throw std::runtime_error("get_download_path: short");
            const std::string url = b->call("get_video_url", downloaded[round % downloaded.size()]);
            {
                std::lock_guard lock(small_mutex);
                if (small_urls.size() < 1000) small_urls.push_back(url);
                else small_urls[round % small_urls.size()] = url;
            }
            counters.checks += kChecks + downloaded.size();
            ++round;
        });
    });
    // HTTP/1.1 ranges on kept-alive connections, mostly of the large file.
    for (int t = 0; t < 3; ++t)
        loads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            paced(stop, 500, counters, [] { return std::make_unique<Client>(); }, [&](auto& c) {
                std::string url = big;
                if (random() % 16 == 0) {
                    std::lock_guard lock(small_mutex);
                    if (!small_urls.empty()) url = small_urls[random() % small_urls.size()];
                }
                const std::uint64_t size = url == big ? kBigSize : 4096;
                const std::uint64_t length = 1 + random() % std::min<std::uint64_t>(size, 64 << 10);
                const std::uint64_t from = random() % (size - length + 1);
                if (c->get(url, std::to_string(from) + "-" + std::to_string(from + length - 1)) != 206 ||
                    c->received() != length)
                    throw std::runtime_error("a range came back wrong: " + url);
                ++counters.h1;
            });
        });
    // h2c: rounds of h2load, many streams on a few connections.
    loads.emplace_back([&] {
        int round = 0;
        paced(stop, 0.25, counters, [] { return 0; }, [&](int&) {
            const std::uint64_t from = (static_cast<std::uint64_t>(round++) * 7919 * 4096) % (kBigSize - (32 << 10));
            const std::string out = run_capture("h2load -n 1000 -c 4 -m 16 -H 'Range: bytes=" + std::to_string(from) +
                                                "-" + std::to_string(from + (32 << 10) - 1) + "' '" + big + "' 2>&1");
            if (out.find("1000 succeeded, 0 failed, 0 errored, 0 timeout") == std::string::npos)
                throw std::runtime_error("h2load: " + out.substr(0, 2000));
            counters.h2 += 1000;
        });
    });
    // Requests the server refuses or does not know, each on its own connection.
    loads.emplace_back([&] {
        const std::string host_line = "Host: 127.0.0.1:" + std::to_string(video_port) + "\r\n";
        const std::string path = big.substr(big.find("/video/"));
        const std::vector<std::pair<std::string, std::string>> refusals = {
            {"GET /video/0000000000000000 HTTP/1.1\r\n" + host_line + "\r\n", "HTTP/1.1 404"},
            {"POST " + path + " HTTP/1.1\r\n" + host_line + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 405"},
            {"GET " + path + " HTTP/1.1\r\n" + host_line + "X-Long: " + std::string(64 << 10, 'a') + "\r\n\r\n",
             "HTTP/1.1 431"},
            {"POST " + path + " HTTP/1.1\r\n" + host_line + "Content-Length: 99999999999\r\n\r\n", "HTTP/1.1 413"},
            {"GET " + path + " HTTP/1.1\r\n" + host_line + host_line + "\r\n", "HTTP/1.1 400"},
        };
        std::size_t round = 0;
        paced(stop, 20, counters, [] { return 0; }, [&](int&) {
            const auto& [request, expected] = refusals[round++ % refusals.size()];
            const std::string status = raw_exchange(video_port, request);
            if (!status.starts_with(expected)) throw std::runtime_error("refusal answered \"" + status + "\"");
            ++counters.refused;
        });
    });

    const auto start = Clock::now();
    const auto load_end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    const auto rest_end = load_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rest_s));
    auto emit = [&](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (log_file) log_file << line << '\n' << std::flush;
    };
    emit("seconds\tload\trss_kib\tthreads\tfds\tbridge_calls\tfile_checks\th1_ranges\th2_requests\trefusals\tfailures");
    std::vector<std::pair<double, long>> samples;
    auto sample = [&](bool loaded) {
        const double at = std::chrono::duration<double>(Clock::now() - start).count();
        const long rss = rss_kib(host.pid());
        samples.emplace_back(at, rss);
        char line[256];
        std::snprintf(line, sizeof line, "%.0f\t%s\t%ld\t%ld\t%zu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu", at,
                      loaded ? "on" : "off", rss, proc_status(host.pid(), "Threads"), open_descriptors(host.pid()),
                      static_cast<unsigned long long>(counters.calls.load()),
                      static_cast<unsigned long long>(counters.checks.load()),
                      static_cast<unsigned long long>(counters.h1.load()),
                      static_cast<unsigned long long>(counters.h2.load()),
                      static_cast<unsigned long long>(counters.refused.load()),
                      static_cast<unsigned long long>(counters.failures.load()));
        emit(line);
    };
    sample(true);
    for (auto next = start + std::chrono::seconds(10); next <= rest_end; next += std::chrono::seconds(10)) {
        if (next > load_end && !stop) {
            std::this_thread::sleep_until(load_end);
            stop = true;
            for (auto& t : loads) t.join();
            sample(false);
        }
        std::this_thread::sleep_until(next);
        sample(next <= load_end);
    }
    if (!stop) {
        stop = true;
        for (auto& t : loads) t.join();
    }

    // The resident memory nearest each mark.
    auto at = [&](double seconds) {
        long best = -1;
        double distance = 1e18;
        for (const auto& [t, rss] : samples)
            if (std::abs(t - seconds) < distance) distance = std::abs(t - seconds), best = rss;
        return best;
    };
    // Beside the floor: the host as it started, before any load.
    const double load_s = minutes * 60;
    char part[96];
    std::snprintf(part, sizeof part, "resident memory, MiB (times the host's at rest, %.1f MiB):", at_rest / 1024.0);
    std::string summary = part;
    auto mark = [&](const char* name, double seconds) {
        std::snprintf(part, sizeof part, " %s %.1f (%.2f);", name, at(seconds) / 1024.0,
                      static_cast<double>(at(seconds)) / static_cast<double>(at_rest));
        summary += part;
    };
    for (const auto& [name, seconds] : {std::pair{"1 min", 60.0}, {"15 min", 900.0}, {"30 min", 1800.0}, {"60 min", 3600.0}})
        if (seconds <= load_s) mark(name, seconds);
    mark("end of load", load_s);
    if (rest_s >= 60) mark("1 min after", load_s + 60);
    summary += " failures " + std::to_string(counters.failures.load());
    emit(summary);
    host.finish();
    ::close(null_fd);
    return counters.failures == 0 ? 0 : 1;
}
