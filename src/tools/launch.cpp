#include "tools/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace trelvo_lib {

namespace {

std::unexpected<AppError> os_error(int err) { return fail(std::generic_category().message(err)); }

std::mutex working_directory_mutex;
std::filesystem::path working_directory;  // under the mutex; empty: the core's own

// Descriptors closed on every way out.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The parent's signal handlers are its code: none may run in a child.
void reset_signal_handlers() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current{};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL) continue;
        struct sigaction plain{};
        plain.sa_handler = SIG_DFL;
        ::sigaction(sig, &plain, nullptr);
    }
}

// Descriptors opened without close-on-exec (by a library, say) stay ours.
void close_on_exec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
    for (int fd = first; fd < top; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Everything the child needs, built before the fork: after it, the child only
// makes system calls on these.
struct ChildPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::string folder;  // empty: stay
    int streams[3];
    int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    pid_t parent = 0;
    int report = -1;  // write end of the error pipe, close-on-exec
};

// How a forked child that has not reached execve ends: the bare system call. The
// C library's _exit may run code of a sanitizer's (ThreadSanitizer's interceptor
// takes a lock that another thread of the parent held at the fork: it never frees).
[[noreturn]] void end_forked(int code) {
    ::syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

[[noreturn]] void child_failed(int report, int err) {
    (void)!::write(report, &err, sizeof err);
    end_forked(127);
}

// The child's side: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan, const sigset_t& parent_mask) {
    reset_signal_handlers();
    // Its own group, so a cancel reaches the programs it starts (FFmpeg); killed
    // when the parent goes, even by SIGKILL. A parent gone already is checked after.
    if (::setpgid(0, 0) != 0) child_failed(plan.report, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan.report, errno);
    if (::getppid() != plan.parent) end_forked(127);
    if (!plan.folder.empty() && ::chdir(plan.folder.c_str()) != 0) child_failed(plan.report, errno);
    for (int target = 0; target < 3; ++target) {
        int source = plan.streams[target];
        if (source == kChildInherit) continue;
        if (source == kChildNull) {
            const int opened = ::open("/dev/null", plan.null_flags[target] | O_CLOEXEC);
            if (opened < 0) child_failed(plan.report, errno);
            source = opened;
        }
        if (source == target) {
            if (::fcntl(target, F_SETFD, 0) != 0) child_failed(plan.report, errno);
        } else if (::dup2(source, target) < 0) {
            child_failed(plan.report, errno);
        }
    }
    close_on_exec_from(3);
    ::sigprocmask(SIG_SETMASK, &parent_mask, nullptr);
    ::execve(plan.program.c_str(), plan.argv.data(), environ);
    child_failed(plan.report, errno);
}

}  // namespace

GroupGuard::~GroupGuard() {
    if (fd_ >= 0) ::close(fd_);  // the watcher reads the end: the group goes
}

void GroupGuard::stand_down() {
    if (fd_ < 0) return;
    (void)!::send(fd_, "done\n", 5, MSG_NOSIGNAL);
    ::close(std::exchange(fd_, -1));
}

Result<GroupGuard> GroupGuard::watch(pid_t leader) {
    // A socket rather than a pipe: the last word is sent without SIGPIPE when the
    // watcher has gone with its group already (a cancel kills it too).
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return os_error(errno);
    Fd read_end, write_end;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    static const char* const argv[] = {"sh", "-c", "read line; [ \"$line\" = done ] || kill -9 0", nullptr};

    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Started twice over, so the watcher is never the core's child to reap: it
    // outlives the core by design.
    const pid_t middle = ::_Fork();
    if (middle == 0) {
        if (::_Fork() != 0) end_forked(0);
        reset_signal_handlers();
        if (::setpgid(0, leader) != 0) end_forked(127);
        if (::dup2(read_end.fd, STDIN_FILENO) < 0) end_forked(127);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        close_on_exec_from(3);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
        end_forked(127);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (middle < 0) return os_error(fork_error);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return GroupGuard(std::exchange(write_end.fd, -1));
}

void set_child_working_directory(const std::filesystem::path& folder) {
    std::lock_guard lock(working_directory_mutex);
    working_directory = folder;
}

std::filesystem::path child_working_directory() {
    std::lock_guard lock(working_directory_mutex);
    return working_directory;
}

Result<pid_t> launch_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildStdio stdio) {
    ChildPlan plan;
    // A relative program keeps meaning what it meant here, whatever folder the child starts in.
    std::error_code ec;
    const auto absolute = program.has_parent_path() ? std::filesystem::absolute(program, ec) : program;
    plan.program = (ec ? program : absolute).string();
    plan.args.reserve(args.size() + 1);
    plan.args.push_back(program.string());
    plan.args.insert(plan.args.end(), args.begin(), args.end());
    for (auto& a : plan.args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    plan.folder = child_working_directory().string();
    plan.streams[0] = stdio.in;
    plan.streams[1] = stdio.out;
    plan.streams[2] = stdio.err;
    plan.parent = ::getpid();

    Fd report[2];
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
        report[0].fd = fds[0];
        report[1].fd = fds[1];
    }
    plan.report = report[1].fd;

    // No signal handler of the parent may run in the child before it has reset them.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::_Fork();
    if (pid == 0) run_child(plan, previous);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return os_error(fork_error);

    report[1].reset();
    int child_error = 0;
    ssize_t n;
    do n = ::read(report[0].fd, &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return os_error(child_error);
    }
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
