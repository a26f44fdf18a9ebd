// One command round trip (get_settings): in-process through the shell's invoke and
// the dispatcher, and through trelvo-host's line protocol. Then the same call asked
// every 2 ms for as long as one many-call message is in flight (2,000 add_to_queue,
// or 10,000 is_video_downloaded over a library with 1,000 downloads): the median and
// the worst of its waits beside the message, against its floor: as many calls, one
// straight after another, with nothing else in flight, just after the message, in
// every round. The 10,000 checks last about 20 ms, so one round gives only a few
// waits: rounds go on until each row has at least kMinSamples of them, so that its
// worst is the worst of many, not of a handful.
// The calls of a message take turns with other commands, so the worst wait should
// stay far below 100 ms. A floor above the figure it bounds is a fault of the bench,
// said so in the label.
#include "host_client.hpp"
#include "offline_app.hpp"

#include <wvshell/message.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using wvshell::Json;

std::string get_settings(const wvshell::AppHandle& app) {
    std::promise<std::string> done;
    auto answer = done.get_future();
    app.invoke({"get_settings", Json::object(), {true, "main"},
                wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); })});
    return answer.get();
}

void BM_GetSettingsInProcess(benchmark::State& state) {
    bench_app::OfflineApp f;
    if (!f.start()) return state.SkipWithError("no application");
    for (auto _ : state) benchmark::DoNotOptimize(get_settings(*f.app));
}
BENCHMARK(BM_GetSettingsInProcess)->UseRealTime();

void BM_GetSettingsThroughHost(benchmark::State& state) {
    trelvo_test::TempDir home;
    bench_app::offline_tools(home.path() / TRELVO_IDENTIFIER_FOR_TESTS);
    trelvo_test::HostProcess host(home.path(), {{"TRELVO_VIDEO_SERVER_PORT", "0"}});
    host.call("get_settings");  // start-up is not part of the round trip
    for (auto _ : state) benchmark::DoNotOptimize(host.call("get_settings"));
}
BENCHMARK(BM_GetSettingsThroughHost)->UseRealTime();

// The page's many-call message of `count` calls, as its text.
std::string big_message(bool queue, int count, int round) {
    Json each = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string id = "r" + std::to_string(round) + "v" + std::to_string(i);
        if (queue)
            each.push_back({{"videoId", id},
                            {"videoUrl", "https://www.youtube.com/watch?v=" + id},
                            {"videoTitle", "Video " + id},
                            {"channelId", "https://www.youtube.com/@bench"},
                            {"channelName", "Bench"},
                            {"formatId", nullptr}});
        else each.push_back({{"videoId", "v" + std::to_string(i)}});
    }
    return Json{{"id", 1}, {"cmd", queue ? "add_to_queue" : "is_video_downloaded"}, {"each", each}}.dump();
}

// A library of 1,000 downloads for the checks, recorded in downloads.json.
void record_downloads(const std::filesystem::path& data, int count) {
    Json records = Json::object();
    std::filesystem::create_directories(data / "videos");
    for (int i = 0; i < count; ++i) {
        const std::string id = "v" + std::to_string(i * 10);
        const auto file = data / "videos" / (id + ".mp4");
        std::ofstream(file) << "x";
        records[id] = {{"video_id", id}, {"channel_id", "c"}, {"file_path", file.string()},
                       {"downloaded_at", "2024-01-01T00:00:00+00:00"}};
    }
    std::ofstream(data / "downloads.json") << records.dump();
}

// get_settings asked every `every` until `done` (or `count` times when there is none);
// each wait in ms goes into `waits`.
void sample_get_settings(const wvshell::AppHandle& app, std::vector<double>& waits, const std::future<void>* done,
                         std::chrono::milliseconds every, size_t count = 0) {
    for (size_t i = 0; done ? done->wait_for(std::chrono::seconds(0)) != std::future_status::ready : i < count; ++i) {
        const auto asked = Clock::now();
        benchmark::DoNotOptimize(get_settings(app));
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        std::this_thread::sleep_until(asked + every);
    }
}

constexpr size_t kMinSamples = 50;
constexpr int kMinRounds = 3;
// Often enough for several waits in the shortest message, seldom enough that the
// calls asked (each well under a millisecond) are not themselves the load.
constexpr std::chrono::milliseconds kEvery{2};

// range(0): 1 for 2,000 add_to_queue, 0 for 10,000 is_video_downloaded.
void GetSettingsBesideABigMessage(benchmark::State& state) {
    const bool queue = state.range(0) == 1;
    const int count = queue ? 2000 : 10000;
    bench_app::OfflineApp f;
    record_downloads(f.data, 1000);
    if (!f.start()) return state.SkipWithError("no application");
    std::vector<double> waits_ms, floor_ms, message_ms;
    int round = 0;
    // One round: the message with the call asked beside it, then its floor.
    const auto one_round = [&]() -> bool {
        std::ofstream(f.data / "queue.json") << "[]";
        const std::string text = big_message(queue, count, round++);
        std::promise<void> big_done;
        const auto done = big_done.get_future();
        const auto start = Clock::now();
        auto message = wvshell::parse_page_message(text);
        if (!message) return false;
        wvshell::invoke_message(*f.app, std::move(*message), {true, "main"},
                                wvshell::Reply([&big_done](bool, std::string) { big_done.set_value(); }));
        const size_t before = waits_ms.size();
        sample_get_settings(*f.app, waits_ms, &done, kEvery);
        done.wait();
        message_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The floor: as many calls with nothing else in flight, one straight after
        // another, so that no pool thread has gone to sleep in between.
        sample_get_settings(*f.app, floor_ms, nullptr, std::chrono::milliseconds(0), waits_ms.size() - before);
        return true;
    };
    for (auto _ : state)
        while (round < kMinRounds || waits_ms.size() < kMinSamples)
            if (!one_round()) return state.SkipWithError("the message did not parse");
    std::ranges::sort(waits_ms);
    std::ranges::sort(floor_ms);
    std::ranges::sort(message_ms);
    const auto median = [](const std::vector<double>& v) { return v.empty() ? 0 : v[v.size() / 2]; };
    const auto worst = [](const std::vector<double>& v) { return v.empty() ? 0 : v.back(); };
    state.counters["get_settings_ms_median"] = median(waits_ms);
    state.counters["get_settings_ms_worst"] = worst(waits_ms);
    state.counters["floor_ms_median"] = median(floor_ms);
    state.counters["floor_ms_worst"] = worst(floor_ms);
    state.counters["median_ratio"] = median(waits_ms) / median(floor_ms);
    state.counters["worst_ratio"] = worst(waits_ms) / worst(floor_ms);
    state.counters["samples"] = static_cast<double>(waits_ms.size());
    state.counters["rounds"] = round;
    state.counters["message_ms_median"] = median(message_ms);
    if (median(floor_ms) > median(waits_ms) || worst(floor_ms) > worst(waits_ms))
        state.SetLabel("FAULT OF THE BENCH: the floor is above the waits it bounds");
}
// One iteration holds all the rounds; the counters are the figures.
BENCHMARK(GetSettingsBesideABigMessage)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
