#pragma once
// The buffers HTTP/2 file bodies read into, from one bounded pool: a stream holds one
// only between a read and the frames that send it, each connection at most its share
// and all of them at most the bound, so clients that ask much and read nothing cannot
// make the server hold their bodies. A stream that finds none reads straight into the
// frame it sends, or waits for one when it must wait for the disk anyway.
#include "video_server/video_handler.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace trelvo_lib::video_server {

class BodyBuffers {
public:
    // Four chunks a read: a stream interleaved with many others drains its buffer a
    // chunk at a time, so a smaller buffer lets more of them read ahead within the
    // same bytes. A connection's share covers its streams at once (128), the bound
    // 16 such connections.
    static constexpr std::size_t kBufferSize = 4 * kChunkSize;
    static constexpr std::size_t kPerConnection = 128 * kBufferSize;
    static constexpr std::size_t kBound = 16 * kPerConnection;

    // One connection's part: what it holds, and whom to tell when buffers come back
    // while it waits for one.
    struct Share {
        std::size_t held = 0;                // under the pool's lock
        std::function<void()> on_available;  // set while waiting; called once
    };

    // The bytes of buffers given back are kept for the next ones, as many as are in
    // use and at least kSpareKept: a buffer lives for a few frames, and memory freed
    // that often goes back to the system and faults in again, a page at a time, at
    // the next read into it. What is kept never passes what was in use at once, so
    // the bound holds for both together; once the streams end, all but kSpareKept go.
    static constexpr std::size_t kSpareKept = 64;

    // A buffer of kBufferSize, given back when destroyed.
    class Buffer {
    public:
        Buffer(BodyBuffers& pool, std::shared_ptr<Share> share, std::unique_ptr<char[]> bytes)
            : pool_(&pool), share_(std::move(share)), bytes_(std::move(bytes)) {}
        Buffer(Buffer&&) noexcept = default;
        Buffer& operator=(Buffer&& other) noexcept {
            if (this != &other) {
                give_back();
                pool_ = other.pool_;
                share_ = std::move(other.share_);
                bytes_ = std::move(other.bytes_);
            }
            return *this;
        }
        ~Buffer() { give_back(); }
        char* data() const { return bytes_.get(); }

    private:
        void give_back() {
            if (bytes_) pool_->give_back(*share_, std::move(bytes_));
        }
        BodyBuffers* pool_;
        std::shared_ptr<Share> share_;
        std::unique_ptr<char[]> bytes_;
    };

    explicit BodyBuffers(std::size_t bound = kBound, std::size_t per_connection = kPerConnection)
        : bound_(bound), per_connection_(per_connection) {}

    // A buffer, or none while the connection holds its share or the pool its bound.
    std::unique_ptr<Buffer> take(const std::shared_ptr<Share>& share);
    // Calls `on_available` once, from whichever thread gives a buffer back next (at
    // once when one is free by now). The connection resumes what waits from there.
    void wait(const std::shared_ptr<Share>& share, std::function<void()> on_available);

    // Bytes held by every connection.
    std::size_t held() const;
    // Buffers' bytes kept for the next buffers.
    std::size_t spare() const;
    std::size_t bound() const { return bound_; }

private:
    bool has_room(const Share& share) const { return held_ + kBufferSize <= bound_ && share.held + kBufferSize <= per_connection_; }
    void give_back(Share& share, std::unique_ptr<char[]> bytes);

    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t bound_;
    std::size_t per_connection_;
    std::vector<std::weak_ptr<Share>> waiting_;
    std::vector<std::unique_ptr<char[]>> spare_;
};

// The one pool of the process's video server.
BodyBuffers& body_buffers();

}  // namespace trelvo_lib::video_server
