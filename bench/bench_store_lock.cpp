// get_settings, through trelvo-host's line protocol, sent right after 32 add_to_queue
// calls: once with queue.json's lock free, so that the changes flush the file to disk
// one after another, and once while another process holds the lock (a copy of the
// application that is stopped or stuck in a change), so that they wait for it. A read
// takes no lock, so neither should hold it up: each figure is a ratio over its floor,
// the least that read costs, the same call with nothing else asked for. The three
// take turns in every round, on one host.
// The holder lets the lock go once get_settings has answered, or after 3 s at the
// latest, so a core that waits for the lock on the threads every command needs shows
// about 3 s. Another copy holds queue.lock throughout, so that the host never serves
// the queue and no download's changes run beside the figures.
// TRELVO_BENCH_HOST names another trelvo-host build (an older one), measured in a
// second row of its own.
#include "host_client.hpp"
#include "offline_app.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using trelvo_test::Json;

constexpr int kChanges = 32;

std::filesystem::path other_host() {
    const char* other = std::getenv("TRELVO_BENCH_HOST");
    return other && *other ? other : "";
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Json queue_entry(const std::string& id) {
    return {{"videoId", id},      {"videoUrl", "https://www.youtube.com/watch?v=" + id}, {"videoTitle", "Video " + id},
            {"channelId", "UC1"}, {"channelName", "Bench"}};
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

// range(0): 0 for this build's host, 1 for TRELVO_BENCH_HOST's.
void GetSettingsAfterQueueChanges(benchmark::State& state) {
    const std::filesystem::path program = state.range(0) == 0 ? TRELVO_HOST_PATH : other_host();
    if (program.empty()) return state.SkipWithError("TRELVO_BENCH_HOST is not set");
    trelvo_test::TempDir home;
    const auto data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    bench_app::offline_tools(data);
    trelvo_test::LockFileHolder server(data / "queue.lock");
    if (!server.held()) return state.SkipWithError("queue.lock could not be taken");
    trelvo_test::HostProcess host(home.path(), {{"TRELVO_VIDEO_SERVER_PORT", "0"}}, program);
    host.call("get_settings");  // start-up is not part of the figure

    std::vector<double> alone_ms, synced_ms, held_ms;
    int round = 0;
    // The read alone; then after the changes, with the lock free or held elsewhere.
    auto measure = [&](bool changes, bool held) {
        std::ofstream(data / "queue.json") << "[]";  // every round's changes on the same file
        std::optional<trelvo_test::LockFileHolder> holder;
        if (held) {
            holder.emplace(data / "queue.json.lock");
            if (!holder->held()) return false;
        }
        std::vector<int> adds;
        for (int i = 0; changes && i < kChanges; ++i)
            adds.push_back(host.send("add_to_queue", queue_entry("r" + std::to_string(round) + "v" + std::to_string(i))));
        std::promise<void> answered;
        std::thread release;
        if (held)
            release = std::thread([&holder, answer = answered.get_future()] {
                answer.wait_for(std::chrono::seconds(3));
                holder->release();
            });
        const auto asked = Clock::now();
        const Json reply = host.call("get_settings");
        const double took = ms_since(asked);
        answered.set_value();
        if (release.joinable()) release.join();
        for (const int id : adds) host.wait_reply(id);
        (changes ? (held ? held_ms : synced_ms) : alone_ms).push_back(took);
        return reply.value("ok", false);
    };
    for (auto _ : state) {
        constexpr std::pair<bool, bool> kTurns[] = {{false, false}, {true, false}, {true, true}};
        for (const auto& [changes, held] : kTurns)
            if (!measure(changes, held)) return state.SkipWithError("get_settings failed, or the lock was not had");
        ++round;
    }
    const double floor = median(alone_ms);
    state.counters["floor_ms_median"] = floor;
    state.counters["after_changes_ms_median"] = median(synced_ms);
    state.counters["after_changes_ratio"] = median(synced_ms) / floor;
    state.counters["lock_held_ms_median"] = median(held_ms);
    state.counters["lock_held_ratio"] = median(held_ms) / floor;
    state.counters["after_changes_ms_worst"] = *std::ranges::max_element(synced_ms);
    state.counters["lock_held_ms_worst"] = *std::ranges::max_element(held_ms);
    if (floor > median(synced_ms) || floor > median(held_ms))
        state.SetLabel("FAULT OF THE BENCH: the floor is above a figure it bounds");
}
BENCHMARK(GetSettingsAfterQueueChanges)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
