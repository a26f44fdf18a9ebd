// The names running downloads hold until their outcome is settled: within one copy
// through a table, across copies through locked claim files beside the downloads.
#include "commands/output_claim.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace trelvo_lib {

namespace fs = std::filesystem;

bool stem_covers(std::string_view stem, std::string_view name) {
    return name.starts_with(stem) && (name.size() == stem.size() || name[stem.size()] == '.');
}

std::optional<FolderId> folder_id_of(const fs::path& folder) {
    struct ::stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

bool RunningOutput::covers(const FolderId& in, std::string_view name) const {
    return in == folder && std::ranges::any_of(stems, [&](const std::string& stem) { return stem_covers(stem, name); });
}

bool is_claim_name(std::string_view name) { return name.size() > kClaimSuffix.size() && name.ends_with(kClaimSuffix); }

namespace {

// What a claim file holds; a file of that name with anything else in it is not one.
constexpr std::string_view kClaimText = "A download of Trelvo writes under this name.\n";

enum class FileClaim { held, held_elsewhere, unavailable };

bool same_file(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Claims are held through open-file-description locks, which a look can test
// (F_OFD_GETLK) without taking one: a look never stands in the way of a claim being
// made, in this copy or another. Like flock's, the lock goes with its last descriptor.
struct ::flock whole_file_write_lock() {
    struct ::flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return whole;
}

int lock_claim(int fd) {
    auto whole = whole_file_write_lock();
    int locked;
    do locked = ::fcntl(fd, F_OFD_SETLK, &whole);
    while (locked != 0 && errno == EINTR);
    return locked;
}

bool held_by_another(int fd) {
    auto whole = whole_file_write_lock();
    return ::fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

bool still_named(int fd, const fs::path& path) {
    struct ::stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

// Whether the file holds a claim's text and nothing else: every claim file the core
// makes has it before its name can be seen, so a file of that name without it (an
// empty one included) is someone else's.
bool holds_claim_text(int fd) {
    std::string text(kClaimText.size() + 1, '\0');
    const auto got = ::pread(fd, text.data(), text.size(), 0);
    return got == static_cast<ssize_t>(kClaimText.size()) && text.starts_with(kClaimText);
}

// A new claim file at `path`, locked and holding its text; -1 with errno EEXIST when
// the name is there already. The text is written and the lock taken on a file without
// a name, which gets the name only where the name is free, so no one ever sees a
// claim file without both.
int make_claim_file(const fs::path& path) {
    int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::write(fd, kClaimText.data(), kClaimText.size()) == static_cast<ssize_t>(kClaimText.size()) &&
            lock_claim(fd) == 0) {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
            if (errno == EEXIST) {
                ::close(fd);
                errno = EEXIST;
                return -1;
            }
        }
        ::close(fd);
    }
    // A file system without nameless files (or links): the name comes first, empty for
    // an instant, and until its text is in it any look takes it for someone else's.
    // A copy killed in that instant leaves an empty file that keeps its stem taken.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    auto whole = whole_file_write_lock();
    int locked;
    do locked = ::fcntl(fd, F_OFD_SETLKW, &whole);  // a look holds it for an instant only
    while (locked != 0 && errno == EINTR);
    if (locked != 0 || ::write(fd, kClaimText.data(), kClaimText.size()) != static_cast<ssize_t>(kClaimText.size())) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Holds the claim file at `path` through an exclusive lock, made when missing. A claim
// file that is there unlocked is the claim of a copy that ended without letting go:
// it is taken over. Any other file of that name is someone's own: left alone, and its
// stem stays taken. The lock counts only while the name still leads to the locked
// file, since a holder removes its claim before unlocking it.
std::pair<FileClaim, int> claim_file(const fs::path& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (const int made = make_claim_file(path); made >= 0) return {FileClaim::held, made};
        if (errno != EEXIST) return {FileClaim::unavailable, -1};
        // Non-blocking: a FIFO of that name must not hold the open.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;  // let go meanwhile
        if (fd < 0) return {FileClaim::held_elsewhere, -1};  // a link, say: not ours to use
        struct ::stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return {FileClaim::held_elsewhere, -1};
        }
        if (lock_claim(fd) != 0) {
            const int err = errno;
            ::close(fd);
            return {err == EAGAIN || err == EACCES ? FileClaim::held_elsewhere : FileClaim::unavailable, -1};
        }
        if (!still_named(fd, path)) {
            ::close(fd);
            continue;
        }
        if (holds_claim_text(fd)) return {FileClaim::held, fd};
        ::close(fd);
        return {FileClaim::held_elsewhere, -1};
    }
    return {FileClaim::held_elsewhere, -1};  // the name keeps changing hands
}

// Removes a held claim file, unless its name has come to lead to another file.
void remove_held(int fd, const fs::path& path) {
    if (still_named(fd, path)) (void)::unlink(path.c_str());
    ::close(fd);
}

// Whether a claim file at `path` is locked (by another download: the caller knows its own).
bool claim_file_locked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct ::stat st {};
    const bool locked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && held_by_another(fd);
    ::close(fd);
    return locked;
}

}  // namespace

bool remove_left_claim(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct ::stat st {};
    const bool left = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_claim(fd) == 0 && still_named(fd, path) &&
                      holds_claim_text(fd);
    // Removed while locked, so no download takes it over meanwhile.
    const bool removed = left && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

int remove_left_claims_in(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_claim_name(it->path().filename().native()) && remove_left_claim(it->path())) ++removed;
    return removed;
}

bool claimed_by_a_download(const fs::path& file) {
    const std::string name = file.filename().string();
    for (auto dot = name.find('.', 1); dot != std::string::npos; dot = name.find('.', dot + 1))
        if (claim_file_locked(file.parent_path() / (name.substr(0, dot) + std::string(kClaimSuffix)))) return true;
    return false;
}

// Every claim of the process, by claim number; one mutex, held for one change or look-up.
struct OutputClaim::Table {
    mutable std::mutex mutex;
    std::map<std::uint64_t, RunningOutput> claims;
    std::uint64_t next = 1;
};

OutputClaim::OutputClaim(std::shared_ptr<Table> table, std::uint64_t id, FolderId folder, fs::path path)
    : table_(std::move(table)), id_(id), folder_(folder), path_(std::move(path)) {}

OutputClaim::OutputClaim(OutputClaim&& other) noexcept
    : table_(std::move(other.table_)),
      id_(std::exchange(other.id_, 0)),
      folder_(other.folder_),
      path_(std::move(other.path_)),
      files_(std::exchange(other.files_, {})) {}

OutputClaim& OutputClaim::operator=(OutputClaim&& other) noexcept {
    if (this != &other) {
        OutputClaim gone(std::move(*this));
        table_ = std::move(other.table_);
        id_ = std::exchange(other.id_, 0);
        folder_ = other.folder_;
        path_ = std::move(other.path_);
        files_ = std::exchange(other.files_, {});
    }
    return *this;
}

void OutputClaim::release_files() {
    for (const auto& file : files_) remove_held(file.fd, path_ / (file.stem + std::string(kClaimSuffix)));
    files_.clear();
}

OutputClaim::~OutputClaim() {
    release_files();
    if (!table_) return;
    std::lock_guard lock(table_->mutex);
    table_->claims.erase(id_);
}

bool OutputClaim::add(const std::string& stem) {
    if (!table_) return true;
    bool newly = false;
    {
        std::lock_guard lock(table_->mutex);
        for (const auto& [id, claim] : table_->claims)
            if (id != id_ && claim.folder == folder_ && std::ranges::find(claim.stems, stem) != claim.stems.end())
                return false;
        auto& own = table_->claims[id_];
        own.folder = folder_;
        if (std::ranges::find(own.stems, stem) == own.stems.end()) {
            own.stems.push_back(stem);
            newly = true;
        }
    }
    if (!newly) return true;
    // Held in this process now, so no download here tries the file at the same time.
    const auto [claimed, fd] = claim_file(path_ / (stem + std::string(kClaimSuffix)));
    if (claimed == FileClaim::held) files_.push_back({stem, fd});
    if (claimed != FileClaim::held_elsewhere) return true;
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->claims.find(id_); it != table_->claims.end()) std::erase(it->second.stems, stem);
    return false;
}

void OutputClaim::drop(std::string_view stem) {
    if (!table_) return;
    if (auto it = std::ranges::find(files_, stem, &HeldFile::stem); it != files_.end()) {
        remove_held(it->fd, path_ / (it->stem + std::string(kClaimSuffix)));
        files_.erase(it);
    }
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->claims.find(id_); it != table_->claims.end()) std::erase(it->second.stems, stem);
}

bool OutputClaim::others_cover(std::string_view name) const {
    if (!table_) return false;
    // The longest stem that covers the name says whose it is: "B.x.mp4" is the file of
    // the title "B.x", not a stream of the title "B" beside it.
    auto closest = [&](const RunningOutput& claim) {
        std::size_t longest = 0;
        if (claim.folder == folder_)
            for (const auto& stem : claim.stems)
                if (stem_covers(stem, name)) longest = std::max(longest, stem.size() + 1);
        return longest;
    };
    std::size_t mine = 0;
    {
        std::lock_guard lock(table_->mutex);
        auto own = table_->claims.find(id_);
        mine = own == table_->claims.end() ? 0 : closest(own->second);
        if (std::ranges::any_of(table_->claims,
                                [&](const auto& entry) { return entry.first != id_ && closest(entry.second) > mine; }))
            return true;
    }
    // Another copy's downloads: each stem that covers the name more closely than ours,
    // through its claim file.
    for (auto dot = name.find('.', std::max<std::size_t>(mine, 1)); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
        const std::string stem(name.substr(0, dot));
        if (std::ranges::find(files_, stem, &HeldFile::stem) == files_.end() &&
            claim_file_locked(path_ / (stem + std::string(kClaimSuffix))))
            return true;
    }
    return false;
}

std::shared_ptr<OutputClaim::Table> OutputClaim::new_table() { return std::make_shared<Table>(); }

OutputClaim OutputClaim::open(const std::shared_ptr<Table>& table, const fs::path& folder) {
    const auto id = folder_id_of(folder);
    if (!id) return {};
    std::lock_guard lock(table->mutex);
    const std::uint64_t number = table->next++;
    table->claims[number] = RunningOutput{*id, {}};
    return OutputClaim(table, number, *id, folder);
}

std::vector<RunningOutput> OutputClaim::held(const Table& table) {
    std::lock_guard lock(table.mutex);
    std::vector<RunningOutput> out;
    for (const auto& [id, claim] : table.claims) out.push_back(claim);
    return out;
}

}  // namespace trelvo_lib
