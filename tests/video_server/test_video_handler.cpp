// The pure parts of the video server: Range values, content types, the quoted form
// of log lines, the fairness of the registry's lock, and reads of file bodies.
#include "base/quoted.hpp"
#include "video_server/async_rw_lock.hpp"
#include "video_server/video_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <optional>
#include <string>
#include <vector>

using namespace trelvo_lib;
using namespace trelvo_lib::video_server;

// Each case pairs a Range value with the inclusive span parse_range should give for a 1000-byte
// file, or nullopt for a refusal. For example, "bytes=-200" is a suffix of 200 bytes, so it gives
// 1000 - 200 = 800 through 999. An end past the file, as in 900-2000, is clamped to 999, even when
// that end is as large as 64 bits allow. A number too long for 64 bits is refused, as are a suffix
// longer than the file, a zero suffix, a start at or past the size, a reversed span, several
// spans, stray spaces and doubled signs.
TEST(ParseRange, EveryFormAgainstAThousandBytes) {
    struct Case {
        const char* value;
        std::optional<ByteRange> range;
    } cases[] = {
        {"bytes=0-499", ByteRange{0, 499}},
        {"bytes=0-", ByteRange{0, 999}},
        {"bytes=500-", ByteRange{500, 999}},
        {"bytes=900-2000", ByteRange{900, 999}},
        {"bytes=-200", ByteRange{800, 999}},
        {"bytes=-1000", ByteRange{0, 999}},
        {"bytes=+5-+10", ByteRange{5, 10}},
        {"bytes=999-999", ByteRange{999, 999}},
        {"bytes=0-18446744073709551615", ByteRange{0, 999}},
        {"bytes=-1001", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=1000-", std::nullopt},
        {"bytes=1000-1000", std::nullopt},
        {"bytes=5-3", std::nullopt},
        {"bytes=0-1,5-6", std::nullopt},
        {"bytes=5", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes= 0-5", std::nullopt},
        {"Bytes=0-5", std::nullopt},
        {"bytes=a-b", std::nullopt},
        {"bytes=0-5x", std::nullopt},
        {"bytes=++5-6", std::nullopt},
        {"bytes=-5-6", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
        {"bytes=0-99999999999999999999", std::nullopt},
        {"items=0-5", std::nullopt},
        {"", std::nullopt},
    };
    // The value is streamed after the check so that a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, 1000), c.range) << c.value;
}

// With a size of zero there is no byte to point at, so every form, even "bytes=0-" and the suffix
// forms, is expected to be refused.
TEST(ParseRange, AnEmptyFileHasNoRange) {
    for (const char* value : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0", "bytes=0-499"})
        EXPECT_EQ(parse_range(value, 0), std::nullopt) << value;
}

// The type comes from the last extension of the last path component, in any case. An unknown
// extension (mkv), none at all, a name that is only ".webm", or a dot that appears only in a
// folder name all give video/mp4, while "a.b.webm" uses its final extension.
TEST(ContentType, ByExtensionWhateverItsCase) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/m/a.mp4", "video/mp4"},   {"/m/a.WEBM", "video/webm"},     {"/m/a.m4v", "video/x-m4v"},
        {"/m/a.MOV", "video/quicktime"}, {"/m/a.mkv", "video/mp4"},   {"/m/noext", "video/mp4"},
        {"/m/.webm", "video/mp4"},   {"/m.webm/clip", "video/mp4"},  {"/m/a.b.webm", "video/webm"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Quoted, EscapesWhatCouldSplitOrForgeALine) {
    // A plain path is only wrapped in double quotes.
    EXPECT_EQ(quote_for_log("/m/Show/Title.mp4"), "\"/m/Show/Title.mp4\"");
    // A quote and a backslash inside the value each get a backslash, so the closing quote stays
    // the only unescaped one.
    EXPECT_EQ(quote_for_log("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Line breaks and tabs become their two-character escapes, so one value can never span two log
    // lines.
    EXPECT_EQ(quote_for_log("line\nnext\r\t"), "\"line\\nnext\\r\\t\"");
    EXPECT_EQ(quote_for_log(std::string("a\x01") + "\x7f"), "\"a\\u{1}\\u{7f}\"");
    // A valid two-byte UTF-8 sequence passes through unchanged.
    EXPECT_EQ(quote_for_log("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    // Bytes that do not form valid UTF-8, including a lead byte cut off at the end, become \x with
    // two uppercase hex digits.
    EXPECT_EQ(quote_for_log("bad\xFF\xC3"), "\"bad\\xFF\\xC3\"");
}

namespace {

namespace asio = boost::asio;

// Takes the lock, notes when it got it, holds it over a few turns of the loop.
asio::awaitable<void> hold(AsyncRwLock& lock, bool writer, std::string name, std::vector<std::string>& log,
                           int turns) {
    // The guard is declared before the wait so that it lives to the end of the coroutine; the "-"
    // entry is therefore logged while the lock is still held, and the release comes after it.
    AsyncRwLock::Guard guard;
    if (writer) guard = co_await lock.write();
    else guard = co_await lock.read();
    log.push_back(name + "+");
    // Each post suspends the coroutine and queues it again on the io_context, so other coroutines
    // get to run while this one holds the lock; turns sets how many times that happens.
    for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log.push_back(name + "-");
}

}  // namespace

// The four coroutines ask for the lock in the order of the co_spawn calls once run() starts. r3 is
// expected to wait even though only readers hold the lock, because the writer w asked before it.
TEST(AsyncRwLock, AWaitingWriterIsServedBeforeLaterReaders) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> log;
    // r1 and r2 read together; w waits for both; r3 arrives after w and waits for it.
    asio::co_spawn(io, hold(lock, false, "r1", log, 5), asio::detached);
    asio::co_spawn(io, hold(lock, false, "r2", log, 5), asio::detached);
    asio::co_spawn(io, hold(lock, true, "w", log, 3), asio::detached);
    asio::co_spawn(io, hold(lock, false, "r3", log, 1), asio::detached);
    // run() returns once all four coroutines have finished and nothing is left queued.
    io.run();
    // r1 and r2 yield in turn for the same five turns, so r1 is expected to let go first. w enters
    // only after both have left, and r3 only after w.
    const std::vector<std::string> expected = {"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"};
    EXPECT_EQ(log, expected);
}

// w1 holds the lock first, and the two readers queued behind it are both let in when it leaves. w2
// waits until both readers are gone.
TEST(AsyncRwLock, ReadersShareAndWritersExclude) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> log;
    asio::co_spawn(io, hold(lock, true, "w1", log, 3), asio::detached);
    asio::co_spawn(io, hold(lock, false, "r1", log, 3), asio::detached);
    asio::co_spawn(io, hold(lock, false, "r2", log, 3), asio::detached);
    asio::co_spawn(io, hold(lock, true, "w2", log, 1), asio::detached);
    io.run();
    const std::vector<std::string> expected = {"w1+", "w1-", "r1+", "r2+", "r1-", "r2-", "w2+", "w2-"};
    EXPECT_EQ(log, expected);
}

// A read that must not wait takes the bytes on the calling thread wherever that
// cannot wait for a disk: from the page cache of an ordinary file system, and from a
// file in memory (tmpfs), which has no RWF_NOWAIT at all.
TEST(FileBody, ReadsWithoutWaitingFromThePageCacheAndFromMemory) {
    // tmpfs is expected to be read the plain way, as it lacks RWF_NOWAIT; the system temp folder,
    // on a file system that has RWF_NOWAIT, is expected to use it.
    struct Case {
        const char* folder;
        OpenFile::QuickReads expected;
    } cases[] = {{"/dev/shm", OpenFile::QuickReads::plain}, {nullptr, OpenFile::QuickReads::nowait}};
    // Three full reads plus 123 bytes make the body span several reads and end in a partial one.
    std::string bytes(3 * kReadSize + 123, '\0');
    // Each byte depends on its position, so a piece read from the wrong offset compares unequal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 251);
    std::string skipped;
    int ran = 0;
    for (const auto& c : cases) {
        // The null folder stands for the system temp directory.
        const std::filesystem::path folder = c.folder ? c.folder : std::filesystem::temp_directory_path();
        // The file systems known to have RWF_NOWAIT; a container's overlay may not.
        const auto has_nowait = [](long type) {
            return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
        };
        struct statfs fs {};
        // A case runs only on the file system it is meant for (tmpfs for /dev/shm, one of the
        // three in has_nowait for the temp folder). Any other folder, or one statfs cannot read,
        // is noted and skipped.
        if (::statfs(folder.c_str(), &fs) != 0 || (c.folder ? fs.f_type != TMPFS_MAGIC : !has_nowait(fs.f_type))) {
            skipped += folder.string() + " ";
            continue;
        }
        SCOPED_TRACE(folder.string());
        ++ran;
        // The process id in the name keeps runs that overlap from sharing a file.
        const auto path = folder / ("trelvo-file-body-" + std::to_string(::getpid()));
        // The temporary stream is closed at the end of the statement, so the file is complete and
        // its pages freshly cached before it is opened.
        std::ofstream(path, std::ios::binary) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The body shares the OpenFile, so the test can still ask it after the reads how they were
        // done.
        auto file = std::make_shared<OpenFile>(fd);
        FileBody body(file);
        const std::size_t from = 1000;
        // The body is set to cover byte 1000 through the last byte.
        body.send_span(from, bytes.size() - from);
        std::string got;
        char piece[kChunkSize];
        // Reads repeat until read_cached returns zero or less, and each positive count is the
        // number of bytes placed in piece.
        for (long n; (n = body.read_cached(piece, sizeof piece)) > 0;) got.append(piece, static_cast<std::size_t>(n));
        EXPECT_EQ(body.remaining(), 0u);
        // The strings are compared with == so that a failure prints only their size, not megabytes
        // of bytes.
        EXPECT_TRUE(got == bytes.substr(from)) << got.size() << " bytes";
        // quick_reads reports which of the two non-waiting ways the file ended up using.
        EXPECT_EQ(file->quick_reads(), c.expected);
        std::filesystem::remove(path);
    }
    // The folders that were passed over are recorded in the test report even when the other case
    // ran.
    if (!skipped.empty()) RecordProperty("skipped", skipped);
    // The test counts as skipped only when neither case could run.
    if (ran == 0) GTEST_SKIP() << "not the file systems these cases need: " << skipped;
}
