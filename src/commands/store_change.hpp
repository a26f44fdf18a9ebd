#pragma once
// A store change made from a task. Another copy of the application that holds the
// store's lock file (stopped, stuck, or just busy) must not hold up the commands
// that read or change other stores: the change only tries the lock on a thread of
// the blocking pool, and while the lock is held elsewhere the task waits on a timer,
// holding no thread, and tries again, until the store's patience runs out.
#include "json/json_file.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace trelvo_lib {

// Runs `job` on the blocking pool, again after a pause for as long as a change it
// makes finds its lock file held by another process, for up to `patience`; then the
// result of the last try (the change's failure) is the result. `job` is run again
// from its start: it must make one store change and nothing before it that may not
// be repeated. It may only capture references (see Runtime::run_blocking).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> store_change(
    wvshell::Runtime& runtime, F job, std::chrono::milliseconds patience = kStoreLockPatience) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    milliseconds pause{1};
    for (;;) {
        bool held_elsewhere = false;
        auto result = co_await runtime.run_blocking([&] {
            const LockTries tries;
            auto out = job();
            held_elsewhere = tries.held_elsewhere();
            return out;
        });
        if (!held_elsewhere || std::chrono::steady_clock::now() + pause > deadline) co_return result;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        pause = std::min(pause * 2, kLockTryPause);
    }
}

}  // namespace trelvo_lib
