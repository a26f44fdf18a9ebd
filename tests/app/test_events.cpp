// Events reach every front end as valid JSON, from any thread, only where a page
// listens, and an emitter never depends on anyone receiving them.
#include "commands/progress.hpp"

#include <wvshell/app.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, wvshell::Json>> events;
    wvshell::EventSink sink(std::string label) {
        return {std::move(label), [this](const std::string& event, const std::string& payload) {
                    std::lock_guard lock(mutex);
                    events.emplace_back(event, wvshell::Json::parse(payload));
                }};
    }
};

wvshell::App bare_app() {
    wvshell::Context ctx;
    ctx.identifier = "org.example.events-test";
    return wvshell::Builder().build(std::move(ctx));
}

}  // namespace

TEST(Events, PayloadsSurviveQuotesBackslashesAndNonAscii) {
    auto app = bare_app();
    Recorder all;
    app.add_event_sink(all.sink(""));
    const std::string line = "[download] \"quoted\" C:\\path\\file \x01 Grüße ✓";
    trelvo_lib::emit_download_progress(app, line);
    trelvo_lib::emit_queue_updated(app);
    trelvo_lib::emit_conversion_progress(app, "size= 1kB time=00:00:01.00");
    ASSERT_EQ(all.events.size(), 3u);
    EXPECT_EQ(all.events[0].first, "download-progress");
    EXPECT_EQ(all.events[0].second, (wvshell::Json{{"line", line}}));
    EXPECT_EQ(all.events[1].first, "queue-updated");
    EXPECT_TRUE(all.events[1].second.is_null());
    EXPECT_EQ(all.events[2].second["line"], "size= 1kB time=00:00:01.00");
}

TEST(Events, EmittedFromManyThreadsAllArriveOnlyWhereListened) {
    auto app = bare_app();
    Recorder everything, main_window;
    app.add_event_sink(everything.sink(""));
    app.add_event_sink(main_window.sink("main"));

    trelvo_lib::emit_queue_updated(app);  // nobody listens in the window yet
    app.listen("main", "queue-updated");

    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                trelvo_lib::emit_queue_updated(app);
                trelvo_lib::emit_download_progress(app, std::to_string(t) + ":" + std::to_string(i));
            }
        });
    for (auto& th : threads) th.join();
    app.unlisten("main", "queue-updated");
    trelvo_lib::emit_queue_updated(app);

    EXPECT_EQ(everything.events.size(), 1u + 2u * kThreads * kEach + 1u);
    ASSERT_EQ(main_window.events.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& [name, payload] : main_window.events) EXPECT_EQ(name, "queue-updated");
}

TEST(Events, WithNoFrontEndTheEmitterCarriesOn) {
    auto app = bare_app();
    EXPECT_TRUE(app.emit("queue-updated", nullptr));
    // A sink that fails is the shell's problem, not the emitter's.
    app.add_event_sink({"", [](const std::string&, const std::string&) { throw std::runtime_error("gone"); }});
    EXPECT_FALSE(app.emit("download-progress", {{"line", "x"}}));
}
