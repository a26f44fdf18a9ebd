// get_settings while 32 add_to_queue calls wait for queue.json's lock file, which
// another process holds (a copy of the application that is stopped or stuck in a
// change), through trelvo-host's line protocol. The floors, measured beside it: the
// same call alone, and sent right after 32 add_to_queue calls with the lock free. The holder lets the lock go after 3 s, so a
// core that waits for the lock on the threads every command needs shows about 3 s.
// TRELVO_BENCH_HOST names another trelvo-host build to measure (an older one).
#include "host_client.hpp"
#include "offline_app.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using trelvo_test::Json;

std::filesystem::path host_program() {
    const char* other = std::getenv("TRELVO_BENCH_HOST");
    return other && *other ? other : TRELVO_HOST_PATH;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Json queue_entry(const std::string& id) {
    return {{"videoId", id},      {"videoUrl", "https://www.youtube.com/watch?v=" + id}, {"videoTitle", "Video " + id},
            {"channelId", "UC1"}, {"channelName", "Bench"}};
}

// range(0): how many add_to_queue calls go first; range(1): 1 when another process
// holds the lock meanwhile.
void GetSettingsWhileChangesWaitOnALockHeldElsewhere(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    const bool held = state.range(1) == 1;
    trelvo_test::TempDir home;
    const auto data = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    bench_app::offline_tools(data);
    trelvo_test::HostProcess host(home.path(), {{"TRELVO_VIDEO_SERVER_PORT", "0"}}, host_program());
    host.call("get_settings");  // start-up is not part of the figure
    std::vector<double> waits_ms;
    int round = 0;
    for (auto _ : state) {
        std::vector<int> adds;
        std::optional<trelvo_test::LockFileHolder> holder;
        std::thread release;
        if (held) {
            holder.emplace(data / "queue.json.lock");
            if (!holder->held()) return state.SkipWithError("the lock could not be taken");
        }
        for (int i = 0; i < waiting; ++i)
            adds.push_back(host.send("add_to_queue", queue_entry("r" + std::to_string(round) + "v" + std::to_string(i))));
        if (held) {
            release = std::thread([&holder] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                holder->release();
            });
        }
        const auto asked = Clock::now();
        const Json reply = host.call("get_settings");
        waits_ms.push_back(ms_since(asked));
        if (!reply.value("ok", false)) state.SkipWithError("get_settings failed");
        if (release.joinable()) release.join();
        for (const int id : adds) host.wait_reply(id);
        ++round;
    }
    std::ranges::sort(waits_ms);
    state.counters["get_settings_ms_median"] = waits_ms[waits_ms.size() / 2];
    state.counters["get_settings_ms_worst"] = waits_ms.back();
}
BENCHMARK(GetSettingsWhileChangesWaitOnALockHeldElsewhere)
    ->Args({0, 0})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
