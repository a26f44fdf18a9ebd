#pragma once
// The asynchronous runtime: a multi-threaded executor for tasks and a separate
// pool for blocking waits, so a program that runs for minutes never stalls tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace wvshell {

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads) : workers_(workers), blocking_(blocking_threads) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    boost::asio::any_io_executor executor() { return workers_.get_executor(); }
    // For work that blocks (reading whole files, waiting for programs).
    boost::asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a task and drops its handle. An exception that ends a task must not
    // escape into the executor's threads, and must not vanish either: it is logged.
    template <class Awaitable>
    void spawn(Awaitable&& task) {
        boost::asio::co_spawn(workers_, std::forward<Awaitable>(task), [](std::exception_ptr failure) {
            if (failure) log_task_failure(failure);
        });
    }

    // Runs a blocking function on the blocking pool and resumes the caller with the
    // function's result (or its exception). A task of the workers goes on straight on
    // the thread that ran the function, as any free worker could: what follows a
    // blocking job is mostly the answer, and each hand-off to another thread costs a
    // wake-up. A caller on any other executor (a strand) is resumed through it.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
        Outcome<std::invoke_result_t<F>> outcome = co_await boost::asio::async_initiate<
            const boost::asio::use_awaitable_t<>&, void(Outcome<std::invoke_result_t<F>>)>(
            [this](auto handler, F job) { start_blocking(std::move(handler), std::move(job)); },
            boost::asio::use_awaitable, std::move(f));
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        if constexpr (!std::is_void_v<std::invoke_result_t<F>>) co_return std::move(*outcome.value);
    }

    // Ends both pools: no task runs after this returns. Safe to call more than once.
    void stop() {
        stopping_ = true;
        workers_.stop();
        blocking_.stop();
        workers_.join();
        blocking_.join();
    }

    // Set once stop() begins: a blocking job that can give up (a transfer) checks it,
    // so joining the pools never waits for a stalled peer.
    const std::atomic<bool>& stopping() const { return stopping_; }

    // After stop(): destroys the tasks that were still suspended or queued, so what
    // they hold (application handles, children, sockets) is released now rather
    // than with the pools. Their executors stay valid until the runtime goes.
    void drop_pending() {
        // Asio destroys an abandoned coroutine by posting its destruction to the
        // coroutine's own executor: a task awaiting run_blocking goes from the
        // blocking pool to the workers' queue, so that one is emptied after it, and
        // each once more for what those destructions post in turn.
        for (int round = 0; round < 2; ++round) {
            blocking_.drop_pending();
            workers_.drop_pending();
        }
    }

    // Writes one line naming the exception to standard error.
    static void log_task_failure(std::exception_ptr failure) noexcept;

private:
    template <class R>
    struct Outcome {
        std::exception_ptr failure;
        std::optional<R> value;
    };
    template <class R>
        requires std::is_void_v<R>
    struct Outcome<R> {
        std::exception_ptr failure;
    };

    template <class Handler, class F>
    void start_blocking(Handler handler, F job) {
        boost::asio::post(blocking_, [this, handler = std::move(handler), job = std::move(job)]() mutable {
            using R = std::invoke_result_t<F>;
            Outcome<R> outcome;
            try {
                if constexpr (std::is_void_v<R>) job();
                else outcome.value.emplace(job());
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            const auto resume_on = boost::asio::get_associated_executor(handler);
            // Once stopping, nothing resumes here: the workers no longer run tasks either.
            if (!stopping_ && resume_on == boost::asio::any_io_executor(workers_.get_executor()))
                std::move(handler)(std::move(outcome));
            else
                boost::asio::dispatch(resume_on, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
        });
    }

    struct Pool : boost::asio::thread_pool {
        using thread_pool::thread_pool;
        void drop_pending() { shutdown(); }
    };

    std::atomic<bool> stopping_{false};
    Pool workers_;
    Pool blocking_;
};

}  // namespace wvshell
