#include "json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "json_record.hpp"

namespace trelvo_lib {

namespace {

std::unexpected<AppError> os_error(int err) { return fail(std::generic_category().message(err)); }

// Closes the descriptor and, unless the file was put in place, removes it.
class TempFile {
public:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    // Closing reports the last write errors of some file systems, so it is checked.
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void commit() noexcept { committed_ = true; }

private:
    int fd_;
    std::filesystem::path path_;
    bool committed_ = false;
};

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

std::mutex& change_mutex_for(const std::filesystem::path& path) {
    // Keyed by the absolute, normalised path so two stores of one file share it.
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    const std::string key = (ec ? path : absolute).lexically_normal().string();
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

Result<void> ensure_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);

    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() + 4096);  // grew meanwhile
        const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(content));
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
    static std::atomic<unsigned long> counter{0};
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = "." + path.filename().string() + ".";

    // The name only has to be unique in the folder; O_EXCL guards against a
    // leftover of an earlier process with the same pid.
    int fd = -1;
    std::filesystem::path temp;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = dir / (prefix + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
        // 0666 lets the umask give the file the default permissions of a new file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) return os_error(errno);
    }
    TempFile file(fd, temp);

    // Keep the permissions someone gave the existing file, as an in-place write would.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) (void)::fchmod(file.fd(), st.st_mode & 07777);

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(file.fd(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file's content, or a
    // crash could leave the new name pointing at an empty file.
    if (::fdatasync(file.fd()) != 0) return os_error(errno);
    if (file.close() != 0) return os_error(errno);
    if (::rename(file.path().c_str(), path.c_str()) != 0) return os_error(errno);
    file.commit();
    return {};
}

JsonFile::JsonFile(std::filesystem::path path) : path_(std::move(path)), mutex_(&change_mutex_for(path_)) {}

}  // namespace trelvo_lib
