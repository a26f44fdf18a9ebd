// MP3 conversion: FFmpeg extracts a downloaded video's audio into its MP3 companion
// while its progress lines go to the page.
#include "commands/conversion.hpp"

#include "commands/file_paths.hpp"
#include "commands/command_bodies.hpp"
#include "commands/progress.hpp"
#include "json/json_record.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "tools/child_process.hpp"
#include "tools/ffmpeg.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace trelvo_lib::commands {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Reads FFmpeg's standard error to its end; only its progress lines are passed on.
// A line that is not UTF-8 (a Latin-1 metadata tag, say) is passed over, and the
// reading goes on: FFmpeg blocks for good once the unread pipe is full.
boost::asio::awaitable<void> read_conversion_output(ChildProcess& child, wvshell::AppHandle app) {
    while (auto line = co_await child.read_stderr_line_feed_line()) {
        if (!is_valid_utf8(*line)) continue;
        if (line->find("time=") != std::string::npos || line->find("Duration:") != std::string::npos)
            emit_conversion_progress(app, std::move(*line));
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The unfinished output of one conversion: the temporary beside the companion,
// created (or taken over from a killed run) and locked for as long as the object
// lives, so that no second conversion of the file, here or in another copy, and no
// sweep at start-up uses or removes it meanwhile. Removed again unless moved into
// the companion's place; FFmpeg, which truncates and writes it by its name, must
// have ended first.
class ConversionTemp {
public:
    // A lock held by another conversion: none.
    static Result<std::optional<ConversionTemp>> take(std::string path, std::string companion) {
        // The lock counts only while the name still leads to the file locked: a
        // conversion that ended meanwhile renamed or removed the one opened.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Never through a link: what it leads to is no file of ours to truncate.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (fd < 0) return fail(std::generic_category().message(errno));
            ConversionTemp temp(fd, path, companion);
            if (!temp.lock()) {
                temp.path_.clear();  // another conversion's: not ours to remove
                if (errno == EWOULDBLOCK) return std::optional<ConversionTemp>();
                return fail(std::generic_category().message(errno));
            }
            if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                temp.path_.clear();
                return fail(path + " is not a regular file");
            }
            if (temp.still_named()) {
                // A killed run's output is no start of this one.
                if (::ftruncate(fd, 0) != 0) return fail(std::generic_category().message(errno));
                return std::optional<ConversionTemp>(std::move(temp));
            }
            temp.path_.clear();
        }
        return fail(std::generic_category().message(EAGAIN));
    }

    ConversionTemp(ConversionTemp&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), companion_(std::move(other.companion_)) {
        other.path_.clear();
    }
    ConversionTemp& operator=(ConversionTemp&&) = delete;
    ~ConversionTemp() {
        // Removed while still locked, so no one else takes it for a leftover of theirs.
        if (!path_.empty() && fd_ >= 0 && still_named()) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }

    const std::string& path() const { return path_; }

    // The output, when FFmpeg wrote any, on disk and in the companion's place.
    Result<void> commit() {
        struct stat st {};
        if (!still_named() || ::fstat(fd_, &st) != 0 || st.st_size == 0) return fail("MP3 file was not created");
        // On disk before the rename: a power cut must not leave an empty companion.
        if (::fdatasync(fd_) != 0) return fail("Failed to write the MP3 file: " + std::string(std::strerror(errno)));
        if (::rename(path_.c_str(), companion_.c_str()) != 0)
            return fail("Failed to put the MP3 file in place: " + std::string(std::strerror(errno)));
        path_.clear();
        return {};
    }

private:
    ConversionTemp(int fd, std::string path, std::string companion)
        : fd_(fd), path_(std::move(path)), companion_(std::move(companion)) {}

    bool lock() const {
        int locked;
        do locked = ::flock(fd_, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        return locked == 0;
    }
    bool still_named() const {
        struct stat held {}, named {};
        return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(held, named);
    }

    int fd_;
    std::string path_;  // empty: nothing to remove
    std::string companion_;
};

// Removes the temporary at `path` when no conversion holds it; true when removed.
bool remove_unheld_temp(const std::string& path) {
    // Cut at its NUL, the path would name another file, often a user's.
    if (names_nothing(path)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
        removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

int remove_conversion_leftovers(const std::vector<std::string>& video_paths) {
    int removed = 0;
    for (const auto& video : video_paths) {
        const auto companion = mp3_companion(video);
        if (!companion) continue;
        if (const auto temp = conversion_temp_path(*companion); temp && remove_unheld_temp(*temp)) ++removed;
    }
    return removed;
}

boost::asio::awaitable<void> sweep_conversion_leftovers(wvshell::AppHandle app) {
    const auto downloads = app.state<DownloadsStore>();
    const auto map = app.state<FileMapping>();
    if (!downloads || !map) co_return;
    co_await app.runtime().run_blocking([&] {
        std::vector<std::string> paths;
        if (auto rows = map->file_paths(); rows && *rows)
            for (const auto& [id, path] : **rows) paths.push_back(path);
        if (auto records = downloads->current(); records && *records)
            for (const auto& [id, record] : **records) paths.push_back(record.file_path);
        (void)remove_conversion_leftovers(paths);
    });
}

// `video_id` is part of the page's call; the path alone decides.
CommandTask convert_video_to_mp3(CommandCall& call, std::string /*video_id*/, std::string video_path,
                                 Managed<FFmpegManager> ffmpeg) {
    if (auto ready = co_await ffmpeg->ensure_available(); !ready) co_return std::unexpected(ready.error());
    if (!co_await call.blocking([&] { return path_exists(video_path); }))
        co_return fail("Video file does not exist: " + video_path);
    auto output = mp3_companion(video_path);
    if (!output) co_return fail("Invalid video file path");
    const std::string output_path = decode_lossy(*output);
    const std::string temp_path = *conversion_temp_path(output_path);

    // FFmpeg writes beside the companion, which takes its place only once FFmpeg
    // has succeeded: a failure, a cancel or the end of the application leaves no
    // companion that is cut short. Declared before the child, so FFmpeg has ended
    // by the time an unfinished temporary is removed.
    auto temp = co_await call.blocking(
        [&] { return ConversionTemp::take(absolute_path(temp_path).string(), absolute_path(output_path).string()); });
    if (!temp) co_return std::unexpected(temp.error());
    if (!*temp) co_return fail("This video is being converted to MP3 already");

    // The answer names the companion as the caller named the video; FFmpeg, which
    // starts in another folder, gets both paths whole, and the output's format by
    // name, since the temporary's extension does not tell it.
    // The child and both waits live on one strand: Asio's operators for the waits
    // are not safe when one completes on another thread while the pair is starting.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto child = ChildProcess::spawn(strand, ffmpeg->binary_path(),
                                     {"-i", absolute_path(video_path).string(), "-vn", "-acodec", "libmp3lame", "-ab",
                                      "192k", "-ar", "44100", "-f", "mp3", "-y", (*temp)->path()});
    if (!child) co_return std::unexpected(child.error());
    // The reader and the wait run side by side; the output is read to its end.
    auto both = [](ChildProcess& child, wvshell::AppHandle app) {
        return child.wait() && read_conversion_output(child, std::move(app));
    };
    auto status = co_await boost::asio::co_spawn(strand, both(**child, call.app()), boost::asio::use_awaitable);
    child->reset();
    if (!status) co_return std::unexpected(status.error());
    if (!status->success()) co_return fail("FFmpeg conversion failed");
    if (auto placed = co_await call.blocking([&] { return (*temp)->commit(); }); !placed)
        co_return std::unexpected(placed.error());
    co_return output_path;
}

}  // namespace trelvo_lib::commands
