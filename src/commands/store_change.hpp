#pragma once
// A store change made from a task. Another copy of the application that holds the
// store's lock file (stopped, stuck, or just busy) must not hold up the commands
// that read or change other stores: the change only tries the lock on a thread of
// the blocking pool, and while the lock is held elsewhere the task waits on a timer,
// holding no thread, and tries again, until the store's patience runs out.
//
// The changes of one file wait for each other anyway (each flushes the file to disk
// under its mutex), so they take their turns in a line of the blocking pool of their
// own: however many are asked for at once, they hold one of its threads, and the
// reads, which take no lock, never queue behind their flushes.
#include "json/json_file.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <type_traits>

namespace trelvo_lib {

namespace store_change_detail {

// The changes of this process that wait for a lock held elsewhere. Many of them
// pause longer between their tries, so that together they try about as often as a
// few would, and leave the blocking pool to the other commands.
inline std::atomic<int> waiting_changes{0};

struct Waiting {
    Waiting() noexcept { waiting_changes.fetch_add(1, std::memory_order_relaxed); }
    ~Waiting() { waiting_changes.fetch_sub(1, std::memory_order_relaxed); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    static std::chrono::milliseconds longest_pause() noexcept {
        return kLockTryPause * std::max(1, waiting_changes.load(std::memory_order_relaxed) / 4);
    }
};

}  // namespace store_change_detail

// Runs `job` on the blocking pool, in the line of `file` (the store file it changes),
// again after a pause for as long as a change it makes finds its lock file held by
// another process, for up to `patience`; then the result of the last try (the
// change's failure) is the result. `job` is run again
// from its start: it must make one store change and nothing before it that may not
// be repeated. It may only capture references (see Runtime::run_blocking). With
// `yield`, the change is not made while a change elsewhere waits (see LockTries).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> store_change(
    wvshell::Runtime& runtime, const std::filesystem::path& file, F job,
    std::chrono::milliseconds patience = kStoreLockPatience,
    LockTries::Yield yield = LockTries::Yield::no) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    milliseconds pause{1};
    std::optional<store_change_detail::Waiting> waiting;
    for (;;) {
        bool held_elsewhere = false;
        auto result = co_await runtime.run_blocking_in_line(file.native(), [&] {
            const LockTries tries(yield);
            auto out = job();
            held_elsewhere = tries.held_elsewhere();
            return out;
        });
        if (!held_elsewhere || std::chrono::steady_clock::now() + pause > deadline) co_return result;
        if (!waiting) waiting.emplace();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        pause = std::min(pause * 2, waiting->longest_pause());
    }
}

}  // namespace trelvo_lib
