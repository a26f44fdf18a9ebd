#include "commands/store_watch.hpp"

#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "commands/progress.hpp"
#include "json/json_file.hpp"
#include "library/downloads.hpp"
#include "library/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trelvo_lib::commands {

namespace asio = boost::asio;

namespace {

// Renames whose second half has not come yet. Both halves of a rename within one
// folder come together, so only a queue that lost events leaves any behind.
constexpr std::size_t kOwnMovesKept = 64;

// Every way a file of the folder can come to hold other content: replaced by a rename
// (which moves the temporary file away and the new file in), written in place,
// removed, or moved away. Not the closing of a descriptor opened for writing: a
// replacement keeps one open past its rename, so its close names the new file, and
// tells of nothing a write in place has not told already.
constexpr std::uint32_t kChanges = IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE;
constexpr std::uint32_t kFolderEvents = kChanges | IN_ONLYDIR;

}  // namespace

StoreChanges::StoreChanges(const std::vector<File>& files, long own_pid) {
    for (const auto& file : files) files_.push_back({file, replacement_prefix(file.name, own_pid)});
}

bool StoreChanges::watched(int watch, std::string_view name) const {
    return std::ranges::any_of(files_, [&](const Watched& w) { return w.file.watch == watch && w.file.name == name; });
}

bool StoreChanges::take(std::string_view events) {
    bool foreign = false;
    while (events.size() >= sizeof(inotify_event)) {
        inotify_event event;
        std::memcpy(&event, events.data(), sizeof event);
        const std::size_t size = sizeof(inotify_event) + event.len;
        if (size > events.size()) break;
        // The name is padded with NULs to its field's length.
        std::string_view name(events.data() + sizeof(inotify_event), event.len);
        name = name.substr(0, name.find('\0'));
        events.remove_prefix(size);

        if (event.mask & IN_Q_OVERFLOW) {
            foreign = true;
            continue;
        }
        if (!(event.mask & kChanges)) continue;
        if (watched(event.wd, name)) {
            if (event.mask & IN_MOVED_TO) {
                const auto own = std::find(own_moves_.begin(), own_moves_.end(), event.cookie);
                if (own != own_moves_.end()) {
                    own_moves_.erase(own);
                    continue;
                }
            }
            foreign = true;
            continue;
        }
        if (!(event.mask & IN_MOVED_FROM)) continue;
        for (const auto& w : files_) {
            if (w.file.watch != event.wd || !name.starts_with(w.own) || !name.ends_with(".tmp")) continue;
            if (own_moves_.size() == kOwnMovesKept) own_moves_.erase(own_moves_.begin());
            own_moves_.push_back(event.cookie);
            break;
        }
    }
    return foreign;
}

namespace {

void cannot_follow(const std::string& what, int err) {
    log_error_line("Cannot follow other copies' changes of the download queue (" + what + ": " + std::strerror(err) +
                   "); this copy's page shows them only when it reads the queue again.");
}

asio::awaitable<void> read_store_changes(wvshell::AppHandle app, asio::posix::stream_descriptor events,
                                         StoreChanges changes) {
    // Room for many events at once: a burst of changes costs one read and one event.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [error, size] =
            co_await events.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (error != asio::error::operation_aborted) cannot_follow("reading its events", error.value());
            co_return;
        }
        if (changes.take(std::string_view(buffer.data(), size))) emit_queue_updated(app);
    }
}

}  // namespace

void follow_store_changes(const wvshell::AppHandle& app) {
    const auto queue = app.state<QueueStore>();
    const auto downloads = app.state<DownloadsStore>();
    if (!queue || !downloads) return;

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return cannot_follow("inotify", errno);
    // Owns the descriptor from here on, and closes it with the task that reads it.
    asio::posix::stream_descriptor events(app.runtime().executor(), fd);

    // Each store file as it is named in the data folder and, when that is a link, the
    // file the link leads to, which is the one its replacements take the place of.
    std::vector<StoreChanges::File> files;
    for (const std::filesystem::path& path : {queue->path(), downloads->path()}) {
        std::vector<std::filesystem::path> names{path};
        if (auto target = final_target(path); target && *target != path) names.push_back(*target);
        for (const auto& name : names) {
            auto folder = name.parent_path();
            if (folder.empty()) folder = ".";
            const int watch = ::inotify_add_watch(fd, folder.c_str(), kFolderEvents);
            if (watch < 0) return cannot_follow(quote_for_log(folder.string()), errno);
            files.push_back({watch, name.filename().string()});
        }
    }
    app.runtime().spawn(
        read_store_changes(app, std::move(events), StoreChanges(files, static_cast<long>(::getpid()))));
}

}  // namespace trelvo_lib::commands
