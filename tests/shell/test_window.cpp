// The real executable in a real window: started under the test's X display with a
// temporary data home, looked at from outside with X tools.
#include "host_client.hpp"
#include "loopback_server.hpp"
#include "test_ytdlp_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

std::vector<std::pair<std::string, std::string>> isolated_env(const TempDir& home, const VirtualDisplay& display) {
    return {{"DISPLAY", display.name()},
            {"HOME", home.path().string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()}};
}

// The id of the top-level window titled exactly "Trelvo", or empty.
std::string find_window(const VirtualDisplay& display, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string ids = run_capture("DISPLAY=" + display.name() + " xdotool search --onlyvisible --name '^Trelvo$' 2>/dev/null");
        if (auto nl = ids.find('\n'); nl != std::string::npos && nl > 0) return ids.substr(0, nl);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

struct Pixels {
    int width = 0, height = 0;
    std::string rgb;
    size_t count(auto pred) const { return count_in(0, 0, width, height, pred); }
    // Within the rectangle [x0, x1) x [y0, y1).
    size_t count_in(int x0, int y0, int x1, int y1, auto pred) const {
        size_t n = 0;
        for (int y = y0; y < y1 && y < height; ++y)
            for (int x = x0; x < x1 && x < width; ++x) {
                const size_t i = (static_cast<size_t>(y) * width + x) * 3;
                if (i + 2 >= rgb.size()) return n;
                n += pred(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                          static_cast<unsigned char>(rgb[i + 2]));
            }
        return n;
    }
};

Pixels screenshot(const VirtualDisplay& display, const std::string& window, const fs::path& png) {
    run_capture("DISPLAY=" + display.name() + " import -window " + window + " " + png.string() + " 2>/dev/null");
    Pixels p;
    std::smatch m;
    const std::string size = run_capture("identify -format '%w %h' " + png.string() + " 2>/dev/null");
    if (std::regex_search(size, m, std::regex(R"((\d+) (\d+))"))) {
        p.width = std::stoi(m[1]);
        p.height = std::stoi(m[2]);
    }
    p.rgb = run_capture("convert " + png.string() + " -depth 8 rgb:- 2>/dev/null");
    return p;
}

bool near(int v, int target) { return v >= target - 40 && v <= target + 40; }

// Follows one channel in the data directory `data`, creating it. `image` is JSON: a
// quoted address or null.
void follow_channel(const fs::path& data, const std::string& url, const std::string& title, const std::string& image) {
    fs::create_directories(data);
    std::ofstream(data / "channels.json") << R"([{"id": ")" << url << R"(", "title": ")" << title << R"(", "url": ")"
                                          << url << R"(", "description": null, "image": )" << image << "}]";
}

std::string read_channels(const fs::path& data) {
    std::ifstream in(data / "channels.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    }
    VirtualDisplay display;
};

TEST_F(WindowTest, OpensTitledWindowShowingEmbeddedPageThatGetsCommandResults) {
    TempDir home;
    // A followed channel whose avatar is a green square: the sidebar can only show it
    // after get_channels answered through the bridge.
    follow_channel(home.path() / TRELVO_IDENTIFIER, "https://www.youtube.com/@green", "Green",
                   R"("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='8'%3E)"
                   R"(%3Crect width='8' height='8' fill='%2300c950'/%3E%3C/svg%3E")");

    HostProcess app(home.path(), isolated_env(home, display), TRELVO_APP_PATH);
    const std::string window = find_window(display, std::chrono::seconds(30));
    ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app.stderr_text();

    const std::string info = run_capture("DISPLAY=" + display.name() + " xwininfo -id " + window);
    EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;

    // The page is dark (black ground, zinc panels) where an empty web view is white.
    bool rendered = false, answered = false;
    Pixels shot;
    for (int attempt = 0; attempt < 120 && !(rendered && answered); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shot = screenshot(display, window, home.path() / "window.png");
        const size_t total = shot.rgb.size() / 3;
        if (total == 0) continue;
        rendered = shot.count([](int r, int g, int b) { return r < 40 && g < 40 && b < 40; }) > total / 2;
        answered = shot.count([](int r, int g, int b) { return near(r, 0) && near(g, 201) && near(b, 80); }) > 40;
    }
    EXPECT_EQ(shot.width, 1200);
    EXPECT_EQ(shot.height, 800);
    EXPECT_TRUE(rendered) << "the embedded page did not render; stderr:\n" << app.stderr_text();
    EXPECT_TRUE(answered) << "the page never showed get_channels' result; stderr:\n" << app.stderr_text();
    if (const char* keep = std::getenv("TRELVO_KEEP_SCREENSHOT")) fs::copy_file(home.path() / "window.png", keep,
                                                                              fs::copy_options::overwrite_existing);
}

TEST_F(WindowTest, DataDirectoryThatCannotBeCreatedEndsStartUpWithCode101) {
    TempDir home;
    // A file where the data home should be: no directory can be made under it.
    std::ofstream(home.path() / "not-a-dir") << "x";
    auto env = isolated_env(home, display);
    HostProcess app(home.path() / "not-a-dir", env, TRELVO_APP_PATH);
    EXPECT_EQ(app.finish(std::chrono::seconds(30)), 101);
    EXPECT_NE(app.stderr_text().find("Failed to initialize store: "), std::string::npos) << app.stderr_text();
}

// The sidebar's remove button asks the native confirmation titled with the product
// name; confirming it removes the channel from the core's store.
TEST_F(WindowTest, RemovingAChannelAsksTheNativeConfirmationFirst) {
    TempDir home;
    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    follow_channel(data, "https://www.youtube.com/@gone", "Gone", "null");

    HostProcess app(home.path(), isolated_env(home, display), TRELVO_APP_PATH);
    const std::string x = "DISPLAY=" + display.name() + " ";
    const std::string window = find_window(display, std::chrono::seconds(30));
    ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app.stderr_text();

    // The channel's row is the first under the "Channels" heading; its remove button is
    // the last one at the row's right end (see the sidebar's layout). Clicked until the
    // page has rendered the row and the dialog opens; the pointer then leaves, so that
    // the button's tooltip (a window of its own) is gone when the dialog is looked for.
    std::string dialog;
    for (int attempt = 0; attempt < 60 && dialog.empty(); ++attempt) {
        run_capture(x + "xdotool mousemove --window " + window + " 231 372 click 1");
        run_capture(x + "xdotool mousemove --window " + window + " 700 700");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const std::string ids = run_capture(x + "xdotool search --onlyvisible --name '^Trelvo$' 2>/dev/null");
        std::istringstream lines(ids);
        for (std::string id; std::getline(lines, id);)
            if (!id.empty() && id != window) dialog = id;
    }
    ASSERT_FALSE(dialog.empty()) << "no confirmation opened; stderr:\n" << app.stderr_text();
    EXPECT_NE(read_channels(data).find("@gone"), std::string::npos) << "removed before it was confirmed";

    std::smatch m;
    const std::string geometry = run_capture(x + "xdotool getwindowgeometry " + dialog);
    ASSERT_TRUE(std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
    const int w = std::stoi(m[1]), h = std::stoi(m[2]);
    run_capture(x + "xdotool mousemove --window " + dialog + " " + std::to_string(w * 3 / 4) + " " +
                std::to_string(h - 15) + " click 1");
    bool removed = false;
    for (int i = 0; i < 100 && !removed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        removed = read_channels(data).find("@gone") == std::string::npos;
    }
    EXPECT_TRUE(removed) << read_channels(data) << "\nstderr:\n" << app.stderr_text();
}

// A video of a followed channel whose address is an H.264/AAC MP4 on loopback: Play
// Video on its card opens the player, WebKit's media element (GStreamer) decodes it,
// so the test pattern's magenta bar shows in the window, and its "loadeddata" ends
// the player's loading text (grey letters in the middle of the picture).
TEST_F(WindowTest, PlayerPlaysAnMp4InTheWindowsMediaElement) {
    TempDir home;
    const fs::path clip = home.path() / "clip.mp4";
    run_capture("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                "sine=frequency=440 -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart " +
                clip.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(clip)) << "ffmpeg made no clip";
    trelvo_test::LoopbackServer server;
    server.route("/clip.mp4", {200, trelvo_test::read_text(clip), {{"Content-Type", "video/mp4"}}});

    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    // Named by its channel identifier, so that no channel page has to be read for it.
    const std::string channel_id = "UCc1c1c1c1c1c1c1c1c1c1c1";
    follow_channel(data, "https://www.youtube.com/channel/" + channel_id, "Clips", "null");
    trelvo_test::write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
    const nlohmann::json listing = {
        {"_type", "playlist"},
        {"channel", "Clips"},
        {"thumbnails", {{{"url", "data:,"}}}},
        {"entries", {{{"id", "clip0000001"}, {"title", "Test pattern"}, {"url", server.url("/clip.mp4")}}}}};
    trelvo_test::write_text(home.path() / "listing.json", listing.dump());
    trelvo_test::FakeYtDlp fake(data / "yt-dlp");
    fake.respond(nlohmann::json::array(
        {{{"args", trelvo_test::FakeYtDlp::listing_args("https://www.youtube.com/playlist?list=UU" +
                                                                channel_id.substr(2))},
          {"stdout_file", (home.path() / "listing.json").string()}}}));

    HostProcess app(home.path(), isolated_env(home, display), TRELVO_APP_PATH);
    const std::string x = "DISPLAY=" + display.name() + " ";
    const std::string window = find_window(display, std::chrono::seconds(30));
    ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app.stderr_text();

    // The one card is the first of three columns; Play Video is the left one of its
    // two buttons in the middle of its picture.
    bool playing = false, loaded = false;
    for (int attempt = 0; attempt < 60 && !loaded; ++attempt) {
        if (!playing) run_capture(x + "xdotool mousemove --window " + window + " 395 103 click 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Pixels shot = screenshot(display, window, home.path() / "player.png");
        playing = shot.count([](int r, int g, int b) { return near(r, 255) && g < 40 && near(b, 255); }) > 2000;
        const size_t loading_text =
            shot.count_in(540, 436, 660, 466, [](int r, int g, int b) { return near(r, 113) && near(g, 113) && near(b, 123); });
        loaded = playing && loading_text < 5;
    }
    EXPECT_TRUE(playing) << "no video frame in the window; yt-dlp calls: " << fake.calls().size()
                         << ", clip requests: " << server.hits("/clip.mp4") << "\nstderr:\n" << app.stderr_text();
    EXPECT_TRUE(loaded) << "the player kept its loading text over the picture";
}
