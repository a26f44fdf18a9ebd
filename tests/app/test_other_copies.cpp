// Two copies of the application on one data folder: what another process changes in
// the queue or the download records reaches this copy's page as "queue-updated", and
// this copy's own changes are told once, by the change itself.
#include "host_client.hpp"
#include "test_ytdlp_support.hpp"

#include "json/json_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

std::size_t queue_updates(const std::vector<Json>& events) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const Json& e) { return e.value("event", "") == "queue-updated"; }));
}

// A data folder with the tools in place, so that no copy's start-up reaches the network.
void lay_out_tools(const fs::path& data_dir) {
    FakeYtDlp ytdlp(data_dir / "yt-dlp");
    write_text(data_dir / "ffmpeg", "");
}

const std::string kFinished = Json::array({{{"video_id", "done0000001"},
                                            {"video_url", "https://www.youtube.com/watch?v=done0000001"},
                                            {"video_title", "Finished"},
                                            {"channel_id", "adhoc"},
                                            {"channel_name", "Ad-hoc downloads"},
                                            {"status", "Completed"},
                                            {"progress", "Completed"},
                                            {"error", nullptr},
                                            {"format_id", nullptr}}})
                                  .dump(2);

}  // namespace

TEST(OtherCopies, TheirChangesOfTheQueueAndTheRecordsAreToldAndNothingElseIs) {
    TempDir home;
    const fs::path data_dir = home.path() / TRELVO_IDENTIFIER_FOR_TESTS;
    lay_out_tools(data_dir);
    // Opened before any copy watches, so that a write in place later is one write alone.
    std::ofstream records(data_dir / "downloads.json", std::ios::binary);
    HostProcess host(home.path());
    // The second copy, whose queue worker leaves the queue to the first.
    HostProcess other(home.path());
    ASSERT_TRUE(host.call("get_queue")["ok"].get<bool>()) << host.stderr_text();
    ASSERT_TRUE(other.call("get_queue")["ok"].get<bool>()) << other.stderr_text();

    std::size_t told = 0;
    const auto past = [&](std::size_t n) {
        return [n](const std::vector<Json>& events) { return queue_updates(events) >= n; };
    };
    const auto expect_told = [&](std::size_t n, const std::string& what) {
        EXPECT_TRUE(host.wait_events(past(told + n), std::chrono::seconds(10)))
            << what << ": " << queue_updates(host.events()) << " queue-updated in all, " << told + n << " expected";
        told += n;
    };
    // Another process's replacement of the queue, as another copy's store makes it, after
    // each case. The changes' events are read in the order they were made, so once its
    // event is here the case has told all it tells: one more, which would come at once,
    // is one too many. (A case's events read together with the mark's are told once.)
    const auto mark = [&](const std::string& what) {
        ASSERT_TRUE(trelvo_lib::replace_file(data_dir / "queue.json", kFinished));
        expect_told(1, what + ", then the mark");
        EXPECT_FALSE(host.wait_events(past(told + 1), std::chrono::milliseconds(300)))
            << what << ": " << queue_updates(host.events()) - told << " queue-updated too many";
        told = queue_updates(host.events());
    };
    mark("the copies' start");

    struct Case {
        const char* what;
        std::function<void()> change;
        std::size_t told;  // "queue-updated" events
    };
    const std::vector<Case> cases = {
        {"another process replaces queue.json",
         [&] { ASSERT_TRUE(trelvo_lib::replace_file(data_dir / "queue.json", "[]")); }, 1},
        {"another process writes downloads.json in place", [&] { records << "[]" << std::flush; }, 1},
        {"another copy removes an entry",
         [&] { EXPECT_TRUE(other.call("remove_from_queue", {{"videoId", "done0000001"}})["ok"].get<bool>()); }, 1},
        // The command tells of its change; the file's replacement is not told again.
        {"this copy removes an entry",
         [&] { EXPECT_TRUE(host.call("remove_from_queue", {{"videoId", "done0000001"}})["ok"].get<bool>()); }, 1},
        {"another process changes other files of the folder",
         [&] {
             ASSERT_TRUE(trelvo_lib::replace_file(data_dir / "settings.json", "{}"));
             write_text(data_dir / "queue.json.lock", "w");
             write_text(data_dir / "queue.json.bak", "[]");
         },
         0},
    };
    for (const auto& c : cases) {
        c.change();
        expect_told(c.told, c.what);
        mark(c.what);
    }
    EXPECT_EQ(other.finish(), 0) << other.stderr_text();
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
}
