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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace trelvo_lib::commands {

namespace fs = std::filesystem;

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

bool still_named(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

bool lock_now(int fd) {
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    return locked == 0;
}

// The folder of the data folder where each conversion under way lists the temporary
// it made. Only a temporary listed there is the core's to remove: a file of that name
// that no conversion made (the user's, empty or not) stays.
fs::path conversions_folder(const fs::path& data_dir) { return data_dir / "conversions"; }

// One conversion's entry in that list: a file locked while the conversion runs, which
// names its temporary by device, inode and path ("<device> <inode>\n<path>"). A
// killed run's entry is unlocked: the next start removes the temporary it names,
// when that is still the very file.
class ConversionEntry {
public:
    // No entry when the data folder cannot have one; the conversion goes on without.
    static ConversionEntry open(const fs::path& data_dir) {
        std::error_code ec;
        fs::create_directories(conversions_folder(data_dir), ec);
        for (int attempt = 0; attempt < 8 && !ec; ++attempt) {
            std::string name = (conversions_folder(data_dir) / "conversion-XXXXXX").string();
            const int fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) break;
            ConversionEntry entry(fd, name);
            // A start's sweep may have taken the new, empty entry for a killed run's.
            if (lock_now(fd) && still_named(fd, name)) return entry;
        }
        return none();
    }
    static ConversionEntry none() { return ConversionEntry(-1, {}); }
    ConversionEntry(ConversionEntry&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    ConversionEntry& operator=(ConversionEntry&&) = delete;
    ~ConversionEntry() {
        if (fd_ < 0) return;
        if (still_named(fd_, path_)) ::unlink(path_.c_str());
        ::close(fd_);
    }

    // Lists the temporary: before FFmpeg is started, once the file is made (a run
    // killed in between leaves an empty temporary that no one removes).
    void lists(const struct stat& temp, const std::string& path) const {
        if (fd_ < 0) return;
        const std::string text = std::to_string(temp.st_dev) + " " + std::to_string(temp.st_ino) + "\n" + path;
        if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, text.data(), text.size(), 0);
    }

private:
    ConversionEntry(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// Whether the file at `path` is the temporary of a conversion under way (locked by
// it), here or in another copy.
bool converting_into(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !lock_now(fd) && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The unfinished output of one conversion: a temporary beside the companion that this
// conversion made (never one that was there), listed in the data folder and locked
// for as long as the object lives, so that no second conversion of the file, here or
// in another copy, and no sweep at start-up uses or removes it meanwhile. Removed
// again unless moved into the companion's place; FFmpeg, which truncates and writes it
// by its name, must have ended first.
class ConversionTemp {
public:
    // A temporary of another conversion under way: none.
    static Result<std::optional<ConversionTemp>> take(const std::string& companion, ConversionEntry entry) {
        // A name that is there is not ours: the next one is tried.
        for (int choice = 1; choice <= 100; ++choice) {
            const std::string path = *conversion_temp_path(companion, choice);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (fd < 0 && errno != EEXIST) return fail(std::generic_category().message(errno));
            if (fd < 0) {
                if (converting_into(path)) return std::optional<ConversionTemp>();
                continue;
            }
            ConversionTemp temp(fd, path, companion, std::move(entry));
            struct stat st {};
            if (!lock_now(fd) || ::fstat(fd, &st) != 0) return fail(std::generic_category().message(errno));
            temp.entry_.lists(st, path);
            return std::optional<ConversionTemp>(std::move(temp));
        }
        return fail("No free name for the MP3 file's temporary beside " + companion);
    }

    ConversionTemp(ConversionTemp&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          path_(std::move(other.path_)),
          companion_(std::move(other.companion_)),
          entry_(std::move(other.entry_)) {
        other.path_.clear();
    }
    ConversionTemp& operator=(ConversionTemp&&) = delete;
    ~ConversionTemp() {
        // Removed while still locked, so no one else takes it for a leftover of theirs.
        if (!path_.empty() && fd_ >= 0 && still_named(fd_, path_)) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }

    const std::string& path() const { return path_; }

    // The output, when FFmpeg wrote any, on disk and in the companion's place.
    Result<void> commit() {
        struct stat st {};
        if (!still_named(fd_, path_) || ::fstat(fd_, &st) != 0 || st.st_size == 0)
            return fail("MP3 file was not created");
        // On disk before the rename: a power cut must not leave an empty companion.
        if (::fdatasync(fd_) != 0) return fail("Failed to write the MP3 file: " + std::string(std::strerror(errno)));
        if (::rename(path_.c_str(), companion_.c_str()) != 0)
            return fail("Failed to put the MP3 file in place: " + std::string(std::strerror(errno)));
        path_.clear();
        return {};
    }

private:
    ConversionTemp(int fd, std::string path, std::string companion, ConversionEntry entry)
        : fd_(fd), path_(std::move(path)), companion_(std::move(companion)), entry_(std::move(entry)) {}

    int fd_;
    std::string path_;  // empty: nothing to remove
    std::string companion_;
    ConversionEntry entry_;  // let go after the destructor's body has removed the temporary
};

// Removes the temporary a killed conversion's entry names, when the name still leads
// to that very file and no conversion holds it; true when removed.
bool remove_listed_temp(const std::string& listing) {
    const auto line_end = listing.find('\n');
    if (line_end == std::string::npos) return false;  // killed before its temporary was made
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(listing.substr(0, line_end).c_str(), "%llu %llu", &device, &inode) != 2) return false;
    const std::string path = listing.substr(line_end + 1);
    if (path.empty() || names_nothing(path)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode &&
                      lock_now(fd) && still_named(fd, path);
    const bool removed = ours && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

int remove_conversion_leftovers(const fs::path& data_dir) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(conversions_folder(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().string();
        const int fd = ::open(entry.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // Locked: its conversion is under way, in this copy or another.
        if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_now(fd) && still_named(fd, entry)) {
            std::string listing(static_cast<std::size_t>(std::min<off_t>(st.st_size, 1 << 16)), '\0');
            const auto got = ::pread(fd, listing.data(), listing.size(), 0);
            listing.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (remove_listed_temp(listing)) ++removed;
            ::unlink(entry.c_str());
        }
        ::close(fd);
    }
    return removed;
}

boost::asio::awaitable<void> sweep_conversion_leftovers(wvshell::AppHandle app) {
    auto data_dir = app.path().app_data_dir();
    if (!data_dir) co_return;
    co_await app.runtime().run_blocking([&] { (void)remove_conversion_leftovers(*data_dir); });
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

    // FFmpeg writes beside the companion, which takes its place only once FFmpeg
    // has succeeded: a failure, a cancel or the end of the application leaves no
    // companion that is cut short. Declared before the child, so FFmpeg has ended
    // by the time an unfinished temporary is removed.
    const auto data_dir = call.app().path().app_data_dir();
    auto temp = co_await call.blocking([&] {
        return ConversionTemp::take(absolute_path(output_path).string(),
                                    data_dir ? ConversionEntry::open(*data_dir) : ConversionEntry::none());
    });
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
