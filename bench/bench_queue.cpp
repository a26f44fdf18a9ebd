// Cost of one progress-line change of queue.json, which a running download makes
// for every output line, next to the floor it cannot beat: replacing the same
// bytes with the same atomic write (temporary file, fdatasync, rename).
//
// The files live in $TRELVO_BENCH_DIR when set, else in the system's temporary
// folder; use a folder on the disk that holds the application data, since the
// flush to disk is most of the cost.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json_file.hpp"
#include "library/queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trelvo_lib;

class BenchDir {
public:
    BenchDir() {
        const char* base = std::getenv("TRELVO_BENCH_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "trelvo-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string video_id(std::int64_t i) { return "vid" + std::to_string(100000 + i); }

// Entries shaped like real ones: long URLs and titles, some finished with errors.
std::vector<QueueItem> sample_queue(std::int64_t size) {
    std::vector<QueueItem> items;
    for (std::int64_t i = 0; i < size; ++i) {
        const auto status = i % 4 == 0 ? QueueItemStatus::Completed
                            : i % 4 == 1 ? QueueItemStatus::Failed
                                         : QueueItemStatus::Downloading;
        items.push_back({video_id(i), "https://www.youtube.com/watch?v=" + video_id(i),
                         "A fairly long video title number " + std::to_string(i) + " – with “quotes” and ünïcödé",
                         "https://www.youtube.com/@SomeChannel" + std::to_string(i % 7), "Some Channel Name",
                         status, "[download]  37.4% of ~ 512.33MiB at  4.20MiB/s ETA 01:23",
                         status == QueueItemStatus::Failed
                             ? std::optional<std::string>("ERROR: [youtube] Video unavailable")
                             : std::nullopt,
                         i % 3 == 0 ? std::optional<std::string>("137+140") : std::nullopt});
    }
    return items;
}

void BM_QueueOutputLineChange(benchmark::State& state) {
    BenchDir dir;
    auto store = QueueStore::create_in(dir.path());
    if (!store || !(*store)->save_queue(sample_queue(state.range(0)))) {
        state.SkipWithError("cannot set up the queue");
        return;
    }
    std::int64_t round = 0;
    for (auto _ : state) {
        const std::string line = "[download]  " + std::to_string(round % 100) + ".0% of ~ 512.33MiB at 4.20MiB/s";
        if (!(*store)->update_queue_item(video_id(round % state.range(0)), QueueOutputLine{line})) {
            state.SkipWithError("update failed");
            break;
        }
        ++round;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size((*store)->path())));
}

void BM_AtomicReplaceFloor(benchmark::State& state) {
    BenchDir dir;
    const fs::path file = dir.path() / "queue.json";
    const std::string content = to_pretty_json(sample_queue(state.range(0)));
    for (auto _ : state) {
        if (!replace_file(file, content)) {
            state.SkipWithError("replace failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

// A running download's entry behind `finished` entries that are done with (as a
// queue grows: finished entries stay until the user removes them).
std::vector<QueueItem> finished_queue(std::int64_t finished) {
    auto items = sample_queue(finished);
    for (std::int64_t i = 0; i < finished; ++i)
        items[i].status = i % 2 == 0 ? QueueItemStatus::Completed : QueueItemStatus::Failed;
    items.push_back({"running", "https://www.youtube.com/watch?v=running", "The one downloading",
                     "https://www.youtube.com/@SomeChannel", "Some Channel Name", QueueItemStatus::Downloading,
                     "Starting download...", std::nullopt, std::nullopt});
    return items;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The progress-line change and its floor, turn about in one run, so both meet the
// same machine: the counters are the CPU time of each (the time of the flush to
// disk is the device's, not ours) and their ratio.
void BM_ProgressLineAgainstFloor(benchmark::State& state) {
    BenchDir dir;
    auto store = QueueStore::create_in(dir.path());
    if (!store || !(*store)->save_queue(finished_queue(state.range(0)))) {
        state.SkipWithError("cannot set up the queue");
        return;
    }
    const fs::path floor_file = dir.path() / "floor.json";
    double change_cpu = 0;
    double floor_cpu = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        const std::string line = "[download]  " + std::to_string(round++ % 100) + ".0% of ~ 512.33MiB at 4.20MiB/s";
        const double start = thread_cpu_seconds();
        if (!(*store)->update_served_item("running", QueueOutputLine{line})) {
            state.SkipWithError("update failed");
            break;
        }
        const double changed = thread_cpu_seconds();
        state.PauseTiming();
        auto content = read_file_bytes((*store)->path());
        state.ResumeTiming();
        if (!content || !*content) {
            state.SkipWithError("the queue is gone");
            break;
        }
        const double floor_start = thread_cpu_seconds();
        if (!replace_file(floor_file, **content)) {
            state.SkipWithError("replace failed");
            break;
        }
        floor_cpu += thread_cpu_seconds() - floor_start;
        change_cpu += changed - start;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["change_cpu_ms"] = change_cpu / n * 1e3;
    state.counters["floor_cpu_ms"] = floor_cpu / n * 1e3;
    state.counters["ratio"] = floor_cpu > 0 ? change_cpu / floor_cpu : 0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size((*store)->path())));
}

// The in-memory parts of a change, to show where time goes beyond the floor.
void BM_QueueParse(benchmark::State& state) {
    const std::string content = to_pretty_json(sample_queue(state.range(0)));
    for (auto _ : state) {
        auto items = parse_queue_items(content);
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}

void BM_QueueWrite(benchmark::State& state) {
    const auto items = sample_queue(state.range(0));
    std::size_t written = 0;
    for (auto _ : state) {
        // Streamed in pieces, as the stores write their files.
        JsonOut out(true, [&](std::string_view piece) { written += piece.size(); });
        write_json(out, items);
        out.flush();
    }
    benchmark::DoNotOptimize(written);
}

BENCHMARK(BM_QueueOutputLineChange)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AtomicReplaceFloor)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProgressLineAgainstFloor)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueParse)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
