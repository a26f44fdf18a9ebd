// The download pipeline in its three forms, its output reader, the running
// downloads, and the two commands that download without the queue.
#include "commands/downloads.hpp"

#include "commands/command_bodies.hpp"
#include "commands/file_paths.hpp"
#include "commands/progress.hpp"
#include "commands/store_change.hpp"
#include "library/download_names.hpp"
#include "library/downloads.hpp"
#include "library/file_mapping.hpp"
#include "library/settings.hpp"
#include "tools/ffmpeg.hpp"
#include "tools/ytdlp.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace trelvo_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- running downloads ----

void ActiveDownloads::insert(const std::string& video_id, DownloadHandle handle) {
    std::optional<DownloadHandle> replaced;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = handles_.try_emplace(video_id);
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(handle);
    }
    // `replaced` is destroyed here, outside the lock: its signal completes.
}

std::optional<DownloadHandle> ActiveDownloads::remove(std::string_view video_id) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(video_id);
    if (it == handles_.end()) return std::nullopt;
    DownloadHandle handle = std::move(it->second);
    handles_.erase(it);
    return handle;
}

void ActiveDownloads::remove_own(std::string_view video_id, const ChildProcess* process) {
    std::optional<DownloadHandle> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(video_id);
        if (it == handles_.end() || it->second.process.get() != process) return;
        removed = std::move(it->second);
        handles_.erase(it);
    }
}

bool ActiveDownloads::contains(std::string_view video_id) const {
    std::lock_guard lock(mutex_);
    return handles_.find(video_id) != handles_.end();
}

ActiveDownloads::ActiveDownloads() : claims_(OutputClaim::new_table()) {}

OutputClaim ActiveDownloads::claim(const fs::path& folder) { return OutputClaim::open(claims_, folder); }

std::vector<RunningOutput> ActiveDownloads::outputs() const { return OutputClaim::held(*claims_); }

void stop_download(DownloadHandle handle) {
    handle.cancel_tx.send();
    // Through the child's own process descriptor: a process id that has been reused
    // since the download ended is never signalled. A child already gone is ignored.
    if (handle.process) handle.process->kill();
}

namespace commands {

namespace {

constexpr const char* kDefaultSelector = "best[height<=1080]/best[height<=720]/best";

// Where the three forms of the pipeline differ; every other step is shared.
struct PipelineForm {
    enum class Folder { adhoc_or_channel_name, channel_name, adhoc } folder;
    FailureTexts texts;
    std::string_view rename_prefix;
    std::optional<std::string_view> record_channel;  // none: the request's channel id
    std::chrono::milliseconds settle;
    bool updates_queue;        // the reader rewrites the entry and emits "queue-updated" per line
    bool warns_incompatible;   // the browser-compatibility warning
    bool ytdlp_ensured_early;  // yt-dlp was ensured before the information step
};

constexpr PipelineForm kQueueForm{PipelineForm::Folder::adhoc_or_channel_name,
                                  FailureTexts::first,
                                  "Failed to rename file to normalized name: ",
                                  std::nullopt,
                                  std::chrono::milliseconds(500),
                                  true,
                                  false,
                                  false};
constexpr PipelineForm kCommandForm{PipelineForm::Folder::channel_name,
                                    FailureTexts::first,
                                    "Failed to rename file to normalized name: ",
                                    std::nullopt,
                                    std::chrono::seconds(1),
                                    false,
                                    true,
                                    false};
constexpr PipelineForm kDirectForm{PipelineForm::Folder::adhoc,
                                   FailureTexts::second,
                                   "Failed to rename file: ",
                                   kAdhocChannelId,
                                   std::chrono::seconds(1),
                                   false,
                                   false,
                                   true};

// What one download is of.
struct DownloadRequest {
    std::string video_id;
    std::string video_url;
    std::string title;
    std::string channel_id;
    std::string channel_name;
    std::optional<std::string> format_id;
};

// The managed values a download uses.
struct DownloadServices {
    wvshell::AppHandle app;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<YtDlpManager> ytdlp;
    std::shared_ptr<FFmpegManager> ffmpeg;
    std::shared_ptr<DownloadsStore> downloads;
    std::shared_ptr<FileMapping> file_mapping;
    std::shared_ptr<ActiveDownloads> active;
    std::shared_ptr<QueueStore> queue;  // the queue form only
};

// The download record of a settled file, written as a store change that waits off
// the blocking pool while another copy holds the records' lock.
asio::awaitable<Result<void>> track_download(const DownloadServices& s, const DownloadRecord& record) {
    auto tracked = co_await store_change(s.app.runtime(), s.downloads->path(), [&] { return s.downloads->add_download(record); });
    if (!tracked) co_return fail("Failed to track download: " + tracked.error().message);
    co_return Result<void>{};
}

// What the reader shares with its pipeline.
struct ReaderState {
    std::mutex mutex;
    std::vector<std::string> error_lines;  // under the mutex
    std::atomic<std::uint64_t> lines_read{0};
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Steps 1 and 2: the download directory from the settings, which must be a directory.
Result<fs::path> download_directory(const SettingsStore& settings) {
    auto current = settings.get_settings();
    if (!current) return std::unexpected(current.error());
    if (!current->download_directory) return fail("Download directory not set. Please configure it in settings.");
    const std::string& text = *current->download_directory;
    std::error_code ec;
    const auto status = fs::status(text, ec);  // symbolic links are followed
    if (ec || !fs::exists(status) || names_nothing(text)) return fail("Download directory does not exist: " + text);
    if (!fs::is_directory(status)) return fail("Download path is not a directory: " + text);
    // yt-dlp is told this folder, and the outcome looks where it wrote.
    return absolute_path(text);
}

// yt-dlp reads "%" in its output template as the start of a field.
std::string template_literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    return out;
}

std::string format_selector(const std::optional<std::string>& format_id) {
    if (!format_id || format_id->empty() || *format_id == "best") return kDefaultSelector;
    return *format_id;
}

std::vector<std::string> download_args(std::string selector, std::string output_template, std::string ffmpeg_dir,
                                       std::string url) {
    return {"-f",          std::move(selector), "-o", std::move(output_template), "--newline", "--no-playlist",
            "--no-warnings", "--socket-timeout", "30",  "--retries",               "3",         "--ffmpeg-location",
            std::move(ffmpeg_dir), "--remux-video", "mp4", "--",                   std::move(url)};
}

// The reader task: every line of either stream, as it arrives, until both streams
// have ended or the signal completes (bytes that are not UTF-8 arrive replaced). When yt-dlp exits, the
// end of its standard output often comes before its last standard-error line (the
// ERROR that explains the failure) has been read; ending at the first end would
// lose that line. The pipeline completes the signal soon after the exit, so a
// stream that something else keeps open never holds the reader.
asio::awaitable<void> read_download_output(std::shared_ptr<ChildProcess> child, wvshell::AppHandle app,
                                           std::string video_id, SignalReceiver cancel,
                                           std::shared_ptr<ReaderState> state,
                                           std::shared_ptr<QueueStore> queue, SignalSender finished) {
    for (int ended = 0;;) {
        OutputEvent next = co_await child->read_either_line(cancel);
        if (next.kind == OutputEvent::Kind::end_of_stream && ++ended < 2) continue;
        if (next.kind != OutputEvent::Kind::line) break;
        std::string& line = next.line;
        emit_download_progress(app, line);
        if (queue) {
            // One try, which gives way to another copy's waiting change: a line's
            // progress is overtaken by the next line's, and the output must go on
            // being read.
            (void)co_await store_change(
                app.runtime(), queue->path(), [&] { return queue->update_served_item(video_id, QueueOutputLine{line}); },
                std::chrono::milliseconds(0), LockTries::Yield::to_waiters);
            emit_queue_updated(app);
        }
        if (next.stream == OutputStream::standard_error && is_error_line(line)) {
            std::lock_guard lock(state->mutex);
            state->error_lines.push_back(std::move(line));
        }
        ++state->lines_read;
    }
    child->close_output();
    finished.send();
}

fs::path target_folder(const PipelineForm& form, const fs::path& directory, const DownloadRequest& request) {
    const bool adhoc = form.folder == PipelineForm::Folder::adhoc ||
                       (form.folder == PipelineForm::Folder::adhoc_or_channel_name && request.channel_id == kAdhocChannelId);
    const std::string folder_name = adhoc ? kAdhocName : download_folder_name(request.channel_name);
    return folder_name.empty() ? directory : directory / folder_name;
}

}  // namespace

fs::path queue_entry_folder(const fs::path& directory, const QueueItem& item) {
    return target_folder(kQueueForm, directory, {item.video_id, item.video_url, item.video_title, item.channel_id,
                                                 item.channel_name, item.format_id});
}

namespace {

// The target folder, removed at the end of the download when this download made
// it and it is still empty (a failed download's; the claims in it are gone by then).
struct MadeFolder {
    fs::path folder;
    bool made = false;
    explicit MadeFolder(fs::path path) : folder(std::move(path)) {}
    MadeFolder(const MadeFolder&) = delete;
    ~MadeFolder() { remove_if_empty(); }
    void remove_if_empty() {
        if (made) (void)::rmdir(folder.c_str());  // fails on a folder that holds anything
        made = false;
    }
};

// Steps 3 to 13, from the target folder to the outcome.
asio::awaitable<Result<void>> run_pipeline(const PipelineForm& form, const DownloadServices& s,
                                           const fs::path& directory, const DownloadRequest& request) {
    // 3. The folder, always inside the download directory.
    const fs::path folder = target_folder(form, directory, request);
    MadeFolder made{folder};
    const std::error_code created = co_await s.app.runtime().run_blocking([&] {
        std::error_code ec;
        made.made = fs::create_directories(folder, ec);
        return ec;
    });
    if (created) {
        if (form.folder == PipelineForm::Folder::adhoc)
            co_return fail(std::string("Failed to create 'Ad-hoc downloads' directory: ") + created.message());
        co_return fail("Failed to create channel directory '" + folder.string() + "': " + created.message());
    }

    // 4. and 5. The base name and the first free clash number; the names of downloads
    // running beside this one, in this copy or another, count as taken.
    const std::string base = download_base_name(request.title, request.video_id);
    OutputClaim claim;  // let go before `made` looks at the folder
    const int clash = co_await s.app.runtime().run_blocking([&] {
        for (int attempt = 0;; ++attempt) {
            claim = s.active->claim(folder);
            const int n = clash_number(folder, base, &claim);
            // A failed download that had made the folder may have removed it meanwhile.
            std::error_code ec;
            if (attempt == 2 || fs::is_directory(folder, ec)) return n;
            claim = OutputClaim();
            if (fs::create_directories(folder, ec)) made.made = true;
        }
    });
    const std::string output_template = template_literal((folder / clash_stem(base, clash)).string()) + ".%(ext)s";

    // 6. The tools.
    if (!form.ytdlp_ensured_early)
        if (auto ready = co_await s.ytdlp->ensure_available(); !ready) co_return std::unexpected(ready.error());
    if (auto ready = co_await s.ffmpeg->ensure_available(); !ready) co_return std::unexpected(ready.error());
    const fs::path ffmpeg_dir = s.ffmpeg->binary_path().parent_path();
    if (ffmpeg_dir.empty()) co_return fail("Failed to get FFmpeg directory");
    const fs::path ffmpeg_location = absolute_path(ffmpeg_dir);

    // 7. to 9. The command line, and yt-dlp started with the page's standard input.
    // What the folder holds now is not this download's doing, whatever yt-dlp later
    // does to the files' times.
    const std::string selector = format_selector(request.format_id);
    auto args = download_args(selector, output_template, ffmpeg_location.string(), request.video_url);
    FolderListing before = co_await s.app.runtime().run_blocking([&] { return FolderListing::take(folder); });
    auto executor = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(executor, s.ytdlp->binary_path(), args, StandardInput::inherited);
    if (!spawned) co_return std::unexpected(spawned.error());
    std::shared_ptr<ChildProcess> child = std::move(*spawned);
    if (child->pid() <= 0) co_return fail("Failed to get process ID");
    child->join_redrawn_error_lines(std::string(kYtDlpErrorPrefix));

    // 10. Registered for the cancel commands; the reader runs as a task of its own.
    auto [cancel_tx, cancel_rx] = make_signal(executor);
    auto [finished_tx, finished_rx] = make_signal(executor);
    s.active->insert(request.video_id,
                     DownloadHandle{std::move(cancel_tx), child, static_cast<std::uint32_t>(child->pid())});
    auto reader = std::make_shared<ReaderState>();
    s.app.runtime().spawn(read_download_output(child, s.app, request.video_id, std::move(cancel_rx), reader,
                                               form.updates_queue ? s.queue : nullptr, std::move(finished_tx)));

    // 11. The exit. The pipes may still hold lines that yt-dlp wrote before it ended
    // (its last ERROR line, typically): the reader goes on to their end as long as it
    // makes progress, and is stopped by step 12 once it has read nothing for a
    // settle delay (something else may keep a pipe open).
    auto status = co_await child->wait();
    if (status) {
        for (auto seen = reader->lines_read.load(); !co_await finished_rx.wait_for(form.settle);) {
            const auto now = reader->lines_read.load();
            if (now == seen) break;
            seen = now;
        }
    }

    // 12. Unregistered; a reader still running ends at its next turn.
    s.active->remove_own(request.video_id, child.get());
    if (!status) co_return std::unexpected(status.error());

    // 13. The settle delay, then the outcome.
    co_await sleep_for(form.settle);
    DownloadOutcome outcome;
    outcome.folder = folder;
    outcome.base_name = base;
    outcome.clash = clash;
    {
        std::lock_guard lock(reader->mutex);
        outcome.error_lines = reader->error_lines;
    }
    outcome.exit_code = status->exit_code;
    outcome.video_id = request.video_id;
    outcome.record_channel_id = form.record_channel ? std::string(*form.record_channel) : request.channel_id;
    outcome.texts = form.texts;
    outcome.rename_prefix = form.rename_prefix;
    outcome.warn_incompatible = form.warns_incompatible;
    outcome.before = std::move(before);
    outcome.merge_expected = selector.find('+') != std::string::npos;
    outcome.claim = &claim;
    auto record = co_await s.app.runtime().run_blocking([&] {
        auto settled = settle_download(outcome, *s.file_mapping, *s.downloads);
        claim = OutputClaim();  // settled: the names are free, the file (if any) now holds them
        made.remove_if_empty();
        return settled;
    });
    if (!record) co_return std::unexpected(record.error());
    co_return co_await track_download(s, *record);
}

// The queue form's managed values, which the worker takes from the application.
Result<DownloadServices> queue_services(const wvshell::AppHandle& app) {
    DownloadServices s{app,
                       app.state<SettingsStore>(),
                       app.state<YtDlpManager>(),
                       app.state<FFmpegManager>(),
                       app.state<DownloadsStore>(),
                       app.state<FileMapping>(),
                       app.state<ActiveDownloads>(),
                       app.state<QueueStore>()};
    for (auto [managed, key] : {std::pair{bool(s.ytdlp), "ytdlp"}, {bool(s.ffmpeg), "ffmpeg"},
                                {bool(s.settings), "settings"}, {bool(s.downloads), "downloads"},
                                {bool(s.file_mapping), "fileMapping"}, {bool(s.active), "activeDownloads"},
                                {bool(s.queue), "queue"}})
        if (!managed) return fail(fmt::format("state not managed for field `{}`", key));
    return s;
}

// The managed values a command form of the pipeline was given.
DownloadServices command_services(const CommandCall& call, Managed<YtDlpManager> ytdlp, Managed<FFmpegManager> ffmpeg,
                                  Managed<SettingsStore> settings, Managed<DownloadsStore> downloads,
                                  Managed<FileMapping> file_mapping, Managed<ActiveDownloads> active) {
    return {.app = call.app(),
            .settings = std::move(settings),
            .ytdlp = std::move(ytdlp),
            .ffmpeg = std::move(ffmpeg),
            .downloads = std::move(downloads),
            .file_mapping = std::move(file_mapping),
            .active = std::move(active),
            .queue = nullptr};
}

}  // namespace

CommandTask download_video(CommandCall& call, std::string video_url, std::string format_id, std::string video_id,
                           std::string channel_id, std::string channel_name, std::string video_title,
                           Managed<YtDlpManager> ytdlp, Managed<FFmpegManager> ffmpeg,
                           Managed<SettingsStore> settings, Managed<DownloadsStore> downloads,
                           Managed<FileMapping> file_mapping, Managed<ActiveDownloads> active) {
    const DownloadServices services = command_services(call, std::move(ytdlp), std::move(ffmpeg), std::move(settings),
                                                       std::move(downloads), std::move(file_mapping),
                                                       std::move(active));
    auto directory = co_await call.blocking([&] { return download_directory(*services.settings); });
    if (!directory) co_return std::unexpected(directory.error());
    DownloadRequest request{video_id, video_url, video_title, channel_id, channel_name, format_id};
    auto done = co_await run_pipeline(kCommandForm, services, *directory, request);
    if (!done) co_return std::unexpected(done.error());
    co_return nullptr;
}

CommandTask download_video_direct(CommandCall& call, std::string video_url, Managed<YtDlpManager> ytdlp,
                                  Managed<FFmpegManager> ffmpeg, Managed<SettingsStore> settings,
                                  Managed<DownloadsStore> downloads, Managed<FileMapping> file_mapping,
                                  Managed<ActiveDownloads> active) {
    const DownloadServices services = command_services(call, std::move(ytdlp), std::move(ffmpeg), std::move(settings),
                                                       std::move(downloads), std::move(file_mapping),
                                                       std::move(active));
    auto directory = co_await call.blocking([&] { return download_directory(*services.settings); });
    if (!directory) co_return std::unexpected(directory.error());
    if (auto ready = co_await services.ytdlp->ensure_available(); !ready) co_return std::unexpected(ready.error());
    const std::string url = normalize_video_url(video_url);
    auto info = co_await fetch_video_info(*services.ytdlp, url);
    if (!info) co_return std::unexpected(info.error());
    auto title = info->find("title");
    if (title == info->end() || !title->is_string()) co_return fail("Failed to get video title");
    auto id = info->find("id");
    if (id == info->end() || !id->is_string()) co_return fail("Failed to get video ID");
    DownloadRequest request{id->get<std::string>(), url, title->get<std::string>(), kAdhocChannelId, kAdhocName,
                            std::nullopt};
    auto done = co_await run_pipeline(kDirectForm, services, *directory, request);
    if (!done) co_return std::unexpected(done.error());
    co_return nullptr;
}

namespace {

// The video id that follows `marker`: cut at the first of `first_cut`, else of
// `second_cut`, else to 11 characters when longer than 10.
std::string video_id_after(std::string_view rest, char first_cut, char second_cut) {
    if (auto at = rest.find(first_cut); at != std::string_view::npos) return std::string(rest.substr(0, at));
    if (auto at = rest.find(second_cut); at != std::string_view::npos) return std::string(rest.substr(0, at));
    std::size_t characters = 0, end = 0;
    while (end < rest.size() && characters < 11) {
        ++end;
        while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
        ++characters;
    }
    return std::string(rest.substr(0, end));
}

}  // namespace

std::string normalize_video_url(std::string_view url, const ServiceTerms& terms) {
    static constexpr std::string_view kWatch = "watch?v=";
    if (auto at = url.find(kWatch); at != std::string_view::npos)
        return terms.watch_address(video_id_after(url.substr(at + kWatch.size()), '&', '?'));
    if (url.find(terms.short_link_domain + "/") != std::string_view::npos)
        return terms.watch_address(video_id_after(url.substr(url.rfind('/') + 1), '?', '&'));
    return std::string(url);
}

std::string classify_info_failure(std::string_view standard_error, std::string_view standard_output,
                                  std::optional<int> exit_code) {
    auto has = [&](std::string_view word) { return standard_error.find(word) != std::string_view::npos; };
    if (has("ERROR")) {
        if (has("Private video")) return "This video is private and cannot be downloaded.";
        if (has("Video unavailable")) return "This video is unavailable. It may have been removed or is restricted.";
        if (has("Sign in to confirm your age")) return "This video requires age verification and cannot be downloaded.";
        if (has("403")) return "Access denied. The video may be restricted in your region.";
        if (has("404")) return "Video not found. The URL may be invalid or the video may have been removed.";
        return "Failed to get video info: " + std::string(standard_error);
    }
    if (!standard_output.empty()) return "Failed to get video info: " + std::string(standard_output);
    return "Failed to get video info. Exit code: " + std::to_string(exit_code.value_or(-1));
}

asio::awaitable<Result<nlohmann::json>> fetch_video_info(YtDlpManager& ytdlp, std::string url) {
    auto output = co_await ytdlp.run(video_info_args(std::move(url)));
    if (!output)
        co_return fail("Failed to execute yt-dlp: " + output.error().message + ". Please ensure yt-dlp is properly installed.");
    if (!output->success())
        co_return fail(classify_info_failure(decode_lossy(output->standard_error), decode_lossy(output->standard_output),
                                             output->exit_code));
    try {
        co_return nlohmann::json::parse(output->standard_output);
    } catch (const nlohmann::json::exception& e) {
        co_return fail(std::string("Failed to parse video info: ") + e.what());
    }
}

asio::awaitable<bool> record_left_download(wvshell::AppHandle app, QueueItem item) {
    auto services = queue_services(app);
    if (!services) co_return false;
    const DownloadServices& s = *services;
    // Recorded already (the end came after the records, before the entry's change), or
    // the record of the file found in its folder.
    using Found = std::optional<DownloadRecord>;
    auto found = co_await app.runtime().run_blocking([&]() -> Result<Found> {
        auto records = s.downloads->get_downloads();
        if (!records) return std::unexpected(records.error());
        if (auto it = records->find(item.video_id); it != records->end()) {
            std::error_code ec;
            if (fs::is_regular_file(fs::path(it->second.file_path), ec)) return Found{};
        }
        auto directory = download_directory(*s.settings);
        if (!directory) return std::unexpected(directory.error());
        const DownloadRequest request{item.video_id,   item.video_url,    item.video_title,
                                      item.channel_id, item.channel_name, item.format_id};
        DownloadOutcome outcome;
        outcome.folder = target_folder(kQueueForm, *directory, request);
        outcome.base_name = download_base_name(item.video_title, item.video_id);
        outcome.video_id = item.video_id;
        outcome.record_channel_id = item.channel_id;
        outcome.rename_prefix = kQueueForm.rename_prefix;
        OutputClaim claim = s.active->claim(outcome.folder);
        outcome.claim = &claim;
        auto left = find_left_download(outcome.folder, outcome.base_name,
                                       taken_by_other_videos(item.video_id, *s.file_mapping, *s.downloads, &claim));
        if (!left) return fail("no finished file");
        auto record = record_found_file(outcome, *left, *s.file_mapping);
        if (!record) return std::unexpected(record.error());
        return Found{std::move(*record)};
    });
    if (!found) co_return false;
    if (!*found) co_return true;
    auto tracked = co_await track_download(s, **found);
    co_return tracked.has_value();
}

asio::awaitable<Result<void>> download_video_from_queue(wvshell::AppHandle app, QueueItem item) {
    auto services = queue_services(app);
    if (!services) co_return std::unexpected(services.error());
    const DownloadServices& s = *services;
    auto directory = co_await app.runtime().run_blocking([&] { return download_directory(*s.settings); });
    if (!directory) co_return std::unexpected(directory.error());
    DownloadRequest request{item.video_id,   item.video_url,    item.video_title,
                            item.channel_id, item.channel_name, item.format_id};
    co_return co_await run_pipeline(kQueueForm, s, *directory, request);
}

}  // namespace commands

}  // namespace trelvo_lib
