#pragma once
// The download queue, kept in queue.json oldest first, and served newest first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_file.hpp"
#include "json/json_record.hpp"

namespace wvshell {
class PathResolver;
}

namespace trelvo_lib {

enum class QueueItemStatus { Queued, Downloading, Completed, Failed };

std::string_view to_string(QueueItemStatus status) noexcept;
// The status as a member of a record's field table (see required_field).
bool read_value(JsonReader& reader, QueueItemStatus& out);
void write_value(JsonOut& out, QueueItemStatus status);
nlohmann::ordered_json tree_value(QueueItemStatus status);

struct QueueItem {
    std::string video_id;
    std::string video_url;
    std::string video_title;
    std::string channel_id;  // "adhoc" for a video of no followed channel or playlist
    std::string channel_name;
    QueueItemStatus status = QueueItemStatus::Queued;
    std::string progress;
    std::optional<std::string> error;
    std::optional<std::string> format_id;
    bool operator==(const QueueItem&) const = default;
};

nlohmann::ordered_json to_json(const QueueItem& item);
void to_json(nlohmann::ordered_json& out, const QueueItem& item);
void to_json(nlohmann::ordered_json& out, QueueItemStatus status);
void write_json(JsonOut& out, const QueueItem& item);
bool read_json(JsonReader& reader, QueueItem& out);
// Strict: any fault of the document is an error.
Result<std::vector<QueueItem>> parse_queue_items(std::string_view text);

// What the download of an entry changes in it.
struct QueueStart {};  // Downloading, "Starting download..."
struct QueueOutputLine {
    std::string line;  // one raw output line of the downloader
};
struct QueueFinish {
    std::optional<std::string> error;  // none: Completed; else Failed with this text
};
using QueueChange = std::variant<QueueStart, QueueOutputLine, QueueFinish>;

// The progress text of a downloader output line: with a "[download]" tag, the
// line without every tag and trimmed; otherwise the line as it is.
std::string clean_progress_line(std::string_view line);

// Strips every Unicode white-space character from both ends.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// The right to serve a data folder's queue: advisory locks on "queue.lock" beside
// queue.json and on the data folder itself, held for as long as the object lives.
// Only the holder starts queue downloads and settles the entries that a run left
// Downloading. Either lock alone is enough, so a "queue.lock" that cannot be locked
// (a folder in its place, another user's file on a read-only folder) still lets only
// one copy serve; every holder takes both that it can, so two copies that see
// "queue.lock" differently still exclude each other.
class QueueLock {
public:
    // None when another process holds either lock; an error with queue.lock's reason
    // when neither can be had at all, which says nothing of another copy.
    static Result<std::optional<QueueLock>> try_take(const std::filesystem::path& data_dir);
    QueueLock(QueueLock&& other) noexcept
        : file_fd_(std::exchange(other.file_fd_, -1)),
          folder_fd_(std::exchange(other.folder_fd_, -1)),
          file_unusable_(std::move(other.file_unusable_)) {}
    QueueLock& operator=(QueueLock&& other) noexcept {
        std::swap(file_fd_, other.file_fd_);
        std::swap(folder_fd_, other.folder_fd_);
        std::swap(file_unusable_, other.file_unusable_);
        return *this;
    }
    ~QueueLock();

    // Why "queue.lock" itself could not be locked, when the folder's lock alone is held.
    const std::string& file_unusable() const noexcept { return file_unusable_; }

private:
    QueueLock(int file_fd, int folder_fd, std::string file_unusable)
        : file_fd_(file_fd), folder_fd_(folder_fd), file_unusable_(std::move(file_unusable)) {}
    int file_fd_;
    int folder_fd_;
    std::string file_unusable_;
};

class QueueStore {
public:
    static Result<std::shared_ptr<QueueStore>> create(const wvshell::PathResolver& paths);
    static Result<std::shared_ptr<QueueStore>> create_in(const std::filesystem::path& app_data_dir);

    explicit QueueStore(std::filesystem::path file);
    QueueStore(const QueueStore&) = delete;
    QueueStore& operator=(const QueueStore&) = delete;
    ~QueueStore();

    const std::filesystem::path& path() const noexcept { return file_.path(); }

    // File order. Blank or unparsable content reads as an empty queue; only a file
    // that cannot be read (or is not UTF-8) is an error.
    Result<std::vector<QueueItem>> get_raw_queue() const;
    // Newest first.
    Result<std::vector<QueueItem>> get_queue() const;
    Result<void> save_queue(const std::vector<QueueItem>& items) const;
    // Appends the entry unless its video is in the queue already, in any status.
    Result<void> add_to_queue(const QueueItem& item) const;
    // Removes every entry of the video; rewrites the file in every case.
    Result<void> remove_from_queue(std::string_view video_id) const;
    // Changes the first entry of the video; writes nothing when there is none.
    Result<void> update_queue_item(std::string_view video_id, const QueueChange& change) const;
    // The changes of the entry the worker serves: the start goes to the newest Queued
    // entry of the video, an output line and the finish to its newest Downloading
    // one. With two entries of one video (a hand-edited file), or an entry removed
    // and added again while its old download ends, the entry served is the entry
    // changed; nothing is written when there is none.
    Result<void> update_served_item(std::string_view video_id, const QueueChange& change) const;
    // The most recently added entry that is still Queued.
    Result<std::optional<QueueItem>> get_next_queued() const;
    Result<bool> is_downloading() const;

    // One change of the whole queue, made while no other change runs. `change`
    // returns whether the queue must be written back.
    Result<void> change_queue(const std::function<bool(std::vector<QueueItem>&)>& change) const;

private:
    Result<void> update_matching(std::string_view video_id, const QueueChange& change, bool served) const;

    JsonFile file_;
    // The file as the last entry change here wrote it, so that the next one, while
    // no one else has touched the file, need not read and check it again. Used
    // only inside file_.change(), which keeps its users apart.
    struct WrittenCopy;
    mutable std::unique_ptr<WrittenCopy> written_;
};

}  // namespace trelvo_lib
