// Downloaded files of the sizes real downloads have, played in the application's real
// window on a private Xvfb: a 1080p H.264/AAC MP4, a VP9/Opus WebM and a half-hour
// MP3 companion, each opened from its card with a click through the X server. The
// page's media element is watched from inside the page (tests/programs/player_window).
// WebKit's media element fails on some of these now and then, so each file is played
// over several rounds.
#include "host_client.hpp"
#include "library/downloads.hpp"
#include "player_clips.hpp"
#include "test_ytdlp_support.hpp"
#include "watched_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace trelvo_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;

// Established TCP connections whose local end is `port` on the loopback interface.
int connections_served_on(int port) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01")
                ++n;
        }
    }
    return n;
}

// The server's side of each connection to `port` (queued bytes, windows, timers), for
// a failure's message: whether a stalled element still has bytes coming.
std::string served_sockets(int port) {
    return run_capture("ss -tnoi state established '( sport = :" + std::to_string(port) + " )' 2>&1");
}

struct Case {
    const char* name;
    const ClipRecipe* played;
    const ClipRecipe* downloaded;  // the video file on record; the played file is its companion when they differ
    const char* button;
    bool picture;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace

class PlayerWindowTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    }
    VirtualDisplay display;
};

// Each round: Play on the card points the element at the video server, and the file
// starts by itself within 3 s of that, and 15 s of it play on; a seek to 80 % lands
// within 2 s and plays on from there; closing the player clears the element's source,
// and no connection to the video server stays open.
TEST_P(PlayerWindowTest, DownloadedFilePlaysSeeksAndStopsInTheWindow) {
    const Case& c = GetParam();
    std::string error;
    const fs::path played = made_clip(*c.played, error);
    const fs::path downloaded = c.downloaded == c.played ? played : made_clip(*c.downloaded, error);
    ASSERT_FALSE(played.empty() || downloaded.empty()) << error;

    TempDir home;
    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    const fs::path folder = home.path() / "Videos" / "Clips";
    fs::create_directories(folder);
    const fs::path video = folder / c.downloaded->name;
    fs::copy_file(downloaded, video);
    if (c.played != c.downloaded) fs::copy_file(played, folder / c.played->name);

    const std::string channel_id = "UCc1c1c1c1c1c1c1c1c1c1c1", video_id = "clip0000001";
    const std::string channel_url = "https://www.youtube.com/channel/" + channel_id;
    fs::create_directories(data);
    write_text(data / "channels.json", Json::array({{{"id", channel_url},
                                                     {"title", "Clips"},
                                                     {"url", channel_url},
                                                     {"description", nullptr},
                                                     {"image", nullptr}}})
                                           .dump());
    {
        auto downloads = trelvo_lib::DownloadsStore::create_in(data);
        ASSERT_TRUE(downloads) << downloads.error().message;
        ASSERT_TRUE((*downloads)->add_download({video_id, channel_url, video.string(), "2024-05-01T10:00:00+00:00"}));
    }
    write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
    write_text(home.path() / "listing.json",
               Json{{"_type", "playlist"},
                    {"channel", "Clips"},
                    {"thumbnails", {{{"url", "data:,"}}}},
                    {"entries",
                     {{{"id", video_id},
                       {"title", fs::path(c.played->name).stem().string()},
                       {"url", "https://www.youtube.com/watch?v=" + video_id}}}}}
                   .dump());
    FakeYtDlp fake(data / "yt-dlp");
    fake.respond(nlohmann::json::array(
        {{{"args", FakeYtDlp::listing_args("https://www.youtube.com/playlist?list=UU" + channel_id.substr(2))},
          {"stdout_file", (home.path() / "listing.json").string()}}}));

    WatchedWindow window(home, display, fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window");
    const int port = window.server_port();
    ASSERT_NE(port, 0) << "the video server did not start; stderr:\n" << window.app().stderr_text();
    ASSERT_FALSE(window.next("ready", 60s).is_null()) << window.app().stderr_text();
    const std::string card = "[data-video-id=\"" + video_id + "\"] button[title=\"" + c.button + "\"]";

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Until the grid knows the file, Play would open the video's page instead.
        ASSERT_FALSE(window.shown("[data-video-id=\"" + video_id + "\"] [data-badge=\"downloaded\"]").is_null())
            << "the card does not show the download\n" << window.story();
        ASSERT_TRUE(window.click(card)) << "no card with " << c.button << "\n" << window.story();
        const Json started = window.next(
            [](const Json& r) { return r["probe"] == "loadstart" && r["src"].is_string(); }, 60s);
        ASSERT_FALSE(started.is_null()) << "the player gave the element no source\n" << window.story();
        const std::string source = started["src"];
        SCOPED_TRACE("source " + source);
        // Read in ranges from the server, never whole into the page.
        EXPECT_TRUE(source.starts_with("http://localhost:" + std::to_string(port) + "/video/"));

        const auto failure = [](const Json& r) { return r["probe"] == "error"; };
        const Json moving = window.next(
            [&](const Json& r) { return failure(r) || (media_playing(r) && r["currentTime"].get<double>() > 0.25); }, 3s);
        ASSERT_FALSE(moving.is_null()) << "nothing played within 3 s of the source\n"
                                       << window.story() << "connections:\n" << served_sockets(port);
        ASSERT_FALSE(failure(moving)) << "the element failed: " << moving.dump() << "\n" << window.story();
        const double from = moving["currentTime"].get<double>();
        const int frames = moving["frames"].get<int>();
        const double duration = moving["duration"].get<double>();

        const Json later = window.next(
            [&](const Json& r) { return failure(r) || r["probe"] == "pause" || r["probe"] == "ended" ||
                                        (media_playing(r) && r["currentTime"].get<double>() >= from + 15); },
            20s);
        ASSERT_FALSE(later.is_null()) << "playback did not go on for 15 s from " << from << "\n"
                                      << window.story() << "connections:\n" << served_sockets(port);
        ASSERT_TRUE(media_playing(later) && !failure(later))
            << "playback stopped: " << later.dump() << "\n" << window.story();
        if (c.picture) {
            EXPECT_GT(later["frames"].get<int>(), frames) << "the picture did not change\n" << window.story();
        }

        const double target = duration * 0.8;
        window.order({{"seek", 0.8}});
        const Json landed = window.next(
            [&](const Json& r) { return failure(r) || r["probe"] == "seeked"; }, 2s);
        ASSERT_FALSE(landed.is_null()) << "the seek to " << target << " s of " << duration
                                       << " s did not end in 2 s\n" << window.story();
        ASSERT_FALSE(failure(landed)) << landed.dump();
        EXPECT_NEAR(landed["currentTime"].get<double>(), target, 1.0);
        const Json after = window.next(
            [&](const Json& r) { return failure(r) || (media_playing(r) && r["currentTime"].get<double>() > target + 0.5); },
            3s);
        ASSERT_FALSE(after.is_null()) << "playback did not go on after the seek\n" << window.story();
        ASSERT_FALSE(failure(after)) << after.dump();

        ASSERT_TRUE(window.click("button[aria-label=\"Close\"]"));
        const Json emptied = window.next("emptied", 5s);
        ASSERT_FALSE(emptied.is_null()) << "closing did not empty the element\n" << window.story();
        EXPECT_TRUE(emptied["src"].is_null()) << emptied.dump();
        bool ended = false;
        for (int i = 0; i < 100 && !(ended = connections_served_on(port) == 0); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(ended) << connections_served_on(port) << " connections to the video server stayed open\n"
                           << window.story();
    }
}

INSTANTIATE_TEST_SUITE_P(Downloads, PlayerWindowTest,
                         ::testing::Values(Case{"Mp4", &kDownloadMp4, &kDownloadMp4, "Play Video", true},
                                           Case{"Webm", &kDownloadWebm, &kDownloadWebm, "Play Video", true},
                                           Case{"Mp3", &kHalfHourMp3, &kSmallMp4, "Play MP3 Audio", false}),
                         case_name);
