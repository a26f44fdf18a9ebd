#pragma once
// Starting a child program from a multi-threaded core. posix_spawn cannot give a
// child a parent-death signal, so the child is made with _Fork, which runs no fork
// handler of any library, and between fork and exec it makes system calls only (no
// allocation, no lock, no exit handler, no second flush of the parent's buffers): a
// failed exec is reported to the parent through a close-on-exec pipe, and the
// parent reaps the child that failed.
//
// Every child leads a process group of its own and gets SIGKILL when the thread
// that started it ends (with the process, for the runtime's threads), so yt-dlp and
// the FFmpeg it runs never outlive the application. It runs in the folder set with
// set_child_working_directory, so configuration files in the folder the core was
// started from are never read by the tools.
#include "base/app_error.hpp"

#include <boost/asio/readable_pipe.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace trelvo_lib {

// A child's standard stream: a descriptor of the parent to hand over, or one of these.
inline constexpr int kChildNull = -1;     // /dev/null
inline constexpr int kChildInherit = -2;  // the core's own stream

struct ChildStdio {
    int in = kChildNull;
    int out = kChildInherit;
    int err = kChildInherit;
};

// The folder every later child starts in (the application's data folder). Until
// it is set, children start in the core's own working directory.
void set_child_working_directory(const std::filesystem::path& folder);
std::filesystem::path child_working_directory();

// Starts the program with these arguments (argv[0] is the program's path) and the
// core's environment. No other descriptor of the parent reaches the child. The
// error is the operating system's message when it cannot be started (or when the
// working folder cannot be entered).
Result<pid_t> launch_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildStdio stdio);

// launch_child with standard output and standard error each going to a new pipe
// whose read end the given pipe object takes (a null one leaves the stream the core's own).
Result<pid_t> launch_reading(const std::filesystem::path& program, const std::vector<std::string>& args,
                             boost::asio::readable_pipe* out, boost::asio::readable_pipe* err, int in = kChildNull);

// Ends a child's whole process group when the core dies (by any signal) or when
// the guard is dropped, unless the child was seen to end first. The parent-death
// signal reaches only the child itself; this reaches what the child started (yt-dlp's
// FFmpeg). A watcher in the group waits on a socket whose other end only the core holds.
class GroupGuard {
public:
    GroupGuard() = default;
    GroupGuard(GroupGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    GroupGuard& operator=(GroupGuard&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~GroupGuard();
    // The group's leader has ended: the watcher leaves the group be and ends.
    void stand_down();

    // Starts the watcher for the group that `leader` leads (a child of launch_child).
    static Result<GroupGuard> watch(pid_t leader);

private:
    explicit GroupGuard(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace trelvo_lib
