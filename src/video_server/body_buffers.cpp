/*
 * Hands out fixed-size read buffers from one bounded pool, charging each to both the pool total
 * and the taking connection's share. take reserves the bytes under the lock and reuses a spare
 * allocation when there is one. wait parks a share's callback when there is no room. give_back
 * uncharges, trims the spares and wakes every parked share so each retries take.
 */
#include "video_server/body_buffers.hpp"

#include <algorithm>
#include <utility>

namespace trelvo_lib::video_server {

std::unique_ptr<BodyBuffers::Buffer> BodyBuffers::take(const std::shared_ptr<Share>& share) {
    std::unique_ptr<char[]> bytes;
    {
        std::lock_guard lock(mutex_);
        // Null when either bound would be passed; the caller may then wait.
        if (!has_room(*share)) return nullptr;
        held_ += kBufferSize;
        share->held += kBufferSize;
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Allocated outside the lock, uninitialised, since reads overwrite it.
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(kBufferSize);
    return std::make_unique<Buffer>(*this, share, std::move(bytes));
}

void BodyBuffers::wait(const std::shared_ptr<Share>& share, std::function<void()> on_available) {
    {
        std::unique_lock lock(mutex_);
        // Checking and parking under one lock means a give_back in between cannot be missed.
        if (!has_room(*share)) {
            share->on_available = std::move(on_available);
            waiting_.push_back(share);
            return;
        }
    }
    on_available();
}

void BodyBuffers::give_back(Share& share, std::unique_ptr<char[]> bytes) {
    // Every waiter tries again: which of them fits now depends on their shares.
    std::vector<std::function<void()>> wake;
    std::vector<std::unique_ptr<char[]>> freed;  // after the lock
    {
        std::lock_guard lock(mutex_);
        held_ -= kBufferSize;
        share.held -= kBufferSize;
        spare_.push_back(std::move(bytes));
        // With 10 buffers still held, 64 spares are kept; with 100 held, 100.
        const std::size_t kept = std::max(kSpareKept, held_ / kBufferSize);
        while (spare_.size() > kept) {
            freed.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        // Shares whose connection is gone are skipped. The callbacks run after the lock is
        // dropped, since they may reach the pool again.
        for (auto& weak : waiting_)
            if (auto waiter = weak.lock(); waiter && waiter->on_available)
                wake.push_back(std::exchange(waiter->on_available, nullptr));
        waiting_.clear();
    }
    for (auto& f : wake) f();
}

std::size_t BodyBuffers::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t BodyBuffers::spare() const {
    std::lock_guard lock(mutex_);
    return spare_.size() * kBufferSize;
}

BodyBuffers& body_buffers() {
    static BodyBuffers pool;
    return pool;
}

}  // namespace trelvo_lib::video_server
