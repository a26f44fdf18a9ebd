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
#include <bit>
#include <cstring>
#include <chrono>
#include <future>

#include <emmintrin.h>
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
// A string is found whole, sixteen bytes at a time, and copied in one piece, as the
// fastest writer of the answer copies its pieces; the few bytes of layout between
// two strings are copied without a branch, each whitespace byte then written over by
// the next. The answer is written into room made once for it. No check of any kind:
// a scan that did less would not find the strings' ends.
std::string minify(std::string_view text) {
    static constexpr auto kept = [] {
        std::array<unsigned char, 256> t{};
        t.fill(1);
        t[' '] = t['\n'] = t['\r'] = t['\t'] = 0;
        return t;
    }();
    std::string out;
    out.resize_and_overwrite(text.size(), [text](char* to, std::size_t) {
        const char* p = text.data();
        const char* const end = p + text.size();
        char* const start = to;
        while (p < end) {
            while (p < end && *p != '"') {
                *to = *p;
                to += kept[static_cast<unsigned char>(*p++)];
            }
            if (p == end) break;
            const char* q = p + 1;  // the string's end: its closing quote
            for (;;) {
                while (q + 16 <= end) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(
                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
                    if (stops != 0) {
                        q += std::countr_zero(stops);
                        break;
                    }
                    q += 16;
                }
                while (q < end && *q != '"' && *q != '\\') ++q;
                if (q >= end || *q == '"') break;
                q += 2;  // an escape
            }
            q = std::min(q + 1, end);
            std::memcpy(to, p, static_cast<std::size_t>(q - p));
            to += q - p;
            p = q;
        }
        return static_cast<std::size_t>(to - start);
    });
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
    auto floor_text = [&] {
        std::promise<std::string> done;
        auto answer = done.get_future();
        boost::asio::post(f.app->runtime().blocking_pool(), [&done, &f] {
            auto text = trelvo_lib::read_file_bytes(f.cache_file);
            done.set_value(minify(**text));
        });
        return answer.get();
    };
    auto answer_text = [&] {
        std::promise<std::string> done;
        auto answer = done.get_future();
        f.app->invoke({"get_videos", {{"url", kUrl}}, {true, "main"},
                       wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); })});
        return answer.get();
    };
    // The floor makes the very text the command answers with, or it bounds other work.
    if (floor_text() != answer_text()) return state.SkipWithError("the floor's text is not the answer");
    const auto timed = [](auto make, std::vector<double>& into) {
        const auto start = Clock::now();
        const std::string text = make();
        benchmark::DoNotOptimize(text.data());
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    auto time_floor = [&] { timed(floor_text, floor_us); };
    auto time_answer = [&] { timed(answer_text, answer_us); };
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

// Long enough for a few dozen rounds of the longest list.
BENCHMARK(GetVideosBesideTheFloor)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadAndDumpATree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadAndMinifyCacheFile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(GetVideosFromCache)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
