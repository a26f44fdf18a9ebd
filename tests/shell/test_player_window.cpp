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

// The application with its page watched, and the page's reports read in order.
class WatchedWindow {
public:
    WatchedWindow(const TempDir& home, const VirtualDisplay& display)
        : display_(display),
          app_(home.path(),
               {{"DISPLAY", display.name()},
                {"HOME", home.path().string()},
                {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                {"XDG_CONFIG_HOME", (home.path() / "config").string()}},
               fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window") {}

    HostProcess& app() { return app_; }

    // The next report that `pred` accepts, skipping the others; null when none came in time.
    Json next(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
        Json found;
        app_.wait_lines(
            [&](const std::vector<std::string>& lines) {
                for (; seen_ < lines.size() && found.is_null(); ++seen_) {
                    if (!lines[seen_].starts_with("{\"probe\"")) continue;
                    Json report = Json::parse(lines[seen_], nullptr, false);
                    if (!report.is_discarded() && pred(report)) found = std::move(report);
                }
                return !found.is_null();
            },
            timeout);
        return found;
    }
    Json next(const std::string& probe, std::chrono::milliseconds timeout) {
        return next([&](const Json& r) { return r["probe"] == probe; }, timeout);
    }

    void order(const Json& order) { app_.send_raw(order.dump()); }

    // The page's last reports and the application's standard error, for a failure's message.
    std::string story() const {
        std::vector<std::string> reports, others;
        for (const auto& line : app_.lines()) (line.starts_with("{\"probe\"") ? reports : others).push_back(line);
        const auto last = [](const std::vector<std::string>& lines, size_t n) {
            std::string text;
            for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) text += lines[i] + "\n";
            return text;
        };
        return "last reports:\n" + last(reports, 8) + "last lines of the application and the page's console:\n" +
               last(others, 20) + "stderr:\n" + app_.stderr_text();
    }

    // The centre of the first element matching `selector` once the page shows it, or null.
    Json shown(const std::string& selector) {
        order({{"rect", selector}});
        const Json answer = next("rect", 60s);
        return answer.is_null() ? answer : answer["rect"];
    }

    // Clicks the centre of the first element matching `selector` once the page shows it.
    bool click(const std::string& selector) {
        const Json rect = shown(selector);
        if (rect.is_null()) return false;
        const auto x = std::to_string(rect["x"].get<int>()), y = std::to_string(rect["y"].get<int>());
        run_capture("DISPLAY=" + display_.name() +
                    " xdotool search --onlyvisible --name '^Trelvo$' mousemove --window %1 " + x + " " + y + " click 1");
        return true;
    }

    // The video server's port, from its start-up line.
    int server_port() {
        int port = 0;
        app_.wait_lines(
            [&](const std::vector<std::string>& lines) {
                for (const auto& line : lines)
                    if (line.starts_with("Video server started on port ")) port = std::stoi(line.substr(29));
                return port != 0;
            },
            30s);
        return port;
    }

private:
    const VirtualDisplay& display_;
    HostProcess app_;
    size_t seen_ = 0;
};

bool playing(const Json& r) { return r["paused"] == false && r["error"].is_null() && r["readyState"].get<int>() >= 2; }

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

    WatchedWindow window(home, display);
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
            [&](const Json& r) { return failure(r) || (playing(r) && r["currentTime"].get<double>() > 0.25); }, 3s);
        ASSERT_FALSE(moving.is_null()) << "nothing played within 3 s of the source\n" << window.story();
        ASSERT_FALSE(failure(moving)) << "the element failed: " << moving.dump() << "\n" << window.story();
        const double from = moving["currentTime"].get<double>();
        const int frames = moving["frames"].get<int>();
        const double duration = moving["duration"].get<double>();

        const Json later = window.next(
            [&](const Json& r) { return failure(r) || r["probe"] == "pause" || r["probe"] == "ended" ||
                                        (playing(r) && r["currentTime"].get<double>() >= from + 15); },
            20s);
        ASSERT_FALSE(later.is_null()) << "playback did not go on for 15 s from " << from << "\n" << window.story();
        ASSERT_TRUE(playing(later) && !failure(later))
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
            [&](const Json& r) { return failure(r) || (playing(r) && r["currentTime"].get<double>() > target + 0.5); },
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
