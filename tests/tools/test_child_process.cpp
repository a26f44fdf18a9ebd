// A child's two output streams read together, the one-shot signal that ends such a
// reader, ending the child through its own handle, and its standard input.
#include "tools/child_process.hpp"
#include "host_client.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trelvo_lib {
namespace {

namespace asio = boost::asio;
using trelvo_test::run_sync;

std::vector<std::string> sh(std::string script) { return {"-c", std::move(script)}; }

std::string describe(const OutputEvent& e) {
    switch (e.kind) {
        case OutputEvent::Kind::line:
            return (e.stream == OutputStream::standard_output ? "out:" : "err:") + e.line;
        case OutputEvent::Kind::end_of_stream:
            return e.stream == OutputStream::standard_output ? "end:out" : "end:err";
        default: return "cancelled";
    }
}

struct Reading {
    std::vector<std::string> events;
    std::string status;
};

std::string status_text(const Result<ProcessOutput>& status) {
    return !status ? "wait failed" : status->exit_code ? "exit " + std::to_string(*status->exit_code)
                                                       : "signal " + std::to_string(status->signal);
}

// A named pipe through which a test lets its child go on, one step for each line
// the test has seen, so that the order of what the child writes is the test's.
class Pacer {
public:
    Pacer() {
        ::mkfifo(path().c_str(), 0600);
        fd_ = ::open(path().c_str(), O_RDWR | O_CLOEXEC);  // read-write: opening never waits
    }
    ~Pacer() { ::close(fd_); }
    std::filesystem::path path() const { return dir_.path() / "go"; }
    // For the child: `step` waits for the next go.
    std::string script_head() const { return "exec 3<'" + path().string() + "'; step() { read go <&3; }; "; }
    void go() const { (void)!::write(fd_, "\n", 1); }

private:
    trelvo_test::TempDir dir_;
    int fd_ = -1;
};

// Reads both streams until both have ended or the signal came; `cancel_after` lines
// in, another task sends the signal (or drops its sender), then the child is killed.
// `after_line` runs after each line.
// With `joined`, standard-error lines that begin with it are read through their redraws.
asio::awaitable<Reading> read_child(std::vector<std::string> args, int cancel_after, bool drop_sender,
                                    std::function<void()> after_line = {}, std::string joined = {}) {
    Reading r;
    auto executor = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(executor, "/bin/sh", args);
    if (!child) co_return r;
    if (!joined.empty()) (*child)->join_redrawn_error_lines(joined);
    auto [tx, rx] = make_signal(executor);
    std::optional<SignalSender> sender(std::move(tx));
    int lines = 0, ends = 0;
    for (;;) {
        OutputEvent e = co_await (*child)->read_either_line(rx);
        r.events.push_back(describe(e));
        if (e.kind == OutputEvent::Kind::cancelled) break;
        // One stream may end while the other still has lines to give.
        if (e.kind == OutputEvent::Kind::end_of_stream) {
            if (++ends == 2) break;
            continue;
        }
        if (after_line) after_line();
        if (++lines == cancel_after) {
            if (drop_sender) sender.reset();
            else sender->send();
        }
    }
    if (r.events.back() == "cancelled") (*child)->kill();
    r.status = status_text(co_await (*child)->wait());
    co_return r;
}

TEST(ReadEitherLine, InterleavedLinesArriveInTheOrderWrittenUntilTheCancel) {
    wvshell::Runtime runtime{4, 2};
    for (bool drop : {false, true}) {
        // Each line waits until the one before it has been read, so the order in
        // which they arrive can only be the order written.
        Pacer pacer;
        const std::string script =
            pacer.script_head() + "for i in 1 2 3; do echo o$i; step; echo e$i >&2; step; done; sleep 30";
        Reading r = run_sync(runtime, read_child(sh(script), 6, drop, [&] { pacer.go(); }));
        EXPECT_EQ(r.events, (std::vector<std::string>{"out:o1", "err:e1", "out:o2", "err:e2", "out:o3", "err:e3",
                                                      "cancelled"}))
            << (drop ? "sender dropped" : "sent");
        EXPECT_EQ(r.status, "signal 9");  // the child went through its handle, at once
    }
}

TEST(ReadEitherLine, NothingIsLostWhenBothStreamsRace) {
    wvshell::Runtime runtime{4, 2};
    const std::string script =
        "(i=0; while [ $i -lt 2000 ]; do echo o$i; i=$((i+1)); done) & "
        "(i=0; while [ $i -lt 2000 ]; do echo e$i >&2; i=$((i+1)); done); wait";
    Reading r = run_sync(runtime, read_child(sh(script), -1, false));
    std::vector<std::string> out, err, ends;
    for (const auto& e : r.events) {
        if (e.starts_with("out:")) out.push_back(e.substr(4));
        if (e.starts_with("err:")) err.push_back(e.substr(4));
        if (e.starts_with("end:")) ends.push_back(e);
    }
    ASSERT_EQ(out.size(), 2000u);
    ASSERT_EQ(err.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(out[i], "o" + std::to_string(i));
        EXPECT_EQ(err[i], "e" + std::to_string(i));
    }
    // Each stream's end once, after its own last line, in whichever order they came.
    std::ranges::sort(ends);
    EXPECT_EQ(ends, (std::vector<std::string>{"end:err", "end:out"}));
    const auto last_of = [&](std::string_view prefix) {
        return std::find_if(r.events.rbegin(), r.events.rend(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_TRUE(last_of("end:out") < last_of("out:") && last_of("end:err") < last_of("err:"))
        << "a line came after its stream's end";
    EXPECT_EQ(r.status, "exit 0");
}

enum class Reader { either, standard_output, standard_error, standard_error_line_feed };

// Every line that one of the readers gives, to the end of the output, and the exit;
// lines of the single-stream readers are marked with their stream as well.
asio::awaitable<Reading> read_lines(std::vector<std::string> args, Reader reader,
                                    std::function<void()> after_line = {}, std::string joined = {}) {
    if (reader == Reader::either) {
        Reading r = co_await read_child(std::move(args), -1, false, std::move(after_line), std::move(joined));
        std::erase_if(r.events, [](const std::string& e) { return e.starts_with("end:"); });
        co_return r;
    }
    Reading r;
    auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh", args);
    if (!child) co_return r;
    if (!joined.empty()) (*child)->join_redrawn_error_lines(joined);
    const bool out = reader == Reader::standard_output;
    for (;;) {
        std::optional<std::string> line;
        if (out) line = co_await (*child)->read_stdout_line();
        else if (reader == Reader::standard_error) line = co_await (*child)->read_stderr_line();
        else line = co_await (*child)->read_stderr_line_feed_line();
        if (!line) break;
        r.events.push_back((out ? "out:" : "err:") + *line);
        if (after_line) after_line();
    }
    r.status = status_text(co_await (*child)->wait());
    co_return r;
}

const char* name_of(Reader reader) {
    switch (reader) {
        case Reader::either: return "either stream";
        case Reader::standard_output: return "standard output";
        case Reader::standard_error: return "standard error";
        default: return "standard error by line feeds";
    }
}

// A line far longer than anything is passed on as its head, the rest of it read and
// passed over: the child is never held, and what follows the line arrives as usual.
TEST(OutputReaders, ATenMegabyteLineIsReadToItsEndAndPassedOnAsItsHead) {
    wvshell::Runtime runtime{4, 2};
    const std::string ten_mb = "head -c 10485760 /dev/zero | tr '\\0' x";
    const std::string head(kMaxLineBytes - 7, 'x');
    struct Case {
        Reader reader;
        std::string script;
        std::vector<std::string> expected;
    } cases[] = {
        {Reader::either, "printf 'ERROR: ' >&2; " + ten_mb + " >&2; printf '\\nafter\\n' >&2",
         {"err:ERROR: " + head, "err:after"}},
        {Reader::either, "printf 'ERROR: '; " + ten_mb + "; printf '\\rafter\\n'", {"out:ERROR: " + head, "out:after"}},
        {Reader::standard_output, "printf 'ERROR: '; " + ten_mb + "; printf '\\r\\nafter\\n'",
         {"out:ERROR: " + head, "out:after"}},
        {Reader::standard_error_line_feed, "printf 'ERROR: ' >&2; " + ten_mb + " >&2; printf '\\r\\nafter' >&2",
         {"err:ERROR: " + head, "err:after"}},
        // No line end at all before the stream ends.
        {Reader::either, "printf 'ERROR: '; " + ten_mb, {"out:ERROR: " + head}},
        {Reader::standard_error_line_feed, "printf 'ERROR: ' >&2; " + ten_mb + " >&2", {"err:ERROR: " + head}},
    };
    for (const auto& c : cases) {
        Reading r = run_sync(runtime, read_lines(sh(c.script), c.reader));
        EXPECT_EQ(r.events, c.expected) << name_of(c.reader) << ": " << c.script;
        EXPECT_EQ(r.status, "exit 0") << name_of(c.reader) << ": " << c.script;
    }
}

// The cut falls where a whole character ends: never inside a character of two, three
// or four bytes that straddles the limit, and never before one that ends at it.
TEST(OutputReaders, ALongLineIsCutAtACharacterBoundary) {
    wvshell::Runtime runtime{4, 2};
    const std::size_t limit = kMaxLineBytes;
    struct Case {
        std::size_t pad;        // ASCII bytes before the character
        std::string character;  // followed by more text than the limit allows, unless `last`
        bool last;
        std::size_t kept;       // bytes of the line passed on
    } cases[] = {
        {limit - 1, "\u00e9", false, limit - 1},      {limit - 2, "\u00e9", false, limit},
        {limit - 1, "\u20ac", false, limit - 1},      {limit - 2, "\u20ac", false, limit - 2},
        {limit - 3, "\u20ac", false, limit},          {limit - 1, "\U0001F600", false, limit - 1},
        {limit - 2, "\U0001F600", false, limit - 2},  {limit - 3, "\U0001F600", false, limit - 3},
        {limit - 4, "\U0001F600", false, limit},      {limit - 4, "\U0001F600", true, limit},
        {limit, "", false, limit},                     {limit, "", true, limit},
        {limit - 3, "\U0001F600", true, limit - 3},   // one byte over: the whole character goes
    };
    for (const auto& c : cases) {
        const std::string line = std::string(c.pad, 'a') + c.character + (c.last ? "" : "bbbbbbbb");
        for (Reader reader : {Reader::either, Reader::standard_output}) {
            Reading r = run_sync(runtime, read_lines({"-c", "printf '%s\\n' \"$1\"", "sh", line}, reader));
            ASSERT_EQ(r.events.size(), 1u) << name_of(reader);
            EXPECT_EQ(r.events[0], "out:" + line.substr(0, c.kept))
                << name_of(reader) << ": " << c.pad << " bytes, then a character of " << c.character.size();
        }
    }
}

// Output that is not UTF-8 (a title in another encoding) does not end the reading:
// the bad bytes become U+FFFD and every later line comes, so the child is never
// left writing on a closed pipe and ends as it would have.
TEST(ReadEitherLine, ALineThatIsNotUtf8IsPassedOnAsTextAndTheReadingGoesOn) {
    wvshell::Runtime runtime{4, 2};
    const std::string script =
        "printf 'one\\n\\377\\376 two\\nthree\\n'; printf 'err \\351t\\351\\n' >&2; "
        "i=0; while [ $i -lt 500 ]; do echo line$i; i=$((i+1)); done; echo 'ERROR: last' >&2; exit 0";
    Reading r = run_sync(runtime, read_lines(sh(script), Reader::either));
    std::vector<std::string> out, err;
    for (const auto& e : r.events) {
        EXPECT_TRUE(decode_strict(e).has_value()) << e;
        (e.starts_with("out:") ? out : err).push_back(e.substr(4));
    }
    ASSERT_EQ(out.size(), 503u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 3),
              (std::vector<std::string>{"one", "\uFFFD\uFFFD two", "three"}));
    EXPECT_EQ(out.back(), "line499");
    EXPECT_EQ(err, (std::vector<std::string>{"err \uFFFDt\uFFFD", "ERROR: last"}));
    EXPECT_EQ(r.status, "exit 0");
}

// Line ends as each reader knows them, also when a "\r\n" is split between two
// writes of the child (the test lets it write its second half only after it has
// read what came before).
TEST(OutputReaders, LineEndsAreReadAsTheReaderKnowsThemAlsoWhenSplit) {
    wvshell::Runtime runtime{4, 2};
    struct Case {
        Reader reader;
        std::string output;  // printf text; "|" marks where the child waits for the test
        std::vector<std::string> expected;
    } cases[] = {
        {Reader::either, "a\\nb\\rc\\r\\nd", {"out:a", "out:b", "out:c", "out:d"}},
        {Reader::either, "a\\r|\\nb\\n", {"out:a", "out:b"}},
        {Reader::either, "a\\r|\\rb\\n", {"out:a", "out:", "out:b"}},
        {Reader::standard_output, "a\\r|\\nb\\r|c\\n", {"out:a", "out:b", "out:c"}},
        {Reader::standard_error_line_feed, "a\\rb\\r\\nc\\r\\r\\nd\\r", {"err:a\rb", "err:c\r", "err:d\r"}},
    };
    for (const auto& c : cases) {
        Pacer pacer;
        const std::string redirect = c.reader == Reader::standard_error_line_feed ? " >&2" : "";
        std::string script = pacer.script_head();
        std::size_t from = 0;
        for (std::size_t bar; (bar = c.output.find('|', from)) != std::string::npos; from = bar + 1)
            script += "printf '" + c.output.substr(from, bar - from) + "'" + redirect + "; step; ";
        script += "printf '" + c.output.substr(from) + "'" + redirect;
        Reading r = run_sync(runtime, read_lines(sh(script), c.reader, [&] { pacer.go(); }));
        EXPECT_EQ(r.events, c.expected) << name_of(c.reader) << ": " << c.output;
        EXPECT_EQ(r.status, "exit 0") << c.output;
    }
}

// A child that writes each piece to descriptor `fd` and waits, before the next one,
// until the pipe is empty: each piece then arrives in a read of its own.
std::vector<std::string> drained_pieces(int fd, const std::vector<std::string>& pieces) {
    std::vector<std::string> args = {
        "-c",
        "exec python3 -c 'import fcntl, os, sys, termios, time\n"
        "fd = int(sys.argv[1])\n"
        "for piece in sys.argv[2:]:\n"
        "    os.write(fd, os.fsencode(piece))\n"
        "    while int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, bytes(4)), sys.byteorder):\n"
        "        time.sleep(0.001)\n' \"$@\"",
        "sh", std::to_string(fd)};
    args.insert(args.end(), pieces.begin(), pieces.end());
    return args;
}

// yt-dlp tells why it failed on a line that a terminal redraws: "ERROR: ", a carriage
// return, and the reason behind "[download]". Such a line is one line to its line
// feed, the carriage returns dropped, wherever the reads fall; other lines, and
// every line of standard output (progress), still end at a carriage return.
TEST(OutputReaders, AnErrorLineIsReadThroughItsRedrawsToItsLineFeed) {
    wvshell::Runtime runtime{4, 2};
    const std::string reason = "[download] Got error: <urlopen error [Errno 111] Connection refused>. "
                               "Giving up after 3 retries";
    struct Case {
        int fd;
        std::vector<std::string> pieces;  // each in a read of its own
        std::vector<std::string> lines;   // of that stream, marks left off
    } cases[] = {
        {2, {"ERROR: \r" + reason + "\n"}, {"ERROR: " + reason}},
        {2, {"ERROR: \r[download] Got error: HTTP Error 404: Not Found. Giving up after 3 retries\n"
             "ERROR: fragment 1 not found, unable to continue\n"},
         {"ERROR: [download] Got error: HTTP Error 404: Not Found. Giving up after 3 retries",
          "ERROR: fragment 1 not found, unable to continue"}},
        {2, {"ERROR: ", "\r", reason + "\r", "\n"}, {"ERROR: " + reason}},
        {2, {"ERR", "OR: \rwhy\r\nnext\rline\n"}, {"ERROR: why", "next", "line"}},
        {2, {"ERROR: a\rb\rc"}, {"ERROR: abc"}},  // the stream ends without a line feed
        {2, {"WARNING: a\rb\n", " ERROR: c\rd\n", "ERROR d\re\n"}, {"WARNING: a", "b", " ERROR: c", "d", "ERROR d", "e"}},
        {1, {"ERROR: a\rb\n", "[download]   1.0%\r[download]   2.0%\r\n"},
         {"ERROR: a", "b", "[download]   1.0%", "[download]   2.0%"}},
    };
    for (const auto& c : cases) {
        for (Reader reader : {Reader::either, c.fd == 1 ? Reader::standard_output : Reader::standard_error}) {
            Reading r = run_sync(runtime, read_lines(drained_pieces(c.fd, c.pieces), reader, {}, "ERROR:"));
            std::vector<std::string> expected;
            for (const auto& line : c.lines) expected.push_back((c.fd == 1 ? "out:" : "err:") + line);
            EXPECT_EQ(r.events, expected) << name_of(reader) << ": " << testing::PrintToString(c.pieces);
            EXPECT_EQ(r.status, "exit 0") << testing::PrintToString(c.pieces);
        }
    }
}

TEST(Signal, CompletesBySendingOrByLosingItsSender) {
    wvshell::Runtime runtime{2, 2};
    auto outcome = run_sync(runtime, []() -> asio::awaitable<std::vector<bool>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<bool> out;
        auto [tx1, rx1] = make_signal(ex);
        out.push_back(co_await rx1.wait_for(std::chrono::milliseconds(50)));  // nothing yet
        out.push_back(tx1.send());
        out.push_back(tx1.send());  // once only
        out.push_back(co_await rx1.wait_for(std::chrono::seconds(5)));
        co_await rx1.wait();  // at once, again
        auto [tx2, rx2] = make_signal(ex);
        { SignalSender gone = std::move(tx2); }
        out.push_back(co_await rx2.wait_for(std::chrono::seconds(5)));
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<bool>{false, true, false, true, true}));
}

TEST(ChildProcessHandle, KillEndsOnlyARunningChildAndStandardInputIsChosen) {
    wvshell::Runtime runtime{2, 2};
    // A child that has ended and been reaped is left alone: its descriptor, not its id, is signalled.
    auto ended = run_sync(runtime, []() -> asio::awaitable<std::string> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh", sh("exit 4"));
        if (!child) co_return "spawn failed";
        auto status = co_await (*child)->wait();
        (*child)->kill();
        co_return status && status->exit_code ? std::to_string(*status->exit_code) : "?";
    }());
    EXPECT_EQ(ended, "4");

    char own[256] = {};
    ASSERT_GT(::readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
    for (auto [input, expected] : {std::pair{StandardInput::null_device, std::string("/dev/null")},
                                   std::pair{StandardInput::inherited, std::string(own)}}) {
        auto seen = run_sync(runtime, [](StandardInput input) -> asio::awaitable<std::string> {
            auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh",
                                             sh("readlink /proc/self/fd/0"), input);
            if (!child) co_return "spawn failed";
            auto line = co_await (*child)->read_stdout_line();
            co_await (*child)->wait();
            co_return line.value_or("");
        }(input));
        EXPECT_EQ(seen, expected);
    }
}

// The child gets its three standard streams and nothing else of the parent's.
TEST(ChildProcessHandle, NoOtherDescriptorOfTheParentReachesTheChild) {
    const int stray = ::dup(STDERR_FILENO);  // an open descriptor of the parent, not close-on-exec
    ASSERT_GE(stray, 0);
    const std::vector<std::string> list = sh("ls /proc/$$/fd");
    auto collected = run_collecting("/bin/sh", list);
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->standard_output, "0\n1\n2\n");
    wvshell::Runtime runtime{2, 2};
    auto streamed = run_sync(runtime, [](std::vector<std::string> args) -> asio::awaitable<std::string> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, "/bin/sh", args, StandardInput::inherited);
        if (!child) co_return "spawn failed";
        std::string out;
        while (auto line = co_await (*child)->read_stdout_line()) out += *line + "\n";
        co_await (*child)->wait();
        co_return out;
    }(list));
    EXPECT_EQ(streamed, "0\n1\n2\n");
    ::close(stray);
}

}  // namespace
}  // namespace trelvo_lib
