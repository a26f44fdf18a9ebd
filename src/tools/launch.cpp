#include "tools/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>
#include <utility>

extern char** environ;

namespace trelvo_lib {

namespace {

std::unexpected<AppError> os_error(int err) { return fail(std::generic_category().message(err)); }

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

    // Gives the child `source` as its descriptor `target`; 0 or the error number.
    int stream(int source, int target, int null_flags) {
        if (source == kChildInherit) return 0;
        if (source == kChildNull) return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0);
        return ::posix_spawn_file_actions_adddup2(&actions_, source, target);
    }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_;
};

}  // namespace

Result<pid_t> launch_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildStdio stdio) {
    SpawnActions actions;
    if (!actions.ok()) return os_error(ENOMEM);
    for (int err : {actions.stream(stdio.in, STDIN_FILENO, O_RDONLY), actions.stream(stdio.out, STDOUT_FILENO, O_WRONLY),
                    actions.stream(stdio.err, STDERR_FILENO, O_WRONLY),
                    // Descriptors opened without close-on-exec (by a library, say) stay ours.
                    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)})
        if (err != 0) return os_error(err);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string path = program.string();
    argv.push_back(path.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (err != 0) return os_error(err);
    return pid;
}

Result<pid_t> launch_reading(const std::filesystem::path& program, const std::vector<std::string>& args,
                             boost::asio::readable_pipe* out, boost::asio::readable_pipe* err, int in) {
    // Each pipe's ends, closed on every way out unless handed to a reader.
    struct Pipes {
        int fds[2][2] = {{-1, -1}, {-1, -1}};
        ~Pipes() {
            for (auto& pair : fds)
                for (int fd : pair)
                    if (fd >= 0) ::close(fd);
        }
    } pipes;
    boost::asio::readable_pipe* readers[2] = {out, err};
    ChildStdio stdio{in, kChildInherit, kChildInherit};
    int* targets[2] = {&stdio.out, &stdio.err};
    for (int i = 0; i < 2; ++i) {
        if (!readers[i]) continue;
        if (::pipe2(pipes.fds[i], O_CLOEXEC) != 0) return os_error(errno);
        *targets[i] = pipes.fds[i][1];
    }
    auto pid = launch_child(program, args, stdio);
    if (!pid) return pid;
    // Only the child writes now: the parent's write ends close with `pipes`, so
    // the reads end when the child's output does.
    for (int i = 0; i < 2; ++i) {
        if (!readers[i]) continue;
        boost::system::error_code ec;
        readers[i]->assign(std::exchange(pipes.fds[i][0], -1), ec);
        if (ec) return fail(ec.message());
    }
    return pid;
}

}  // namespace trelvo_lib
