// A queue download's output lines end to end (line read, "download-progress"
// emitted, entry rewritten, "queue-updated" emitted, seen by the page's side of
// trelvo-host), with the yt-dlp stand-in printing as fast as it can and 10, 100 or
// 1,000 other entries in queue.json; side by side with the floor: the bare
// progress-line change of the same queue.
#include <benchmark/benchmark.h>

#include "host_client.hpp"
#include "library/downloads.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "test_ytdlp_support.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

// Not a time but a count: over 120 downloads that fail, are cancelled, have their
// yt-dlp killed or succeed, each beside a file that another title's conversion or
// the user writes while it runs ("Mr" beside "Mr. Bean.mp3", "Vol" beside
// "Vol. 2.mp3", "Talk" beside "Talk.en.srt", "Lecture" beside
// "Lecture.notes.txt"), how many of those files were removed or taken as the
// download's own. The floor is 0. TRELVO_BENCH_HOST names another trelvo-host to
// run against (an older build, for the figure before a change).
void BM_FilesBesideDownloadsRemovedOrTaken(benchmark::State& state) {
    constexpr int kRounds = 120, kAtOnce = 8;
    const struct {
        const char* title;
        const char* earlier;  // an earlier download in the folder, whose companion appears meanwhile
        const char* theirs;   // the file that appears while the download runs
    } pairs[] = {{"Mr", "Mr. Bean", "Mr. Bean.mp3"},
                 {"Vol", "Vol. 2", "Vol. 2.mp3"},
                 {"Talk", nullptr, "Talk.en.srt"},
                 {"Lecture", nullptr, "Lecture.notes.txt"}};
    enum Mode { fail, cancel, kill, succeed };
    const char* program = std::getenv("TRELVO_BENCH_HOST");
    for (auto _ : state) {
        trelvo_test::TempDir home;
        const fs::path data = home.path() / TRELVO_IDENTIFIER, videos = home.path() / "Videos";
        fs::create_directories(videos);
        trelvo_test::FakeYtDlp fake(data / "yt-dlp");
        trelvo_test::write_text(data / "ffmpeg", "");
        auto gate = [&](int r) { return (home.path() / ("gate-" + std::to_string(r))).string(); };
        auto pid_file = [&](int r) { return (home.path() / ("pid-" + std::to_string(r))).string(); };
        json answers = json::array();
        for (int r = 0; r < kRounds; ++r) {
            const Mode mode = static_cast<Mode>(r % 4);
            json script = json::array({{{"pid", pid_file(r)}}});
            if (mode == succeed) script.push_back({{"write", "mp4"}});
            else script.insert(script.end(), {{{"write", "f137.mp4"}}, {{"write", "f140.m4a.part"}}});
            script.push_back({{"out", "written"}});
            if (mode == cancel || mode == kill) script.push_back({{"sleep", 60}});
            else script.push_back({{"wait_for", gate(r)}});
            if (mode == fail) script.push_back({{"err", "ERROR: unable to download video data: HTTP Error 403"}});
            answers.push_back({{"operand", kWatch + "v" + std::to_string(r)},
                               {"steps", script},
                               {"exit", mode == fail ? 1 : 0}});
        }
        fake.respond(answers);
        if (!SettingsStore::create_in(data).value()->set_download_directory(videos.string()))
            state.SkipWithError("set-up");
        trelvo_test::HostProcess host(home.path(), {}, program ? fs::path(program) : fs::path(TRELVO_HOST_PATH));
        auto downloads = DownloadsStore::create_in(data).value();
        std::int64_t lost = 0, taken = 0, watched = 0, earlier_lost = 0;
        for (int from = 0; from < kRounds; from += kAtOnce) {
            std::vector<int> calls;
            for (int r = from; r < from + kAtOnce; ++r) {
                const auto& pair = pairs[(r / 4) % 4];
                const fs::path chan = videos / ("Run " + std::to_string(r));
                fs::create_directories(chan);
                if (pair.earlier) {
                    const fs::path earlier = chan / (std::string(pair.earlier) + ".mp4");
                    trelvo_test::write_text(earlier, "an earlier download");
                    (void)downloads->add_download({"e" + std::to_string(r), "UC1", earlier.string(),
                                                   "2024-01-01T00:00:00+00:00"});
                }
                const std::string id = "v" + std::to_string(r);
                calls.push_back(host.send("download_video", {{"videoUrl", kWatch + id}, {"formatId", ""},
                                                             {"videoId", id}, {"channelId", "UC1"},
                                                             {"channelName", "Run " + std::to_string(r)},
                                                             {"videoTitle", pair.title}}));
            }
            // Each has written its pieces; then the other file appears, then the download ends.
            host.wait_events(
                [&](const auto& events) {
                    return std::ranges::count_if(events, [](const auto& e) {
                               return e["event"] == "download-progress" && e["payload"]["line"] == "written";
                           }) >= from + kAtOnce;
                },
                std::chrono::minutes(2));
            for (int r = from; r < from + kAtOnce; ++r) {
                const fs::path chan = videos / ("Run " + std::to_string(r));
                trelvo_test::write_text(chan / pairs[(r / 4) % 4].theirs, "theirs");
                ++watched;
                switch (static_cast<Mode>(r % 4)) {
                    case cancel: host.call("cancel_download", {{"videoId", "v" + std::to_string(r)}}); break;
                    case kill: {
                        int pid = 0;
                        std::ifstream(pid_file(r)) >> pid;
                        if (pid > 0) ::kill(pid, SIGKILL);
                        break;
                    }
                    default: trelvo_test::write_text(gate(r), "");
                }
            }
            for (int call : calls) host.wait_reply(call, std::chrono::minutes(2));
            auto records = downloads->get_downloads().value_or(DownloadMap{});
            for (int r = from; r < from + kAtOnce; ++r) {
                const auto& pair = pairs[(r / 4) % 4];
                const fs::path chan = videos / ("Run " + std::to_string(r));
                const fs::path theirs = chan / pair.theirs;
                if (trelvo_test::read_text(theirs) != "theirs") ++lost;
                // Recorded wrongly: a download that wrote no whole file recorded, or one
                // recorded under another name than its own.
                auto own = records.find("v" + std::to_string(r));
                if (own != records.end() && (static_cast<Mode>(r % 4) != succeed ||
                                             own->second.file_path != (chan / (std::string(pair.title) + ".mp4")).string()))
                    ++taken;
                if (pair.earlier && trelvo_test::read_text(chan / (std::string(pair.earlier) + ".mp4")) !=
                                        "an earlier download")
                    ++earlier_lost;
            }
        }
        state.counters["rounds"] = kRounds;
        state.counters["files_beside"] = static_cast<double>(watched);
        state.counters["removed_or_taken"] = static_cast<double>(lost);
        state.counters["recorded_wrongly"] = static_cast<double>(taken);
        state.counters["earlier_videos_lost"] = static_cast<double>(earlier_lost);
    }
}

BENCHMARK(BM_FilesBesideDownloadsRemovedOrTaken)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
