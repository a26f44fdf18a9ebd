// Starting children from a multi-threaded core: a program that cannot be executed
// is an error in the parent and leaves no process and no trace of the parent's own
// code run in a copy of it; a child gets its three streams and nothing else, runs in
// the application's folder, leads a group of its own and dies with its starter.
#include "host_client.hpp"
#include "test_ytdlp_support.hpp"
#include "tools/child_process.hpp"
#include "tools/launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

namespace trelvo_lib {
namespace {

namespace fs = std::filesystem;

// Exit handlers belong to this process: one that runs in a child proves the child
// ran the parent's exit path after a failed exec.
pid_t parent_pid = 0;
char marker_path[4096] = {};

void note_exit_in_child() {
    if (::getpid() == parent_pid) return;
    const int fd = ::open(marker_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, "x", 1);
        ::close(fd);
    }
}

bool has_children() {
    errno = 0;
    return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

TEST(Launch, FailedStartsLeaveNoProcessAndRunNothingOfTheParent) {
    trelvo_test::TempDir dir;
    parent_pid = ::getpid();
    const fs::path marker = dir.path() / "exit-handlers";
    std::snprintf(marker_path, sizeof marker_path, "%s", marker.c_str());
    static const bool registered = std::atexit(note_exit_in_child) == 0;
    ASSERT_TRUE(registered);
    // Threads at work beside the starts, as on the runtime.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i)
        busy.emplace_back([&] {
            std::string sink;
            while (!stop) std::string(4096, 'x').swap(sink);  // the allocator's locks in use
        });

    const fs::path not_executable = dir.path() / "plain.txt";
    std::ofstream(not_executable) << "not a program\n";
    struct Case {
        fs::path program;
        std::string message;
    } cases[] = {
        {dir.path() / "missing", "No such file or directory"},
        {not_executable, "Permission denied"},
    };
    boost::asio::io_context ctx;
    for (const auto& c : cases) {
        for (int i = 0; i < 50; ++i) {
            auto collected = run_collecting(c.program, {"x"});
            ASSERT_FALSE(collected);
            EXPECT_EQ(collected.error().message, c.message);
            auto child = ChildProcess::spawn(ctx.get_executor(), c.program, {"x"});
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().message, c.message);
        }
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_FALSE(has_children()) << "a failed start left a child (running or unreaped)";
    EXPECT_FALSE(fs::exists(marker)) << "a child ran the parent's exit handlers";
}

TEST(Launch, AChildGetsItsStreamsAndNoOtherDescriptor) {
    // A descriptor opened without close-on-exec, as a library might.
    const int stray = ::fcntl(STDIN_FILENO, F_DUPFD, 50);
    ASSERT_GE(stray, 50);
    const std::string check = "test -e /proc/self/fd/" + std::to_string(stray) + " && echo leaked || echo closed";
    auto output = run_collecting("/bin/sh", {"-c", check + "; echo err >&2; cat"});
    ::close(stray);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->success());
    EXPECT_EQ(output->standard_output, "closed\n");  // cat read /dev/null: nothing
    EXPECT_EQ(output->standard_error, "err\n");
    EXPECT_FALSE(has_children());
}


// The folder the core was started from is someone else's: a yt-dlp.conf there
// must not steer the tools. Real yt-dlp reads the one in its working directory.
TEST(Launch, ChildrenRunInTheApplicationsFolderNotTheStartFolder) {
    trelvo_test::TempDir start, data;
    std::ofstream(start.path() / "yt-dlp.conf") << "--user-agent \"from-a-stranger\"\n";
    const fs::path before = fs::current_path();
    fs::current_path(start.path());
    struct Restore {
        fs::path folder;
        ~Restore() {
            fs::current_path(folder);
            set_child_working_directory({});
        }
    } restore{before};

    // Unset, a child starts where the core was started: the stranger's file is read.
    auto stranger = run_collecting("/usr/bin/yt-dlp", {"--dump-user-agent"});
    ASSERT_TRUE(stranger) << stranger.error().message;
    EXPECT_EQ(stranger->standard_output, "from-a-stranger\n");

    set_child_working_directory(data.path());
    auto pwd = run_collecting("/bin/pwd", {});
    ASSERT_TRUE(pwd) << pwd.error().message;
    EXPECT_EQ(pwd->standard_output, fs::canonical(data.path()).string() + "\n");
    auto agent = run_collecting("/usr/bin/yt-dlp", {"--dump-user-agent"});
    ASSERT_TRUE(agent) << agent.error().message;
    EXPECT_TRUE(agent->success());
    EXPECT_NE(agent->standard_output.find("Mozilla/"), std::string::npos) << agent->standard_output;

    // A relative program still names what it named in the core's folder.
    std::ofstream(start.path() / "tool.sh") << "#!/bin/sh\necho ran\n";
    fs::permissions(start.path() / "tool.sh", fs::perms(0755));
    auto relative = run_collecting("./tool.sh", {});
    ASSERT_TRUE(relative) << relative.error().message;
    EXPECT_EQ(relative->standard_output, "ran\n");

    // A working folder that is gone fails the start with the system's text.
    set_child_working_directory(data.path() / "missing");
    auto missing = run_collecting("/bin/pwd", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    EXPECT_FALSE(has_children());
}

// A child dies with the thread that started it (the runtime's threads last as long
// as the process), and leads a group of its own for the programs it starts.
TEST(Launch, AChildDiesWithItsStarterAndLeadsItsOwnGroup) {
    pid_t pid = -1;
    std::thread starter([&] {
        auto started = launch_child("/bin/sleep", {"30"}, {});
        if (started) pid = *started;
    });
    starter.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // no time-out needed: it is killed at once
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    auto grouped = launch_child("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(grouped) << grouped.error().message;
    EXPECT_EQ(::getpgid(*grouped), *grouped);
    EXPECT_NE(::getpgid(*grouped), ::getpgid(0));
    ::kill(*grouped, SIGKILL);
    ASSERT_EQ(::waitpid(*grouped, &status, 0), *grouped);
}

// Ending a child through its handle ends the programs it started too, as FFmpeg
// under yt-dlp during a merge.
TEST(Launch, KillingAChildEndsItsWholeGroup) {
    trelvo_test::TempDir dir;
    const fs::path grandchild_pid = dir.path() / "grandchild";
    boost::asio::io_context ctx;
    auto child = ChildProcess::spawn(ctx.get_executor(), "/bin/sh",
                                     {"-c", "sleep 30 & echo $! > '" + grandchild_pid.string() + "'; echo ready; wait"});
    ASSERT_TRUE(child) << child.error().message;
    std::optional<std::string> first;
    boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> { first = co_await (*child)->read_stdout_line(); },
                          boost::asio::detached);
    ctx.run();
    ctx.restart();
    ASSERT_EQ(first, "ready");
    pid_t sleeper = 0;
    std::ifstream(grandchild_pid) >> sleeper;
    ASSERT_GT(sleeper, 0);
    (*child)->kill();
    std::optional<Result<ProcessOutput>> status;
    boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> { status = co_await (*child)->wait(); },
                          boost::asio::detached);
    ctx.run();
    ASSERT_TRUE(status && *status);
    EXPECT_FALSE((**status).exit_code);
    // SIGKILL is delivered before kill() returns; the grandchild only has to be
    // scheduled to die, so look until it has (the test's own time-out bounds this).
    while (!trelvo_test::process_ended(sleeper)) std::this_thread::yield();
    SUCCEED();
}

}  // namespace
}  // namespace trelvo_lib
