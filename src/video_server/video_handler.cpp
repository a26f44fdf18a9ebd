#include "video_server/video_handler.hpp"

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "video_server/path_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace trelvo_lib::video_server {

namespace {

// An unsigned decimal with an optional leading "+", nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view error_kind(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case EINVAL: return "InvalidInput";
        default: return "Uncategorized";
    }
}

// The system error with its kind, code and message, for the log.
std::string detailed(int code) {
    return "Os { code: " + std::to_string(code) + ", kind: " + std::string(error_kind(code)) +
           ", message: " + quote_for_log(std::strerror(code)) + " }";
}

Answer plain(unsigned status, std::string text) {
    Answer a;
    a.status = status;
    a.text = std::move(text);
    return a;
}

struct Metadata {
    bool exists = false;
    int error = 0;  // of the metadata read
    std::uint64_t size = 0;
};

struct Opened {
    int fd = -1;
    int open_error = 0;
    int seek_error = 0;
};

// Opens the file and sets the read position; run on the blocking pool.
Opened open_at(const std::string& path, std::uint64_t start) {
    Opened o;
    o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.fd < 0) {
        o.open_error = errno;
        return o;
    }
    if (start != 0 && ::lseek(o.fd, static_cast<off_t>(start), SEEK_SET) < 0) o.seek_error = errno;
    return o;
}

bool visible_ascii(std::string_view value) {
    for (const char c : value)
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    return true;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!value.starts_with(prefix)) return std::nullopt;
    value.remove_prefix(prefix.size());
    const auto dash = value.find('-');
    if (dash == std::string_view::npos || value.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view first = value.substr(0, dash), second = value.substr(dash + 1);
    if (first.empty()) {
        if (second.empty()) return std::nullopt;
        const auto n = parse_number(second);
        if (!n || *n == 0 || *n > size) return std::nullopt;
        return ByteRange{size - *n, size - 1};
    }
    const auto start = parse_number(first);
    if (!start || *start >= size) return std::nullopt;
    std::uint64_t end = size - 1;
    if (!second.empty()) {
        const auto e = parse_number(second);
        if (!e) return std::nullopt;
        if (*e < size) end = *e;
    }
    if (end < *start) return std::nullopt;
    return ByteRange{*start, end};
}

std::string_view content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "video/mp4";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "webm") return "video/webm";
    if (ext == "m4v") return "video/x-m4v";
    if (ext == "mov") return "video/quicktime";
    return "video/mp4";
}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<long> FileBody::read(wvshell::Runtime& runtime, char* buffer) {
    if (remaining_ == 0) co_return 0;
    const std::uint64_t room = kChunkSize * kChunksPerTrip;
    const std::size_t want = remaining_ < room ? static_cast<std::size_t>(remaining_) : room;
    const int fd = fd_;
    const long n = co_await runtime.run_blocking([fd, buffer, want]() -> long {
        std::size_t got = 0;
        while (got < want) {
            const std::size_t piece = std::min(kChunkSize, want - got);
            const ssize_t r = ::read(fd, buffer + got, piece);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -1;  // an error, or a file shorter than its head said
            got += static_cast<std::size_t>(r);
        }
        return static_cast<long>(got);
    });
    if (n <= 0) {
        remaining_ = 0;
        co_return -1;
    }
    remaining_ -= static_cast<std::uint64_t>(n);
    co_return n;
}

boost::asio::awaitable<Answer> serve_video(wvshell::Runtime& runtime, std::string path_hash,
                                           std::optional<std::string> range) {
    log_line("Video request for hash: " + path_hash);
    auto& registry = video_paths();
    // Held until the head is built, whatever the answer.
    auto guard = co_await registry.lock.read();
    auto found = registry.paths.find(path_hash);
    if (found == registry.paths.end()) {
        log_line("Video not found in store for hash: " + path_hash);
        co_return plain(404, "Video not found");
    }
    const std::string path = found->second;
    log_line("Found video path: " + quote_for_log(path));

    // Existence first, then the metadata: the file may go between the two.
    // Jobs capture only references and plain values: g++ 12 may destroy a job twice.
    const Metadata meta = co_await runtime.run_blocking([&path] {
        Metadata m;
        struct stat st {};
        m.exists = ::stat(path.c_str(), &st) == 0;
        if (m.exists && ::stat(path.c_str(), &st) != 0) m.error = errno;
        m.size = static_cast<std::uint64_t>(st.st_size);
        return m;
    });
    if (!meta.exists) {
        log_line("File does not exist: " + quote_for_log(path));
        co_return plain(404, "File not found");
    }
    if (meta.error) {
        log_line("Failed to get file metadata: " + detailed(meta.error));
        co_return plain(500, "Failed to get file metadata");
    }
    const std::uint64_t size = meta.size;
    log_line("File size: " + std::to_string(size) + " bytes");
    const std::string type(content_type_for(path));
    log_line("Content-Type: " + type);

    std::optional<ByteRange> chosen;
    if (!range) {
        log_line("No range header, serving full file");
    } else {
        log_line("Range header: " + quote_for_log(*range));
        if (visible_ascii(*range)) {
            log_line("Parsing range: " + *range);
            chosen = parse_range(*range, size);
            if (chosen)
                log_line("Serving range: " + std::to_string(chosen->start) + "-" + std::to_string(chosen->end));
            else
                log_line("Failed to parse range: " + *range);
        }
    }
    if (!chosen) log_line("Serving full file (no range requested)");

    const std::uint64_t start = chosen ? chosen->start : 0;
    const Opened opened = co_await runtime.run_blocking([&path, start] { return open_at(path, start); });
    if (opened.fd < 0) {
        log_line("Failed to open file: " + detailed(opened.open_error));
        co_return plain(500, "Failed to open file");
    }
    const std::uint64_t length = chosen ? chosen->end - chosen->start + 1 : size;
    Answer answer;
    answer.file = std::make_unique<FileBody>(opened.fd, length);
    if (opened.seek_error) {
        log_line("Failed to seek file: " + detailed(opened.seek_error));
        co_return plain(500, "Failed to seek file");
    }
    if (chosen) {
        const std::string content_range =
            "bytes " + std::to_string(chosen->start) + "-" + std::to_string(chosen->end) + "/" + std::to_string(size);
        log_line("Content-Range: " + content_range);
        log_line("Content-Length: " + std::to_string(length));
        answer.status = 206;
        answer.headers = {{"Content-Type", type},
                          {"Content-Length", std::to_string(length)},
                          {"Content-Range", content_range},
                          {"Accept-Ranges", "bytes"},
                          {"Cache-Control", "no-cache"},
                          {"Access-Control-Allow-Origin", "*"}};
    } else {
        log_line("Sending full file response, size: " + std::to_string(size));
        answer.status = 200;
        answer.headers = {{"Content-Type", type},
                          {"Content-Length", std::to_string(size)},
                          {"Accept-Ranges", "bytes"},
                          {"Cache-Control", "no-cache"},
                          {"Access-Control-Allow-Origin", "*"}};
    }
    co_return answer;
}

}  // namespace trelvo_lib::video_server
