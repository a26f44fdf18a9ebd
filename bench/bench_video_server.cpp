// The loopback video server against Debian's nginx serving the same file on loopback,
// side by side in one run: whole-file throughput of a 1 GiB file, the server's CPU
// time and the time to last byte for a 4 KiB range at its middle (h2load over
// HTTP/1.1, one request at a time on one connection), 64 concurrent clients
// reading random 1 MiB ranges over HTTP/1.1 and h2c, and h2load's 20,000 requests
// over 20 connections of 1, 10 and 100 streams at once. Prints each figure and the
// ratio to nginx's, and the server's resident memory and open descriptors before and
// during the transfers; then what 25,600 HTTP/2 streams whose clients read nothing
// add to the server's memory. With TRELVO_BENCH_STRACE set, also the system calls each
// server makes for a 4 KiB range, counted by strace.
#include "app_window.hpp"
#include "bench_support.hpp"
#include "host_client.hpp"
#include "http_fetch.hpp"
#include "library/downloads.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sstream>
#include <fstream>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileSize = 1ull << 30;

// One keep-alive connection; the body is counted, not kept.
class Client {
public:
    explicit Client(bool http2) : curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void* seen) {
            *static_cast<std::uint64_t*>(seen) += s * n;
            return s * n;
        });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &received_);
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                         http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    }
    ~Client() { curl_easy_cleanup(curl_); }

    // Bytes received; 0 on failure.
    std::uint64_t get(const std::string& url, const std::string& range = {}) {
        received_ = 0;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
        if (curl_easy_perform(curl_) != CURLE_OK) return 0;
        return received_;
    }

private:
    CURL* curl_;
    std::uint64_t received_ = 0;
};

// Times in seconds (the small range: microseconds a request), lower is better.
struct Figures {
    double whole_s = 0;
    double small_cpu_us = 0;
    double small_latency_us = 0;
    double concurrent_h1_s = 0;
    double concurrent_h2_s = 0;
    double h2load_m1_s = 0;
    double h2load_m10_s = 0;
    double h2load_m100_s = 0;
};

// h2load's runs: the streams each connection keeps open at once, and their figure.
constexpr std::pair<int, double Figures::*> kH2loadRuns[] = {
    {1, &Figures::h2load_m1_s}, {10, &Figures::h2load_m10_s}, {100, &Figures::h2load_m100_s}};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double whole_file(const std::string& url) {
    Client c(false);
    const auto start = Clock::now();
    const auto n = c.get(url);
    if (n != kFileSize) std::fprintf(stderr, "whole file: %llu bytes\n", static_cast<unsigned long long>(n));
    return seconds(Clock::now() - start);
}

// CPU time the processes have used so far, in seconds: every thread's, live or ended.
double cpu_seconds(const std::vector<int>& pids) {
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_end = text.rfind(')');  // the command's name may hold spaces
        if (name_end == std::string::npos) continue;
        std::istringstream fields(text.substr(name_end + 1));
        std::string skipped;
        for (int field = 3; field < 14; ++field) fields >> skipped;
        unsigned long long user = 0, system = 0;
        fields >> user >> system;
        total += static_cast<double>(user + system) / tick;
    }
    return total;
}

// The process and its children: nginx's master and the workers that serve.
std::vector<int> with_children(int pid) {
    std::vector<int> pids{pid};
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_end = text.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(text.substr(name_end + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == pid) pids.push_back(std::stoi(name));
    }
    return pids;
}

struct Server {
    std::string url, h2_url;
    int pid = -1;
    bool children = false;  // the workers that serve are its children
    std::vector<int> pids() const { return children ? with_children(pid) : std::vector<int>{pid}; }
};

struct SmallRange {
    double cpu_us = -1;      // the server's CPU time a request
    double latency_us = -1;  // the median request's time to its last byte
};

// Requests a round: at some 50 us of CPU each, the clock ticks of /proc (10 ms) come to
// a percent of the round.
constexpr int kSmallRequests = 20000;

std::string small_range_command(const std::string& url, int requests, const std::string& log) {
    const std::uint64_t mid = kFileSize / 2;
    return "h2load --h1 -n " + std::to_string(requests + 1) + " -c 1 -m 1" +
           (log.empty() ? std::string() : " --log-file='" + log + "'") + " -H 'Range: bytes=" + std::to_string(mid) +
           "-" + std::to_string(mid + 4095) + "' '" + url + "' 2>&1";
}

// h2load over HTTP/1.1 on one kept-alive connection, one request at a time, for a
// 4 KiB range at the middle: the server's CPU time over the run a request, and the
// median of each request's time to its last byte as h2load's per-request log has it
// (libcurl's own overhead would hide the servers').
SmallRange small_range(const Server& server) {
    TempDir scratch;
    const fs::path log = scratch.path() / "requests.tsv";
    const std::vector<int> pids = server.pids();
    const double cpu_before = cpu_seconds(pids);
    const std::string out = run_capture(small_range_command(server.url, kSmallRequests, log.string()));
    const double cpu = cpu_seconds(pids) - cpu_before;
    std::vector<double> us;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // start (µs since the epoch), status, microseconds to the end of the answer
        const auto first = line.find('\t'), second = line.find('\t', first + 1);
        if (second == std::string::npos || line.compare(first + 1, second - first - 1, "206") != 0) continue;
        us.push_back(std::strtod(line.c_str() + second + 1, nullptr));
    }
    if (us.size() != kSmallRequests + 1) {
        std::fprintf(stderr, "h2load --h1 %s: %zu answers of 206\n%s\n", server.url.c_str(), us.size(), out.c_str());
        return {};
    }
    us.erase(us.begin());  // the first one opened the connection
    std::ranges::sort(us);
    return {cpu * 1e6 / kSmallRequests, us[us.size() / 2]};
}

// Whether strace has attached to every thread of the processes.
bool traced(const std::vector<int>& pids) {
    for (const int pid : pids)
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::ifstream in(task.path() / "status");
            bool found = false;
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("TracerPid:")) {
                    found = std::strtol(line.c_str() + std::strlen("TracerPid:"), nullptr, 10) != 0;
                    break;
                }
            if (!found) return false;
        }
    return true;
}

// The system calls the server makes for one 4 KiB range, from `strace -c -f` over
// 2,000 of them: the total a request and the calls that make it up.
std::string system_calls_a_request(const Server& server) {
    constexpr int kRequests = 2000;
    TempDir scratch;
    const fs::path summary = scratch.path() / "strace.txt";
    std::vector<std::string> args{"strace", "-c", "-f", "-o", summary.string()};
    const std::vector<int> pids = server.pids();
    for (const int pid : pids) {
        args.push_back("-p");
        args.push_back(std::to_string(pid));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t strace = -1;
    const int spawned = posix_spawnp(&strace, "strace", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "strace could not be started";
    bool attached = false;
    for (int i = 0; i < 1000 && !(attached = traced(pids)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (attached) run_capture(small_range_command(server.url, kRequests, {}));
    ::kill(strace, SIGINT);
    ::waitpid(strace, nullptr, 0);
    if (!attached) return "strace did not attach";
    // "% time  seconds  usecs/call  calls  [errors]  syscall", one line a call.
    std::ifstream in(summary);
    std::vector<std::pair<double, std::string>> calls;
    double total = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() < 5 || words.back() == "total" || words.back() == "syscall") continue;
        char* end = nullptr;
        const double n = std::strtod(words[3].c_str(), &end);
        if (end == words[3].c_str()) continue;
        calls.emplace_back(n / kRequests, words.back());
        total += n / kRequests;
    }
    std::ranges::sort(calls, std::greater<>());
    char text[64];
    std::snprintf(text, sizeof text, "%.1f:", total);
    std::string out = text;
    for (const auto& [n, name] : calls) {
        if (n < 0.05) continue;
        std::snprintf(text, sizeof text, " %s %.1f", name.c_str(), n);
        out += text;
    }
    return out;
}

double concurrent_ranges(const std::string& url, bool http2) {
    constexpr int kClients = 64, kRequests = 16;
    constexpr std::uint64_t kRange = 1 << 20;
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            auto kept = std::make_unique<Client>(http2);
            for (int i = 0; i < kRequests; ++i) {
                const std::uint64_t from = random() % (kFileSize - kRange);
                // libcurl does not reuse an easy handle's h2c connection for a second
                // ranged request: each h2c request has a connection of its own.
                if (http2 && i > 0) kept = std::make_unique<Client>(http2);
                total += kept->get(url, std::to_string(from) + "-" + std::to_string(from + kRange - 1));
            }
        });
    for (auto& t : threads) t.join();
    const auto elapsed = Clock::now() - start;
    if (total != kClients * kRequests * kRange)
        std::fprintf(stderr, "%s: %llu of %llu bytes arrived\n", url.c_str(), static_cast<unsigned long long>(total.load()),
                     static_cast<unsigned long long>(kClients * kRequests * kRange));
    return seconds(elapsed);
}

// h2load's "finished in" time, which it writes in s, ms or us, whichever reads best
// (a run under a second is in ms); none for another form.
double h2load_seconds(const char* text) {
    char* unit = nullptr;
    const double value = std::strtod(text, &unit);
    const std::string_view rest(unit);
    if (rest.starts_with("ms")) return value / 1e3;
    if (rest.starts_with("us")) return value / 1e6;
    if (rest.starts_with("s")) return value;
    return -1;
}

// h2load's streams at once: 20 connections of `streams` streams each, 20,000 requests
// for one 64 KiB range. Every request must succeed with a 2xx answer; the time it
// took, or a negative value when some did not.
double h2load(const std::string& url, int streams) {
    const std::uint64_t mid = kFileSize / 2;
    const std::string command = "h2load -n 20000 -c 20 -m " + std::to_string(streams) + " -H 'Range: bytes=" +
                                std::to_string(mid) + "-" + std::to_string(mid + (64 << 10) - 1) + "' '" + url +
                                "' 2>&1";
    const std::string out = run_capture(command);
    const bool all = out.find("20000 succeeded, 0 failed, 0 errored, 0 timeout") != std::string::npos &&
                     out.find("status codes: 20000 2xx") != std::string::npos;
    const auto at = out.find("finished in ");
    if (!all || at == std::string::npos) {
        std::fprintf(stderr, "h2load %s:\n%s\n", url.c_str(), out.c_str());
        return -1;
    }
    const double seconds = h2load_seconds(out.c_str() + at + std::strlen("finished in "));
    if (seconds < 0) std::fprintf(stderr, "h2load %s: no time it took in\n%s\n", url.c_str(), out.c_str());
    return seconds;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// Each figure alternates between the two servers, round by round (who goes first
// alternates too), and keeps each one's median: on a shared machine, load that comes
// and goes then meets both alike.
constexpr int kRounds = 5;
// The small range's figures differ by a few microseconds a request: more rounds.
constexpr int kSmallRounds = 11;

std::pair<Figures, Figures> measure(const Server& ours, const Server& reference) {
    std::pair<Figures, Figures> result;
    auto interleave = [&](double Figures::*field, auto figure) {
        std::vector<double> a, b;
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                a.push_back(figure(ours));
                b.push_back(figure(reference));
            } else {
                b.push_back(figure(reference));
                a.push_back(figure(ours));
            }
        }
        // A failed h2load run counts as failed in the figure, whatever the others did.
        result.first.*field = std::ranges::min(a) < 0 ? -1 : median(a);
        result.second.*field = std::ranges::min(b) < 0 ? -1 : median(b);
    };
    // TRELVO_BENCH_FIGURES: the names of the figures to measure (whole, small, h1, h2,
    // h2load, and stalled: the memory of streams nobody reads), for a look at one of
    // them; all of them when unset.
    const char* chosen = std::getenv("TRELVO_BENCH_FIGURES");
    auto wanted = [chosen](std::string_view name) {
        if (!chosen) return true;
        const std::string_view list = chosen;
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t end = std::min(list.find(',', at), list.size());
            if (list.substr(at, end - at) == name) return true;
            at = end + 1;
        }
        return false;
    };
    if (wanted("whole")) interleave(&Figures::whole_s, [](const Server& s) { return whole_file(s.url); });
    if (wanted("small")) {
        std::vector<double> cpu[2], latency[2];
        for (int round = 0; round < kSmallRounds; ++round)
            for (int turn = 0; turn < 2; ++turn) {
                const int which = (round + turn) % 2;  // who goes first alternates
                const SmallRange r = small_range(which == 0 ? ours : reference);
                cpu[which].push_back(r.cpu_us);
                latency[which].push_back(r.latency_us);
            }
        const auto figure = [](const std::vector<double>& v) { return std::ranges::min(v) < 0 ? -1 : median(v); };
        result.first.small_cpu_us = figure(cpu[0]);
        result.first.small_latency_us = figure(latency[0]);
        result.second.small_cpu_us = figure(cpu[1]);
        result.second.small_latency_us = figure(latency[1]);
    }
    if (wanted("h1"))
        interleave(&Figures::concurrent_h1_s, [](const Server& s) { return concurrent_ranges(s.url, false); });
    if (wanted("h2"))
        interleave(&Figures::concurrent_h2_s, [](const Server& s) { return concurrent_ranges(s.h2_url, true); });
    if (wanted("h2load"))
        for (const auto& run : kH2loadRuns)
            interleave(run.second, [streams = run.first](const Server& s) { return h2load(s.h2_url, streams); });
    return result;
}

// An HTTP/2 client that reads nothing: 128 GETs of 1 MiB ranges of `path`.
std::string greedy_http2_client(unsigned short port, const std::string& path) {
    std::vector<std::string> ranges;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t from = (kFileSize / 256) * static_cast<std::uint64_t>(i);
        ranges.push_back("bytes=" + std::to_string(from) + "-" + std::to_string(from + (1 << 20) - 1));
    }
    return http2_get_bytes(65535, ranges, "127.0.0.1:" + std::to_string(port), path);
}

// 200 such clients (25,600 streams): the server's resident memory once it has sent
// what their sockets take (it stops growing), over its memory before, in KiB; the
// connections then close.
long stalled_streams_kib(int pid, unsigned short port, const std::string& path) {
    const long before = rss_kib(pid);
    const std::string request = greedy_http2_client(port, path);
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    long peak = before, last = -1;
    for (int quiet = 0, i = 0; quiet < 5 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long now = rss_kib(pid);
        quiet = now <= last + 256 ? quiet + 1 : 0;
        last = now;
        peak = std::max(peak, now);
    }
    for (const int fd : fds) ::close(fd);
    return peak - before;
}

std::size_t open_descriptors(int pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TempDir home;
    const fs::path media = home.path() / "media";
    fs::create_directories(media);
    bench_support::write_random_file(media / "big.mp4", kFileSize);
    const fs::path data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    for (const char* tool : {"yt-dlp", "ffmpeg"}) {
        fs::create_directories(data);
        std::ofstream(data / tool);
    }
    auto store = trelvo_lib::DownloadsStore::create_in(data);
    (void)(*store)->add_download({"big", "adhoc", (media / "big.mp4").string(), "2024-05-01T10:00:00+00:00"});

    // TRELVO_BENCH_HOST: another build of the host, to set figures of two builds side by side.
    const char* other_host = std::getenv("TRELVO_BENCH_HOST");
    // The host gets the 1,024 descriptors of an ordinary login, whatever this shell allows.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit login = saved;
    login.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &login);
    HostProcess host(home.path(), {{"TRELVO_VIDEO_SERVER_PORT", "0"}}, other_host ? other_host : TRELVO_HOST_PATH);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const unsigned short port = wait_for_video_server(host);
    const std::string address = host.call("get_video_url", {{"videoId", "big"}})["result"];
    const std::string ours = "http://127.0.0.1:" + std::to_string(port) + address.substr(address.find("/video/"));
    bench_support::Nginx nginx(home.path(), media, {.workers = "auto", .connections = 1024, .http = "  tcp_nopush on;\n", .http2 = true});

    // Both read from the page cache: one full read first.
    Client(false).get(nginx.url("/big.mp4"));

    const long rss_before = rss_kib(host.pid());
    const std::size_t fds_before = open_descriptors(host.pid());
    std::atomic<long> rss_peak{rss_before};
    std::atomic<std::size_t> fds_peak{fds_before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak.load(), rss_kib(host.pid()));
            fds_peak = std::max(fds_peak.load(), open_descriptors(host.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Server trelvo_server{ours, ours, host.pid()};
    const Server nginx_server{nginx.url("/big.mp4"), nginx.url("/big.mp4", true), nginx.pid(), true};
    const auto [trelvo, reference] = measure(trelvo_server, nginx_server);
    sampling = false;
    sampler.join();
    const char* figures = std::getenv("TRELVO_BENCH_FIGURES");
    const long stalled_kib = !figures || std::string_view(figures).find("stalled") != std::string_view::npos
                                 ? stalled_streams_kib(host.pid(), port, ours.substr(ours.find("/video/")))
                                 : -1;

    std::printf("medians of %d interleaved rounds (the 4 KiB range: %d of %d requests); ratio: trelvo's time over "
                "nginx's (lower is better)\n",
                kRounds, kSmallRounds, kSmallRequests);
    std::printf("%-48s %12s %12s %8s\n", "figure", "trelvo", "nginx", "ratio");
    auto row = [](const char* name, double a, double b) {
        if (a == 0 && b == 0) return;  // not measured
        std::printf("%-48s %12.4f %12.4f %8.2f\n", name, a, b, a / b);
    };
    row("whole 1 GiB file, s", trelvo.whole_s, reference.whole_s);
    row("4 KiB range, kept alive: server CPU a request, us", trelvo.small_cpu_us, reference.small_cpu_us);
    row("4 KiB range, kept alive: median latency, us", trelvo.small_latency_us, reference.small_latency_us);
    if (std::getenv("TRELVO_BENCH_STRACE")) {
        std::printf("4 KiB range, system calls a request under strace -c -f:\n");
        std::printf("  trelvo %s\n", system_calls_a_request(trelvo_server).c_str());
        std::printf("  nginx  %s\n", system_calls_a_request(nginx_server).c_str());
    }
    row("64 clients x 16 x 1 MiB ranges, HTTP/1.1, s", trelvo.concurrent_h1_s, reference.concurrent_h1_s);
    row("64 clients x 16 x 1 MiB ranges, h2c, s", trelvo.concurrent_h2_s, reference.concurrent_h2_s);
    for (const auto& [streams, field] : kH2loadRuns) {
        const double a = trelvo.*field, b = reference.*field;
        if (a < 0 || b < 0)
            std::printf("h2load -n 20000 -c 20 -m %d, 64 KiB ranges: some requests failed (trelvo %s, nginx %s)\n",
                        streams, a < 0 ? "failed" : "all 2xx", b < 0 ? "failed" : "all 2xx");
        else
            row(("h2load -n 20000 -c 20 -m " + std::to_string(streams) + ", 64 KiB, all 2xx, s").c_str(), a, b);
    }
    std::printf("video server resident memory: %ld KiB before, %ld KiB at most while serving\n", rss_before,
                rss_peak.load());
    std::printf("video server open descriptors: %zu before, %zu at most while serving\n", fds_before,
                fds_peak.load());
    if (stalled_kib >= 0)
        std::printf("200 h2c clients x 128 streams of 1 MiB, none read: %ld KiB more resident memory\n", stalled_kib);
    host.finish();
    return 0;
}
