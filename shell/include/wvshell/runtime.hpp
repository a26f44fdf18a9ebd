#pragma once
// The asynchronous runtime: a multi-threaded executor for tasks and a separate
// pool for blocking waits, so a program that runs for minutes never stalls tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace wvshell {

namespace runtime_detail {

// The task now starting on this thread (Runtime::start_here), by its number; 0: none.
inline thread_local std::uint64_t starting_task = 0;
// A task number that matches on every thread, at every time.
inline constexpr std::uint64_t kAnywhere = ~std::uint64_t{0};

// The workers' executor, except that a "possibly blocking" hand-off (asio's dispatch)
// of task `task` runs at once on the calling thread while that task starts there,
// instead of waking a worker only to continue it. Posts, and every hand-off once the
// task has first waited, go to the workers as usual; so do other tasks' hand-offs
// that happen to be made while one task starts.
template <class Inner>
class StartHereExecutor {
public:
    StartHereExecutor(Inner inner, std::uint64_t task) : inner_(std::move(inner)), task_(task) {}

    const Inner& inner() const noexcept { return inner_; }

    template <class Property>
    auto require(const Property& p) const
        -> StartHereExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), task_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> StartHereExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), task_};
    }
    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class F>
    void execute(F&& f) const {
        if ((task_ == starting_task || task_ == kAnywhere) &&
            boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never) {
            std::forward<F>(f)();
            return;
        }
        inner_.execute(std::forward<F>(f));
    }

    friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.task_ == b.task_;
    }
    friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::uint64_t task_;
};

}  // namespace runtime_detail

class Runtime {
public:
    // `loops`: event loops of one thread each, for loop_executor(); none sends its
    // callers to the workers.
    Runtime(unsigned workers, unsigned blocking_threads, unsigned loops = 0)
        : workers_(workers), blocking_(blocking_threads) {
        for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
        for (auto& loop : loops_) loop->start();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    boost::asio::any_io_executor executor() { return workers_.get_executor(); }
    // One of the event loops, in turn, or the workers when there are none. A loop
    // handles each event on the thread that waited for it, where a worker that takes
    // an event first wakes another to wait for the next: for tasks that answer a
    // peer quickly, one wake-up a request instead of two. Callers that may run on
    // the workers serialise their handlers themselves (a strand).
    boost::asio::any_io_executor loop_executor() {
        if (loops_.empty()) return executor();
        const auto n = next_loop_.fetch_add(1, std::memory_order_relaxed);
        return loops_[n % loops_.size()]->get_executor();
    }
    // For work that blocks (reading whole files, waiting for programs).
    boost::asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a task and drops its handle. An exception that ends a task must not
    // escape into the executor's threads, and must not vanish either: it is logged.
    template <class Awaitable>
    void spawn(Awaitable&& task) {
        boost::asio::co_spawn(workers_, std::forward<Awaitable>(task), ended());
    }

    // Starts a task on the calling thread, where it runs until its first wait; from
    // then on it is a task of the workers like any other. A call whose first step is
    // a blocking job so goes straight to the blocking pool, without waking a worker
    // only to hand the job on. Only for tasks whose opening steps are quick: they run
    // on the caller's thread, the window's main thread for the page's calls.
    template <class Awaitable>
    void start_here(Awaitable&& task) {
        // Once stopping, nothing may run any more, here or on the workers.
        if (stopping_) return spawn(std::forward<Awaitable>(task));
        static std::atomic<std::uint64_t> next_task{1};
        const std::uint64_t number = next_task.fetch_add(1, std::memory_order_relaxed);
        struct Starting {
            std::uint64_t outer;
            explicit Starting(std::uint64_t task) : outer(std::exchange(runtime_detail::starting_task, task)) {}
            ~Starting() { runtime_detail::starting_task = outer; }
        } starting(number);
        boost::asio::co_spawn(runtime_detail::StartHereExecutor(workers_.get_executor(), number),
                              std::forward<Awaitable>(task), ended());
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

    // The same, after every earlier job of the same `line` has ended, and before any
    // later one starts: jobs that would only wait for each other (changes of one
    // file, each flushed to disk in turn) wait in line without a thread, and hold one
    // thread of the pool between them, so that every other blocking job (a read
    // above all) still finds one free. The caller goes on through its executor,
    // never inside the line.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_in_line(std::string_view line, F f) {
        Outcome<std::invoke_result_t<F>> outcome = co_await boost::asio::async_initiate<
            const boost::asio::use_awaitable_t<>&, void(Outcome<std::invoke_result_t<F>>)>(
            [this, line](auto handler, F job) { start_blocking(std::move(handler), std::move(job), &in_line(line)); },
            boost::asio::use_awaitable, std::move(f));
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        if constexpr (!std::is_void_v<std::invoke_result_t<F>>) co_return std::move(*outcome.value);
    }

    // Ends both pools: no task runs after this returns. Safe to call more than once.
    void stop() {
        stopping_ = true;
        workers_.stop();
        blocking_.stop();
        for (auto& loop : loops_) loop->stop();
        workers_.join();
        blocking_.join();
        for (auto& loop : loops_) loop->join();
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
            for (auto& loop : loops_) loop->drop_pending();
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

    using Line = boost::asio::strand<boost::asio::thread_pool::executor_type>;

    Line& in_line(std::string_view line) {
        std::lock_guard lock(lines_mutex_);
        auto it = lines_.find(line);
        if (it == lines_.end())
            it = lines_.emplace(std::string(line), boost::asio::make_strand(blocking_.get_executor())).first;
        return it->second;
    }

    // `line`: the jobs' line, or none for the pool as a whole.
    template <class Handler, class F>
    void start_blocking(Handler handler, F job, Line* line = nullptr) {
        auto run = [this, line, handler = std::move(handler), job = std::move(job)]() mutable {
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
            // Nor inside a line, which the caller would hold for as long as it ran.
            if (!stopping_ && !line && is_workers(resume_on))
                std::move(handler)(std::move(outcome));
            else
                boost::asio::dispatch(resume_on, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
        };
        if (line) boost::asio::post(*line, std::move(run));
        else boost::asio::post(blocking_, std::move(run));
    }

    // What a task's end calls: it only logs, so it runs wherever the task ended
    // rather than waking a worker for it.
    auto ended() {
        return boost::asio::bind_executor(
            runtime_detail::StartHereExecutor(workers_.get_executor(), runtime_detail::kAnywhere),
            [](std::exception_ptr failure) {
                if (failure) log_task_failure(failure);
            });
    }

    // Whether a task on `ex` is a task of the workers, which may go on on any thread.
    bool is_workers(const boost::asio::any_io_executor& ex) {
        using Plain = boost::asio::thread_pool::executor_type;
        if (const auto* plain = ex.target<Plain>()) return *plain == workers_.get_executor();
        if (const auto* here = ex.target<runtime_detail::StartHereExecutor<Plain>>())
            return here->inner() == workers_.get_executor();
        return false;
    }

    struct Pool : boost::asio::thread_pool {
        using thread_pool::thread_pool;
        void drop_pending() { shutdown(); }
    };
    // An io_context run by a thread of its own until stopped.
    struct Loop : boost::asio::io_context {
        Loop() : io_context(1), work_(boost::asio::make_work_guard(*this)) {}
        void start() {
            thread_ = std::thread([this] { run(); });
        }
        void join() {
            if (thread_.joinable()) thread_.join();
        }
        void drop_pending() { shutdown(); }

    private:
        boost::asio::executor_work_guard<io_context::executor_type> work_;
        std::thread thread_;
    };

    std::atomic<bool> stopping_{false};
    Pool workers_;
    Pool blocking_;
    // After the pool, so that they go before it. Never removed: a line per store file.
    std::mutex lines_mutex_;
    std::map<std::string, Line, std::less<>> lines_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_loop_{0};
};

}  // namespace wvshell
