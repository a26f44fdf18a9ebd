#pragma once
// Downloads: the pipeline that turns one video into a file in the download folder
// (three forms: the queue's, "download_video" and "download_video_direct"), its
// outcome stage, the running downloads that the cancel commands reach, the queue
// worker and the queue commands.
#include "commands/command.hpp"
#include "commands/output_claim.hpp"
#include "library/downloads.hpp"
#include "library/queue.hpp"
#include "tools/child_process.hpp"
#include "youtube/service_terms.hpp"

#include <wvshell/app.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo_lib {

class YtDlpManager;
class FileMapping;
class DownloadsStore;

// The channel id and the folder (and channel name) of downloads filed under no
// followed channel or playlist.
inline constexpr const char* kAdhocChannelId = "adhoc";
inline constexpr const char* kAdhocName = "Ad-hoc downloads";

// One running download as the cancel commands reach it.
struct DownloadHandle {
    SignalSender cancel_tx;                 // ends the download's output reader
    std::shared_ptr<ChildProcess> process;  // yt-dlp, ended through its own handle
    std::uint32_t pid = 0;
};

// Video id to the handle of its running download. The mutex is held for one
// insertion or removal only; replaced and removed handles are destroyed outside it.
class ActiveDownloads {
public:
    ActiveDownloads();
    // A handle already stored under the id is replaced and destroyed, which
    // completes its signal and so stops the reader of the download it belonged to.
    void insert(const std::string& video_id, DownloadHandle handle);
    std::optional<DownloadHandle> remove(std::string_view video_id);
    // Removes the entry only while it is still the one of `process`: a pipeline that
    // ends never takes out the handle of a later download of the same video.
    void remove_own(std::string_view video_id, const ChildProcess* process);
    bool contains(std::string_view video_id) const;
    // A claim on names in `folder`, holding none yet.
    OutputClaim claim(const std::filesystem::path& folder);
    // The names that every download whose outcome is not settled yet writes under.
    std::vector<RunningOutput> outputs() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DownloadHandle, std::less<>> handles_;
    std::shared_ptr<OutputClaim::Table> claims_;
};

// Sends the handle's cancel signal, then ends its yt-dlp process with SIGKILL.
void stop_download(DownloadHandle handle);

namespace commands {

// The queue form of the pipeline: nothing on success, else the failure text.
boost::asio::awaitable<Result<void>> download_video_from_queue(wvshell::AppHandle app, QueueItem item);

// For an entry left Downloading by a run that ended before settling it: finds the
// file that run finished and records it as the download would have. True when the
// video is recorded with a file now.
boost::asio::awaitable<bool> record_left_download(wvshell::AppHandle app, QueueItem item);

// The folder of the download directory where the queue form files the entry's download.
std::filesystem::path queue_entry_folder(const std::filesystem::path& directory, const QueueItem& item);

// The queue worker: serves queue.json newest first, one download at a time, for
// the life of the process.
boost::asio::awaitable<void> process_queue(wvshell::AppHandle app);

// A watch or short-link address becomes the watch address of its video id; any
// other text is returned unchanged.
std::string normalize_video_url(std::string_view url, const ServiceTerms& terms = ServiceTerms::defaults());

// yt-dlp's information document for one video ("-J"), with the failure texts of
// the direct download and of "add_direct_to_queue".
boost::asio::awaitable<Result<nlohmann::json>> fetch_video_info(YtDlpManager& ytdlp, std::string url);
// The failure text of an information run that did not exit with 0.
std::string classify_info_failure(std::string_view standard_error, std::string_view standard_output,
                                  std::optional<int> exit_code);

// ---- the outcome stage's rules, on their own for tests ----

// A file or folder name's stem: up to its last full stop, unless that is its first character.
std::string_view name_stem(std::string_view name);
// 1 when no entry of the folder has the stem `base`; otherwise the first n from 2
// on for which none has the stem "base (n)". The folder is listed afresh per candidate.
// With a claim, a stem that another running download holds is taken too, and the
// chosen one is added to the claim (before the folder is listed for it, so a
// download that ends and lets its stem go has its file in the folder by then).
int clash_number(const std::filesystem::path& folder, std::string_view base, OutputClaim* claim = nullptr);
std::string clash_stem(std::string_view base, int clash);

// What a folder held before yt-dlp started: each entry's identity and status-change
// time. yt-dlp sets a finished file's modification time from the server's
// Last-Modified header, so that time cannot tell a new file from an old one.
class FolderListing {
public:
    static FolderListing take(const std::filesystem::path& folder);
    // Whether the entry is the very one listed, unchanged since (false for new names).
    bool holds_unchanged(const std::string& name, const struct ::stat& now) const;
    // Whether the entry is the very file listed, changed or not.
    bool holds(const std::string& name, const struct ::stat& now) const;

private:
    struct Stamp {
        dev_t device;
        ino_t inode;
        std::int64_t changed_ns;
    };
    std::map<std::string, Stamp, std::less<>> entries_;
};

// Which files count for a download.
struct FindRules {
    const FolderListing* before = nullptr;  // none: every file counts as new
    // yt-dlp failed or was cancelled: only this download's own complete output counts,
    // never a stream it would have merged.
    bool run_failed = false;
    bool merge_expected = false;  // the selector joins formats: a ".fNNN" stream is only an input
};

// What a name is to a download that yt-dlp was told to write under `stem`: its
// output ("B", "B.mp4"), a format stream ("B.f137.mp4", "B.f251-drc.webm"), a
// piece on the way ("B.part", "B.ytdl", "B.mp4.part", "B.f137.mp4.part-Frag3",
// "B.f140.m4a.ytdl", "B.temp.mp4"), or none of these ("B. Two.mp4", "B.en.srt",
// "B (2).mp4", "B0.mp4"). Extensions are letters, digits and underscores.
enum class YtDlpName { none, output, stream, piece };
YtDlpName ytdlp_name(std::string_view stem, std::string_view name);

// Whether a file name is one of yt-dlp's intermediates: a partial download, its
// resume state, a post-processor's temporary output, or (when `streams_too`) a
// format-suffixed stream such as "B.f137.mp4". It judges the whole name: for a file
// of a known stem, `ytdlp_name` judges only what follows it.
bool is_intermediate_name(std::string_view name, bool streams_too);

// The file that yt-dlp wrote for `stem` in this run (see the rules in the source);
// `taken` says whether another video's records name a path already.
std::optional<std::filesystem::path> find_downloaded_file(
    const std::filesystem::path& folder, std::string_view stem, const FindRules& rules = {},
    const std::function<bool(const std::filesystem::path&)>& taken = {});

// A finished file of an earlier run whose entry was never settled (the application
// ended between the file landing and its recording): named by the base name or one
// of its clash stems, complete, a video, and named by no other video's records.
std::optional<std::filesystem::path> find_left_download(
    const std::filesystem::path& folder, std::string_view base,
    const std::function<bool(const std::filesystem::path&)>& taken = {});

// After a download that left no file: removes what it made, that is each regular
// file of the folder that is a stream or a piece of `stem` (see `ytdlp_name`) and
// is not the very file listed before the start, and that `spared` does not name
// (another download's). Nothing else goes, whoever made it: not "B.mp3", not
// "B.notes.txt". Returns the names removed.
std::vector<std::string> remove_leftovers(const std::filesystem::path& folder, std::string_view stem,
                                          const FolderListing& before,
                                          const std::function<bool(const std::filesystem::path&)>& spared = {});

std::vector<std::string> filter_error_lines(const std::vector<std::string>& lines);

// How yt-dlp begins the line that tells why it failed. The line may carry a
// terminal's redraw ("ERROR: \r[download] Got error: ..."): it is read whole, to
// its line feed, and kept whatever the redraw says.
inline constexpr std::string_view kYtDlpErrorPrefix = "ERROR:";

// Whether a standard-error line of yt-dlp is kept for the failure text.
bool is_error_line(std::string_view line);

enum class FailureTexts { first, second };
// The failure text of a download that left no file.
std::string no_file_failure(FailureTexts set, const std::vector<std::string>& error_lines,
                            std::optional<int> exit_code);

// What the outcome stage is given once yt-dlp has ended.
struct DownloadOutcome {
    std::filesystem::path folder;
    std::string base_name;
    int clash = 1;
    std::vector<std::string> error_lines;
    std::optional<int> exit_code;  // none: ended by a signal
    std::string video_id;
    std::string record_channel_id;
    FailureTexts texts = FailureTexts::first;
    std::string_view rename_prefix;
    bool warn_incompatible = false;
    FolderListing before;  // the folder as it was before yt-dlp started
    bool merge_expected = false;
    OutputClaim* claim = nullptr;  // this download's names; none: no download runs beside it
};

// Finds, names and maps the file, or builds the failure text. The download record
// it gives is left to the caller to write (a store change that may have to wait for
// another copy's lock, which a thread of the blocking pool must not do).
Result<DownloadRecord> settle_download(const DownloadOutcome& outcome, const FileMapping& file_mapping,
                                       const DownloadsStore& downloads);

// Names and maps a file found for the download (the steps after the search), and
// gives its download record.
Result<DownloadRecord> record_found_file(const DownloadOutcome& outcome, const std::filesystem::path& found,
                                         const FileMapping& file_mapping);

// Whether another video's file-map row or download record names the path, or (with
// a claim) another download running beside this one writes under its name.
std::function<bool(const std::filesystem::path&)> taken_by_other_videos(std::string video_id,
                                                                        const FileMapping& file_mapping,
                                                                        const DownloadsStore& downloads,
                                                                        const OutputClaim* claim = nullptr);

}  // namespace commands
}  // namespace trelvo_lib
