// One long line on a child's output (1.25, 2.5, 5 and 10 MB, as yt-dlp may print for
// a hostile title), and 2.5 and 10 MB of short progress lines: the core's CPU time
// to read it line by line through the reader of both streams, and to collect it
// whole (collect_output), each beside its floor, measured in turns with them on the
// same child: the child started as that figure starts it (the reader's in a watched
// group of its own, the collector's without a watcher), and both pipes read to their
// end by a plain Asio loop, 64 KiB at a time, with no line splitting and nothing
// kept. A second line beside them, a loop that polls the two pipes of a child made
// with posix_spawn, shows what the runtime and the watcher cost. Time is the core
// process's CPU time; the counters are the medians and their ratios to the floors.
#include <benchmark/benchmark.h>

#include "tools/child_process.hpp"
#include "tools/launch.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process/v2/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace trelvo_lib;
using namespace boost::asio::experimental::awaitable_operators;

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<std::string> one_line_of(std::int64_t bytes) {
    return {"-c", "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x; echo"};
}

// Bytes of the lines passed on, so that the work cannot be left out (every byte is
// still read: the reader drops what is past a line's cut).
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

asio::awaitable<std::size_t> drain(asio::readable_pipe& pipe) {
    std::array<char, 65536> buffer;
    std::size_t bytes = 0;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        bytes += n;
        if (ec) co_return bytes;
    }
}

// The floors: the child started with or without the watcher of its group, both
// pipes read to their end at once, then its exit; the bytes read.
asio::awaitable<std::size_t> plain_pipe_loop(std::vector<std::string> args, bool watched) {
    auto executor = co_await asio::this_coro::executor;
    asio::readable_pipe out(executor), err(executor);
    auto pid = launch_reading("/bin/sh", args, &out, &err);
    if (!pid) co_return 0;
    std::optional<GroupGuard> guard;
    if (watched) {
        auto started = GroupGuard::watch(*pid);
        if (started) guard = std::move(*started);
    }
    boost::process::v2::basic_process<asio::any_io_executor> child(executor, *pid);
    const auto [from_out, from_err] = co_await (drain(out) && drain(err));
    co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    if (guard) guard->stand_down();
    co_return from_out + from_err;
}

// The second line: both pipes polled and read into one buffer until both end; the bytes read.
std::size_t poll_and_read(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 0;
    if (::pipe2(err, O_CLOEXEC) != 0) return ::close(out[0]), ::close(out[1]), 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{"/bin/sh"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::size_t bytes = 0;
    std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
    static std::array<char, 65536> buffer;
    for (int open = spawned ? 2 : 0; open > 0;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) break;
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
            if (n > 0) bytes += static_cast<std::size_t>(n);
            else {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    if (spawned) ::waitpid(pid, nullptr, 0);
    return bytes;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

// The reader and the collector, each bounded by its floor, in turns within one run:
// `args` make a child write `output` bytes, of which the reader passes on `passed_on`.
void beside_the_floor(benchmark::State& state, const std::vector<std::string>& args, std::size_t output,
                      std::size_t passed_on) {
    wvshell::Runtime runtime{2, 2};
    const auto on_runtime = [&](auto read) {
        return asio::co_spawn(runtime.executor(), read(args), asio::use_future).get();
    };
    // The floor's two reads run on one strand, as collect_output's do: Asio's
    // operators are not safe when a branch completes on another thread while the
    // group is still being launched.
    const auto floor_of = [&](bool watched) {
        return asio::co_spawn(asio::make_strand(runtime.executor()), plain_pipe_loop(args, watched), asio::use_future)
            .get();
    };
    std::vector<double> lines_ms, whole_ms, floor_ms, whole_floor_ms, poll_ms;
    const auto timed = [](std::vector<double>& into, auto work) {
        const double start = cpu_seconds();
        const std::size_t bytes = work();
        into.push_back((cpu_seconds() - start) * 1e3);
        return bytes;
    };
    for (auto _ : state) {
        // Each answer checked: a fast read that lost bytes measures nothing.
        const std::size_t got[] = {timed(floor_ms, [&] { return floor_of(true); }),
                                   timed(lines_ms, [&] { return on_runtime(read_by_lines); }),
                                   timed(whole_floor_ms, [&] { return floor_of(false); }),
                                   timed(whole_ms, [&] { return on_runtime(read_whole); }),
                                   timed(poll_ms, [&] { return poll_and_read(args); })};
        if (got[0] != output || got[1] != passed_on || got[2] != output || got[3] != output || got[4] != output) {
            const std::string why = "a read did not get every byte: floor " + std::to_string(got[0]) + ", lines " +
                                    std::to_string(got[1]) + ", whole's floor " + std::to_string(got[2]) +
                                    ", whole " + std::to_string(got[3]) + ", poll " + std::to_string(got[4]);
            return state.SkipWithError(why.c_str());
        }
        state.SetIterationTime(lines_ms.back() / 1e3);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output));
    const double floor = median(floor_ms);
    const double whole_floor = median(whole_floor_ms);
    state.counters["floor_cpu_ms"] = floor;
    state.counters["whole_floor_cpu_ms"] = whole_floor;
    state.counters["lines_cpu_ms"] = median(lines_ms);
    state.counters["whole_cpu_ms"] = median(whole_ms);
    state.counters["lines_ratio"] = median(lines_ms) / floor;
    state.counters["whole_ratio"] = median(whole_ms) / whole_floor;
    state.counters["poll_cpu_ms"] = median(poll_ms);
    state.counters["poll_ratio"] = median(poll_ms) / whole_floor;
    // The reader does little more than the floor's loop, so its median may come out a
    // few per cent under it; a tenth under is more than the rounds' spread.
    constexpr double kNoise = 0.9;
    if (median(lines_ms) < kNoise * floor || median(whole_ms) < kNoise * whole_floor) {
        state.SetLabel("FAULT OF THE BENCH: a floor is above a figure it bounds");
        std::fprintf(stderr,
                     "bench_output_lines: FAULT OF THE BENCH at %zu bytes: floor %.2f ms, lines %.2f ms, "
                     "whole's floor %.2f ms, whole %.2f ms\n",
                     output, floor, median(lines_ms), whole_floor, median(whole_ms));
    }
}

void OneLongLineBesideItsFloor(benchmark::State& state) {
    // The line and its terminator; the reader passes on the line's head, cut as it cuts
    // every line, without the terminator.
    const auto output = static_cast<std::size_t>(state.range(0)) + 1;
    beside_the_floor(state, one_line_of(state.range(0)), output, std::min<std::size_t>(output - 1, kMaxLineBytes));
}

// Progress as yt-dlp prints it with --newline: lines of 64 bytes, their terminator included.
void ShortLinesBesideTheirFloor(benchmark::State& state) {
    constexpr std::int64_t kLine = 64;
    const std::int64_t lines = state.range(0) / kLine;
    const std::vector<std::string> args = {
        "-c", "yes " + std::string(kLine - 1, 'x') + " | head -n " + std::to_string(lines)};
    beside_the_floor(state, args, static_cast<std::size_t>(lines * kLine), static_cast<std::size_t>(lines * (kLine - 1)));
}

}  // namespace

BENCHMARK(ShortLinesBesideTheirFloor)
    ->Arg(2621440)
    ->Arg(10485760)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(OneLongLineBesideItsFloor)
    ->Arg(1310720)
    ->Arg(2621440)
    ->Arg(5242880)
    ->Arg(10485760)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
