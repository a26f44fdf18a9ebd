// Starting children from a multi-threaded core: a program that cannot be executed
// is an error in the parent and leaves no process and no trace of the parent's own
// code run in a copy of it; a child gets its three streams and nothing else.
#include "host_client.hpp"
#include "tools/child_process.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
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

}  // namespace
}  // namespace trelvo_lib
