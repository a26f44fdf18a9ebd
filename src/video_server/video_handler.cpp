#include "video_server/video_handler.hpp"

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "video_server/path_registry.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <unordered_map>
#include <vector>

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

// The lines of one request, each step one line, written together: a write each costs
// more than building the line. Written before the trip to the blocking pool, which
// may wait on the disk, and when the request's head is built.
class RequestLog {
public:
    RequestLog() = default;
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;
    ~RequestLog() { flush(); }

    void line(std::string_view text) {
        if (!text_.empty()) text_.push_back('\n');
        text_.append(text);
    }
    void flush() {
        if (text_.empty()) return;
        log_line(text_);
        text_.clear();
    }

private:
    std::string text_;
};

Answer plain(unsigned status, std::string text) {
    Answer a;
    a.status = status;
    a.text = std::move(text);
    return a;
}

// The files answers are reading now, by path, and the few read last: a file stays
// open a little after its last answer, so that the next request for it (a player's
// next range, a kept-alive client's next request) needs neither an open nor a trip
// to the blocking pool. At most kKept of them, each for kKeptFor after its last use.
class OpenFiles {
public:
    static constexpr auto kKeptFor = std::chrono::seconds(10);

    // Closes the files kept past their time even when no request comes: a deleted
    // video's space must not wait for the next one.
    void release_idle() {
        std::vector<std::shared_ptr<OpenFile>> dropped;
        std::lock_guard lock(mutex_);
        expire(std::chrono::steady_clock::now(), dropped);
    }
    std::shared_ptr<OpenFile> find(const std::string& path) {
        std::vector<std::shared_ptr<OpenFile>> dropped;  // closed after the lock
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        expire(now, dropped);
        const auto found = files_.find(path);
        auto file = found == files_.end() ? nullptr : found->second.lock();
        if (file) remember(path, file, now, dropped);
        return file;
    }
    // `file`, or the file of the same inode that another answer opened meanwhile.
    std::shared_ptr<OpenFile> keep(const std::string& path, std::shared_ptr<OpenFile> file, const struct stat& st) {
        std::vector<std::shared_ptr<OpenFile>> dropped;
        std::lock_guard lock(mutex_);
        auto& slot = files_[path];
        if (auto other = slot.lock(); other && other->same_file(st)) file = std::move(other);
        else slot = file;
        if (files_.size() > kPruneAbove) std::erase_if(files_, [](const auto& e) { return e.second.expired(); });
        remember(path, file, std::chrono::steady_clock::now(), dropped);
        return file;
    }
    // The path no longer names the file kept for it.
    void forget(const std::string& path) {
        std::vector<std::shared_ptr<OpenFile>> dropped;
        std::lock_guard lock(mutex_);
        std::erase_if(kept_, [&](Kept& k) {
            if (k.path != path) return false;
            dropped.push_back(std::move(k.file));
            return true;
        });
    }

private:
    static constexpr std::size_t kPruneAbove = 64;  // entries, before the closed ones go
    static constexpr std::size_t kKept = 8;

    struct Kept {
        std::string path;
        std::shared_ptr<OpenFile> file;
        std::chrono::steady_clock::time_point used;
    };

    void expire(std::chrono::steady_clock::time_point now, std::vector<std::shared_ptr<OpenFile>>& dropped) {
        std::erase_if(kept_, [&](Kept& k) {
            if (now - k.used < kKeptFor) return false;
            dropped.push_back(std::move(k.file));
            return true;
        });
    }

    void remember(const std::string& path, const std::shared_ptr<OpenFile>& file,
                  std::chrono::steady_clock::time_point now, std::vector<std::shared_ptr<OpenFile>>& dropped) {
        for (auto& k : kept_)
            if (k.path == path) {
                if (k.file != file) dropped.push_back(std::exchange(k.file, file));
                k.used = now;
                return;
            }
        if (kept_.size() == kKept) {
            const auto oldest = std::ranges::min_element(kept_, {}, &Kept::used);
            dropped.push_back(std::move(oldest->file));
            kept_.erase(oldest);
        }
        kept_.push_back({path, file, now});
    }

    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<OpenFile>> files_;
    std::vector<Kept> kept_;
};

OpenFiles& open_files() {
    static OpenFiles files;
    return files;
}

// What the steps before the head find: existence, metadata, and the file opened for
// reading when both are there.
struct Prepared {
    bool exists = false;
    int metadata_error = 0;
    std::uint64_t size = 0;
    std::shared_ptr<OpenFile> file;
    int open_error = 0;
};

// Only regular files are served: a FIFO would wait for a writer, a folder or a device
// has no bytes to range over. A socket gets what opening it would say.
int not_regular_error(mode_t mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISSOCK(mode)) return ENXIO;
    return EINVAL;
}

// Existence and metadata, then the open; the open does not wait should the path have
// become a FIFO since the look. With `known` (a file answers are reading), nothing
// waits for the disk, as the open file holds the path's entries and inode in memory;
// none when the path names another file by now and an open is needed after all.
std::optional<Prepared> prepare(const std::string& path, const std::shared_ptr<OpenFile>& known) {
    Prepared p;
    if (known) {
        // Nothing on the path has changed since it was last found to name this file.
        if (const auto size = known->unchanged_size()) {
            p.exists = true;
            p.size = *size;
            p.file = known;
            return p;
        }
    }
    const std::uint64_t generation = changes_seen();  // before the look it vouches for
    struct stat st {};
    p.exists = ::stat(path.c_str(), &st) == 0;
    if (!p.exists || (known && !known->same_file(st))) open_files().forget(path);
    if (!p.exists) return p;
    p.size = static_cast<std::uint64_t>(st.st_size);
    if (known) {
        if (!known->same_file(st)) return std::nullopt;
        known->confirm(generation, p.size);
        p.file = known;
        return p;
    }
    if (!S_ISREG(st.st_mode)) {
        p.open_error = not_regular_error(st.st_mode);
        return p;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        p.open_error = errno;
        return p;
    }
    auto file = std::make_shared<OpenFile>(fd);  // closes fd on every path
    struct stat opened {};
    if (const int error = file->describe(opened)) {
        p.metadata_error = error;
        return p;
    }
    if (!S_ISREG(opened.st_mode)) {
        p.open_error = not_regular_error(opened.st_mode);
        return p;
    }
    p.size = static_cast<std::uint64_t>(opened.st_size);
    // Watched from here on. A change after `watched_from` that the watches did not see
    // came before they were in place, and the look after them finds the path naming
    // another file; from then on the watches tell of any change.
    const std::uint64_t watched_from = changes_seen();
    file->watch(path);
    struct stat again {};
    if (::stat(path.c_str(), &again) == 0 && file->same_file(again) && again.st_size == opened.st_size)
        file->confirm(watched_from, p.size);
    p.file = open_files().keep(path, std::move(file), opened);
    return p;
}

// Path hashes are hexadecimal; anything else is a client's text and is shown quoted,
// so that it cannot forge or split a line.
std::string shown_hash(const std::string& hash) {
    const bool hex = std::ranges::all_of(hash, [](unsigned char c) { return std::isxdigit(c) != 0; });
    return hex ? hash : quote_for_log(hash);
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

namespace {

// The watches of every open file, on one inotify queue that is read whenever an answer
// wants to know whether its file may have changed: the kernel queues an event as the
// change is made, so a read that finds the queue empty stands in for a look at every
// watched path, and costs far less than one. Any event at all counts as a change of
// every file: changes on these paths are rare, and a needless look is cheap.
class ChangeWatch {
public:
    static ChangeWatch& instance() {
        static auto* watch = new ChangeWatch;  // never destroyed: files may outlive statics
        return *watch;
    }

    std::uint64_t generation() {
        std::lock_guard lock(mutex_);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, events, sizeof events);
            if (n > 0) {
                ++generation_;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Nothing queued (EAGAIN), or no queue at all: then nothing is watched.
            return generation_;
        }
    }

    // Watches for `path`: its file, its folder's entries, and each folder above
    // moving or going away. None when any of them cannot be had.
    std::vector<int> add(const std::string& path) {
        std::vector<int> added;
        if (fd_ < 0 || path.empty() || path.front() != '/') return added;
        constexpr std::uint32_t kFile = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
        constexpr std::uint32_t kFolderSelf = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_MASK_ADD;
        constexpr std::uint32_t kParent =
            kFolderSelf | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        const std::size_t last_slash = path.rfind('/');
        std::lock_guard lock(mutex_);
        auto add_one = [&](const std::string& name, std::uint32_t mask) {
            const int wd = ::inotify_add_watch(fd_, name.c_str(), mask | IN_MASK_ADD);
            if (wd < 0) return false;
            ++uses_[wd];
            added.push_back(wd);
            return true;
        };
        // The folders first: once they are watched, the file the path names cannot
        // change unseen before its own watch is in place.
        bool all = last_slash != 0 || add_one("/", kParent);
        for (std::size_t slash = path.find('/', 1); all && slash != std::string::npos && slash <= last_slash;
             slash = path.find('/', slash + 1))
            all = add_one(path.substr(0, slash), slash == last_slash ? kParent : kFolderSelf);
        if (all) all = add_one(path, kFile);
        if (!all) {
            remove_locked(added);
            added.clear();
        }
        return added;
    }

    void remove(const std::vector<int>& watches) {
        std::lock_guard lock(mutex_);
        remove_locked(watches);
    }

private:
    ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    void remove_locked(const std::vector<int>& watches) {
        for (const int wd : watches)
            if (--uses_[wd] == 0) {
                uses_.erase(wd);
                ::inotify_rm_watch(fd_, wd);
            }
    }

    const int fd_;
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::unordered_map<int, int> uses_;  // watch descriptor: the files that rely on it
};

}  // namespace

std::uint64_t changes_seen() { return ChangeWatch::instance().generation(); }

void OpenFile::watch(const std::string& path) { watches_ = ChangeWatch::instance().add(path); }

std::optional<std::uint64_t> OpenFile::unchanged_size() const {
    if (watches_.empty()) return std::nullopt;
    std::uint64_t generation = 0, size = 0;
    {
        std::lock_guard lock(confirmed_mutex_);
        if (!confirmed_generation_) return std::nullopt;
        generation = *confirmed_generation_;
        size = confirmed_size_;
    }
    if (changes_seen() != generation) return std::nullopt;
    return size;
}

void OpenFile::confirm(std::uint64_t generation, std::uint64_t size) {
    std::lock_guard lock(confirmed_mutex_);
    if (confirmed_generation_ && *confirmed_generation_ > generation) return;  // a later look's
    confirmed_generation_ = generation;
    confirmed_size_ = size;
}

int OpenFile::describe(struct stat& st) {
    if (::fstat(fd_, &st) != 0) return errno;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return 0;
}

OpenFile::~OpenFile() {
    if (!watches_.empty()) ChangeWatch::instance().remove(watches_);
    ::close(fd_);
}

std::shared_ptr<OpenFile> open_file_of(const std::string& path) { return open_files().find(path); }

std::chrono::steady_clock::duration open_file_kept_for() { return OpenFiles::kKeptFor; }

void release_idle_open_files() { open_files().release_idle(); }

void OpenFile::without_nowait() {
    struct statfs fs {};
    const bool in_memory =
        ::fstatfs(fd_, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    quick_reads_.store(in_memory ? QuickReads::plain : QuickReads::none, std::memory_order_relaxed);
}

char* FileBody::own_buffer() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    return buffer_.get();
}

long FileBody::advance(long got) {
    if (got <= 0) {
        // An error, or a file shorter than its head said: nothing more to send.
        remaining_ = 0;
        return -1;
    }
    offset_ += static_cast<std::uint64_t>(got);
    remaining_ -= static_cast<std::uint64_t>(got);
    return got;
}

long FileBody::read_cached() {
    return read_cached(own_buffer(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kReadSize)));
}

long FileBody::read_cached(char* into, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
    if (size == 0) return 0;
    iovec piece{into, size};
    for (;;) {
        switch (file_->quick_reads()) {
            case OpenFile::QuickReads::none: return 0;
            case OpenFile::QuickReads::plain: {
                const ssize_t got = ::preadv(fd_, &piece, 1, static_cast<off_t>(offset_));
                if (got < 0 && errno == EINTR) return 0;
                return advance(got);
            }
            case OpenFile::QuickReads::nowait: break;
        }
        // A partial read stops at the first page that is not cached; the rest comes with
        // the next read.
        const ssize_t got = ::preadv2(fd_, &piece, 1, static_cast<off_t>(offset_), RWF_NOWAIT);
        if (got >= 0) return advance(got);
        if (errno == EOPNOTSUPP || errno == EINVAL) {
            file_->without_nowait();
            continue;
        }
        if (errno == EAGAIN || errno == EINTR) return 0;
        return advance(got);
    }
}

// On the blocking pool: fills the bytes, waiting for the disk as long as it takes.
long FileBody::read_waiting(char* into, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = ::pread(fd_, into + got, size - got, static_cast<off_t>(offset_ + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return advance(-1);
        got += static_cast<std::size_t>(r);
    }
    return advance(static_cast<long>(got));
}

boost::asio::awaitable<long> FileBody::read_waiting(wvshell::Runtime& runtime, char* into, std::size_t size) {
    if (remaining_ == 0) co_return 0;
    // Jobs capture only references and plain values: g++ 12 may destroy a job twice.
    co_return co_await runtime.run_blocking([this, into, size] { return read_waiting(into, size); });
}

boost::asio::awaitable<long> FileBody::read(wvshell::Runtime& runtime) {
    if (remaining_ == 0) co_return 0;
    const long cached = read_cached();
    if (cached != 0) co_return cached;
    // A miss (or the end of the file, which the pool's read reports as an error).
    co_return co_await read_waiting(runtime, own_buffer(), kReadSize);
}

boost::asio::awaitable<Answer> serve_video(wvshell::Runtime& runtime, std::string path_hash,
                                           std::optional<std::string> range) {
    RequestLog log;
    const std::string hash = shown_hash(path_hash);
    log.line("Video request for hash: " + hash);
    std::string path;
    {
        // The look-up alone holds the lock: a file that makes its reader wait (on a
        // slow disk, or for a FIFO's writer) must not stop registrations and, queued
        // behind them, every other request.
        auto& registry = video_paths();
        auto guard = co_await registry.lock.read();
        auto found = registry.paths.find(path_hash);
        if (found == registry.paths.end()) {
            log.line("Video not found in store for hash: " + hash);
            co_return plain(404, "Video not found");
        }
        path = found->second;
    }
    log.line("Found video path: " + quote_for_log(path));

    std::optional<Prepared> ready;
    if (const auto known = open_file_of(path)) ready = prepare(path, known);
    if (!ready) {
        // Everything before the head that may wait on the disk, in one trip.
        log.flush();
        // Jobs capture only references and plain values: g++ 12 may destroy a job twice.
        ready = co_await runtime.run_blocking([&path] { return prepare(path, nullptr); });
    }
    const Prepared& prepared = *ready;
    Answer answer;
    if (prepared.file) answer.file = std::make_unique<FileBody>(prepared.file);
    if (!prepared.exists) {
        log.line("File does not exist: " + quote_for_log(path));
        co_return plain(404, "File not found");
    }
    if (prepared.metadata_error) {
        log.line("Failed to get file metadata: " + detailed(prepared.metadata_error));
        co_return plain(500, "Failed to get file metadata");
    }
    const std::uint64_t size = prepared.size;
    log.line("File size: " + std::to_string(size) + " bytes");
    const std::string type(content_type_for(path));
    log.line("Content-Type: " + type);

    std::optional<ByteRange> chosen;
    if (!range) {
        log.line("No range header, serving full file");
    } else {
        log.line("Range header: " + quote_for_log(*range));
        if (visible_ascii(*range)) {
            log.line("Parsing range: " + *range);
            chosen = parse_range(*range, size);
            if (chosen)
                log.line("Serving range: " + std::to_string(chosen->start) + "-" + std::to_string(chosen->end));
            else
                log.line("Failed to parse range: " + *range);
        }
    }
    if (!chosen) log.line("Serving full file (no range requested)");

    if (!prepared.file) {
        log.line("Failed to open file: " + detailed(prepared.open_error));
        co_return plain(500, "Failed to open file");
    }
    // Reads name their offset: the body's start is where its first read begins, which
    // no seek could refuse (a range starts within the file, whose size fits an off_t).
    const std::uint64_t start = chosen ? chosen->start : 0;
    const std::uint64_t length = chosen ? chosen->end - chosen->start + 1 : size;
    answer.file->send_span(start, length);
    if (chosen) {
        const std::string content_range =
            "bytes " + std::to_string(chosen->start) + "-" + std::to_string(chosen->end) + "/" + std::to_string(size);
        log.line("Content-Range: " + content_range);
        log.line("Content-Length: " + std::to_string(length));
        answer.status = 206;
        answer.headers = {{"Content-Type", type},
                          {"Content-Length", std::to_string(length)},
                          {"Content-Range", content_range},
                          {"Accept-Ranges", "bytes"},
                          {"Cache-Control", "no-cache"},
                          {"Access-Control-Allow-Origin", "*"}};
    } else {
        log.line("Sending full file response, size: " + std::to_string(size));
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
