// One command round trip (get_settings): in-process through the shell's invoke and
// the dispatcher, and through trelvo-host's line protocol.
#include "app/config.hpp"
#include "host_client.hpp"
#include "app/lib.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>

namespace {

void BM_GetSettingsInProcess(benchmark::State& state) {
    trelvo_test::TempDir home;
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    auto context = trelvo_lib::build_context();
    if (!context) {
        state.SkipWithError(context.error().message.c_str());
        return;
    }
    wvshell::Builder builder;
    trelvo_lib::configure(builder);
    auto app = builder.build(std::move(*context));
    for (auto _ : state) {
        std::promise<std::string> done;
        auto answer = done.get_future();
        app.invoke({"get_settings", wvshell::Json::object(), {true, "main"},
                    wvshell::Reply([&done](bool, std::string body) { done.set_value(std::move(body)); })});
        benchmark::DoNotOptimize(answer.get());
    }
}
BENCHMARK(BM_GetSettingsInProcess)->UseRealTime();

void BM_GetSettingsThroughHost(benchmark::State& state) {
    trelvo_test::TempDir home;
    trelvo_test::HostProcess host(home.path());
    host.call("get_settings");  // start-up is not part of the round trip
    for (auto _ : state) benchmark::DoNotOptimize(host.call("get_settings"));
}
BENCHMARK(BM_GetSettingsThroughHost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
