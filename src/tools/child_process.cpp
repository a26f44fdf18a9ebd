#include "tools/child_process.hpp"

#include "tools/launch.hpp"

#include <boost/asio/as_tuple.hpp>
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
#include <cstring>
#include <csignal>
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
    while (i < s.size()) {
        std::uint64_t eight;
        if (i + sizeof eight <= s.size()) {
            std::memcpy(&eight, s.data() + i, sizeof eight);
            if ((eight & 0x8080808080808080ULL) == 0) {
                i += sizeof eight;
                continue;
            }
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
        std::vector<std::weak_ptr<WakeChannel>> to_wake;
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            to_wake.swap(watchers);
        }
        channel.try_send(boost::system::error_code{});
        for (auto& weak : to_wake)
            if (auto wake = weak.lock()) wake->try_send(boost::system::error_code{});
        return true;
    }
    // Asked once for every line a reader takes: no lock.
    bool is_done() const { return done.load(std::memory_order_acquire); }
    // `wake` gets a wake-up when the signal completes (at once when it has).
    void watch(const std::shared_ptr<WakeChannel>& wake) {
        {
            std::lock_guard lock(mutex);
            if (!done) {
                watchers.push_back(wake);
                return;
            }
        }
        wake->try_send(boost::system::error_code{});
    }

    std::mutex mutex;
    std::atomic<bool> done{false};  // set under the mutex
    std::vector<std::weak_ptr<WakeChannel>> watchers;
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
    state_->watch(wake);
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

std::string cut_to_limit(std::string line) {
    if (line.size() > kMaxLineBytes) line.resize(character_cut(line, kMaxLineBytes));
    return line;
}

// A line as text: a line of a child's output is not always UTF-8 (a title in another
// encoding), and the reading must go on past it, or the child dies on a closed pipe.
std::string as_text(std::string line) {
    std::size_t bad = 0;
    if (next_invalid(line, 0, bad) != line.size()) line = decode_lossy(line);
    return cut_to_limit(std::move(line));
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

    // Where the next read goes; only once every line read before has been taken.
    asio::mutable_buffer room() { return asio::buffer(bytes_.get(), kReadBytes); }
    void filled(std::size_t n) {
        head_ = 0;
        size_ = n;
        line_feed_ = kUnknown;
    }
    // With any_break, a line that begins with `prefix` ends at a line feed alone: a
    // carriage return in it is dropped and what follows stays in the line.
    void join_lines_beginning(std::string prefix) { joined_ = std::move(prefix); }

    // The next whole line, or the unterminated rest once the stream has ended; none
    // means that everything read has been taken.
    std::optional<std::string> take(Ends ends, bool eof) {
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
            const void* cr = ends == Ends::any_break ? std::memchr(bytes + head_, '\r', line_feed_ - head_) : nullptr;
            if (cr) {
                const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes);
                keep(bytes + head_, at - head_);
                head_ = at + 1;
                if (!joined_.empty() && line_.starts_with(joined_)) continue;  // a redraw within the line
                if (head_ == size_) after_cr_ = true;
                else if (bytes[head_] == '\n') ++head_;
                return finish(false);
            }
            if (line_feed_ < size_) {
                keep(bytes + head_, line_feed_ - head_);
                head_ = line_feed_ + 1;
                return finish(ends == Ends::line_feed);
            }
            keep(bytes + head_, size_ - head_);
            head_ = size_;
        }
        if (!eof || line_.empty()) return std::nullopt;
        return finish(false);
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

    std::string finish(bool drop_carriage_return) {
        std::string line = std::exchange(line_, {});
        if (drop_carriage_return && !cut_ && line.ends_with('\r')) line.pop_back();
        cut_ = false;
        return cut_to_limit(std::move(line));
    }

    std::unique_ptr<char[]> bytes_;  // what the last read brought, taken from `head_`
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t line_feed_ = kUnknown;  // of the next "\n" at or after `head_`, or `size_`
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
        // Used by read_either_line only:
        bool reading = false;  // a read is in flight; its handler fills `lines`
        bool end_reported = false;
    };

    // The pipes and what was read from them. Shared with the handlers of reads in
    // flight, which may complete after the child object is gone.
    struct Pipes {
        explicit Pipes(asio::any_io_executor ex) : out(ex), err(ex), wake(std::make_shared<WakeChannel>(ex, 1)) {}
        Stream out;
        Stream err;
        std::mutex mutex;  // guards both streams' buffers and flags for read_either_line
        std::shared_ptr<WakeChannel> wake;
        bool prefer_err = false;  // alternates which stream is looked at first
        const void* watched_signal = nullptr;  // the cancel signal that wakes `wake`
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
            if (auto line = s.lines.take(ends, s.eof)) co_return line;
            if (s.eof) co_return std::nullopt;
            auto [ec, n] = co_await s.pipe.async_read_some(s.lines.room(), asio::as_tuple(asio::use_awaitable));
            s.lines.filled(n);
            // A cancelled wait (the losing side of a wait for the first of two) is
            // not the end of the stream: what was read stays for the next call.
            if (ec == asio::error::operation_aborted) co_return std::nullopt;
            if (ec) s.eof = true;
        }
    }

    // Starts a read whose handler hands the bytes to the buffer and wakes
    // read_either_line. Called with the mutex held, once the buffer has given every
    // line (so nothing looks at the bytes the read fills); asio never runs the
    // handler inside the call.
    static void start_read(const std::shared_ptr<Pipes>& pipes, Stream& s) {
        if (s.reading || s.eof) return;
        s.reading = true;
        s.pipe.async_read_some(s.lines.room(), [pipes, &s](boost::system::error_code ec, std::size_t n) {
            {
                std::lock_guard lock(pipes->mutex);
                s.lines.filled(n);
                if (ec) s.eof = true;
                s.reading = false;
            }
            pipes->wake->try_send(boost::system::error_code{});
        });
    }

    // What the buffers hold for the caller now, if anything. Called with the mutex held.
    static std::optional<OutputEvent> ready_event(Pipes& p) {
        Stream* order[2] = {&p.out, &p.err};
        if (p.prefer_err) std::swap(order[0], order[1]);
        for (Stream* s : order) {
            if (s->end_reported) continue;
            const auto stream = s == &p.out ? OutputStream::standard_output : OutputStream::standard_error;
            if (auto line = s->lines.take(LineBuffer::Ends::any_break, s->eof)) {
                p.prefer_err = s == &p.out;  // the other stream goes first next time
                return OutputEvent{OutputEvent::Kind::line, stream, as_text(std::move(*line))};
            }
            if (s->eof) {
                s->end_reported = true;
                return OutputEvent{OutputEvent::Kind::end_of_stream, stream, {}};
            }
        }
        if (p.out.end_reported && p.err.end_reported)
            return OutputEvent{OutputEvent::Kind::end_of_stream, OutputStream::standard_output, {}};
        return std::nullopt;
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
    auto pipes = impl_->pipes;
    if (cancel.state_ && pipes->watched_signal != cancel.state_.get()) {
        pipes->watched_signal = cancel.state_.get();
        cancel.state_->watch(pipes->wake);
    }
    for (;;) {
        {
            std::lock_guard lock(pipes->mutex);
            if (cancel.state_ && cancel.state_->is_done()) {
                cancel.completed_ = true;
                co_return OutputEvent{OutputEvent::Kind::cancelled, OutputStream::standard_output, {}};
            }
            if (auto ready = Impl::ready_event(*pipes)) co_return std::move(*ready);
            Impl::start_read(pipes, pipes->out);
            Impl::start_read(pipes, pipes->err);
        }
        // Woken by either read's handler or by the signal; spurious wake-ups only loop.
        auto [ec] = co_await pipes->wake->async_receive(asio::as_tuple(asio::use_awaitable));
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
