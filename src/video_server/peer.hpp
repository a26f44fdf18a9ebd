#pragma once
// A connection's socket and the time its peer has for its next step, for both HTTP
// versions: a peer that says nothing while it owes a request, or takes nothing while
// an answer waits for it, loses its connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

namespace trelvo_lib::video_server {

using namespace std::chrono_literals;

// How long a connection may wait for its peer's next request: kIdleTimeout, or what
// a test has set (use_idle_timeout_for_tests).
inline constexpr auto kIdleTimeout = 30s;
inline std::atomic<std::chrono::steady_clock::rep> idle_timeout_ticks{
    std::chrono::steady_clock::duration(kIdleTimeout).count()};
inline std::chrono::steady_clock::duration idle_timeout() {
    return std::chrono::steady_clock::duration(idle_timeout_ticks.load(std::memory_order_relaxed));
}
// How long an answer may wait for its peer to take the next bytes.
inline constexpr auto kWriteTimeout = 60s;

// Moving the deadline costs nothing: no timer is cancelled, the watchdog looks again
// only when the deadline it waited for comes (a cancelled wait for every request or
// write costs a trip through the executor each). Everything but `idle_since` belongs
// to the connection's strand.
struct Peer {
    using Clock = std::chrono::steady_clock;

    explicit Peer(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    void allow(Clock::duration d) { deadline = Clock::now() + d; }
    // Waiting for the peer's next request: a connection that may be closed to make
    // room for another without cutting an answer short.
    void wait_for_request() {
        allow(idle_timeout());
        mark(Clock::now().time_since_epoch().count());
    }
    // Owing an answer; the deadline is the caller's.
    void busy() { mark(kBusy); }
    // A connection chosen to be closed stays chosen.
    void mark(Clock::rep state) {
        auto seen = idle_since.load(std::memory_order_relaxed);
        while (seen != kClosing && !idle_since.compare_exchange_weak(seen, state, std::memory_order_relaxed)) {
        }
    }
    // No deadline while the server itself works on an answer.
    void wait_for_us() {
        busy();
        deadline = Clock::time_point::max();
    }
    void finish() {
        finished = true;
        timer.cancel();
    }
    void close() {
        boost::system::error_code ec;
        socket.close(ec);
    }

    // Owing or owed an answer; being closed to make room for another connection.
    static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max() - 1;
    static constexpr Clock::rep kClosing = std::numeric_limits<Clock::rep>::max();

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::now() + idle_timeout();
    bool finished = false;
    // When the connection began to wait for a request, or kBusy; read by the acceptor.
    std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
};

// Closes the socket once its deadline has passed; pending operations then end with
// an error. It looks at least every idle timeout, so a deadline set while it sleeps
// holds within that much.
inline boost::asio::awaitable<void> watch(std::shared_ptr<Peer> peer) {
    namespace asio = boost::asio;
    while (!peer->finished) {
        peer->timer.expires_at(std::min(peer->deadline, Peer::Clock::now() + idle_timeout()));
        co_await peer->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!peer->finished && Peer::Clock::now() >= peer->deadline) {
            peer->close();
            co_return;
        }
    }
}

}  // namespace trelvo_lib::video_server
