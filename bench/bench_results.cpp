// get_videos answered from the cache through the in-process dispatcher, side by
// side with the floor: reading the same cache file and minifying it, on the pool that
// reads the file for the command, with the text handed back to the caller as the
// answer is.
#include "json/json_file.hpp"
#include "library/video_cache.hpp"
#include "offline_app.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>

#include <malloc.h>

namespace {

std::vector<trelvo_lib::Video> videos(int count) {
    std::vector<trelvo_lib::Video> out;
    for (int i = 0; i < count; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "v%010d", i);
        out.push_back({id, "Video number " + std::to_string(i) + " with a title of \"ordinary\" length",
                       std::string("https://www.youtube.com/watch?v=") + id,
                       "A description of ordinary length for the video, with a line break\nand some more text. "
                       "Links: https://example.com/page?ref=" + std::to_string(i),
                       "2024-01-31T12:00:00+00:00", std::string("https://i.ytimg.com/vi/") + id + "/hqdefault.jpg"});
    }
    return out;
}

// Whitespace outside strings dropped: the least a compact answer from the file costs.
// Runs are found with a table and copied whole, as any writer of the answer copies
// its pieces; a byte at a time, the floor would cost more than the path it bounds.
std::string minify(std::string_view text) {
    // 1: whitespace, 2: quote, 3: backslash.
    static constexpr auto kinds = [] {
        std::array<unsigned char, 256> t{};
        t[' '] = t['\n'] = t['\r'] = t['\t'] = 1;
        t['"'] = 2;
        t['\\'] = 3;
        return t;
    }();
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    bool in_string = false;
    while (p < end) {
        const unsigned char kind = kinds[static_cast<unsigned char>(*p)];
        if (kind == 0 || (in_string && kind == 1)) {
            ++p;
        } else if (kind == 1) {
            out.append(run, p);
            run = ++p;
        } else if (kind == 2) {
            in_string = !in_string;
            ++p;
        } else {
            p += 2;  // an escape inside a string
        }
    }
    out.append(run, std::min(p, end));
    return out;
}

const char* kUrl = "https://www.youtube.com/@bench/videos";

struct Fixture {
    bench_app::OfflineApp offline;
    std::optional<wvshell::App>& app = offline.app;
    std::filesystem::path cache_file;

    explicit Fixture(int count) {
        if (!offline.start()) return;
        auto cache = app->state<trelvo_lib::VideoCache>();
        if (!cache->cache_videos(kUrl, videos(count))) app.reset();
        cache_file = cache->get_cache_path_for_channel(kUrl);
    }
};

void GetVideosFromCache(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    if (!f.app) return state.SkipWithError("no application");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::promise<std::string> done;
        auto answer = done.get_future();
        f.app->invoke({"get_videos", {{"url", kUrl}}, {true, "main"},
                       wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); })});
        const std::string body = answer.get();
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void ReadAndMinifyCacheFile(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    if (!f.app) return state.SkipWithError("no application");
    for (auto _ : state) {
        auto text = trelvo_lib::read_file_bytes(f.cache_file);
        const std::string minified = minify(**text);
        benchmark::DoNotOptimize(minified.data());
    }
}

// What the answer cost before it was written from the records: the same read,
// then a tree built from the records and dumped.
void ReadAndDumpATree(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    if (!f.app) return state.SkipWithError("no application");
    auto cache = f.app->state<trelvo_lib::VideoCache>();
    for (auto _ : state) {
        auto list = cache->get_cached_videos(kUrl);
        wvshell::Json tree = wvshell::Json::array();
        for (const auto& video : **list) tree.push_back(trelvo_lib::to_json(video));
        const std::string text = trelvo_lib::compact_json(tree);
        benchmark::DoNotOptimize(text.data());
    }
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// Both sides in one loop, taking turns at going first: with answers of a few MB,
// what the allocator gives back and faults in again swings either side alone by
// several times between runs, and taking turns puts both under the same weather.
void GetVideosBesideTheFloor(benchmark::State& state) {
    // Megabyte blocks from fresh mappings, and memory handed back to the system
    // after each free, would make each side pay page faults by where and in which
    // order it frees, not by what it does: every block comes from, and stays in,
    // the allocator's own arenas.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    Fixture f(static_cast<int>(state.range(0)));
    if (!f.app) return state.SkipWithError("no application");
    using Clock = std::chrono::steady_clock;
    std::vector<double> floor_us, answer_us;
    // The command reads the file on the blocking pool and its answer's text is freed
    // here: the floor's text is made and freed the same way, so both take their
    // megabytes from the same allocator arenas and fault in the same fresh pages
    // (made and freed on this thread alone, the floor would pay faults the answer never
    // sees, and come out several times slower than the path it bounds).
    auto time_floor = [&] {
        const auto start = Clock::now();
        std::promise<std::string> done;
        auto answer = done.get_future();
        boost::asio::post(f.app->runtime().blocking_pool(), [&done, &f] {
            auto text = trelvo_lib::read_file_bytes(f.cache_file);
            done.set_value(minify(**text));
        });
        const std::string minified = answer.get();
        benchmark::DoNotOptimize(minified.data());
        floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    auto time_answer = [&] {
        const auto start = Clock::now();
        std::promise<std::string> done;
        auto answer = done.get_future();
        f.app->invoke({"get_videos", {{"url", kUrl}}, {true, "main"},
                       wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); })});
        const std::string body = answer.get();
        benchmark::DoNotOptimize(body.data());
        answer_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    bool floor_first = true;
    for (auto _ : state) {
        if (floor_first) time_floor(), time_answer();
        else time_answer(), time_floor();
        floor_first = !floor_first;
    }
    state.counters["floor_us"] = median(floor_us);
    state.counters["answer_us"] = median(answer_us);
    state.counters["ratio"] = median(answer_us) / median(floor_us);
}

}  // namespace

BENCHMARK(GetVideosBesideTheFloor)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadAndDumpATree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadAndMinifyCacheFile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(GetVideosFromCache)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
