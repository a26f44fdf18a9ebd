#include "tools/child_process.hpp"

#include "tools/launch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <atomic>
#include <csignal>
#include <sys/wait.h>

namespace trelvo_lib {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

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

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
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

Result<ProcessOutput> run_collecting(const std::filesystem::path& program, const std::vector<std::string>& args) {
    try {
        asio::io_context ctx;
        asio::readable_pipe out_pipe(ctx), err_pipe(ctx);
        auto pid = launch_reading(program, args, &out_pipe, &err_pipe);
        if (!pid) return std::unexpected(pid.error());
        bp::basic_process<asio::io_context::executor_type> child(ctx.get_executor(), *pid);

        ProcessOutput result;
        auto reader = [](asio::readable_pipe& pipe, std::string& sink) {
            asio::async_read(pipe, asio::dynamic_buffer(sink), [](boost::system::error_code, std::size_t) {});
        };
        reader(out_pipe, result.standard_output);
        reader(err_pipe, result.standard_error);
        boost::system::error_code wait_ec;
        child.async_wait([&](boost::system::error_code e, int) { wait_ec = e; });
        ctx.run();
        if (wait_ec) return fail(wait_ec.message());
        fill_status(result, child.native_exit_code());
        return result;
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

// ---- ChildProcess ----

struct ChildProcess::Impl {
    explicit Impl(asio::any_io_executor ex) : out(ex), err(ex), process(ex) {}

    struct Stream {
        explicit Stream(asio::any_io_executor ex) : pipe(ex) {}
        asio::readable_pipe pipe;
        std::string buffer;
        bool eof = false;
        bool after_cr = false;  // the last line ended in "\r": a "\n" next belongs to it
    };

    Stream out;
    Stream err;
    bp::basic_process<asio::any_io_executor> process;
    std::atomic<bool> exited{false};  // kill() may come from another thread

    static asio::awaitable<std::optional<std::string>> next_line(Stream& s) {
        for (;;) {
            // A "\r\n" split between two reads is one line end, not two.
            if (s.after_cr && !s.buffer.empty()) {
                if (s.buffer.front() == '\n') s.buffer.erase(0, 1);
                s.after_cr = false;
            }
            auto cut = s.buffer.find_first_of("\r\n");
            if (cut != std::string::npos) {
                std::string line = s.buffer.substr(0, cut);
                std::size_t skip = 1;
                if (s.buffer[cut] == '\r') {
                    if (cut + 1 < s.buffer.size()) skip = s.buffer[cut + 1] == '\n' ? 2 : 1;
                    else s.after_cr = true;
                }
                s.buffer.erase(0, cut + skip);
                co_return line;
            }
            if (s.eof) {
                if (s.buffer.empty()) co_return std::nullopt;
                co_return std::exchange(s.buffer, {});
            }
            char chunk[4096];
            auto [ec, n] = co_await s.pipe.async_read_some(asio::buffer(chunk),
                                                           asio::as_tuple(asio::use_awaitable));
            s.buffer.append(chunk, n);
            if (ec) s.eof = true;
        }
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;  // the process member ends a child still running

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor executor,
                                                         const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
    try {
        auto impl = std::make_unique<Impl>(executor);
        auto pid = launch_reading(program, args, &impl->out.pipe, &impl->err.pipe);
        if (!pid) return std::unexpected(pid.error());
        impl->process = bp::basic_process<asio::any_io_executor>(executor, *pid);
        return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int ChildProcess::pid() const { return impl_->process.id(); }

asio::awaitable<std::optional<std::string>> ChildProcess::read_stdout_line() {
    return Impl::next_line(impl_->out);
}

asio::awaitable<std::optional<std::string>> ChildProcess::read_stderr_line() {
    return Impl::next_line(impl_->err);
}

asio::awaitable<Result<ProcessOutput>> ChildProcess::wait() {
    auto [ec, code] = co_await impl_->process.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    if (ec) co_return fail(ec.message());
    impl_->exited = true;
    ProcessOutput result;
    fill_status(result, impl_->process.native_exit_code());
    co_return result;
}

void ChildProcess::kill() {
    if (impl_->exited) return;
    boost::system::error_code ec;
    impl_->process.terminate(ec);  // SIGKILL; a child already gone is no error worth reporting
}

}  // namespace trelvo_lib
