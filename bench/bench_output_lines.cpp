// One long line on a child's output (1.25, 2.5, 5 and 10 MB, as yt-dlp may print for
// a hostile title): the core's CPU time to read it line by line through the reader
// of both streams, side by side with the floor, the same bytes read to their end
// with no line splitting at all. Time is the core process's CPU time.
#include <benchmark/benchmark.h>

#include "tools/child_process.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <ctime>

namespace {

namespace asio = boost::asio;
using namespace trelvo_lib;

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<std::string> one_line_of(std::int64_t bytes) {
    return {"-c", "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x; echo"};
}

// Bytes of the lines passed on, so that the work cannot be left out.
asio::awaitable<std::size_t> read_by_lines(std::vector<std::string> args) {
    auto executor = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(executor, "/bin/sh", args);
    if (!child) co_return 0;
    auto [tx, rx] = make_signal(executor);
    std::size_t bytes = 0;
    for (int ends = 0; ends < 2;) {
        OutputEvent e = co_await (*child)->read_either_line(rx);
        if (e.kind == OutputEvent::Kind::cancelled) break;
        if (e.kind == OutputEvent::Kind::end_of_stream) ++ends;
        bytes += e.line.size();
    }
    co_await (*child)->wait();
    co_return bytes;
}

asio::awaitable<std::size_t> read_whole(std::vector<std::string> args) {
    auto output = co_await collect_output(co_await asio::this_coro::executor, "/bin/sh", std::move(args));
    co_return output ? output->standard_output.size() : 0;
}

template <asio::awaitable<std::size_t> (*Read)(std::vector<std::string>)>
void run(benchmark::State& state) {
    wvshell::Runtime runtime{2, 2};
    const auto args = one_line_of(state.range(0));
    for (auto _ : state) {
        const double start = cpu_seconds();
        benchmark::DoNotOptimize(asio::co_spawn(runtime.executor(), Read(args), asio::use_future).get());
        state.SetIterationTime(cpu_seconds() - start);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OneLongLineByLines(benchmark::State& state) { run<read_by_lines>(state); }
void BM_OneLongLineFloorReadWhole(benchmark::State& state) { run<read_whole>(state); }

}  // namespace

#define SIZES Arg(1310720)->Arg(2621440)->Arg(5242880)->Arg(10485760)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OneLongLineByLines)->SIZES;
BENCHMARK(BM_OneLongLineFloorReadWhole)->SIZES;

BENCHMARK_MAIN();
