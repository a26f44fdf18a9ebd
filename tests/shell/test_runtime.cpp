// The runtime's blocking jobs: the result, the exception or the end of a job that
// returns nothing reaches the task that awaits it, and a task that runs on a strand
// goes on on its strand afterwards.
#include <wvshell/runtime.hpp>

#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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

}  // namespace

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
