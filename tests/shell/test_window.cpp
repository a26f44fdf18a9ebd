// The real executable in a real window: started under the test's X display with a
// temporary data home, looked at from outside with X tools.
#include "host_client.hpp"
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

// How many pixels of the rectangle [x0, x1) x [y0, y1) differ between two shots.
size_t changed(const Pixels& a, const Pixels& b, int x0, int y0, int x1, int y1) {
    size_t n = 0;
    for (int y = y0; y < y1 && y < a.height; ++y)
        for (int x = x0; x < x1 && x < a.width; ++x) {
            const size_t i = (static_cast<size_t>(y) * a.width + x) * 3;
            if (i + 2 >= a.rgb.size() || i + 2 >= b.rgb.size()) return n;
            n += a.rgb.compare(i, 3, b.rgb, i, 3) != 0;
        }
    return n;
}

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
    // The page is laid out to fit down to 640x480; the window asks not to be made smaller.
    const std::string hints = run_capture("DISPLAY=" + display.name() + " xprop -id " + window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 640 by 480"), std::string::npos) << hints;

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
    // The web view keeps its storage (the offline switch's local storage) and its cache
    // under the application's identifier, not under the program's name.
    bool stored = false;
    for (int i = 0; i < 50 && !stored; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(200)))
        stored = fs::exists(home.path() / TRELVO_IDENTIFIER / "webkit" / "localstorage");
    EXPECT_TRUE(stored) << "no local storage under the data folder";
    EXPECT_TRUE(fs::exists(home.path() / "cache" / TRELVO_IDENTIFIER));
    EXPECT_FALSE(fs::exists(home.path() / "trelvo")) << "WebKit's storage went under the program's name";
    EXPECT_FALSE(fs::exists(home.path() / "cache" / "trelvo"));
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
        // Tooltips carry the application's name too; only the dialog is a dialog.
        for (std::string id; std::getline(lines, id);)
            if (!id.empty() && id != window &&
                run_capture(x + "xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("DIALOG") != std::string::npos)
                dialog = id;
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

// Two videos of a followed channel whose addresses are files the test made, an
// H.264/AAC MP4 and an MP3: Play Video on each card opens the player, which reads the
// file into a blob that WebKit's media element (GStreamer) plays. The MP4's test
// pattern shows its magenta bar; for both, "loadeddata" ends the player's loading text
// (grey letters in the middle of the media area), no error shows (its red icon), and
// playback starts by itself and goes on: the picture changes, or for the MP3 the knob
// of the controls' time line moves.
TEST_F(WindowTest, PlayerPlaysFilesReadIntoTheWindowsMediaElement) {
    TempDir home;
    const fs::path mp4 = home.path() / "clip.mp4", mp3 = home.path() / "clip.mp3";
    run_capture("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                "sine=frequency=440 -t 20 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -movflags +faststart " +
                mp4.string() + " -t 20 -vn -c:a libmp3lame " + mp3.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(mp4) && fs::exists(mp3)) << "ffmpeg made no clips";

    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    // Named by its channel identifier, so that no channel page has to be read for it.
    const std::string channel_id = "UCc1c1c1c1c1c1c1c1c1c1c1";
    follow_channel(data, "https://www.youtube.com/channel/" + channel_id, "Clips", "null");
    trelvo_test::write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
    const nlohmann::json listing = {
        {"_type", "playlist"},
        {"channel", "Clips"},
        {"thumbnails", {{{"url", "data:,"}}}},
        {"entries",
         {{{"id", "clip0000001"}, {"title", "Test pattern"}, {"url", mp4.string()}},
          {{"id", "clip0000002"}, {"title", "Test tone"}, {"url", mp3.string()}}}}};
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

    // The cards stand in three columns; Play Video is the left one of the two buttons
    // in the middle of a card's picture.
    struct Clip {
        const char* name;
        int play_x;
        bool picture;
    };
    for (const Clip clip : {Clip{"mp4", 395, true}, Clip{"mp3", 702, false}}) {
        SCOPED_TRACE(clip.name);
        bool open = false, shown = false, loaded = false, failed = false;
        for (int attempt = 0; attempt < 60 && !(loaded || failed); ++attempt) {
            // Clicked again only when the player has not opened for a while: a click on the
            // open player's picture would pause it.
            if (!open && attempt % 10 == 0)
                run_capture(x + "xdotool mousemove --window " + window + " " + std::to_string(clip.play_x) +
                            " 103 click 1");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Pixels shot = screenshot(display, window, home.path() / "player.png");
            // The player's header line runs across the window, where the grid is black.
            open = shot.count_in(900, 56, 1200, 57, [](int r, int g, int b) {
                return near(r, 39) && near(g, 39) && near(b, 42);
            }) > 250;
            shown = !clip.picture ||
                    shot.count([](int r, int g, int b) { return near(r, 255) && g < 40 && near(b, 255); }) > 2000;
            const size_t loading_text = shot.count_in(540, 436, 660, 466, [](int r, int g, int b) {
                return near(r, 113) && near(g, 113) && near(b, 123);
            });
            failed = open && shot.count_in(560, 330, 640, 420, [](int r, int g, int b) {
                return near(r, 251) && near(g, 44) && near(b, 54);
            }) > 200;
            loaded = open && shown && loading_text < 5;
        }
        EXPECT_TRUE(open) << "the player did not open; stderr:\n" << app.stderr_text();
        EXPECT_FALSE(failed) << "the player showed an error; stderr:\n" << app.stderr_text();
        EXPECT_TRUE(loaded) << "the file did not load (picture shown: " << shown << "); stderr:\n"
                            << app.stderr_text();
        // Playing, with no further input: the picture moves, or the time line's knob does.
        const Pixels before = screenshot(display, window, home.path() / "before.png");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const Pixels later = screenshot(display, window, home.path() / "later.png");
        const size_t moved = changed(before, later, 100, 120, 1100, 640) + changed(before, later, 160, 770, 1070, 787);
        EXPECT_GT(moved, 200u) << "the media element does not play by itself; stderr:\n" << app.stderr_text();
        run_capture(x + "xdotool mousemove --window " + window + " 1174 27 click 1");  // close
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// The browser view's result-count selector is a native control: in the window it must
// be drawn for the dark page, light text on a dark ground, not the system's light box.
TEST_F(WindowTest, BrowserViewsCountSelectorIsDrawnForTheDarkPage) {
    TempDir home;
    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    fs::create_directories(data);
    trelvo_test::write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
    trelvo_test::FakeYtDlp fake(data / "yt-dlp");
    fake.respond(nlohmann::json::array({trelvo_test::FakeYtDlp::answer_text(
        trelvo_test::FakeYtDlp::page_args("ytsearch10:popular"), R"({"_type": "playlist", "entries": []})")}));

    HostProcess app(home.path(), isolated_env(home, display), TRELVO_APP_PATH);
    const std::string x = "DISPLAY=" + display.name() + " ";
    const std::string window = find_window(display, std::chrono::seconds(30));
    ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app.stderr_text();

    // "Browser" is the sidebar's last row above the settings button; the selector stands
    // between the address field and the red "Go" button at the toolbar's right end.
    const int x0 = 1085, y0 = 18, x1 = 1140, y1 = 44;
    Pixels shot;
    bool open = false;
    for (int attempt = 0; attempt < 60 && !open; ++attempt) {
        run_capture(x + "xdotool mousemove --window " + window + " 128 718 click 1 mousemove --window " + window +
                    " 700 500");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shot = screenshot(display, window, home.path() / "browser.png");
        open = shot.count_in(1150, 10, 1195, 55, [](int r, int g, int b) {
            return near(r, 231) && g < 40 && b < 40;
        }) > 200;
    }
    ASSERT_TRUE(open) << "the browser view did not open; stderr:\n" << app.stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot = screenshot(display, window, home.path() / "browser.png");
    if (const char* keep = std::getenv("TRELVO_KEEP_SCREENSHOT"))
        fs::copy_file(home.path() / "browser.png", keep, fs::copy_options::overwrite_existing);
    const size_t area = static_cast<size_t>(x1 - x0) * (y1 - y0);
    const size_t light = shot.count_in(x0, y0, x1, y1, [](int r, int g, int b) { return r + g + b > 3 * 170; });
    const size_t dark = shot.count_in(x0, y0, x1, y1, [](int r, int g, int b) { return r + g + b < 3 * 70; });
    EXPECT_GT(dark, area * 6 / 10) << "the selector's ground is not dark (" << light << " light of " << area << ")";
    EXPECT_GT(light, 10u) << "no light text on the selector";
}
