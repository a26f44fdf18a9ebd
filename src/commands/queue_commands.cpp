// The download queue: the commands that fill, read and trim it and stop its
// downloads, and the worker that serves it.
#include "base/diagnostics.hpp"
#include "base/quoted.hpp"
#include "commands/command_bodies.hpp"
#include "commands/downloads.hpp"
#include "commands/progress.hpp"
#include "commands/store_change.hpp"
#include "commands/youtube.hpp"
#include "library/store.hpp"
#include "tools/ytdlp.hpp"
#include "youtube/rss_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ranges>

namespace trelvo_lib {

namespace asio = boost::asio;

namespace commands {

namespace {


QueueItem queued_item(std::string video_id, std::string video_url, std::string video_title, std::string channel_id,
                      std::string channel_name, std::optional<std::string> format_id) {
    return QueueItem{std::move(video_id), std::move(video_url), std::move(video_title), std::move(channel_id),
                     std::move(channel_name), QueueItemStatus::Queued, "Queued", std::nullopt, std::move(format_id)};
}

const std::string* text_member(const nlohmann::json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

CommandTask add_to_queue(CommandCall& call, std::string video_id, std::string video_url, std::string video_title,
                         std::string channel_id, std::string channel_name, std::optional<std::string> format_id,
                         Managed<QueueStore> queue) {
    const QueueItem item = queued_item(std::move(video_id), std::move(video_url), std::move(video_title),
                                       std::move(channel_id), std::move(channel_name), std::move(format_id));
    if (auto added = co_await store_change(call.app().runtime(), queue->path(), [&] { return queue->add_to_queue(item); }); !added)
        co_return std::unexpected(added.error());
    emit_queue_updated(call.app());
    co_return nullptr;
}

CommandTask add_direct_to_queue(CommandCall& call, std::string video_url, Managed<YtDlpManager> ytdlp,
                                Managed<QueueStore> queue, Managed<Store> store) {
    if (auto ready = co_await ytdlp->ensure_available(); !ready) co_return std::unexpected(ready.error());
    const std::string url = normalize_video_url(video_url);
    auto info = co_await fetch_video_info(*ytdlp, url);
    if (!info) co_return std::unexpected(info.error());
    const auto* title = text_member(*info, "title");
    if (!title) co_return fail("Failed to get video title");
    const auto* id = text_member(*info, "id");
    if (!id) co_return fail("Failed to get video ID");

    std::string channel_id = kAdhocChannelId;
    std::string channel_name = kAdhocName;
    if (auto channel_url = channel_url_of_video(*info)) {
        auto channels = co_await call.blocking([&] { return store->get_channels(); });
        if (!channels) co_return std::unexpected(channels.error());
        auto followed = std::ranges::find(*channels, *channel_url, &Channel::url);
        if (followed != channels->end()) {
            channel_id = followed->id;
            channel_name = followed->title;
        } else {
            // Not followed under exactly this address: fetched and stored under it.
            auto fetched = co_await rss_handler::fetch_channel_info(*channel_url, *ytdlp);
            if (!fetched) co_return std::unexpected(fetched.error());
            if (auto saved = co_await store_change(call.app().runtime(), store->path(), [&] { return store->save_channel(fetched->channel); }); !saved)
                co_return std::unexpected(saved.error());
            channel_id = fetched->channel.id;
            channel_name = fetched->channel.title;
        }
    }
    const QueueItem item = queued_item(*id, url, *title, std::move(channel_id), std::move(channel_name), std::nullopt);
    if (auto added = co_await store_change(call.app().runtime(), queue->path(), [&] { return queue->add_to_queue(item); }); !added)
        co_return std::unexpected(added.error());
    emit_queue_updated(call.app());
    co_return nullptr;
}

CommandTask get_queue(CommandCall& call, Managed<QueueStore> queue) {
    auto items = co_await call.blocking([&] { return queue->get_queue(); });
    if (!items) co_return std::unexpected(items.error());
    co_return CommandValue::record(*items);
}

CommandTask remove_from_queue(CommandCall& call, std::string video_id, Managed<QueueStore> queue,
                              Managed<ActiveDownloads> active) {
    auto items = co_await call.blocking([&] { return queue->get_queue(); });
    if (!items) co_return std::unexpected(items.error());
    auto entry = std::ranges::find(*items, video_id, &QueueItem::video_id);
    if (entry != items->end() && entry->status == QueueItemStatus::Downloading)
        if (auto handle = active->remove(video_id)) stop_download(std::move(*handle));
    if (auto removed = co_await store_change(call.app().runtime(), queue->path(), [&] { return queue->remove_from_queue(video_id); }); !removed)
        co_return std::unexpected(removed.error());
    emit_queue_updated(call.app());
    co_return nullptr;
}

CommandTask cancel_download(std::string video_id, Managed<ActiveDownloads> active) {
    auto handle = active->remove(video_id);
    if (!handle) co_return fail("Download not found");
    stop_download(std::move(*handle));
    co_return nullptr;
}

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Only the worker that holds the queue's lock marks entries Downloading, and it
// awaits its own download, so an entry that is Downloading while it looks was left
// by a run that ended during its download, or its finish change failed. When that
// run's file is already there it is recorded and the entry is Completed; otherwise
// the entry goes back to Queued to be served again.
asio::awaitable<void> settle_stale_entries(wvshell::AppHandle app, const QueueStore& queue) {
    auto& runtime = app.runtime();
    auto items = co_await runtime.run_blocking([&] { return queue.get_raw_queue(); });
    if (!items) co_return;
    for (const auto& item : *items) {
        if (item.status != QueueItemStatus::Downloading) continue;
        const bool recorded = co_await record_left_download(app, item);
        (void)co_await store_change(runtime, queue.path(), [&] {
            return queue.change_queue([&](std::vector<QueueItem>& now) {
                auto stale = std::ranges::find_if(std::views::reverse(now), [&](const QueueItem& q) {
                    return q.video_id == item.video_id && q.status == QueueItemStatus::Downloading;
                });
                if (stale == std::views::reverse(now).end()) return false;
                stale->status = recorded ? QueueItemStatus::Completed : QueueItemStatus::Queued;
                stale->progress = recorded ? "Completed" : "Queued";
                return true;
            });
        });
    }
}

// The queue's lock, taken before the worker touches the queue. A copy that another
// holds it from says so once and looks again, so it takes over when the other copy
// ends. A "queue.lock" that cannot be locked is said once with its reason; the data
// folder's lock then keeps the copies apart alone. Only when neither can be had at
// all (no locks on the file system) is the queue served without one.
asio::awaitable<bool> hold_queue_lock(wvshell::Runtime& runtime, std::optional<QueueLock>& lock, const QueueStore& queue,
                                      bool& told) {
    if (lock) co_return true;
    const auto folder = queue.path().parent_path();
    auto taken = co_await runtime.run_blocking([&folder] { return QueueLock::try_take(folder); });
    const std::string lock_file = quote_for_log((folder / "queue.lock").string());
    if (taken && *taken) {
        lock = std::move(*taken);
        if (!lock->file_unusable().empty())
            log_error_line("Cannot lock the download queue's " + lock_file + " (" + lock->file_unusable() +
                           "); this copy serves the queue under the lock of its data folder.");
        co_return true;
    }
    if (!told) {
        if (taken)
            log_error_line("Another copy of the application is serving the download queue in " +
                           quote_for_log(folder.string()) + "; this copy leaves it alone.");
        else
            log_error_line("Cannot lock the download queue's " + lock_file + " (" + taken.error().message +
                           "); this copy serves the queue without it.");
    }
    told = true;
    co_return !taken;
}

}  // namespace

asio::awaitable<void> process_queue(wvshell::AppHandle app) {
    using std::chrono::seconds;
    auto& runtime = app.runtime();
    std::optional<QueueLock> lock;
    bool told = false;
    for (;;) {
        auto queue = app.state<QueueStore>();
        bool serving = false;
        if (queue) serving = co_await hold_queue_lock(runtime, lock, *queue, told);
        if (!serving) {
            co_await pause(seconds(2));
            continue;
        }
        if (auto busy = co_await runtime.run_blocking([&] { return queue->is_downloading(); }); busy && *busy) {
            co_await settle_stale_entries(app, *queue);
            emit_queue_updated(app);
            co_await pause(seconds(1));
            continue;
        }
        auto next = co_await runtime.run_blocking([&] { return queue->get_next_queued(); });
        if (!next || !*next) {
            co_await pause(seconds(2));
            continue;
        }
        QueueItem item = std::move(**next);
        // An entry that could not be marked (another copy holds the queue file's lock
        // past its patience, say) is not downloaded: still Queued, it would be
        // downloaded again in the next cycle.
        if (!co_await store_change(runtime, queue->path(), [&] { return queue->update_served_item(item.video_id, QueueStart{}); })) {
            co_await pause(seconds(1));
            continue;
        }
        emit_queue_updated(app);
        auto done = co_await download_video_from_queue(app, item);
        const QueueFinish finish{done ? std::nullopt : std::optional<std::string>(done.error().message)};
        (void)co_await store_change(runtime, queue->path(), [&] { return queue->update_served_item(item.video_id, finish); });
        emit_queue_updated(app);
        co_await pause(seconds(1));
    }
}

}  // namespace commands

}  // namespace trelvo_lib
