#pragma once
// A fair read/write lock for coroutines: any number of readers or one writer, and
// waiting suspends the task instead of blocking its thread. Waiters are served in
// arrival order, so a writer is not starved by a stream of readers and readers that
// come after a waiting writer queue behind it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace trelvo_lib::video_server {

class AsyncRwLock {
public:
    // Releases its hold when destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncRwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), writer_(other.writer_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
                writer_ = other.writer_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->release(writer_);
        }

    private:
        AsyncRwLock* lock_ = nullptr;
        bool writer_ = false;
    };

private:
    // A suspended task: how to resume it, and where.
    struct Resume {
        boost::asio::any_io_executor executor;
        std::move_only_function<void()> run;
    };
    struct Waiter {
        bool writer;
        Resume resume;
    };

    template <class Handler>
    static Resume resumable(Handler handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        return {std::move(executor), [h = std::move(handler)]() mutable { std::move(h)(); }};
    }

    // The lock at once when it is free and nobody waits: no suspension, no trip
    // through the executor.
    bool try_take(bool writer) {
        std::lock_guard lock(mutex_);
        if (!waiters_.empty() || writer_ || (writer && readers_ != 0)) return false;
        take(writer);
        return true;
    }

    template <class Token>
    auto acquire(bool writer, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, writer](auto handler) {
                std::unique_lock lock(mutex_);
                if (waiters_.empty() && !writer_ && (!writer || readers_ == 0)) {
                    take(writer);
                    lock.unlock();
                    resume(resumable(std::move(handler)));
                    return;
                }
                waiters_.push_back({writer, resumable(std::move(handler))});
            },
            token);
    }

    void take(bool writer) {
        if (writer) writer_ = true;
        else ++readers_;
    }

    void release(bool writer) {
        std::vector<Resume> ready;
        {
            std::lock_guard lock(mutex_);
            if (writer) writer_ = false;
            else --readers_;
            // The longest waiter first: one writer, or every reader up to the next writer.
            while (!waiters_.empty() && !writer_) {
                Waiter& next = waiters_.front();
                if (next.writer && readers_ != 0) break;
                take(next.writer);
                ready.push_back(std::move(next.resume));
                waiters_.pop_front();
                if (writer_) break;
            }
        }
        for (auto& r : ready) resume(std::move(r));
    }

    // Resumes a waiter on its own executor, never inside the caller's frame.
    static void resume(Resume r) { boost::asio::post(r.executor, std::move(r.run)); }

public:
    boost::asio::awaitable<Guard> read() {
        if (!try_take(false)) co_await acquire(false, boost::asio::use_awaitable);
        co_return Guard(this, false);
    }
    boost::asio::awaitable<Guard> write() {
        if (!try_take(true)) co_await acquire(true, boost::asio::use_awaitable);
        co_return Guard(this, true);
    }

private:

    std::mutex mutex_;
    std::deque<Waiter> waiters_;
    int readers_ = 0;
    bool writer_ = false;
};

}  // namespace trelvo_lib::video_server
