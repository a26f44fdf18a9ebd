// A queue download's output lines end to end (line read, "download-progress"
// emitted, entry rewritten, "queue-updated" emitted, seen by the page's side of
// trelvo-host), with the yt-dlp stand-in printing as fast as it can and 10, 100 or
// 1,000 other entries in queue.json; side by side with the floor: the bare
// progress-line change of the same queue.
#include <benchmark/benchmark.h>

#include "host_client.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "test_ytdlp_support.hpp"

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace trelvo_lib;
using nlohmann::json;

const std::string kWatch = "https://www.youtube.com/watch?v=";

std::vector<QueueItem> other_entries(std::int64_t count) {
    std::vector<QueueItem> items;
    for (std::int64_t i = 0; i < count; ++i)
        items.push_back({"old" + std::to_string(i), kWatch + "old" + std::to_string(i),
                         "A fairly long finished video title number " + std::to_string(i), "UC1", "Some Channel",
                         QueueItemStatus::Completed, "Completed", std::nullopt, std::nullopt});
    return items;
}

void BM_QueueDownloadLines(benchmark::State& state) {
    const std::int64_t others = state.range(0), lines = state.range(1);
    for (auto _ : state) {
        trelvo_test::TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER;
        fs::create_directories(home.path() / "Videos");
        trelvo_test::FakeYtDlp fake(data / "yt-dlp");
        trelvo_test::write_text(data / "ffmpeg", "");
        fake.respond(json::array({{{"operand", kWatch + "bench"},
                                   {"steps", json::array({{{"progress", lines}}, {{"write", "mp4"}}})}}}));
        auto items = other_entries(others);
        items.push_back({"bench", kWatch + "bench", "Bench", "UC1", "Chan", QueueItemStatus::Queued, "Queued",
                         std::nullopt, std::nullopt});
        // Both in place before the host starts: its worker serves the entry at once.
        if (!QueueStore::create_in(data).value()->save_queue(items) ||
            !SettingsStore::create_in(data).value()->set_download_directory((home.path() / "Videos").string()))
            state.SkipWithError("set-up");
        trelvo_test::HostProcess host(home.path());
        // The worker's "queue-updated" at the start, then per line "download-progress"
        // and "queue-updated". The waits look at the count only: they run on every event.
        const std::size_t first_line = 2, last_line = 1 + 2 * static_cast<std::size_t>(lines);
        host.wait_events([&](const auto& e) { return e.size() >= first_line; }, std::chrono::minutes(5));
        const auto start = std::chrono::steady_clock::now();
        host.wait_events([&](const auto& e) { return e.size() >= last_line; }, std::chrono::minutes(30));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["lines_per_second"] = static_cast<double>(lines - 1) / seconds;
    }
}

void BM_FloorQueueLineChange(benchmark::State& state) {
    trelvo_test::TempDir home;
    auto store = QueueStore::create_in(home.path()).value();
    auto items = other_entries(state.range(0));
    items.push_back({"bench", kWatch + "bench", "Bench", "UC1", "Chan", QueueItemStatus::Downloading, "",
                     std::nullopt, std::nullopt});
    if (!store->save_queue(items)) state.SkipWithError("queue");
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string line = "[download]  " + std::to_string(i++ % 100) + ".0% of 1.00MiB at 1.00MiB/s";
        if (!store->update_queue_item("bench", QueueOutputLine{line})) state.SkipWithError("update");
    }
    state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FloorQueueLineChange)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueDownloadLines)
    ->Args({10, 20000})
    ->Args({100, 20000})
    ->Args({1000, 20000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
