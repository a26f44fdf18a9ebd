#include "tools/child_process.hpp"

#include "tools/launch.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trelvo_lib {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void fill_status(ProcessOutput& out, int native) {
    if (WIFEXITED(native)) {
        out.exit_code = WEXITSTATUS(native);
    } else if (WIFSIGNALED(native)) {
        out.signal = WTERMSIG(native);
    }
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set to the
// number of bytes that make up the maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        if (b < lo || b > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

struct Collected {
    std::string data;
    bool done = false;
};

}  // namespace

namespace {

// Where the first sequence that is not well-formed UTF-8 begins at or after `i`, or the
// size; `bad` is set to its length. ASCII, most of what a child writes, goes 8 bytes
// at a time.
std::size_t next_invalid(std::string_view s, std::size_t i, std::size_t& bad) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // A line of ASCII, the usual one, 32 bytes at a time.
    for (std::uint64_t four[4]; i + sizeof four <= s.size(); i += sizeof four) {
        std::memcpy(four, s.data() + i, sizeof four);
        if (((four[0] | four[1] | four[2] | four[3]) & kHighBits) != 0) break;
    }
    while (i < s.size()) {
        std::uint64_t eight;
        if (i + sizeof eight <= s.size()) {
            std::memcpy(&eight, s.data() + i, sizeof eight);
            if ((eight & kHighBits) == 0) {
                i += sizeof eight;
                continue;
            }
        } else if (s.size() >= sizeof eight) {
            // The last few bytes as one word, with some already looked at before them.
            std::memcpy(&eight, s.data() + s.size() - sizeof eight, sizeof eight);
            if ((eight & kHighBits) == 0) return s.size();
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence(s, i, bad);
        if (!len) return i;
        i += len;
    }
    return s.size();
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (;;) {
        std::size_t bad = 0;
        const std::size_t at = next_invalid(bytes, i, bad);
        if (at == bytes.size() && i == 0) return std::string(bytes);
        out.append(bytes.substr(i, at - i));
        if (at == bytes.size()) return out;
        out.append("\xEF\xBF\xBD");
        i = at + bad;
    }
}

Result<std::string> decode_strict(std::string bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(bytes, i, bad);
        if (!len) {
            if (i + bad >= bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0xC2 &&
                static_cast<unsigned char>(bytes[i]) <= 0xF4)
                return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
            return fail("invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
                        std::to_string(i));
        }
        i += len;
    }
    return bytes;
}

Result<std::filesystem::path> find_program(std::string_view name) {
    try {
        auto found = bp::environment::find_executable(std::string(name));
        if (found.empty()) return fail(std::string(name) + ": No such file or directory");
        return std::filesystem::path(found.string());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

namespace {

asio::awaitable<void> read_to_end(asio::readable_pipe& pipe, std::string& sink) {
    (void)co_await asio::async_read(pipe, asio::dynamic_buffer(sink), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<boost::system::error_code> exit_of(bp::basic_process<asio::any_io_executor>& child) {
    auto [ec, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    co_return ec;
}

}  // namespace

namespace {

asio::awaitable<Result<ProcessOutput>> collect_on(asio::any_io_executor executor, std::filesystem::path program,
                                                  std::vector<std::string> args) {
    asio::readable_pipe out_pipe(executor), err_pipe(executor);
    std::optional<bp::basic_process<asio::any_io_executor>> child;
    try {
        auto pid = launch_reading(program, args, &out_pipe, &err_pipe);
        if (!pid) co_return std::unexpected(pid.error());
        child.emplace(executor, *pid);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
    ProcessOutput result;
    const auto wait_ec = co_await (read_to_end(out_pipe, result.standard_output) &&
                                   read_to_end(err_pipe, result.standard_error) && exit_of(*child));
    if (wait_ec) co_return fail(wait_ec.message());
    fill_status(result, child->native_exit_code());
    co_return result;
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> collect_output(asio::any_io_executor executor, std::filesystem::path program,
                                                      std::vector<std::string> args) {
    // The three waits run on one strand: Asio's operators for them are not safe when
    // a branch completes on another thread while the group is still being launched.
    auto strand = asio::make_strand(executor);
    co_return co_await asio::co_spawn(strand, collect_on(strand, std::move(program), std::move(args)),
                                      asio::use_awaitable);
}

Result<ProcessOutput> run_collecting(const std::filesystem::path& program, const std::vector<std::string>& args) {
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, collect_output(ctx.get_executor(), program, args), asio::use_future);
    ctx.run();
    try {
        return done.get();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<int> run_inheriting(const std::filesystem::path& program, const std::vector<std::string>& args) {
    try {
        asio::io_context ctx;
        auto pid = launch_child(program, args, {kChildInherit, kChildInherit, kChildInherit});
        if (!pid) return std::unexpected(pid.error());
        bp::basic_process<asio::io_context::executor_type> child(ctx.get_executor(), *pid);
        boost::system::error_code wait_ec;
        child.async_wait([&](boost::system::error_code e, int) { wait_ec = e; });
        ctx.run();
        if (wait_ec) return fail(wait_ec.message());
        ProcessOutput status;
        fill_status(status, child.native_exit_code());
        return status.exit_code ? *status.exit_code : 128 + status.signal;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// ---- one-shot signal ----

namespace {

// Wakes one waiting coroutine; a wake-up sent while nobody waits is kept (one at most).
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct SignalSender::State {
    explicit State(asio::any_io_executor ex) : channel(ex, 1) {}

    // Completes the signal once; false when it was complete already.
    bool complete() {
        std::vector<std::function<void()>> to_wake;
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            to_wake.swap(watchers);
        }
        channel.try_send(boost::system::error_code{});
        for (auto& wake : to_wake) wake();
        return true;
    }
    // Asked once for every line a reader takes: no lock.
    bool is_done() const { return done.load(std::memory_order_acquire); }
    // `wake` gets a wake-up when the signal completes (at once when it has).
    void watch(std::function<void()> wake) {
        {
            std::lock_guard lock(mutex);
            if (!done) {
                watchers.push_back(std::move(wake));
                return;
            }
        }
        wake();
    }

    std::mutex mutex;
    std::atomic<bool> done{false};  // set under the mutex
    std::vector<std::function<void()>> watchers;
    WakeChannel channel;
};

std::pair<SignalSender, SignalReceiver> make_signal(asio::any_io_executor executor) {
    auto state = std::make_shared<SignalSender::State>(executor);
    SignalSender sender;
    SignalReceiver receiver;
    sender.state_ = state;
    receiver.state_ = std::move(state);
    return {std::move(sender), std::move(receiver)};
}

SignalSender& SignalSender::operator=(SignalSender&& other) noexcept {
    if (this != &other) {
        if (state_) state_->complete();
        state_ = std::move(other.state_);
    }
    return *this;
}

SignalSender::~SignalSender() {
    if (state_) state_->complete();  // a sender gone unsent completes the signal too
}

bool SignalSender::send() { return state_ && state_->complete(); }

asio::awaitable<void> SignalReceiver::wait() {
    if (completed_ || !state_) co_return;
    if (!state_->is_done()) {
        auto [ec] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // this wait was cancelled, not the signal
    }
    completed_ = true;
}

asio::awaitable<bool> SignalReceiver::wait_for(std::chrono::milliseconds limit) {
    if (completed_ || !state_) co_return true;
    auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
    state_->watch([weak = std::weak_ptr(wake)] {
        if (auto wake = weak.lock()) wake->try_send(boost::system::error_code{});
    });
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([wake](boost::system::error_code) { wake->try_send(boost::system::error_code{}); });
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    completed_ = state_->is_done();
    co_return completed_;
}

// ---- ChildProcess ----

namespace {

// The length of the longest head of `bytes` within `limit` that ends at a character
// boundary (a malformed sequence counts as one character).
std::size_t character_cut(std::string_view bytes, std::size_t limit) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(bytes, i, bad);
        const std::size_t step = len ? len : bad;
        if (i + step > limit) break;
        i += step;
    }
    return i;
}

void cut_to_limit(std::string& line) {
    if (line.size() > kMaxLineBytes) line.resize(character_cut(line, kMaxLineBytes));
}

// A line as text: a line of a child's output is not always UTF-8 (a title in another
// encoding), and the reading must go on past it, or the child dies on a closed pipe.
void make_text(std::string& line) {
    std::size_t bad = 0;
    if (next_invalid(line, 0, bad) == line.size()) return;
    line = decode_lossy(line);
    cut_to_limit(line);
}

// Splits a stream into lines where the bytes were read, with memchr, and keeps only
// the head of a line too long to pass on, so that a line costs what its bytes cost
// to read, however long it is, and holds no more memory than the head.
class LineBuffer {
public:
    enum class Ends {
        any_break,  // "\n", "\r" or "\r\n", as progress bars write them
        line_feed,  // "\n" alone; a "\r" right before it is dropped, one elsewhere stays
    };
    // A whole pipe's worth at a time: a long line costs few wake-ups.
    static constexpr std::size_t kReadBytes = 65536;

    LineBuffer() : bytes_(std::make_unique<char[]>(kReadBytes)) {}

    // True once every byte of the last read is in a line taken or in the one begun.
    bool drained() const { return head_ == size_; }
    // Where the next read goes; only once every line read before has been taken.
    asio::mutable_buffer room() { return asio::buffer(bytes_.get(), kReadBytes); }
    void filled(std::size_t n) {
        head_ = 0;
        size_ = n;
        line_feed_ = kUnknown;
        carriage_return_ = kUnknown;
    }
    // With any_break, a line that begins with `prefix` ends at a line feed alone: a
    // carriage return in it is dropped and what follows stays in the line.
    void join_lines_beginning(std::string prefix) { joined_ = std::move(prefix); }

    // The next whole line into `line`, or the unterminated rest once the stream has
    // ended; false means that everything read has been taken.
    bool take(Ends ends, bool eof, std::string& line) {
        const char* bytes = bytes_.get();
        // A "\r\n" split between two reads is one line end, not two.
        if (after_cr_ && head_ < size_) {
            if (bytes[head_] == '\n') ++head_;
            after_cr_ = false;
        }
        while (head_ < size_) {
            // The next line feed is looked for once per read, not once per line part.
            if (line_feed_ == kUnknown || line_feed_ < head_) {
                const void* found = std::memchr(bytes + head_, '\n', size_ - head_);
                line_feed_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes) : size_;
            }
            if (ends == Ends::any_break && (carriage_return_ == kUnknown || carriage_return_ < head_)) {
                const void* found = std::memchr(bytes + head_, '\r', size_ - head_);
                carriage_return_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes) : size_;
            }
            const char* from = bytes + head_;
            if (ends == Ends::any_break && carriage_return_ < line_feed_) {
                const std::size_t n = carriage_return_ - head_;
                head_ += n + 1;
                const bool kept = !joined_.empty();
                if (kept) {
                    keep(from, n);
                    if (line_.starts_with(joined_)) continue;  // a redraw within the line
                }
                if (head_ == size_) after_cr_ = true;
                else if (bytes[head_] == '\n') ++head_;
                return kept ? finish(nullptr, 0, false, line) : finish(from, n, false, line);
            }
            if (line_feed_ < size_) {
                const std::size_t n = line_feed_ - head_;
                head_ = line_feed_ + 1;
                return finish(from, n, ends == Ends::line_feed, line);
            }
            keep(from, size_ - head_);
            head_ = size_;
        }
        if (!eof || line_.empty()) return false;
        return finish(nullptr, 0, false, line);
    }

private:
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    // A few bytes past the limit, so that the cut can fall on a character boundary.
    static constexpr std::size_t kKept = kMaxLineBytes + 4;

    void keep(const char* from, std::size_t n) {
        const std::size_t room = kKept - line_.size();
        if (n > room) {
            cut_ = true;
            n = room;
        }
        line_.append(from, n);
    }

    // Ends the line begun with its last `n` bytes at `from`.
    bool finish(const char* from, std::size_t n, bool drop_carriage_return, std::string& line) {
        if (line_.empty() && !cut_ && n <= kMaxLineBytes) {
            // The whole line within one read, the usual case: one copy, straight out.
            if (drop_carriage_return && n && from[n - 1] == '\r') --n;
            line.assign(from, n);
            return true;
        }
        if (n) keep(from, n);
        line = std::exchange(line_, {});
        if (drop_carriage_return && !cut_ && line.ends_with('\r')) line.pop_back();
        cut_ = false;
        cut_to_limit(line);
        return true;
    }

    std::unique_ptr<char[]> bytes_;  // what the last read brought, taken from `head_`
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t line_feed_ = kUnknown;  // of the next "\n" at or after `head_`, or `size_`
    std::size_t carriage_return_ = kUnknown;  // of the next "\r" likewise
    std::string line_;                  // the head of the line being read
    std::string joined_;
    bool cut_ = false;       // bytes of the line being read were passed over
    bool after_cr_ = false;  // the last line ended in "\r": a "\n" next belongs to it
};

}  // namespace

struct ChildProcess::Impl {
    struct Stream {
        explicit Stream(asio::any_io_executor ex) : pipe(ex) {}
        asio::readable_pipe pipe;
        LineBuffer lines;
        bool eof = false;
        // Used by read_either_line only. While a read is in flight its handler owns
        // `lines` and `eof`; once it clears the flag they are the reader's again, so
        // a line already read is taken without a lock.
        std::atomic<bool> reading{false};
        bool end_reported = false;
    };

    // The pipes and what was read from them. Shared with the handlers of reads in
    // flight, which may complete after the child object is gone.
    struct Pipes {
        explicit Pipes(asio::any_io_executor ex) : out(ex), err(ex) {}
        Stream out;
        Stream err;
        std::mutex mutex;  // orders the reader's reads on the pipes with close_output

        // read_either_line's wait for a read or the cancel signal. A read's handler
        // resumes the reader on its own thread, as a read awaited alone would be,
        // rather than through a queue and a wake-up of another thread.
        using Waiter = asio::any_completion_handler<void(boost::system::error_code)>;
        struct Waiting {
            Waiter handler;
            asio::any_io_executor executor;  // the reader's
        };
        std::mutex wait_mutex;
        std::optional<Waiting> waiter;
        bool woken = false;  // a wake-up that came while nobody waited

        std::optional<Waiting> take_waiter(bool or_keep_the_wake) {
            std::lock_guard lock(wait_mutex);
            std::optional<Waiting> taken = std::exchange(waiter, std::nullopt);
            if (!taken && or_keep_the_wake) woken = true;
            return taken;
        }
        static auto completion(Waiting& w, boost::system::error_code ec) {
            w.handler.get_cancellation_slot().clear();
            return [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); };
        }
        // From a read's handler: the reader goes on at once where it may.
        void wake_here() {
            if (auto w = take_waiter(true)) asio::dispatch(w->executor, completion(*w, {}));
        }
        // From elsewhere (the signal's sender): never inside the caller.
        void wake_later(boost::system::error_code ec = {}) {
            if (auto w = take_waiter(!ec)) asio::post(w->executor, completion(*w, ec));
        }
        asio::awaitable<std::tuple<boost::system::error_code>> wait() {
            {
                std::lock_guard lock(wait_mutex);
                if (std::exchange(woken, false)) co_return std::tuple{boost::system::error_code{}};
            }
            auto token = asio::as_tuple(asio::use_awaitable);
            co_return co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
                [this](auto handler) {
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    asio::any_io_executor executor = asio::get_associated_executor(handler, out.pipe.get_executor());
                    Waiting w{Waiter(std::move(handler)), std::move(executor)};
                    std::unique_lock lock(wait_mutex);
                    if (std::exchange(woken, false)) {
                        lock.unlock();
                        asio::post(w.executor, completion(w, {}));
                        return;
                    }
                    if (slot.is_connected())
                        slot.assign([this](asio::cancellation_type) { wake_later(asio::error::operation_aborted); });
                    waiter.emplace(std::move(w));
                },
                token);
        }
        bool prefer_err = false;  // alternates which stream is looked at first
        const void* watched_signal = nullptr;  // the cancel signal that ends the wait
    };

    explicit Impl(asio::any_io_executor ex) : pipes(std::make_shared<Pipes>(ex)), process(ex) {}

    // A process descriptor of our own for kill(): Boost keeps its one private.
    struct ProcessDescriptor {
        int fd = -1;
        ProcessDescriptor() = default;
        ProcessDescriptor(const ProcessDescriptor&) = delete;
        ProcessDescriptor& operator=(const ProcessDescriptor&) = delete;
        ~ProcessDescriptor() {
            if (fd >= 0) ::close(fd);
        }
    };

    std::shared_ptr<Pipes> pipes;
    GroupGuard guard;  // dropped after `process`, whose end kills a child still running
    bp::basic_process<asio::any_io_executor> process;
    ProcessDescriptor pidfd;  // opened while the child cannot have been reaped yet
    std::atomic<bool> exited{false};  // kill() may come from another thread

    static asio::awaitable<std::optional<std::string>> next_line(Stream& s,
                                                                 LineBuffer::Ends ends = LineBuffer::Ends::any_break) {
        for (;;) {
            std::string line;
            if (s.lines.take(ends, s.eof, line)) co_return std::move(line);
            if (s.eof) co_return std::nullopt;
            auto [ec, n] = co_await s.pipe.async_read_some(s.lines.room(), asio::as_tuple(asio::use_awaitable));
            s.lines.filled(n);
            // A cancelled wait (the losing side of a wait for the first of two) is
            // not the end of the stream: what was read stays for the next call.
            if (ec == asio::error::operation_aborted) co_return std::nullopt;
            if (ec) s.eof = true;
        }
    }

    // Fills the buffer of a stream the reader owns, once it has given every line:
    // with what the pipe holds now, without waiting, or else by a read whose handler
    // hands the buffer back and wakes read_either_line. True when bytes (or the end)
    // are there to be taken at once. Called with the mutex held; asio never runs the
    // handler inside the call.
    static bool refill(const std::shared_ptr<Pipes>& pipes, Stream& s) {
        if (s.reading.load(std::memory_order_acquire)) return false;
        // A read that completed since the buffer was last looked at.
        if (!s.lines.drained()) return true;
        if (s.eof) return false;
        const auto room = s.lines.room();
        ssize_t n;
        do n = ::read(s.pipe.native_handle(), room.data(), room.size());
        while (n < 0 && errno == EINTR);
        if (n >= 0 || errno != EAGAIN) {
            s.lines.filled(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n <= 0) s.eof = true;
            return true;
        }
        s.reading.store(true, std::memory_order_relaxed);
        s.pipe.async_read_some(s.lines.room(), ReadDone{pipes, &s});
        return false;
    }

    // A read's handler. One destroyed unrun (the runtime shutting down with the read
    // in flight) takes the reader's wait with it, as the runtime does with its own.
    struct ReadDone {
        std::shared_ptr<Pipes> pipes;
        Stream* s;
        ReadDone(std::shared_ptr<Pipes> p, Stream* stream) : pipes(std::move(p)), s(stream) {}
        ReadDone(ReadDone&&) noexcept = default;
        ReadDone& operator=(ReadDone&&) = delete;
        ~ReadDone() {
            if (!pipes) return;
            std::optional<Pipes::Waiting> dropped;
            std::lock_guard lock(pipes->wait_mutex);
            dropped = std::exchange(pipes->waiter, std::nullopt);
        }
        void operator()(boost::system::error_code ec, std::size_t n) {
            const auto p = std::move(pipes);
            s->lines.filled(n);
            if (ec) s->eof = true;
            s->reading.store(false, std::memory_order_release);
            p->wake_here();
        }
    };

    // What the buffers the reader owns hold for the caller now, into `event`; false
    // when they hold nothing.
    static bool ready_event(Pipes& p, OutputEvent& event) {
        Stream* order[2] = {&p.out, &p.err};
        if (p.prefer_err) std::swap(order[0], order[1]);
        for (Stream* s : order) {
            if (s->end_reported || s->reading.load(std::memory_order_acquire)) continue;
            event.stream = s == &p.out ? OutputStream::standard_output : OutputStream::standard_error;
            if (s->lines.take(LineBuffer::Ends::any_break, s->eof, event.line)) {
                p.prefer_err = s == &p.out;  // the other stream goes first next time
                make_text(event.line);
                event.kind = OutputEvent::Kind::line;
                return true;
            }
            if (s->eof) {
                s->end_reported = true;
                event.kind = OutputEvent::Kind::end_of_stream;
                return true;
            }
        }
        event.stream = OutputStream::standard_output;
        event.kind = OutputEvent::Kind::end_of_stream;
        return p.out.end_reported && p.err.end_reported;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;  // the process member ends a child still running

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor executor,
                                                         const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         StandardInput input) {
    try {
        auto impl = std::make_unique<Impl>(executor);
        auto& pipes = *impl->pipes;
        auto pid = launch_reading(program, args, &pipes.out.pipe, &pipes.err.pipe,
                                  input == StandardInput::inherited ? kChildInherit : kChildNull);
        if (!pid) return std::unexpected(pid.error());
        impl->process = bp::basic_process<asio::any_io_executor>(executor, *pid);
        // Without a watcher the child still dies with the core; only what it started may not.
        if (auto guard = GroupGuard::watch(*pid)) impl->guard = std::move(*guard);
        // read_either_line takes what a pipe holds without waiting, and waits only
        // when it holds nothing (asio's own reads make the pipes non-blocking too).
        for (auto* pipe : {&pipes.out.pipe, &pipes.err.pipe})
            ::fcntl(pipe->native_handle(), F_SETFL, ::fcntl(pipe->native_handle(), F_GETFL) | O_NONBLOCK);
        impl->pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int ChildProcess::pid() const { return impl_->process.id(); }

asio::awaitable<std::optional<std::string>> ChildProcess::read_stdout_line() {
    return Impl::next_line(impl_->pipes->out);
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_stderr_line() {
    return Impl::next_line(impl_->pipes->err);
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_stderr_line_feed_line() {
    return Impl::next_line(impl_->pipes->err, LineBuffer::Ends::line_feed);
}

asio::awaitable<OutputEvent> ChildProcess::read_either_line(SignalReceiver& cancel) {
    // The child, and so its pipes, outlive the call: no count of owners taken a line.
    const auto& pipes = impl_->pipes;
    if (cancel.state_ && pipes->watched_signal != cancel.state_.get()) {
        pipes->watched_signal = cancel.state_.get();
        cancel.state_->watch([weak = std::weak_ptr(pipes)] {
            if (auto p = weak.lock()) p->wake_later();
        });
    }
    for (;;) {
        if (cancel.state_ && cancel.state_->is_done()) {
            cancel.completed_ = true;
            co_return OutputEvent{OutputEvent::Kind::cancelled, OutputStream::standard_output, {}};
        }
        // A line already read goes out without a wait, and so do the next reads'
        // lines while the child writes faster than they are taken.
        if (OutputEvent ready; Impl::ready_event(*pipes, ready)) co_return std::move(ready);
        bool filled = false;
        {
            std::lock_guard lock(pipes->mutex);
            filled = Impl::refill(pipes, pipes->out);
            if (Impl::refill(pipes, pipes->err)) filled = true;
        }
        if (filled) continue;
        // Woken by either read's handler or by the signal; spurious wake-ups only loop.
        auto [ec] = co_await pipes->wait();
        if (ec) co_return OutputEvent{OutputEvent::Kind::cancelled, OutputStream::standard_output, {}};
    }
}

void ChildProcess::join_redrawn_error_lines(std::string prefix) {
    auto& pipes = *impl_->pipes;
    std::lock_guard lock(pipes.mutex);
    pipes.err.lines.join_lines_beginning(std::move(prefix));
}

void ChildProcess::close_output() {
    auto& pipes = *impl_->pipes;
    std::lock_guard lock(pipes.mutex);
    boost::system::error_code ec;
    pipes.out.pipe.close(ec);
    pipes.err.pipe.close(ec);
}

asio::awaitable<Result<ProcessOutput>> ChildProcess::wait() {
    auto [ec, code] = co_await impl_->process.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    if (ec) co_return fail(ec.message());
    impl_->exited = true;
    impl_->guard.stand_down();
    ProcessOutput result;
    fill_status(result, impl_->process.native_exit_code());
    co_return result;
}

void ChildProcess::kill() {
    if (impl_->exited) return;
    // The process descriptor names this child only, also after it has been reaped
    // (the call then fails with ESRCH), so a recycled process id is never hit.
    const int pidfd = impl_->pidfd.fd;
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
        // The child leads its own group, and while it is not reaped the group's id
        // is its own: the programs it started (FFmpeg under yt-dlp) go with it.
        ::kill(-impl_->process.id(), SIGKILL);
        return;
    }
    if (pidfd >= 0) return;  // gone already
    boost::system::error_code ec;
    impl_->process.terminate(ec);  // no descriptor: only the id is left
}

}  // namespace trelvo_lib
