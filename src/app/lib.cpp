#include "app/lib.hpp"

#include "commands/cleanup.hpp"
#include "commands/command.hpp"
#include "commands/conversion.hpp"
#include "commands/downloads.hpp"
#include "commands/store_watch.hpp"
#include "video_server/video_server.hpp"
#include "app/config.hpp"
#include "base/diagnostics.hpp"
#include "library/downloads.hpp"
#include "tools/ffmpeg.hpp"
#include "library/file_mapping.hpp"
#include "library/playlist_store.hpp"
#include "library/queue.hpp"
#include "library/settings.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "tools/launch.hpp"
#include "tools/ytdlp.hpp"

#include <wvshell/plugins.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>

namespace trelvo_lib {

namespace {

// Built once from the command table; names match exactly.
const std::unordered_map<std::string_view, const CommandEntry*>& command_map() {
    static const auto map = [] {
        std::unordered_map<std::string_view, const CommandEntry*> m;
        for (const auto& entry : command_table()) m.emplace(entry.name, &entry);
        return m;
    }();
    return map;
}

// Creates a managed value from what its constructor takes (the path resolver for
// the stores, the application handle for the tool managers) and registers it.
template <class T, class From>
void create_and_manage(wvshell::AppHandle& app, const From& from, const char* failure_text) {
    auto value = T::create(from);
    if (!value) wvshell::fatal(std::string(failure_text) + ": " + value.error().message);
    app.manage(std::move(*value));
}

// Builds the context on a thread of its own with an 8 MiB stack, so start-up
// does not depend on the main thread's stack size.
Result<wvshell::Context> build_context_on_startup_thread() {
    struct Job {
        Result<wvshell::Context> result = fail("not built");
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            pthread_setname_np(pthread_self(), "trelvo-startup");
            static_cast<Job*>(p)->result = build_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) wvshell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace

// One call's task. A plain coroutine rather than a capturing lambda: g++ 12 mishandles
// the captures of coroutine lambdas.
static boost::asio::awaitable<void> run_command(wvshell::AppHandle app, wvshell::Invocation call,
                                                const CommandEntry& entry) {
    CommandCall command(app, std::move(call.name), std::move(call.args));
    CommandResult result = fail("command ended without a result");
    try {
        result = co_await entry(command);
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    if (result) std::move(*result).send(call.reply);
    else call.reply.reject(result.error().message);
}

bool dispatch_command(const wvshell::AppHandle& app, wvshell::Invocation& call) {
    const auto& map = command_map();
    auto it = map.find(call.name);
    if (it == map.end()) return false;
    app.runtime().start_here(run_command(app, std::move(call), *it->second));
    return true;
}

// How many calls of one many-call message one job of the blocking pool answers: the
// job then holds its thread for some milliseconds at most (the file checks take one
// to three stats a call), and a command sent meanwhile waits for that one slice, not
// for the whole message. Each slice costs a hop to the pool and a look at both stores,
// which at a few hundred calls a slice came to a third of a pass over 10,000 videos.
constexpr std::size_t kEachSlice = 1024;

static boost::asio::awaitable<void> run_each(wvshell::AppHandle app, wvshell::EachInvocation calls,
                                             const CommandEntry& entry) {
    const CommandCall shared(app, std::string(entry.name), Json::object());
    const auto& args = calls.args;
    std::vector<wvshell::EachAnswer> answers(args.size());
    for (std::size_t from = 0; from < args.size(); from += kEachSlice) {
        const std::size_t count = std::min(kEachSlice, args.size() - from);
        const std::span<wvshell::EachAnswer> slice(answers.data() + from, count);
        try {
            co_await app.runtime().run_blocking(
                [&] { entry.each(shared, entry.keys(), args, from, slice); });
        } catch (const std::exception& e) {
            // Those the slice answered keep their answers.
            for (auto& answer : slice)
                if (!answer.ok && answer.text.empty()) answer.text = e.what();
        }
    }
    calls.answered(std::move(answers));
}

bool dispatch_each(const wvshell::AppHandle& app, wvshell::EachInvocation& calls) {
    const auto& map = command_map();
    auto it = map.find(calls.name);
    if (it == map.end() || !it->second->each) return false;
    app.runtime().spawn(run_each(app, std::move(calls), *it->second));
    return true;
}

void setup_app(wvshell::AppHandle& app) {
    const auto& paths = app.path();
    create_and_manage<Store>(app, paths, "Failed to initialize store");
    create_and_manage<PlaylistStore>(app, paths, "Failed to initialize playlist store");
    create_and_manage<SettingsStore>(app, paths, "Failed to initialize settings store");
    create_and_manage<DownloadsStore>(app, paths, "Failed to initialize downloads store");
    create_and_manage<FileMapping>(app, paths, "Failed to initialize file mapping");
    create_and_manage<QueueStore>(app, paths, "Failed to initialize queue store");
    create_and_manage<VideoCache>(app, paths, "Failed to initialize video cache");
    create_and_manage<YtDlpManager>(app, app, "Failed to initialize yt-dlp manager");
    create_and_manage<FFmpegManager>(app, app, "Failed to initialize FFmpeg manager");
    // The tools read configuration from their working directory: they run in the
    // data folder, never in whatever folder the application was started from.
    if (auto data_dir = paths.app_data_dir()) set_child_working_directory(*data_dir);

    // Background tasks: started, never awaited. The map of running downloads is in
    // place before the queue worker can begin its first download.
    app.manage(std::make_shared<ActiveDownloads>());
    app.runtime().spawn(commands::process_queue(app));
    // Another copy on the same data folder may be the one serving the queue: its
    // changes reach this copy's page through the files alone.
    commands::follow_store_changes(app);
    video_server::start_video_server(app.runtime());
    app.runtime().spawn(init_ytdlp_task(app));
    app.runtime().spawn(init_ffmpeg_task(app));
    app.runtime().spawn(commands::sweep_conversion_leftovers(app));
    app.runtime().spawn(commands::sweep_left_claims(app));
}

void configure(wvshell::Builder& builder) {
    builder.plugin(wvshell::make_opener_plugin())
        .plugin(wvshell::make_shell_plugin())
        .plugin(wvshell::make_fs_plugin())
        .plugin(wvshell::make_dialog_plugin())
        .plugin(wvshell::make_http_plugin())
        .setup(setup_app)
        .invoke_handler(dispatch_command)
        .each_handler(dispatch_each);
}

int run() {
    wvshell::Builder builder;
    configure(builder);
    auto context = build_context_on_startup_thread();
    if (!context) {
        log_error_line("error while building the application context: " + context.error().message);
        return 101;
    }
    return builder.run(std::move(*context));
}

}  // namespace trelvo_lib
