// Rewrites store files in a loop until it is killed, so a test can kill it at
// random moments and check that no file is ever left half-written.
//
//   store_writer <app data dir>
//
// Keeps a 200-entry queue.json (one progress-line change per round) and a
// channels.json (a save and a removal every few rounds). Prints "ready" once
// both files exist.
//
//   store_writer --take-queue-lock <app data dir>
//
// Tries once to take the folder's queue lock, as another process (or another
// user) would, and prints what came of it: "taken", "held" (by someone else) or
// "failed: <reason>".
#include <cstdio>
#include <string>
#include <vector>

#include "library/queue.hpp"
#include "library/store.hpp"

using namespace trelvo_lib;

namespace {

constexpr int kQueueSize = 200;

std::string video_id(int i) { return "video-" + std::to_string(i); }

int fail_with(const AppError& error) {
    std::fprintf(stderr, "store_writer: %s\n", error.message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--take-queue-lock") {
        auto taken = QueueLock::try_take(argv[2]);
        if (!taken) std::printf("failed: %s\n", taken.error().message.c_str());
        else std::printf("%s\n", *taken ? "taken" : "held");
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_writer [--take-queue-lock] <app data dir>\n");
        return 2;
    }
    auto queue = QueueStore::create_in(argv[1]);
    if (!queue) return fail_with(queue.error());
    auto channels = Store::create_in(argv[1]);
    if (!channels) return fail_with(channels.error());

    auto items = (*queue)->get_raw_queue();
    if (!items) return fail_with(items.error());
    if (items->size() != kQueueSize) {
        std::vector<QueueItem> fresh;
        for (int i = 0; i < kQueueSize; ++i)
            fresh.push_back({video_id(i), "https://example.invalid/watch?v=" + std::to_string(i),
                             "Title " + std::to_string(i) + " with \"quotes\" and ünïcödé", "channel", "Channel",
                             QueueItemStatus::Downloading, "Starting download...", std::nullopt, std::nullopt});
        if (auto saved = (*queue)->save_queue(fresh); !saved) return fail_with(saved.error());
    }
    if (auto saved = (*channels)->save_channel({"seed", "Seed", "seed", std::nullopt, std::nullopt}); !saved)
        return fail_with(saved.error());
    std::printf("ready\n");
    std::fflush(stdout);

    for (unsigned long round = 0;; ++round) {
        const std::string line = "[download]  " + std::to_string(round % 1000) + ".0% of 10.00MiB";
        if (auto r = (*queue)->update_queue_item(video_id(static_cast<int>(round % kQueueSize)), QueueOutputLine{line});
            !r)
            return fail_with(r.error());
        if (round % 4 == 0) {
            const std::string id = "https://example.invalid/@c" + std::to_string(round);
            if (auto r = (*channels)->save_channel({id, "Channel " + std::to_string(round), id, "about", std::nullopt});
                !r)
                return fail_with(r.error());
            if (round >= 40) {
                const std::string old = "https://example.invalid/@c" + std::to_string(round - 40);
                if (auto r = (*channels)->remove_channel(old); !r) return fail_with(r.error());
            }
        }
    }
}
