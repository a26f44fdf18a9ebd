// The runtime's blocking jobs: the result, the exception or the end of a job that
// returns nothing reaches the task that awaits it, and a task that runs on a strand
// goes on on its strand afterwards. Tasks started on the calling thread: they run
// there until their first wait, and only they do.
#include <wvshell/runtime.hpp>

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

struct Seen {
    int value = 0;
    std::string failure;
    bool void_job_ran = false;
    bool on_strand_after_each = true;
};

template <class Strand>
asio::awaitable<void> await_jobs(wvshell::Runtime& runtime, const Strand* strand, std::promise<Seen>& done) {
    Seen seen;
    auto check_strand = [&] {
        if (strand && !strand->running_in_this_thread()) seen.on_strand_after_each = false;
    };
    seen.value = co_await runtime.run_blocking([] { return 42; });
    check_strand();
    try {
        co_await runtime.run_blocking([]() -> int { throw std::runtime_error("the disk caught fire"); });
    } catch (const std::runtime_error& e) {
        seen.failure = e.what();
    }
    check_strand();
    co_await runtime.run_blocking([&seen] { seen.void_job_ran = true; });
    check_strand();
    // A second job straight after the first, from wherever the task went on.
    seen.value += co_await runtime.run_blocking([] { return 1; });
    check_strand();
    done.set_value(seen);
}

struct Threads {
    std::thread::id opened_on, job_on, went_on_on;
};

asio::awaitable<void> open_then_block(wvshell::Runtime& runtime, bool& opened, std::promise<Threads>& done) {
    Threads seen;
    seen.opened_on = std::this_thread::get_id();
    opened = true;
    co_await runtime.run_blocking([&seen] { seen.job_on = std::this_thread::get_id(); });
    seen.went_on_on = std::this_thread::get_id();
    done.set_value(seen);
}

// Waits until someone calls `resume`, which hands the task on the way asio's
// operations do when they complete: through the task's own executor.
asio::awaitable<void> park(std::move_only_function<void()>& resume) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&resume](auto handler) {
            resume = [h = std::move(handler)]() mutable { asio::dispatch(std::move(h)); };
        },
        asio::use_awaitable);
}

asio::awaitable<void> parked_task(std::move_only_function<void()>& resume, std::promise<std::thread::id>& went_on) {
    co_await park(resume);
    went_on.set_value(std::this_thread::get_id());
}

asio::awaitable<void> resume_other(std::move_only_function<void()>& resume, std::thread::id& ran_on) {
    ran_on = std::this_thread::get_id();
    resume();
    co_return;
}

asio::awaitable<void> mark(bool& ran) {
    ran = true;
    co_return;
}

}  // namespace

TEST(Runtime, ATaskStartedHereRunsHereUntilItsFirstWait) {
    wvshell::Runtime runtime{2, 2};
    bool opened = false;
    std::promise<Threads> done;
    auto result = done.get_future();
    runtime.start_here(open_then_block(runtime, opened, done));
    EXPECT_TRUE(opened) << "the opening step had not run when start_here returned";
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Threads seen = result.get();
    EXPECT_EQ(seen.opened_on, std::this_thread::get_id());
    EXPECT_NE(seen.job_on, std::this_thread::get_id());
    EXPECT_NE(seen.went_on_on, std::this_thread::get_id()) << "the task went on on the thread that started it";
}

TEST(Runtime, OnlyTheTaskStartingHereRunsHere) {
    // A task that waits is handed on while a second one starts on this thread: the
    // first goes on on a worker, not here inside the second one's start.
    wvshell::Runtime runtime{2, 2};
    std::move_only_function<void()> resume;
    std::promise<std::thread::id> went_on;
    auto first = went_on.get_future();
    runtime.start_here(parked_task(resume, went_on));
    ASSERT_TRUE(resume) << "the first task did not reach its wait while starting";
    std::thread::id second_ran_on;
    runtime.start_here(resume_other(resume, second_ran_on));
    EXPECT_EQ(second_ran_on, std::this_thread::get_id());
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(first.get(), std::this_thread::get_id());
}

TEST(Runtime, NothingStartsOnceTheRuntimeStops) {
    wvshell::Runtime runtime{2, 2};
    runtime.stop();
    bool ran = false;
    runtime.start_here(mark(ran));
    runtime.spawn(mark(ran));
    runtime.drop_pending();
    EXPECT_FALSE(ran);
}

TEST(Runtime, BlockingJobsAnswerTheTaskThatAwaitsThem) {
    wvshell::Runtime runtime{2, 2};
    using Strand = asio::strand<asio::any_io_executor>;
    for (const bool on_strand : {false, true}) {
        SCOPED_TRACE(on_strand ? "on a strand" : "on the workers");
        std::promise<Seen> done;
        auto result = done.get_future();
        Strand strand = asio::make_strand(runtime.executor());
        if (on_strand)
            asio::co_spawn(strand, await_jobs(runtime, &strand, done), asio::detached);
        else
            runtime.spawn(await_jobs<Strand>(runtime, nullptr, done));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Seen seen = result.get();
        EXPECT_EQ(seen.value, 43);
        EXPECT_EQ(seen.failure, "the disk caught fire");
        EXPECT_TRUE(seen.void_job_ran);
        EXPECT_TRUE(seen.on_strand_after_each) << "a task on a strand went on outside it";
    }
}

// Each event loop runs everything given to it on one thread of its own, loops are
// handed out in turn, and a runtime without loops hands out its workers.
TEST(Runtime, EachLoopRunsOnAThreadOfItsOwn) {
    wvshell::Runtime runtime{2, 2, 2};
    const asio::any_io_executor loops[] = {runtime.loop_executor(), runtime.loop_executor()};
    EXPECT_NE(loops[0], loops[1]);
    EXPECT_EQ(runtime.loop_executor(), loops[0]) << "not in turn";
    std::vector<std::set<std::thread::id>> seen(2);
    std::promise<void> done;
    std::atomic<int> left = 2 * 50;
    for (int i = 0; i < 50; ++i)
        for (int l = 0; l < 2; ++l)
            asio::post(loops[l], [&, l] {
                seen[l].insert(std::this_thread::get_id());  // one thread a loop: no race
                if (--left == 0) done.set_value();
            });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(seen[0].size(), 1u);
    ASSERT_EQ(seen[1].size(), 1u);
    EXPECT_NE(*seen[0].begin(), *seen[1].begin());
    EXPECT_FALSE(seen[0].contains(std::this_thread::get_id()));

    wvshell::Runtime without{2, 2};
    EXPECT_EQ(without.loop_executor(), without.executor());
}
