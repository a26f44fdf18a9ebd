// Turning yt-dlp listings into videos, side by side with the bare JSON parse of the
// same document: the parse is the floor, everything above it is ours.
#include "commands/youtube.hpp"
#include "youtube/rss_handler.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;

// Builds one flat-listing entry. Every field is fixed except those derived from i, and the
// description is description_size copies of 'd', so that argument sets most of the entry's size.
json entry(int i, std::size_t description_size) {
    char id[16];
    // The id is "v" followed by i zero-padded to ten digits: eleven characters plus the
    // terminator, which fits the 16-byte buffer. For example, i = 42 gives "v0000000042".
    std::snprintf(id, sizeof id, "v%010d", i);
    return {{"_type", "url"},
            {"ie_key", "Youtube"},
            {"id", id},
            {"url", std::string("https://www.youtube.com/watch?v=") + id},
            {"title", "Video number " + std::to_string(i) + " with a title of ordinary length"},
            {"description", std::string(description_size, 'd')},
            {"duration", 612.0},
            {"channel_id", "UCaaaaaaaaaaaaaaaaaaaaaa"},
            {"channel", "Bench Channel"},
            {"uploader_id", "@bench"},
            {"view_count", 123456 + i},
            {"upload_date", "20240131"},
            {"timestamp", 1706659200 + i},
            {"thumbnails",
             {{{"url", std::string("https://i.ytimg.com/vi/") + id + "/hqdefault.jpg?sqp=a"}, {"height", 94}, {"width", 168}},
              {{"url", std::string("https://i.ytimg.com/vi/") + id + "/hqdefault.jpg?sqp=b"}, {"height", 188}, {"width", 336}}}}};
}

std::string listing(int entries, std::size_t description_size) {
    json doc = {{"_type", "playlist"},
                {"id", "UUaaaaaaaaaaaaaaaaaaaaaa"},
                {"title", "Uploads from Bench Channel"},
                {"channel", "Bench Channel"},
                {"description", "A channel for benchmarks."},
                {"thumbnails", {{{"url", "https://yt3.example/avatar=s900"}}}},
                {"entries", json::array()}};
    // Entries are appended in order, so their ids run from v0000000000 up to entries - 1.
    for (int i = 0; i < entries; ++i) doc["entries"].push_back(entry(i, description_size));
    // dump() with no indent gives compact JSON on one line with no spaces.
    return doc.dump();
}

const std::string& flat_200() {
    // Built once on first use and shared by BareParse200 and PlaylistListing200, so both read the
    // same text: 200 entries with 160-byte descriptions.
    static const std::string text = listing(200, 160);
    return text;
}

// About 5 MB: a long page listing with full descriptions.
const std::string& page_5mb() {
    static const std::string text = listing(2800, 1400);
    return text;
}

void BareParse200(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(flat_200()));
    // Multiplying the text size by the iteration count lets the report give throughput, comparable
    // across each pair because both read the same text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flat_200().size()));
}

void PlaylistListing200(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(trelvo_lib::rss_handler::parse_playlist_listing(flat_200(), "PLx"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flat_200().size()));
}

void BareParse5MB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(page_5mb()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page_5mb().size()));
}

void PageListing5MB(benchmark::State& state) {
    for (auto _ : state) {
        // The parse stays inside the loop, so this figure covers BareParse5MB's work plus the
        // extraction.
        auto videos = trelvo_lib::commands::extract_videos_from_json(json::parse(page_5mb()));
        benchmark::DoNotOptimize(videos);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page_5mb().size()));
}

}  // namespace

// The small listing is reported in microseconds and the 5 MB page in milliseconds.
BENCHMARK(BareParse200)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlaylistListing200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareParse5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(PageListing5MB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
