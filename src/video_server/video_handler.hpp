#pragma once
// The answer to GET /video/<path hash>: the registered file, whole or one byte range,
// streamed from disk in small chunks. Independent of the HTTP version that carries it.
#include <wvshell/runtime.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelvo_lib::video_server {

// The most a body read or send handles at once.
inline constexpr std::size_t kChunkSize = 4096;
// How many chunks one trip to the blocking pool reads, one read each: a trip costs
// far more than a read from the page cache.
inline constexpr std::size_t kChunksPerTrip = 16;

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

// An open file and how much of it the body still sends, read on the blocking pool.
class FileBody {
public:
    FileBody(int fd, std::uint64_t length) : fd_(fd), remaining_(length) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    std::uint64_t remaining() const { return remaining_; }
    // Reads the next chunks, up to kChunksPerTrip of at most kChunkSize bytes each,
    // into `buffer` (room for kChunksPerTrip chunks); 0 at the end, negative on a read
    // error or a file that ended early.
    boost::asio::awaitable<long> read(wvshell::Runtime& runtime, char* buffer);

private:
    int fd_;
    std::uint64_t remaining_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    unsigned status = 200;
    Headers headers;
    std::string text;                 // the body when there is no file
    std::unique_ptr<FileBody> file;  // the body when there is one
};

// Looks the hash up in the registry and answers; every failure is an answer. The
// registry's read lock is held only until the head is built. `range`: the first
// Range header, raw.
boost::asio::awaitable<Answer> serve_video(wvshell::Runtime& runtime, std::string path_hash,
                                           std::optional<std::string> range);

}  // namespace trelvo_lib::video_server
