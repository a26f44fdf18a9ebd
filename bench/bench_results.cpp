// get_videos answered from the cache through the in-process dispatcher, side by
// side with its floor: reading the same cache file and turning it into the answer in
// place, its layout taken as known and nothing checked, on the pool that reads the
// file for the command, with the text handed back to the caller as the answer is.
// Beside them a generic minifier of the file, which checks nothing either.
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
#include <functional>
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

// The end of the string whose opening quote is at `p`: past its closing quote, found
// sixteen bytes at a time.
const char* string_end(const char* p, const char* end) {
    const char* q = p + 1;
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
        if (q >= end || *q == '"') return std::min(q + 1, end);
        q += 2;  // an escape
    }
}

// The floor, the least a compact answer from the file costs: the file's layout taken as known
// (the writer's, with every field of the fixture's videos a text), nothing of it
// checked; each value found whole and moved in one piece, each key's layout put as
// its compact form, in the text's own bytes. A generic minifier is no floor: it must
// look at every byte of the layout, which a reader that knows it need not.
void copy_known_layout(std::string& text, const std::vector<std::pair<std::string, std::string>>& openings) {
    if (text == "[]") return;
    const char* p = text.data() + 2;  // "[\n"
    const char* const end = text.data() + text.size();
    char* const start = text.data();
    char* to = start + 1;
    for (;;) {
        p += 2;  // "  "
        for (const auto& [pretty, compact] : openings) {
            p += pretty.size();
            std::memcpy(to, compact.data(), compact.size());
            to += compact.size();
            const char* const value_end = string_end(p, end);
            std::memmove(to, p, static_cast<std::size_t>(value_end - p));
            to += value_end - p;
            p = value_end;
        }
        p += 4;  // "\n  }"
        *to++ = '}';
        if (p < end && *p == ',') {
            p += 2;
            *to++ = ',';
            continue;
        }
        *to++ = ']';
        break;
    }
    text.resize(static_cast<std::size_t>(to - start));
}

// The answer as any minifier makes it: whitespace outside strings dropped, in the
// text's own bytes, each string found as above and moved in one piece, the layout
// between strings copied a byte at a time, each whitespace byte written over by the
// next. It checks nothing either, but looks at every byte of the layout.
void minify(std::string& text) {
    static constexpr auto kept = [] {
        std::array<unsigned char, 256> t{};
        t.fill(1);
        t[' '] = t['\n'] = t['\r'] = t['\t'] = 0;
        return t;
    }();
    const char* p = text.data();
    const char* const end = p + text.size();
    char* const start = text.data();
    char* to = start;
    while (p < end) {
        while (p < end && *p != '"') {
            *to = *p;
            to += kept[static_cast<unsigned char>(*p++)];
        }
        if (p == end) break;
        const char* const q = string_end(p, end);
        std::memmove(to, p, static_cast<std::size_t>(q - p));
        to += q - p;
        p = q;
    }
    text.resize(static_cast<std::size_t>(to - start));
}

// The layout before each field's value in the pretty and the compact form, by the
// record's own field table.
std::vector<std::pair<std::string, std::string>> video_openings() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto record = trelvo_lib::to_json(trelvo_lib::Video{});
    for (const auto& [name, value] : record.items()) {
        const bool first = out.empty();
        out.emplace_back(std::string(first ? "{\n    \"" : ",\n    \"") + name + "\": ",
                         std::string(first ? "{\"" : ",\"") + name + "\":");
    }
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
        minify(**text);
        benchmark::DoNotOptimize((*text)->data());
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
    const auto openings = video_openings();
    // Read and made into the answer on the pool, as the command reads its file.
    const auto on_pool = [&](auto make) {
        std::promise<std::string> done;
        auto answer = done.get_future();
        boost::asio::post(f.app->runtime().blocking_pool(), [&done, &f, &make] {
            auto text = trelvo_lib::read_file_bytes(f.cache_file);
            make(**text);
            done.set_value(std::move(**text));
        });
        return answer.get();
    };
    auto floor_text = [&] { return on_pool([&](std::string& text) { copy_known_layout(text, openings); }); };
    auto minified_text = [&] { return on_pool([](std::string& text) { minify(text); }); };
    auto answer_text = [&] {
        std::promise<std::string> done;
        auto answer = done.get_future();
        f.app->invoke({"get_videos", {{"url", kUrl}}, {true, "main"},
                       wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); })});
        return answer.get();
    };
    // The floor makes the very text the command answers with, or it bounds other work.
    const std::string answer = answer_text();
    if (floor_text() != answer || minified_text() != answer)
        return state.SkipWithError("the floor's text is not the answer");
    const auto timed = [](auto make, std::vector<double>& into) {
        const auto start = Clock::now();
        const std::string text = make();
        benchmark::DoNotOptimize(text.data());
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    std::vector<double> minify_us;
    const std::function<void()> sides[] = {[&] { timed(floor_text, floor_us); },
                                           [&] { timed(answer_text, answer_us); },
                                           [&] { timed(minified_text, minify_us); }};
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < std::size(sides); ++k) sides[(first + k) % std::size(sides)]();
        first = (first + 1) % std::size(sides);
    }
    state.counters["floor_us"] = median(floor_us);
    state.counters["answer_us"] = median(answer_us);
    state.counters["ratio"] = median(answer_us) / median(floor_us);
    state.counters["minify_us"] = median(minify_us);
    state.counters["ratio_to_minify"] = median(answer_us) / median(minify_us);
    if (median(floor_us) > median(answer_us)) state.SetLabel("FAULT OF THE BENCH: the floor is above the command");
}

}  // namespace

// Long enough for a few dozen rounds of the longest list.
BENCHMARK(GetVideosBesideTheFloor)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadAndDumpATree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadAndMinifyCacheFile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(GetVideosFromCache)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
