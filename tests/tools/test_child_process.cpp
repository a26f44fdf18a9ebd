// A child's two output streams read together, the one-shot signal that ends such a
// reader, ending the child through its own handle, and its standard input.
#include "tools/child_process.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace trelvo_lib {
namespace {

namespace asio = boost::asio;
using trelvo_test::run_sync;

std::vector<std::string> sh(std::string script) { return {"-c", std::move(script)}; }

std::string describe(const OutputEvent& e) {
    switch (e.kind) {
        case OutputEvent::Kind::line:
            return (e.stream == OutputStream::standard_output ? "out:" : "err:") + e.line;
        case OutputEvent::Kind::end_of_stream:
            return e.stream == OutputStream::standard_output ? "end:out" : "end:err";
        default: return "cancelled";
    }
}

struct Reading {
    std::vector<std::string> events;
    std::string status;
};

// Reads both streams until both have ended or the signal came; `cancel_after` lines
// in, another task sends the signal (or drops its sender), then the child is killed.
asio::awaitable<Reading> read_child(std::vector<std::string> args, int cancel_after, bool drop_sender) {
    Reading r;
    auto executor = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(executor, "/bin/sh", args);
    if (!child) co_return r;
    auto [tx, rx] = make_signal(executor);
    std::optional<SignalSender> sender(std::move(tx));
    int lines = 0, ends = 0;
    for (;;) {
        OutputEvent e = co_await (*child)->read_either_line(rx);
        r.events.push_back(describe(e));
        if (e.kind == OutputEvent::Kind::cancelled) break;
        // One stream may end while the other still has lines to give.
        if (e.kind == OutputEvent::Kind::end_of_stream) {
            if (++ends == 2) break;
            continue;
        }
        if (++lines == cancel_after) {
            if (drop_sender) sender.reset();
            else sender->send();
        }
    }
    if (r.events.back() == "cancelled") (*child)->kill();
    auto status = co_await (*child)->wait();
    r.status = !status ? "wait failed" : status->exit_code ? "exit " + std::to_string(*status->exit_code)
                                                           : "signal " + std::to_string(status->signal);
    co_return r;
}

TEST(ReadEitherLine, InterleavedLinesArriveInTheOrderWrittenUntilTheCancel) {
    wvshell::Runtime runtime{4, 2};
    // Each line waits a little, so the order in which they arrive is the order written.
    const std::string script =
        "for i in 1 2 3; do echo o$i; sleep 0.05; echo e$i >&2; sleep 0.05; done; sleep 30";
    for (bool drop : {false, true}) {
        Reading r = run_sync(runtime, read_child(sh(script), 6, drop));
        EXPECT_EQ(r.events, (std::vector<std::string>{"out:o1", "err:e1", "out:o2", "err:e2", "out:o3", "err:e3",
                                                      "cancelled"}))
            << (drop ? "sender dropped" : "sent");
        EXPECT_EQ(r.status, "signal 9");  // the child went through its handle, at once
    }
}

TEST(ReadEitherLine, NothingIsLostWhenBothStreamsRace) {
    wvshell::Runtime runtime{4, 2};
    const std::string script =
        "(i=0; while [ $i -lt 2000 ]; do echo o$i; i=$((i+1)); done) & "
        "(i=0; while [ $i -lt 2000 ]; do echo e$i >&2; i=$((i+1)); done); wait";
    Reading r = run_sync(runtime, read_child(sh(script), -1, false));
    std::vector<std::string> out, err, ends;
    for (const auto& e : r.events) {
        if (e.starts_with("out:")) out.push_back(e.substr(4));
        if (e.starts_with("err:")) err.push_back(e.substr(4));
        if (e.starts_with("end:")) ends.push_back(e);
    }
    ASSERT_EQ(out.size(), 2000u);
    ASSERT_EQ(err.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(out[i], "o" + std::to_string(i));
        EXPECT_EQ(err[i], "e" + std::to_string(i));
    }
    // Each stream's end once, after its own last line, in whichever order they came.
    std::ranges::sort(ends);
    EXPECT_EQ(ends, (std::vector<std::string>{"end:err", "end:out"}));
    const auto last_of = [&](std::string_view prefix) {
        return std::find_if(r.events.rbegin(), r.events.rend(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_TRUE(last_of("end:out") < last_of("out:") && last_of("end:err") < last_of("err:"))
        << "a line came after its stream's end";
    EXPECT_EQ(r.status, "exit 0");
}

TEST(Signal, CompletesBySendingOrByLosingItsSender) {
    wvshell::Runtime runtime{2, 2};
    auto outcome = run_sync(runtime, []() -> asio::awaitable<std::vector<bool>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<bool> out;
        auto [tx1, rx1] = make_signal(ex);
        out.push_back(co_await rx1.wait_for(std::chrono::milliseconds(50)));  // nothing yet
        out.push_back(tx1.send());
        out.push_back(tx1.send());  // once only
        out.push_back(co_await rx1.wait_for(std::chrono::seconds(5)));
        co_await rx1.wait();  // at once, again
        auto [tx2, rx2] = make_signal(ex);
        { SignalSender gone = std::move(tx2); }
        out.push_back(co_await rx2.wait_for(std::chrono::seconds(5)));
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<bool>{false, true, false, true, true}));
}

TEST(ChildProcessHandle, KillEndsOnlyARunningChildAndStandardInputIsChosen) {
    wvshell::Runtime runtime{2, 2};
    // A child that has ended and been reaped is left alone: its descriptor, not its id, is signalled.
    auto ended = run_sync(runtime, []() -> asio::awaitable<std::string> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh", sh("exit 4"));
        if (!child) co_return "spawn failed";
        auto status = co_await (*child)->wait();
        (*child)->kill();
        co_return status && status->exit_code ? std::to_string(*status->exit_code) : "?";
    }());
    EXPECT_EQ(ended, "4");

    char own[256] = {};
    ASSERT_GT(::readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
    for (auto [input, expected] : {std::pair{StandardInput::null_device, std::string("/dev/null")},
                                   std::pair{StandardInput::inherited, std::string(own)}}) {
        auto seen = run_sync(runtime, [](StandardInput input) -> asio::awaitable<std::string> {
            auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh",
                                             sh("readlink /proc/self/fd/0"), input);
            if (!child) co_return "spawn failed";
            auto line = co_await (*child)->read_stdout_line();
            co_await (*child)->wait();
            co_return line.value_or("");
        }(input));
        EXPECT_EQ(seen, expected);
    }
}

// The child gets its three standard streams and nothing else of the parent's.
TEST(ChildProcessHandle, NoOtherDescriptorOfTheParentReachesTheChild) {
    const int stray = ::dup(STDERR_FILENO);  // an open descriptor of the parent, not close-on-exec
    ASSERT_GE(stray, 0);
    const std::vector<std::string> list = sh("ls /proc/$$/fd");
    auto collected = run_collecting("/bin/sh", list);
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->standard_output, "0\n1\n2\n");
    wvshell::Runtime runtime{2, 2};
    auto streamed = run_sync(runtime, [](std::vector<std::string> args) -> asio::awaitable<std::string> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh", args, StandardInput::inherited);
        if (!child) co_return "spawn failed";
        std::string out;
        while (auto line = co_await (*child)->read_stdout_line()) out += *line + "\n";
        co_await (*child)->wait();
        co_return out;
    }(list));
    EXPECT_EQ(streamed, "0\n1\n2\n");
    ::close(stray);
}

}  // namespace
}  // namespace trelvo_lib
