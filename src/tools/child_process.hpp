#pragma once
// Running the outside programs (yt-dlp, unzip) as child processes.
//
// `run_collecting` is for programs whose whole output is wanted: it reads standard
// output and standard error at the same time, so a child that fills one pipe while
// the parent waits on the other cannot stall. It blocks its thread; callers on the
// runtime put it on the blocking pool. `ChildProcess` is for programs whose output
// is consumed while they run, line by line, from a coroutine.
#include "base/app_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvo_lib {

struct ProcessOutput {
    std::optional<int> exit_code;  // none when the child was ended by a signal
    int signal = 0;
    std::string standard_output;
    std::string standard_error;

    bool success() const { return exit_code == 0; }
};

// Starts the program with standard input from /dev/null and waits for it to end.
// Fails only when the program cannot be started (the operating system's message).
Result<ProcessOutput> run_collecting(const std::filesystem::path& program, const std::vector<std::string>& args);
// The same from a coroutine, holding no thread while the program runs. A task that
// is dropped before the program ends (the runtime stopping) kills it.
boost::asio::awaitable<Result<ProcessOutput>> collect_output(boost::asio::any_io_executor executor,
                                                             std::filesystem::path program,
                                                             std::vector<std::string> args);

// Starts the program with the core's own standard streams and waits for its exit
// code (or 128 + the signal that ended it).
Result<int> run_inheriting(const std::filesystem::path& program, const std::vector<std::string>& args);

// The program's path on the executable search path.
Result<std::filesystem::path> find_program(std::string_view name);

// Text from a child's output: invalid UTF-8 sequences become U+FFFD.
std::string decode_lossy(std::string_view bytes);
// Text from a child's output that must be UTF-8; otherwise the conversion error.
Result<std::string> decode_strict(std::string bytes);

// A one-shot signal without a value. The receiver's wait completes once the sender
// has sent, or when the sender is destroyed unsent, whichever comes first; both
// halves may live on different threads.
class SignalSender;
class SignalReceiver;
class ChildProcess;
std::pair<SignalSender, SignalReceiver> make_signal(boost::asio::any_io_executor executor);

class SignalSender {
public:
    SignalSender() = default;
    SignalSender(SignalSender&&) noexcept = default;
    SignalSender& operator=(SignalSender&& other) noexcept;
    ~SignalSender();
    // False when it was sent already (or the sender is empty).
    bool send();

    struct State;

private:
    friend std::pair<SignalSender, SignalReceiver> make_signal(boost::asio::any_io_executor);
    std::shared_ptr<State> state_;
};

class SignalReceiver {
public:
    SignalReceiver() = default;
    // Completes when the signal has been sent or its sender is gone; at once after
    // that. Cancellable, as one branch of a wait for the first of several.
    boost::asio::awaitable<void> wait();
    // The same, for at most `limit`; true when the signal completed.
    boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit);

private:
    friend std::pair<SignalSender, SignalReceiver> make_signal(boost::asio::any_io_executor);
    friend class ChildProcess;
    std::shared_ptr<SignalSender::State> state_;
    bool completed_ = false;
};

// The longest line a reader passes on, in bytes. A longer line is cut to its head at
// a character boundary; the rest of it is read and passed over, so whatever a line
// becomes (an event, a progress text in the queue, a failure text) stays small.
inline constexpr std::size_t kMaxLineBytes = 4096;

enum class StandardInput { null_device, inherited };
enum class OutputStream { standard_output, standard_error };

// What the next wait on both output streams of a child brought.
struct OutputEvent {
    enum class Kind { line, end_of_stream, cancelled };
    Kind kind = Kind::line;
    OutputStream stream = OutputStream::standard_output;  // of a line or of the ended stream
    // The line as UTF-8 text, without its terminator: bytes that are not UTF-8 are
    // replaced by U+FFFD, and the text is cut to at most kMaxLineBytes.
    std::string line;
};

// A running child whose standard output and error are read as they arrive.
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> spawn(boost::asio::any_io_executor executor,
                                                       const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       StandardInput input = StandardInput::null_device);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;
    // The next line without its terminator ("\n", or "\r" as progress bars write
    // it); none at the end of the stream, or when the wait was cancelled (the stream
    // stays readable then); its raw bytes, cut to at most kMaxLineBytes. Each stream
    // may have one reader at a time.
    boost::asio::awaitable<std::optional<std::string>> read_stdout_line();
    boost::asio::awaitable<std::optional<std::string>> read_stderr_line();
    // The next line of whichever stream has one first, the end (or a read failure)
    // of either stream, or the completion of `cancel`. Whatever one stream delivers
    // while the other wins is kept for the next call: nothing is lost. Do not mix
    // with the two single-stream readers above.
    boost::asio::awaitable<OutputEvent> read_either_line(SignalReceiver& cancel);
    // Called before the first read: read_stderr_line and read_either_line then end a
    // standard-error line that begins with `prefix` at its line feed alone. A carriage
    // return in it is a terminal's redraw, dropped, and what follows stays in the line
    // (yt-dlp gives the reason of a failure as "ERROR: \r[download] Got error: ...").
    void join_redrawn_error_lines(std::string prefix);
    // Closes the parent's ends of both output pipes; a child that writes on gets EPIPE.
    void close_output();
    // The next line of standard error ended by a line feed alone (a "\r" before it is
    // dropped, one elsewhere stays), so a status that is rewritten in place with
    // carriage returns arrives whole; none at the end of the stream.
    boost::asio::awaitable<std::optional<std::string>> read_stderr_line_feed_line();
    // Waits for the child to end; read both streams to their end first or alongside.
    boost::asio::awaitable<Result<ProcessOutput>> wait();
    // Ends the child and the programs it started (its process group) with SIGKILL,
    // through its process descriptor, so the signal can never reach another process
    // that reuses the id; a child that has ended already is left alone. Safe from
    // any thread while the child object lives.
    void kill();

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trelvo_lib
