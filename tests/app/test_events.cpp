// Events reach every front end as valid JSON, from any thread, only where a page
// listens, and an emitter never depends on anyone receiving them; of the changes of
// the store files, only another process's are told.
#include "commands/progress.hpp"
#include "commands/store_watch.hpp"

#include <wvshell/app.hpp>

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <mutex>
#include <thread>

namespace {

// Collects every event its sinks receive, with each payload parsed so the tests compare JSON
// values rather than text. The mutex serialises sinks that several emitting threads call at once.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, wvshell::Json>> events;
    // The label names the window the sink serves. These tests pass "" for a sink that gets every
    // event, and "main" for one that gets only what that window listens for.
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
    // The line holds quotes, backslashes, a control byte and non-ASCII text. Each must come back
    // unchanged after the payload is encoded as JSON and parsed again.
    const std::string line = "[download] \"quoted\" C:\\path\\file \x01 Grüße ✓";
    trelvo_lib::emit_download_progress(app, line);
    trelvo_lib::emit_queue_updated(app);
    trelvo_lib::emit_conversion_progress(app, "size= 1kB time=00:00:01.00");
    ASSERT_EQ(all.events.size(), 3u);
    EXPECT_EQ(all.events[0].first, "download-progress");
    EXPECT_EQ(all.events[0].second, (wvshell::Json{{"line", line}}));
    EXPECT_EQ(all.events[1].first, "queue-updated");
    // queue-updated carries no data, so its payload parses to null.
    EXPECT_TRUE(all.events[1].second.is_null());
    EXPECT_EQ(all.events[2].second["line"], "size= 1kB time=00:00:01.00");
}

TEST(Events, EmittedFromManyThreadsAllArriveOnlyWhereListened) {
    auto app = bare_app();
    Recorder everything, main_window;
    app.add_event_sink(everything.sink(""));
    app.add_event_sink(main_window.sink("main"));

    // Nothing listens in "main" yet, so this reaches only the "" sink. It is the first 1 in the
    // total below.
    trelvo_lib::emit_queue_updated(app);  // nobody listens in the window yet
    app.listen("main", "queue-updated");

    // Eight threads run 200 iterations each, with two events per iteration. That gives 3200 events
    // for the "" sink, 1600 of them queue-updated.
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
    // After unlisten, this last event again reaches only the "" sink. It is the final 1 of 1 +
    // 3200 + 1 = 3202.
    app.unlisten("main", "queue-updated");
    trelvo_lib::emit_queue_updated(app);

    EXPECT_EQ(everything.events.size(), 1u + 2u * kThreads * kEach + 1u);
    // Only the 1600 queue-updated events sent while "main" listened reach it. download-progress is
    // never listened for there.
    ASSERT_EQ(main_window.events.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& [name, payload] : main_window.events) EXPECT_EQ(name, "queue-updated");
}

TEST(Events, WithNoFrontEndTheEmitterCarriesOn) {
    auto app = bare_app();
    // With no sink at all, emit still returns true.
    EXPECT_TRUE(app.emit("queue-updated", nullptr));
    // A sink that fails is the shell's problem, not the emitter's.
    app.add_event_sink({"", [](const std::string&, const std::string&) { throw std::runtime_error("gone"); }});
    // A sink that throws makes emit return false, and the exception does not reach the caller.
    EXPECT_FALSE(app.emit("download-progress", {{"line", "x"}}));
}

namespace {

// inotify's events as one read returns them: each record followed by its name,
// padded with NULs to a multiple of the record's size.
struct Ev {
    int watch;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
};
// Lays the events out as one read of an inotify descriptor would. Each inotify_event header is
// copied as it lies in this machine's memory, followed by len bytes of name.
std::string events_of(const std::vector<Ev>& events) {
    std::string bytes;
    for (const auto& e : events) {
        inotify_event record{};
        record.wd = e.watch;
        record.mask = e.mask;
        record.cookie = e.cookie;
        // len is a multiple of 16 past the name's end, so at least one NUL follows it. A 10-byte
        // name gets 16 and a 16-byte name gets 32; an empty name gets 0 and no bytes.
        record.len = e.name.empty() ? 0 : static_cast<std::uint32_t>((e.name.size() / 16 + 1) * 16);
        bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
        std::string name = e.name;
        name.resize(record.len, '\0');
        bytes += name;
    }
    return bytes;
}

}  // namespace

// Temporaries carry a process id after the file's name, so own_temp belongs to process 4242 and
// other_temp to another process. Cookie 9 pairs a MOVED_FROM with its MOVED_TO.
TEST(StoreChanges, OnlyAnotherProcesssChangesOfAWatchedFileAreTold) {
    constexpr long kOwnPid = 4242;
    const std::string own_temp = ".queue.json.4242.7.tmp", other_temp = ".queue.json.5151.7.tmp";
    struct Case {
        const char* what;
        std::vector<std::vector<Ev>> reads;  // one read after another
        std::vector<bool> told;              // what each read tells
    };
    const std::vector<Case> cases = {
        {"this process's replacement", {{{1, IN_MOVED_FROM, 9, own_temp}, {1, IN_MOVED_TO, 9, "queue.json"}}}, {false}},
        {"this process's replacement, its halves read apart",
         {{{1, IN_MODIFY, 0, own_temp}, {1, IN_MOVED_FROM, 9, own_temp}}, {{1, IN_MOVED_TO, 9, "queue.json"}}},
         {false, false}},
        // A replacement keeps a descriptor of the new file open past the rename.
        {"this process's replacement, then its descriptor closed",
         {{{1, IN_MOVED_FROM, 9, own_temp}, {1, IN_MOVED_TO, 9, "queue.json"}, {1, IN_CLOSE_WRITE, 0, "queue.json"}}},
         {false}},
        {"another process's replacement",
         {{{1, IN_MOVED_FROM, 9, other_temp}, {1, IN_MOVED_TO, 9, "queue.json"}}},
         {true}},
        {"a file moved in from elsewhere", {{{1, IN_MOVED_TO, 3, "downloads.json"}}}, {true}},
        {"a write in place, a removal", {{{1, IN_MODIFY, 0, "downloads.json"}}, {{1, IN_DELETE, 0, "queue.json"}}},
         {true, true}},
        {"other files of the folder",
         {{{1, IN_MODIFY, 0, "queue.json.lock"},
           {1, IN_MOVED_FROM, 4, ".settings.json.5151.1.tmp"},
           {1, IN_MOVED_TO, 4, "settings.json"},
           {1, IN_MODIFY, 0, "queue.json.bak"}}},
         {false}},
        {"the same name in a folder watched for another file", {{{2, IN_MODIFY, 0, "queue.json"}}}, {false}},
        {"events lost to a full queue", {{{-1, IN_Q_OVERFLOW, 0, ""}}}, {true}},
        // The cookie of a replacement of this process's does not excuse another one's.
        {"another process's replacement after this one's",
         {{{1, IN_MOVED_FROM, 9, own_temp}, {1, IN_MOVED_TO, 9, "queue.json"}, {1, IN_MOVED_TO, 9, "queue.json"}}},
         {true}},
    };
    for (const auto& c : cases) {
        // Each case starts a fresh StoreChanges so that nothing from one case carries into the
        // next. It watches queue.json and downloads.json under watch 1, and other.json under watch
        // 2, with 4242 as this process's id.
        trelvo_lib::commands::StoreChanges changes({{1, "queue.json"}, {1, "downloads.json"}, {2, "other.json"}}, kOwnPid);
        ASSERT_EQ(c.reads.size(), c.told.size()) << c.what;
        // State does carry across the reads within one case, as the case whose halves are read
        // apart shows. take returns, for each read, whether that read contains a change to report.
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(changes.take(events_of(c.reads[i])), c.told[i]) << c.what << ", read " << i;
    }
}
