#pragma once
// The asynchronous runtime: a multi-threaded executor for tasks and a separate
// pool for blocking waits, so a program that runs for minutes never stalls tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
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

    // Starts a task and drops its handle. A task that ends in an exception is
    // swallowed here: no exception may escape into the executor's threads.
    template <class Awaitable>
    void spawn(Awaitable&& task) {
        boost::asio::co_spawn(workers_, std::forward<Awaitable>(task), [](std::exception_ptr) {});
    }

    // Runs a blocking function on the blocking pool and resumes the caller on its
    // own executor with the function's result.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
        return boost::asio::co_spawn(blocking_, call<F>(std::move(f)), boost::asio::use_awaitable);
    }

    void stop() {
        workers_.stop();
        blocking_.stop();
        workers_.join();
        blocking_.join();
    }

private:
    // A plain coroutine owning the job as its parameter: g++ 12 destroys the captures
    // of a capturing coroutine lambda twice.
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F>> call(F f) {
        co_return f();
    }

    boost::asio::thread_pool workers_;
    boost::asio::thread_pool blocking_;
};

}  // namespace wvshell
