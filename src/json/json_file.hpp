#pragma once
// The file handling that every store shares: reading a whole store file, replacing
// its content as a whole, and making the changes of one file one at a time.
//
// Readers take no lock: a file is only ever replaced by a rename, so a reader sees
// the old content or the new one. A change (read, change, write) holds the file's
// mutex, shared by every JsonFile of the same path in the process, which keeps this
// process's threads apart, and then an advisory lock on "<file>.lock" beside the
// file, which keeps out the changes of every other process (a second copy of the
// application on the same data folder). So no two changes can interleave and lose
// one of them.
//
// The mutex is only ever held for file I/O; the lock file is only ever tried, never
// waited on while a thread holds anything: a copy that is stopped or stuck while
// it holds the lock must not take this process's threads with it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_error.hpp"
#include "json/json_record.hpp"

namespace trelvo_lib {

// Creates the directory with every missing parent (an existing one is no error).
Result<void> ensure_directory(const std::filesystem::path& dir);

// What reading a file whose content is not UTF-8 fails with.
inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

// The whole file; none when it does not exist (or cannot be stat'ed). The bytes
// are not checked for UTF-8: parse_file_content() or read_text_file() do that.
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path);

// The same, failing with "stream did not contain valid UTF-8" for other content.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Why a store file's content failed to parse. A parse that succeeds has checked
// every string for UTF-8 and everything around them is ASCII, so only a failed parse
// needs the whole text checked, to report content that is not UTF-8 as such.
inline AppError file_content_error(std::string_view bytes, AppError parse_error) {
    return is_valid_utf8(bytes) ? std::move(parse_error) : AppError{std::string(kNotUtf8Message)};
}

// Parses a store file's content as T.
template <class T>
Result<T> parse_file_content(std::string_view bytes) {
    auto value = parse_json<T>(bytes);
    if (!value) return std::unexpected(file_content_error(bytes, std::move(value).error()));
    return value;
}

// The file that `path` names in the end: the path itself, or the target of the
// link (or chain of links) at it, which need not exist yet.
Result<std::filesystem::path> final_target(const std::filesystem::path& path);

// A file that a replacement put in place, held open: while it is, its inode (and
// so its number) cannot be given to another file. With the state it had just
// after the rename, this tells whether a path still names that file unchanged.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ReplacedFile(ReplacedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}
    ReplacedFile& operator=(ReplacedFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        state_ = other.state_;
        return *this;
    }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;
    ~ReplacedFile();

    // Whether `path` (after links) is still this file, with the size, modification
    // and change times it had when it was put in place. Every replacement is a new
    // file, so another writer's shows as another inode; a write into the file
    // itself moves its times. The times are the file system's: where they are
    // coarse, a write of the same size within one tick of the rename goes unseen.
    bool unchanged_at(const std::filesystem::path& path) const noexcept;

private:
    friend class ReplacementFile;
    ReplacedFile(int fd, const struct stat& state) : fd_(fd), state_(state) {}

    int fd_ = -1;
    struct stat state_ {};
};

// A new file beside `path`'s final target that takes the target's place on
// commit(): written whole, flushed to disk, then renamed over the target, so the
// target always holds either its old content or the new one, and a link at `path`
// stays a link. Removed again unless committed.
class ReplacementFile {
public:
    static Result<ReplacementFile> create(const std::filesystem::path& path);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // Appends; the first failure is kept and reported by commit().
    void write(std::string_view piece) noexcept;
    Result<void> commit();
    // The same, keeping the new file open. Only what cannot be known after the
    // rename (no descriptor left, or fstat failing) gives a ReplacedFile that
    // matches no path.
    Result<ReplacedFile> commit_and_keep();

private:
    ReplacementFile(int fd, std::filesystem::path temp, std::filesystem::path target)
        : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

    int fd_;
    std::filesystem::path temp_;
    std::filesystem::path target_;
    int error_ = 0;
    bool committed_ = false;
};

// How the new files of one process's replacements of `target_name` begin (each goes
// on with a counter and ".tmp"): the process id in the name tells whose they are.
std::string replacement_prefix(std::string_view target_name, long pid);

// Removes what replacements of a process that has ended left behind in `dir`
// (".<name>.<pid>.<n>.tmp", see ReplacementFile): killed during a change, it
// never removed them. Only names for `target_name` are touched, or every such
// name when it is empty; a live process's files, ours included, are left alone.
void sweep_stale_replacements(const std::filesystem::path& dir, std::string_view target_name = {});

// Replaces the file's content; on failure the old file is left as it was.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

// The same with a value's pretty JSON, written out as it is produced.
template <class T>
Result<void> replace_file_json(const std::filesystem::path& path, const T& value) {
    auto file = ReplacementFile::create(path);
    if (!file) return std::unexpected(file.error());
    JsonOut out(true, [&](std::string_view piece) { file->write(piece); });
    write_json(out, value);
    out.flush();
    return file->commit();
}

// Opens a lock file for flock(), making it when missing: never through a symbolic
// link (a link in the data folder could lead to any file of the user's, which the
// waiting mark would write into, or make one where the link points), never blocking
// (a FIFO), and only a regular file with no other name. Falls back to read-only for
// one that another user made, which flock() can still lock. The descriptor is the
// caller's to close; the error says why the name cannot serve as a lock file.
Result<int> open_lock_file(const std::filesystem::path& path);

// How long a change waits for a store's lock file that another process holds
// before it fails.
inline constexpr std::chrono::milliseconds kStoreLockPatience{10'000};
// The longest pause between two tries of a lock held elsewhere. A copy that serves
// the queue takes its lock for every line a download prints, briefly: a try finds
// it free only between two lines, so the tries must come often.
inline constexpr std::chrono::milliseconds kLockTryPause{2};

// While one lives on a thread, a change there whose lock file another process holds
// does not wait for it: it fails at once, and held_elsewhere() says so, so that the
// caller can give the thread back, wait, and make the change again. Nests.
//
// A change that another process's waiting changes may overtake (a progress line,
// which the next line's change makes good) yields: it is not made while a change
// elsewhere waits for the lock. Waiting changes mark the lock file (they write a
// byte into it, which moves its modification time) at each try, so that a copy that
// changes the file for every line a download prints lets the other copy's change in.
class LockTries {
public:
    enum class Yield { no, to_waiters };
    explicit LockTries(Yield yield = Yield::no) noexcept;
    ~LockTries();
    LockTries(const LockTries&) = delete;
    LockTries& operator=(const LockTries&) = delete;

    bool held_elsewhere() const noexcept { return held_elsewhere_; }
    // Whether changes on this thread only try (a LockTries lives here), and notes a refusal.
    static bool active() noexcept;
    static bool yielding() noexcept;
    static void note_held_elsewhere() noexcept;

private:
    LockTries* outer_;
    bool yields_;
    bool held_elsewhere_ = false;
};

class JsonFile {
public:
    explicit JsonFile(std::filesystem::path path);

    const std::filesystem::path& path() const noexcept { return path_; }
    Result<std::optional<std::string>> read_bytes() const { return read_file_bytes(path_); }
    // The file's value; `missing` when there is no file.
    template <class T>
    Result<T> read_value(T missing = T{}) const {
        auto bytes = read_bytes();
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return missing;
        return parse_file_content<T>(**bytes);
    }
    template <class T>
    Result<void> write(const T& value) const {
        return replace_file_json(path_, value);
    }

    // Runs `change` while no other change of this file runs, in this process or in
    // another one. The change must do nothing but file I/O and in-memory work while
    // it runs: others wait for it. While another process holds the lock file, the
    // change fails with a text that names the store and the other copy: at once
    // inside a LockTries (whose owner waits without the thread and tries again),
    // else after kStoreLockPatience.
    template <class F>
    auto change(F&& change) const -> decltype(change()) {
        std::unique_lock<std::mutex> inside(guard_->mutex, std::defer_lock);
        auto across = guard_->enter(inside);
        if (!across) return std::unexpected(std::move(across).error());
        return change();
    }

    // An exclusive advisory lock on an open lock file, released with the object;
    // it holds nothing when the file could not be locked.
    class ChangeLock {
    public:
        explicit ChangeLock(int fd = -1) noexcept : fd_(fd) {}
        ChangeLock(ChangeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        ChangeLock& operator=(ChangeLock&& other) noexcept {
            std::swap(fd_, other.fd_);
            return *this;
        }
        ChangeLock(const ChangeLock&) = delete;
        ChangeLock& operator=(const ChangeLock&) = delete;
        ~ChangeLock();
        // Gives the descriptor up, open (and locked, if it was).
        int take_fd() noexcept { return std::exchange(fd_, -1); }

    private:
        int fd_;
    };

    // What every JsonFile of one path in the process shares.
    struct ChangeGuard {
        explicit ChangeGuard(std::filesystem::path lock) : lock_path(std::move(lock)) {}
        // Locks `inside` (this guard's mutex) and the lock file, or fails with the
        // text of a lock held by another process, `inside` then unlocked.
        Result<ChangeLock> enter(std::unique_lock<std::mutex>& inside);

        std::mutex mutex;
        const std::filesystem::path lock_path;
        std::once_flag told;  // a lock file that cannot be locked is said once

    private:
        enum class Try { taken, held_elsewhere, unusable };
        Try try_lock_across_processes(ChangeLock& out);
    };

private:
    std::filesystem::path path_;
    ChangeGuard* guard_;  // owned by the process-wide registry, never freed
};

}  // namespace trelvo_lib
