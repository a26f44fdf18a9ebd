#pragma once
// The answer to GET /video/<path hash>: the registered file, whole or one byte range,
// streamed from disk in small chunks. Independent of the HTTP version that carries it.
#include <wvshell/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvo_lib::video_server {

// The most a body read or send handles at once: reads fill chunks of this size, and
// an HTTP/2 body goes out in DATA frames no larger.
inline constexpr std::size_t kChunkSize = 4096;
// How many chunks one read fills, in one call: from the page cache a call costs far
// more than a chunk, and a trip to the blocking pool far more again.
inline constexpr std::size_t kChunksPerRead = 16;
inline constexpr std::size_t kReadSize = kChunkSize * kChunksPerRead;

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    bool operator==(const ByteRange&) const = default;
};

// A Range header value against a file size: one range of the forms S-E, S- or -N,
// clipped to the file; anything else is none (never an error).
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// From the file name's extension, case-insensitively; "video/mp4" for anything unknown.
std::string_view content_type_for(std::string_view path);

// A regular file opened for reading, shared by every answer that reads it at the same
// time: the descriptors the server holds grow with the files being read, not with
// the requests. All reads name their offset, so sharing costs nothing.
class OpenFile {
public:
    // Takes `fd`.
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }

    // How a read that must not wait is made on this file: preadv2(RWF_NOWAIT) where
    // the file system has it; a plain read where the file lives in memory (tmpfs has
    // no RWF_NOWAIT, and nothing there waits for a disk); none elsewhere, so every
    // read goes to the blocking pool. Learnt at the first read, for every later one.
    enum class QuickReads { nowait, plain, none };
    QuickReads quick_reads() const { return quick_reads_.load(std::memory_order_relaxed); }
    // RWF_NOWAIT was refused: a plain read, or none.
    void without_nowait();
    // The open file's metadata into `st`, remembered for same_file(): 0 or the error.
    int describe(struct stat& st);
    // Whether `st` describes this file (the path may name another one by now).
    bool same_file(const struct stat& st) const { return st.st_dev == device_ && st.st_ino == inode_; }

    // Watches `path` for changes: the file and every folder on the way to it. Without
    // watches (none could be had) every answer looks at the path again.
    void watch(const std::string& path);
    // The file's size when the path was last found to name this file, while nothing
    // on the path can have changed since; none when the path must be looked at again.
    std::optional<std::uint64_t> unchanged_size() const;
    // The path named this file of `size` at a look made after `generation` of changes
    // (see changes_seen()).
    void confirm(std::uint64_t generation, std::uint64_t size);

private:
    int fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::atomic<QuickReads> quick_reads_{QuickReads::nowait};
    std::vector<int> watches_;  // set once, before the file is shared
    mutable std::mutex confirmed_mutex_;
    std::optional<std::uint64_t> confirmed_generation_;
    std::uint64_t confirmed_size_ = 0;
};

// How many changes the watches of open files have seen so far, all that the kernel
// has queued by now taken in: a change made before a request was sent is counted
// by the time it is answered.
std::uint64_t changes_seen();

// The file opened for `path` that answers are reading now, or none. It may no longer
// be the file the path names.
std::shared_ptr<OpenFile> open_file_of(const std::string& path);
// How long a file stays open after its last answer, and the sweep that closes the
// ones past it.
std::chrono::steady_clock::duration open_file_kept_for();
void release_idle_open_files();

// An open file, where its body starts and how much of it the body still sends. Reads
// take what the page cache holds on the calling thread, without waiting, and go to
// the blocking pool only for bytes that must come from the disk.
class FileBody {
public:
    explicit FileBody(std::shared_ptr<OpenFile> file) : file_(std::move(file)), fd_(file_->fd()) {}
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    // The part of the file the body sends; none until set.
    void send_span(std::uint64_t offset, std::uint64_t length) {
        offset_ = offset;
        remaining_ = length;
    }
    std::uint64_t remaining() const { return remaining_; }
    // The bytes the last read returned.
    const char* data() const { return buffer_.get(); }

    // Reads the next bytes, at most kReadSize, into data(): 0 at the end, negative on a
    // read error or a file that ended early (the body cannot be completed).
    boost::asio::awaitable<long> read(wvshell::Runtime& runtime);
    // Only what the page cache holds now: bytes read, 0 when the next bytes would have
    // to wait for the disk (or at the end), negative as for read().
    long read_cached();

    // The same into the caller's `size` bytes at `into` (no more than remain).
    long read_cached(char* into, std::size_t size);
    // Fills the caller's bytes from the disk, on the blocking pool.
    boost::asio::awaitable<long> read_waiting(wvshell::Runtime& runtime, char* into, std::size_t size);

private:
    long read_waiting(char* into, std::size_t size);
    long advance(long got);
    char* own_buffer();

    std::shared_ptr<OpenFile> file_;
    int fd_;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;
    std::unique_ptr<char[]> buffer_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    unsigned status = 200;
    Headers headers;
    std::string text;                 // the body when there is no file
    std::unique_ptr<FileBody> file;  // the body when there is one
};

// Looks the hash up in the registry and answers; every failure is an answer. The
// registry's read lock is held for the look-up alone, never across file I/O.
// `range`: the first Range header, raw.
boost::asio::awaitable<Answer> serve_video(wvshell::Runtime& runtime, std::string path_hash,
                                           std::optional<std::string> range);

}  // namespace trelvo_lib::video_server
