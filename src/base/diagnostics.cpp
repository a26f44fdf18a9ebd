#include "base/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace trelvo_lib {

namespace {

class StandardOutput {
public:
    // Bytes of lines waiting for the reader; a line that would pass it is dropped.
    static constexpr std::size_t kBacklogBound = 1 << 20;

    StandardOutput() { open_target(); }

    void line(std::string_view text) {
        std::string entry;
        entry.reserve(text.size() + 1);
        entry.append(text).push_back('\n');
        std::lock_guard lock(mutex_);
        if (broken_) return;
        if (backlog_.empty() && writes_at_once_) {
            const std::size_t n = write_now(entry);
            if (n == entry.size() || broken_ || stopping_) return;
            backlog_.assign(entry, n);  // the rest of a line begun goes out whatever the bound
        } else if (backlog_.size() + entry.size() <= kBacklogBound && !stopping_) {
            backlog_ += entry;
        } else {
            dropped_ += 1 + static_cast<std::size_t>(std::ranges::count(text, '\n'));
            return;
        }
        start_writer();
        backlog_ready_.notify_one();
    }

    // The writer ends with what the reader takes at once; the rest is not waited for.
    void stop() {
        int wake_fd = -1;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_fd = wake_fd_;
        }
        backlog_ready_.notify_one();
        if (wake_fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
        }
        if (writer_.joinable()) writer_.join();
    }

    static StandardOutput& instance() {
        static auto* output = new StandardOutput;
        return *output;
    }

private:
    // A file never waits for a reader and a socket takes a flag for each send; a pipe
    // or a terminal gets a non-blocking description of its own, leaving the one it
    // shares with the parent and its other children as it is.
    void open_target() {
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) != 0) {
            broken_ = true;
            return;
        }
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
        if (S_ISSOCK(st.st_mode)) {
            socket_ = true;
            return;
        }
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            fd_ = fd;
            return;
        }
        // Only the writer writes, a pipe's atomic piece at a time once poll(2) says
        // there is room, so nothing waits for long even here.
        writes_at_once_ = false;
    }

    // As much of `data` as goes without waiting.
    std::size_t write_now(std::string_view data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const std::size_t want = writes_at_once_ ? data.size() - done : std::min<std::size_t>(data.size() - done, PIPE_BUF);
            const ssize_t n = socket_ ? ::send(fd_, data.data() + done, want, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : ::write(fd_, data.data() + done, want);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                if (!writes_at_once_) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Nobody will ever read it: what waits and what comes is dropped, as before.
            broken_ = true;
            backlog_.clear();
            break;
        }
        return done;
    }

    void start_writer() {
        if (writer_.joinable()) return;
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        writer_ = std::thread([this] { drain(); });
        // Ends before the process does: the object itself is never destroyed, so a
        // line logged during exit finds it still there.
        std::atexit([] { instance().stop(); });
    }

    // Whether standard output has room now; waits for it, or for stop(), unless
    // stopping.
    bool wait_for_room(bool stopping) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, stopping ? 0 : -1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto r = ::read(wake_fd_, &count, sizeof count);
            }
            // An error or a hang-up: the write finds out which.
            return fds[0].revents != 0;
        }
    }

    void drain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (backlog_.empty() && dropped_ > 0 && !broken_) {
                backlog_ = "Dropped " + std::to_string(dropped_) + " log lines: standard output was not being read\n";
                dropped_ = 0;
            }
            if (backlog_.empty()) {
                if (stopping_) return;
                backlog_ready_.wait(lock, [&] { return !backlog_.empty() || stopping_; });
                continue;
            }
            const bool stopping = stopping_;
            lock.unlock();
            const bool room = wait_for_room(stopping);
            lock.lock();
            if (!room) {
                if (stopping) return;
                continue;  // woken to stop
            }
            backlog_.erase(0, write_now(backlog_));
        }
    }

    std::mutex mutex_;
    std::condition_variable backlog_ready_;
    std::string backlog_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    bool broken_ = false;
    int fd_ = STDOUT_FILENO;
    bool socket_ = false;
    bool writes_at_once_ = true;  // writes that cannot wait, from any thread
    int wake_fd_ = -1;
    std::thread writer_;
};

}  // namespace

void log_line(std::string_view text) { StandardOutput::instance().line(text); }

}  // namespace trelvo_lib
