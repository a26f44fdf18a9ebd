#include "json/json_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "json/json_record.hpp"

namespace trelvo_lib {

namespace {

std::unexpected<AppError> os_error(int err) { return fail(std::generic_category().message(err)); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

JsonFile::ChangeGuard& change_guard_for(const std::filesystem::path& path) {
    // Keyed by the absolute, normalised path so two stores of one file share it.
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::unique_ptr<JsonFile::ChangeGuard>> registry;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    const std::string key = (ec ? path : absolute).lexically_normal().string();
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<JsonFile::ChangeGuard>(key + ".lock");
    return *slot;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::filesystem::path> final_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // As many links as the system itself follows in one path (MAXSYMLINKS).
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(current, ec);
        if (ec) return fail(ec.message());
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return os_error(ELOOP);
}

Result<void> ensure_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path) {
    // Without blocking: a FIFO put in a store's place would hold open() until a
    // writer came, and with it the thread, for ever.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Only a file that is not there reads as empty: after any other failure a
        // change would write an empty store over the real one.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return os_error(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    // A device, FIFO or socket never ends, or answers only when it likes.
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");

    // Read straight into the string (zero-filling it first would touch every byte
    // once more), to the end of the file whatever its size was at fstat: it may
    // have grown since, and some files report no size at all. `capacity` is ours:
    // g++ 12 hands the callback the string's grown capacity, not the size asked for.
    std::string content;
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;  // the extra byte meets the end at once
    int read_error = 0;
    bool at_end = false;
    while (!at_end && read_error == 0) {
        const std::size_t filled = content.size();
        content.resize_and_overwrite(capacity, [&](char* buffer, std::size_t) {
            std::size_t size = filled;
            while (size < capacity) {
                const ssize_t n = ::read(fd.get(), buffer + size, capacity - size);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    read_error = errno;
                    break;
                }
                if (n == 0) {
                    at_end = true;
                    break;
                }
                size += static_cast<std::size_t>(n);
            }
            return size;
        });
        capacity = std::max<std::size_t>(capacity * 2, 4096);
    }
    if (read_error != 0) return os_error(read_error);
    return std::optional<std::string>(std::move(content));
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (bytes && *bytes && !is_valid_utf8(**bytes)) return fail(std::string(kNotUtf8Message));
    return bytes;
}

std::string replacement_prefix(std::string_view target_name, long pid) {
    std::string prefix = ".";
    prefix += target_name;
    prefix += '.';
    prefix += std::to_string(pid);
    prefix += '.';
    return prefix;
}

Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& path) {
    static std::atomic<unsigned long> counter{0};
    // A link keeps naming the file: its target is replaced, beside the target.
    auto resolved = final_target(path);
    if (!resolved) return std::unexpected(resolved.error());
    const std::filesystem::path& target = *resolved;
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = replacement_prefix(target.filename().string(), ::getpid());

    // The name only has to be unique in the folder; O_EXCL guards against a
    // leftover of an earlier process with the same pid.
    for (int attempt = 0;; ++attempt) {
        auto temp = dir / (prefix + std::to_string(counter++) + ".tmp");
        // 0666 lets the umask give the file the default permissions of a new file.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ReplacementFile file(fd, std::move(temp), target);
            // Keep the permissions someone gave the existing file, as an in-place write would.
            struct stat st;
            if (::stat(target.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);
            return file;
        }
        if (errno != EEXIST || attempt > 100) return os_error(errno);
    }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      error_(other.error_),
      committed_(std::exchange(other.committed_, true)) {}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void ReplacementFile::write(std::string_view piece) noexcept {
    const char* data = piece.data();
    std::size_t left = piece.size();
    while (left > 0 && error_ == 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno != EINTR) error_ = errno;
            continue;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void sweep_stale_replacements(const std::filesystem::path& dir, std::string_view target_name) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        // "." + name + "." + pid + "." + counter + ".tmp"
        const std::string file = it->path().filename().string();
        std::string_view rest(file);
        if (!rest.starts_with('.') || !rest.ends_with(".tmp")) continue;
        rest = rest.substr(1, rest.size() - 5);
        const auto counter_dot = rest.rfind('.');
        if (counter_dot == std::string_view::npos) continue;
        const auto pid_dot = rest.rfind('.', counter_dot - 1);
        if (pid_dot == std::string_view::npos || pid_dot == 0 || counter_dot == 0) continue;
        const std::string_view name = rest.substr(0, pid_dot);
        const std::string_view pid_text = rest.substr(pid_dot + 1, counter_dot - pid_dot - 1);
        const std::string_view counter = rest.substr(counter_dot + 1);
        auto digits = [](std::string_view t) {
            return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
        };
        if (!digits(pid_text) || !digits(counter) || pid_text.size() > 9) continue;
        if (!target_name.empty() && name != target_name) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
        // Alive, or someone else's (EPERM): not ours to remove.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

Result<void> ReplacementFile::commit() {
    if (auto done = commit_and_keep(); !done) return std::unexpected(done.error());
    return {};
}

Result<ReplacedFile> ReplacementFile::commit_and_keep() {
    if (error_ != 0) return os_error(error_);
    // The data must be on disk before the rename makes it the file's content, or a
    // crash could leave the new name pointing at an empty file.
    if (::fdatasync(fd_) != 0) return os_error(errno);
    // A second descriptor outlives the close below, which must still be the one
    // that reports the last write errors of some file systems.
    const int kept = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    ReplacedFile replaced(kept, {});
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0) return os_error(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_error(errno);
    committed_ = true;
    // Right after the rename, which is itself a change of the file's change time:
    // the state to compare later is the one the file has in its place.
    if (kept >= 0 && ::fstat(kept, &replaced.state_) != 0) replaced = ReplacedFile();
    // The new name is in the folder's data: without this a power cut can bring back
    // the old file. Best effort: the content has been replaced either way.
    std::filesystem::path dir = target_.parent_path();
    Descriptor folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) (void)::fsync(folder.get());
    return replaced;
}

ReplacedFile::~ReplacedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ReplacedFile::unchanged_at(const std::filesystem::path& path) const noexcept {
    if (fd_ < 0) return false;
    struct stat now;
    if (::stat(path.c_str(), &now) != 0) return false;
    auto same_time = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return same_file(now, state_) && now.st_size == state_.st_size && same_time(now.st_mtim, state_.st_mtim) &&
           same_time(now.st_ctim, state_.st_ctim);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
    auto file = ReplacementFile::create(path);
    if (!file) return std::unexpected(file.error());
    file->write(content);
    return file->commit();
}

JsonFile::ChangeLock::~ChangeLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

thread_local LockTries* current_tries = nullptr;

// Whether a change elsewhere marked the lock file as waiting within kWaiterMarkFresh.
bool marked_lately(int fd);

}  // namespace

// How long a waiting change's mark on a lock file keeps yielding changes out.
constexpr std::chrono::milliseconds kWaiterMarkFresh{50};

LockTries::LockTries(Yield yield) noexcept
    : outer_(std::exchange(current_tries, this)), yields_(yield == Yield::to_waiters) {}
LockTries::~LockTries() {
    current_tries = outer_;
    if (outer_ && held_elsewhere_) outer_->held_elsewhere_ = true;
}
bool LockTries::active() noexcept { return current_tries != nullptr; }
bool LockTries::yielding() noexcept { return current_tries != nullptr && current_tries->yields_; }
void LockTries::note_held_elsewhere() noexcept {
    if (current_tries) current_tries->held_elsewhere_ = true;
}

namespace {

bool marked_lately(int fd) {
    struct stat st {};
    timespec now {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
    return age >= std::chrono::nanoseconds(0) && age < kWaiterMarkFresh;
}

}  // namespace

Result<int> open_lock_file(const std::filesystem::path& path) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EROFS) fd = ::open(path.c_str(), O_RDONLY | kFlags);
        if (fd < 0) {
            if (err == ELOOP) return fail("it is a symbolic link");
            return os_error(err);
        }
    }
    JsonFile::ChangeLock owned(fd);  // closed again unless it is a lock file
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    // Another name of the same file may be the user's: the mark would land there too.
    if (st.st_nlink > 1) return fail("it has other hard links");
    return owned.take_fd();
}

JsonFile::ChangeGuard::Try JsonFile::ChangeGuard::try_lock_across_processes(ChangeLock& out) {
    std::string reason;
    // A lock file that someone removed or replaced while we took it locks nothing:
    // the next process opens the new one. So the lock counts only once the name
    // still leads to the file locked.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto opened = open_lock_file(lock_path);
        if (!opened) {
            reason = std::move(opened).error().message;
            break;
        }
        ChangeLock lock(*opened);
        if (LockTries::yielding() && marked_lately(*opened)) return Try::held_elsewhere;
        int locked;
        do locked = ::flock(*opened, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        // This process's own changes are kept apart by the mutex, held here: the
        // holder is another process. Marked, so that its yielding changes let this one in.
        if (locked != 0 && errno == EWOULDBLOCK) {
            // A byte written, not only a time: a lock file just made has a fresh
            // time too, but no content.
            if (!LockTries::yielding()) (void)::pwrite(*opened, "w", 1, 0);
            return Try::held_elsewhere;
        }
        struct stat held, named;
        if (locked != 0 || ::fstat(*opened, &held) != 0) {
            reason = std::generic_category().message(errno);
            break;
        }
        // lstat: a link put in the file's place is no lock file, even to the file itself.
        if (::lstat(lock_path.c_str(), &named) == 0 && same_file(held, named)) {
            out = std::move(lock);
            return Try::taken;
        }
    }
    if (reason.empty()) reason = std::generic_category().message(EAGAIN);  // the name kept changing
    // The change still goes ahead, kept apart from this process's own changes by
    // the mutex only: a stray file in the data folder must not stop the library.
    std::call_once(told, [&] {
        log_error_line("Cannot lock " + quote_for_log(lock_path.string()) + " (" + reason +
                       "); its store's changes are not kept apart from another copy of the application's.");
    });
    return Try::unusable;
}

Result<JsonFile::ChangeLock> JsonFile::ChangeGuard::enter(std::unique_lock<std::mutex>& inside) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + kStoreLockPatience;
    milliseconds pause{1};
    for (;;) {
        inside.lock();
        ChangeLock lock;
        if (try_lock_across_processes(lock) != Try::held_elsewhere) return lock;
        inside.unlock();
        // Outside a LockTries (a tool, a test) the thread is the caller's own to wait on.
        if (LockTries::active() || std::chrono::steady_clock::now() + pause > deadline) {
            LockTries::note_held_elsewhere();
            const std::string store = lock_path.stem().string();  // "queue.json" of "queue.json.lock"
            return fail("Another copy of the application holds " + store + " (its lock file " +
                        quote_for_log(lock_path.string()) + " is taken); the change was not made.");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLockTryPause);
    }
}

JsonFile::JsonFile(std::filesystem::path path) : path_(std::move(path)), guard_(&change_guard_for(path_)) {
    const auto sweep_beside = [](const std::filesystem::path& file) {
        const auto dir = file.parent_path();
        sweep_stale_replacements(dir.empty() ? "." : dir, file.filename().string());
    };
    sweep_beside(path_);
    // A store file that is a link has its replacements beside the link's target.
    if (auto target = final_target(path_); target && *target != path_) sweep_beside(*target);
}

}  // namespace trelvo_lib
