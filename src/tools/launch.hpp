#pragma once
// Starting a child program with posix_spawn. The core is multi-threaded, so the
// child must not run any of the parent's code between fork and exec (no exit
// handlers, no second flush of the parent's buffers, no allocator whose lock
// another thread held): posix_spawn gives exactly that, reports a failed exec as
// an error in the parent and reaps the child that failed.
#include "base/app_error.hpp"

#include <boost/asio/readable_pipe.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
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

// Starts the program with these arguments (argv[0] is the program's path) and the
// core's environment. No other descriptor of the parent reaches the child. The
// error is the operating system's message when it cannot be started.
Result<pid_t> launch_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildStdio stdio);

// launch_child with standard output and standard error each going to a new pipe
// whose read end the given pipe object takes (a null one leaves the stream the core's own).
Result<pid_t> launch_reading(const std::filesystem::path& program, const std::vector<std::string>& args,
                             boost::asio::readable_pipe* out, boost::asio::readable_pipe* err, int in = kChildNull);


}  // namespace trelvo_lib
