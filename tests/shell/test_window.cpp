// The real executable in a real window: started under the test's X display with a
// temporary data home, looked at from outside with X tools.
#include "host_client.hpp"
#include "test_ytdlp_support.hpp"
#include "watched_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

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

// A visible dialog window titled exactly `title`, other than `except`, or empty
// (tooltips carry the application's name too; only a dialog is a dialog).
std::string dialog_titled(const VirtualDisplay& display, const std::string& title, const std::string& except) {
    const std::string x = "DISPLAY=" + display.name() + " ";
    std::istringstream lines(run_capture(x + "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    for (std::string id; std::getline(lines, id);)
        if (!id.empty() && id != except &&
            run_capture(x + "xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("DIALOG") != std::string::npos)
            return id;
    return {};
}

// Clicks a point of window `id` given as fractions of its width and height, less `up` pixels.
void click_in(const VirtualDisplay& display, const std::string& id, double across, double down, int up = 0) {
    const std::string x = "DISPLAY=" + display.name() + " ";
    std::smatch m;
    const std::string geometry = run_capture(x + "xdotool getwindowgeometry " + id);
    if (!std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) return;
    const int w = std::stoi(m[1]), h = std::stoi(m[2]);
    run_capture(x + "xdotool mousemove --window " + id + " " + std::to_string(static_cast<int>(w * across)) + " " +
                std::to_string(static_cast<int>(h * down) - up) + " click 1");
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

// A rectangle [x0, x1) x [y0, y1) of a shot; empty when x1 <= x0.
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Alike but for a repaint's rounding: a glyph's or a knob's smoothed edge may come out a few
// levels apart, where a ring or its remains differ by far more.
bool same_pixel(const Pixels& a, const Pixels& b, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * a.width + x) * 3;
    if (i + 2 >= a.rgb.size() || i + 2 >= b.rgb.size()) return true;
    for (size_t c = i; c < i + 3; ++c)
        if (std::abs(static_cast<unsigned char>(a.rgb[c]) - static_cast<unsigned char>(b.rgb[c])) > 48) return false;
    return true;
}

// A pixel that differs between the shots as part of a line or an area: a ring, even a
// broken one, is lines two pixels wide; an icon's smoothed edge may move a lone pixel.
bool changed_at(const Pixels& a, const Pixels& b, int x, int y) {
    if (same_pixel(a, b, x, y)) return false;
    int around = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if ((dx || dy) && x + dx >= 0 && y + dy >= 0 && x + dx < a.width && y + dy < a.height)
                around += !same_pixel(a, b, x + dx, y + dy);
    return around >= 3;
}

// The smallest rectangle inside `within` that holds every pixel in which the shots differ.
Box changed_box(const Pixels& a, const Pixels& b, Box within) {
    Box out{within.x1, within.y1, within.x0, within.y0};
    for (int y = within.y0; y < within.y1 && y < a.height; ++y)
        for (int x = within.x0; x < within.x1 && x < a.width; ++x)
            if (changed_at(a, b, x, y)) {
                out.x0 = std::min(out.x0, x), out.y0 = std::min(out.y0, y);
                out.x1 = std::max(out.x1, x + 1), out.y1 = std::max(out.y1, y + 1);
            }
    return out;
}

// The longest run of rows, in any one column of `area`, whose pixel stands out from the
// pixels two to each side as a vertical line of one or two pixels does.
int longest_vertical_line(const Pixels& p, Box area) {
    const auto at = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(y) * p.width + x) * 3;
        return i + 2 < p.rgb.size() ? static_cast<unsigned char>(p.rgb[i]) + static_cast<unsigned char>(p.rgb[i + 1]) +
                                          static_cast<unsigned char>(p.rgb[i + 2])
                                    : 0;
    };
    int longest = 0;
    for (int x = std::max(area.x0, 3); x < area.x1 && x + 3 < p.width; ++x) {
        int run = 0;
        for (int y = area.y0; y < area.y1 && y < p.height; ++y) {
            const int self = at(x, y), left = std::max(at(x - 2, y), at(x - 3, y)), right = std::max(at(x + 2, y), at(x + 3, y));
            run = self > left + 30 && self > right + 30 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// How many pixels of `area`, outside `except`, differ between the shots.
size_t changed_outside(const Pixels& a, const Pixels& b, Box area, Box except) {
    size_t n = 0;
    for (int y = area.y0; y < area.y1 && y < a.height; ++y)
        for (int x = area.x0; x < area.x1 && x < a.width; ++x) n += !except.holds(x, y) && changed_at(a, b, x, y);
    return n;
}

// Kept beside the browser tests' shots of the window, for a person to look at.
void keep_screenshot(const fs::path& png, const std::string& name) {
    const fs::path dir = fs::path(TRELVO_SOURCE_DIR) / "web" / "test-results" / "window";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::copy_file(png, dir / name, fs::copy_options::overwrite_existing, ec);
}

// Follows one channel in the data directory `data`, creating it. `image` is JSON: a
// quoted address or null.
void follow_channel(const fs::path& data, const std::string& url, const std::string& title, const std::string& image) {
    fs::create_directories(data);
    std::ofstream(data / "channels.json") << R"([{"id": ")" << url << R"(", "title": ")" << title << R"(", "url": ")"
                                          << url << R"(", "description": null, "image": )" << image << "}]";
}

// A green square, as a channel's avatar that shows where its row is.
const std::string kGreenAvatar = R"("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='8' height='8'%3E)"
                                 R"(%3Crect width='8' height='8' fill='%2300c950'/%3E%3C/svg%3E")";
bool green(int r, int g, int b) { return near(r, 0) && near(g, 201) && near(b, 80); }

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
    follow_channel(home.path() / TRELVO_IDENTIFIER, "https://www.youtube.com/@green", "Green", kGreenAvatar);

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
        answered = shot.count(green) > 40;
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

// Until the page draws, the window shows the page's own black, never the theme's grey
// or an empty web view's white: no shot from the moment the window maps until the
// page has drawn its sidebar holds a light area (the page's own light pixels are its
// thin text, a small share of the window).
TEST_F(WindowTest, FromItsFirstFrameTheWindowShowsNoGroundLighterThanThePage) {
    TempDir home;
    HostProcess app(home.path(), isolated_env(home, display), TRELVO_APP_PATH);
    // Answers as soon as the window is mapped.
    const std::string ids = run_capture("DISPLAY=" + display.name() +
                                        " timeout 60 xdotool search --sync --onlyvisible --name '^Trelvo$' 2>/dev/null");
    const std::string window = ids.substr(0, ids.find('\n'));
    ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app.stderr_text();
    const auto light = [](int r, int g, int b) { return r > 100 && g > 100 && b > 100; };
    const auto zinc900 = [](int r, int g, int b) { return std::abs(r - 24) < 6 && std::abs(g - 24) < 6 && std::abs(b - 27) < 6; };
    bool drawn = false;
    int shots = 0;
    for (; shots < 120 && !drawn; ++shots) {
        const fs::path png = home.path() / ("first-" + std::to_string(shots) + ".png");
        const Pixels shot = screenshot(display, window, png);
        const size_t total = shot.rgb.size() / 3;
        ASSERT_GT(total, 0u) << "shot " << shots << " could not be taken";
        const size_t lighter = shot.count(light);
        EXPECT_LT(lighter, total / 50) << "shot " << shots << " is " << 100 * lighter / total << " % light";
        if (lighter >= total / 50) keep_screenshot(png, "window-first-frame.png");
        drawn = shot.count_in(0, 0, 256, shot.height, zinc900) > static_cast<size_t>(256 * shot.height / 2);
    }
    EXPECT_TRUE(drawn) << "the page never drew its sidebar in " << shots << " shots";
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
        dialog = dialog_titled(display, "Trelvo", window);
    }
    ASSERT_FALSE(dialog.empty()) << "no confirmation opened; stderr:\n" << app.stderr_text();
    EXPECT_NE(read_channels(data).find("@gone"), std::string::npos) << "removed before it was confirmed";

    click_in(display, dialog, 0.75, 1.0, 15);
    bool removed = false;
    for (int i = 0; i < 100 && !removed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        removed = read_channels(data).find("@gone") == std::string::npos;
    }
    EXPECT_TRUE(removed) << read_channels(data) << "\nstderr:\n" << app.stderr_text();
}

// Two videos of a followed channel whose addresses are files the test made, an
// H.264/AAC MP4 and an MP3, with no download on record: Play Video on each card opens
// the player, which reads the file into a blob that WebKit's media element (GStreamer)
// plays by itself. The page's element is watched from inside the page; the MP4's test
// pattern must show its magenta bar in the window. Each step waits for what the page
// reports, for as long as a slow build needs.
TEST_F(WindowTest, PlayerPlaysFilesReadIntoTheWindowsMediaElement) {
    using namespace std::chrono_literals;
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

    WatchedWindow window(home, display, fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window");
    ASSERT_FALSE(window.next("ready", 120s).is_null()) << window.story();
    const std::string x = "DISPLAY=" + display.name() + " ";
    const std::string id = run_capture(x + "xdotool search --onlyvisible --name '^Trelvo$' 2>/dev/null");
    const std::string xwindow = id.substr(0, id.find('\n'));

    const auto failure = [](const Json& r) { return r["probe"] == "error"; };
    struct Clip {
        const char* id;
        bool picture;
    };
    for (const Clip clip : {Clip{"clip0000001", true}, Clip{"clip0000002", false}}) {
        SCOPED_TRACE(clip.id);
        ASSERT_TRUE(window.click("[data-video-id=\"" + std::string(clip.id) + "\"] button[title=\"Play Video\"]"))
            << "no card\n" << window.story();
        const Json started =
            window.next([](const Json& r) { return r["probe"] == "loadstart" && r["src"].is_string(); }, 120s);
        ASSERT_FALSE(started.is_null()) << "the player gave the element no source\n" << window.story();
        EXPECT_TRUE(started["src"].get<std::string>().starts_with("blob:")) << started.dump();

        const Json moving = window.next(
            [&](const Json& r) { return failure(r) || (media_playing(r) && r["currentTime"].get<double>() > 0.25); },
            120s);
        ASSERT_FALSE(moving.is_null()) << "the file did not start playing by itself\n" << window.story();
        ASSERT_FALSE(failure(moving)) << "the element failed: " << moving.dump() << "\n" << window.story();
        const double from = moving["currentTime"].get<double>();
        const Json later = window.next(
            [&](const Json& r) { return failure(r) || r["probe"] == "pause" || r["probe"] == "ended" ||
                                        (media_playing(r) && r["currentTime"].get<double>() >= from + 1); },
            60s);
        ASSERT_FALSE(later.is_null()) << "playback did not go on from " << from << "\n" << window.story();
        ASSERT_TRUE(media_playing(later) && !failure(later)) << "playback stopped: " << later.dump() << "\n"
                                                           << window.story();
        if (clip.picture) {
            EXPECT_GT(later["frames"].get<int>(), moving["frames"].get<int>()) << "the picture did not change";
            const Pixels shot = screenshot(display, xwindow, home.path() / "player.png");
            EXPECT_GT(shot.count([](int r, int g, int b) { return near(r, 255) && g < 40 && near(b, 255); }), 2000u)
                << "the test pattern is not in the window";
        }
        ASSERT_TRUE(window.click("button[aria-label=\"Close\"]")) << window.story();
        ASSERT_FALSE(window.next("emptied", 60s).is_null()) << "closing did not empty the element\n" << window.story();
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

namespace {

bool red500(int r, int g, int b) { return near(r, 251) && near(g, 44) && near(b, 54); }

// A shot once the page has stopped changing inside `area` (its transitions have ended),
// or the last one taken.
Pixels settled(const VirtualDisplay& display, const std::string& window, const fs::path& png, Box area) {
    Pixels last = screenshot(display, window, png);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Pixels next = screenshot(display, window, png);
        if (changed_box(last, next, area).empty()) return next;
        last = std::move(next);
    }
    return last;
}

// The window, resized to `width` x `height` and laid out at that size; false when it
// never got there.
bool resize(const VirtualDisplay& display, const std::string& window, int width, int height) {
    const std::string x = "DISPLAY=" + display.name() + " ";
    run_capture(x + "xdotool windowsize " + window + " " + std::to_string(width) + " " + std::to_string(height));
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        const std::string info = run_capture(x + "xwininfo -id " + window);
        if (info.find("Width: " + std::to_string(width) + "\n") != std::string::npos &&
            info.find("Height: " + std::to_string(height) + "\n") != std::string::npos)
            return true;
    }
    return false;
}

// A library of two channels and a playlist: the first channel lists one video, whose
// address is the service's (it plays in the embedded player), the second lists nothing.
// `more`: further answers of the yt-dlp stand-in.
void write_library(const fs::path& home, const fs::path& data, const nlohmann::json& more = nlohmann::json::array()) {
    fs::create_directories(data);
    const auto followed = [](const std::string& id, const std::string& title) {
        const std::string url = "https://www.youtube.com/channel/" + id;
        return nlohmann::json{{"id", url}, {"title", title}, {"url", url}, {"description", nullptr},
                              {"image", nlohmann::json::parse(kGreenAvatar)}};
    };
    trelvo_test::write_text(data / "channels.json",
                            nlohmann::json::array({followed("UCa1a1a1a1a1a1a1a1a1a1a1", "First"),
                                                   followed("UCb2b2b2b2b2b2b2b2b2b2b2", "Second")})
                                .dump());
    const std::string list = "https://www.youtube.com/playlist?list=PLkeys";
    trelvo_test::write_text(data / "playlists.json",
                            nlohmann::json::array({{{"id", "PLkeys"}, {"title", "Mix"}, {"url", list},
                                                    {"description", nullptr}, {"thumbnail", nullptr},
                                                    {"video_count", 2}}})
                                .dump());
    trelvo_test::write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
    const nlohmann::json listing = {
        {"_type", "playlist"},
        {"channel", "First"},
        {"thumbnails", {{{"url", "data:,"}}}},
        {"entries", {{{"id", "keys0000001"}, {"title", "A video"}, {"url", "https://www.youtube.com/watch?v=keys0000001"}}}}};
    trelvo_test::write_text(home / "listing.json", listing.dump());
    nlohmann::json answers = nlohmann::json::array(
        {{{"args", trelvo_test::FakeYtDlp::listing_args("https://www.youtube.com/playlist?list=UUa1a1a1a1a1a1a1a1a1a1a1")},
          {"stdout_file", (home / "listing.json").string()}},
         trelvo_test::FakeYtDlp::answer_text(trelvo_test::FakeYtDlp::page_args("ytsearch10:popular"),
                                             R"({"_type": "playlist", "entries": []})")});
    answers.insert(answers.end(), more.begin(), more.end());
    trelvo_test::FakeYtDlp(data / "yt-dlp").respond(answers);
    // A caret that blinks would keep a focused field changing for ever.
    fs::create_directories(home / "config" / "gtk-3.0");
    trelvo_test::write_text(home / "config" / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-cursor-blink=false\n");
}

}  // namespace

// The application on the library of write_library.
class LibraryWindowTest : public WindowTest {
protected:
    // Starts it and resizes its window; check with ASSERT_NO_FATAL_FAILURE.
    void open(int width, int height) {
        write_library(home.path(), home.path() / TRELVO_IDENTIFIER);
        app = std::make_unique<HostProcess>(home.path(), isolated_env(home, display), TRELVO_APP_PATH);
        window = find_window(display, std::chrono::seconds(30));
        ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app->stderr_text();
        ASSERT_TRUE(resize(display, window, width, height));
    }
    TempDir home;
    std::unique_ptr<HostProcess> app;
    std::string window;
    const std::string x = "DISPLAY=" + display.name() + " ";
};

// At the window's smallest size every part of the page can still be used: the sidebar's
// list keeps room for its rows (the sidebar scrolls as a whole to what lies below it),
// and the browser view keeps its count selector and Go button inside the window.
TEST_F(LibraryWindowTest, AtItsSmallestSizeTheSidebarsListAndTheBrowsersToolbarStayUsable) {
    ASSERT_NO_FATAL_FAILURE(open(640, 480));

    // The selected All row's red line runs down its left edge; the channels' avatars stand
    // in the list below it.
    const fs::path png = home.path() / "small.png";
    Pixels shot;
    size_t line = 0, avatars = 0;
    for (int attempt = 0; attempt < 120 && !(line >= 50 && avatars >= 2 * 500); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shot = screenshot(display, window, png);
        line = shot.count_in(1, 0, 2, 480, red500);
        avatars = shot.count_in(0, 0, 256, 480, green);
    }
    keep_screenshot(png, "window-640x480.png");
    EXPECT_EQ(shot.width, 640);
    EXPECT_GE(line, 50u) << "the All row is cut to " << line << " px";
    EXPECT_GE(avatars, 2u * 500) << "the channels' rows are out of the list's view";

    // The Browser row is the last but one thing of the sidebar, scrolled to its end by the
    // wheel over its foot (over the list, the list would scroll instead). Pressed again
    // only when the view has not opened for a while: a press that lands once the sidebar
    // has moved would select another row.
    bool browsing = false;
    for (int attempt = 0; attempt < 60 && !browsing; ++attempt) {
        if (attempt % 6 == 0) {
            run_capture(x + "xdotool mousemove --window " + window + " 128 460 click --repeat 12 --delay 30 5");
            run_capture(x + "xdotool mousemove --window " + window + " 128 383 click 1 mousemove --window " + window +
                        " 450 400");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shot = screenshot(display, window, png);
        // The toolbar's grey runs across the top of the main area, where the grid is black.
        browsing = shot.count_in(300, 4, 640, 5, [](int r, int g, int b) {
            return std::abs(r - 24) < 6 && std::abs(g - 24) < 6 && std::abs(b - 27) < 6;
        }) > 300;
    }
    ASSERT_TRUE(browsing) << "the browser view did not open; stderr:\n" << app->stderr_text();
    shot = settled(display, window, png, Box{256, 0, 640, 480});
    keep_screenshot(png, "window-640x480-browser.png");
    const auto go_red = [](int r, int g, int b) { return near(r, 231) && g < 40 && b < 40; };
    EXPECT_GT(shot.count_in(256, 0, 640, 120, go_red), 200u) << "the Go button is out of the window";
    // The count selector is drawn beside it: its light figures on a dark box.
    EXPECT_GT(shot.count_in(420, 0, 640, 120, [](int r, int g, int b) { return r + g + b > 3 * 170; }), 10u);
}

// Tab through the sidebar, the settings dialog opened with the mouse and the player:
// at each stop what differs from the page at rest is one control's place, in a ring's
// colours; when the focus has left the sidebar every pixel of it is as at rest, and
// when it has gone round the dialog, every pixel but the first stop's.
TEST_F(LibraryWindowTest, EveryKeyboardStopShowsItsRingAndLeavesNothingBehind) {
    // Tall enough for the whole list, which would otherwise scroll under the focus.
    ASSERT_NO_FATAL_FAILURE(open(1200, 1000));
    const fs::path png = home.path() / "keys.png";
    const Box sidebar{0, 0, 256, 1000}, whole{0, 0, 1200, 1000};
    const auto ring = [](int r, int g, int b) { return (r > 235 && g > 235 && b > 235) || red500(r, g, b); };

    // At rest: both avatars and the grid's card shown, the pointer over nothing.
    run_capture(x + "xdotool mousemove --window " + window + " 1100 700");
    Pixels rest;
    for (int attempt = 0; attempt < 120; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rest = screenshot(display, window, png);
        if (rest.count_in(0, 0, 256, 1000, green) >= 2 * 500 && rest.count_in(256, 0, 1200, 400, [](int r, int g, int b) {
                return near(r, 39) && near(g, 39) && near(b, 42);
            }) > 1000)
            break;
    }
    rest = settled(display, window, png, whole);
    run_capture(x + "xdotool windowfocus --sync " + window);

    // Steps with Tab through `stops` controls inside `area`; at each, what differs from
    // `before` is one control's place and shows a ring's colours. Answers the first
    // stop's place and the last shot.
    const auto tab_through = [&](const Pixels& before, Box area, int stops, const std::string& where) {
        Box first;
        Pixels shot;
        for (int stop = 1; stop <= stops; ++stop) {
            SCOPED_TRACE(where + ", stop " + std::to_string(stop));
            run_capture(x + "xdotool key --clearmodifiers Tab");
            Box now;
            for (int i = 0; i < 20 && now.empty(); ++i) {
                shot = settled(display, window, png, area);
                now = changed_box(before, shot, area);
            }
            EXPECT_FALSE(now.empty()) << "nothing shows the focus";
            EXPECT_GT(shot.count_in(now.x0, now.y0, now.x1, now.y1, ring), 20u) << "no ring where the focus is";
            // A ring left behind by an earlier stop widens the changed place beyond one control.
            EXPECT_LE(now.y1 - now.y0, 90) << "more than one control's place changed";
            if (stop == 1) first = now;
        }
        return std::pair{first, shot};
    };

    // The offline switch, the add field, All, Ad-hoc, two channels and a playlist with
    // their two buttons each, the download field, Queue, Browser and Settings.
    tab_through(rest, sidebar, 17, "sidebar");
    keep_screenshot(png, "window-focus-settings-button.png");
    run_capture(x + "xdotool mousemove --window " + window + " 128 28 click 1 mousemove --window " + window + " 1100 700");
    Pixels left = settled(display, window, png, sidebar);
    for (int i = 0; i < 20 && !changed_box(rest, left, sidebar).empty(); ++i) left = settled(display, window, png, sidebar);
    EXPECT_EQ(changed_outside(rest, left, sidebar, Box{}), 0u) << "the sidebar kept marks of the focus";
    keep_screenshot(png, "window-focus-left.png");

    // Settings opened with the mouse: its close button, the directory field, Browse, the
    // switch, Update and Cancel (Delete and Save are disabled without a directory), then
    // round again to the close button, which Enter presses.
    run_capture(x + "xdotool mousemove --window " + window + " 127 966 click 1 mousemove --window " + window + " 5 5");
    Pixels dialog;
    for (int attempt = 0; attempt < 40; ++attempt) {
        dialog = settled(display, window, png, whole);
        if (changed_outside(rest, dialog, Box{400, 0, 800, 1000}, Box{}) > 10000) break;
    }
    const auto [close, round] = tab_through(dialog, whole, 7, "settings");
    keep_screenshot(png, "window-focus-settings.png");
    EXPECT_EQ(changed_outside(dialog, round, whole, close), 0u) << "the dialog kept marks of the focus";
    run_capture(x + "xdotool key --clearmodifiers Return");

    // The player of the card's video, opened with the mouse: its close button.
    run_capture(x + "xdotool mousemove --window " + window + " 420 100 mousemove --window " + window + " 395 103 click 1");
    Pixels player;
    for (int attempt = 0; attempt < 40; ++attempt) {
        player = settled(display, window, png, whole);
        if (player.count_in(900, 56, 1200, 57, [](int r, int g, int b) { return near(r, 39) && near(g, 39) && near(b, 42); }) >
            250)
            break;
    }
    tab_through(player, Box{0, 0, 1200, 56}, 1, "player");
    keep_screenshot(png, "window-focus-player.png");
}

// The application on the library of write_library in the watched window, which finds
// the page's controls for the test.
class WatchedLibraryTest : public WindowTest {
protected:
    // Starts it with `more` answers of the stand-in and a download folder; check with
    // ASSERT_NO_FATAL_FAILURE.
    void open(const nlohmann::json& more) {
        write_library(home.path(), data, more);
        fs::create_directories(videos);
        write_text(data / "settings.json",
                   Json{{"download_directory", videos.string()}, {"enable_quality_selection", false}}.dump());
        watched = std::make_unique<WatchedWindow>(home, display, fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window");
        ASSERT_FALSE(watched->next("ready", std::chrono::seconds(120)).is_null()) << watched->story();
    }
    TempDir home;
    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    const fs::path videos = home.path() / "videos";
    std::unique_ptr<WatchedWindow> watched;
    const std::string x = "DISPLAY=" + display.name() + " ";
};

// The stand-in fails the video's first download and lets the second through: the card
// of the failed entry says so, with the entry's error, and one click on it downloads
// the video again (the core keeps a failed entry until it is removed).
TEST_F(WatchedLibraryTest, AFailedDownloadsCardSaysSoAndOneClickDownloadsItAgain) {
    const std::string watch = "https://www.youtube.com/watch?v=keys0000001";
    const nlohmann::json fails = {
        {"operand", watch}, {"exit", 1}, {"steps", {{{"err", "ERROR: [youtube] keys0000001: HTTP Error 403: Forbidden"}}}}};
    // Slow enough for the card's queued state to be seen before it is downloaded.
    const nlohmann::json succeeds = {
        {"operand", watch}, {"exit", 0}, {"steps", {{{"sleep", 2}}, {{"write", "mp4"}, {"bytes", "video"}}}}};
    ASSERT_NO_FATAL_FAILURE(open(nlohmann::json::array({fails, succeeds})));
    const std::string card = "[data-video-id=\"keys0000001\"] ";

    ASSERT_TRUE(watched->click(card + "button[title=\"Download\"]")) << "no Download button\n" << watched->story();
    EXPECT_FALSE(watched->shown(card + "[data-failure]").is_null()) << "the card shows no failure\n" << watched->story();
    ASSERT_TRUE(watched->click(card + "button[title^=\"Download failed: \"][title*=\"HTTP Error 403\"]"))
        << "no button that says the download failed, with its error\n" << watched->story();
    EXPECT_FALSE(watched->shown(card + "[data-badge=\"queued\"]").is_null()) << "never shown queued\n" << watched->story();
    ASSERT_FALSE(watched->shown(card + "[data-badge=\"downloaded\"]").is_null())
        << "never shown downloaded\n" << watched->story();

    const Json queue = Json::parse(read_text(data / "queue.json"));
    ASSERT_EQ(queue.size(), 1u) << queue.dump();
    EXPECT_EQ(queue[0]["status"], "Completed") << queue.dump();
    // Both downloads were asked of yt-dlp: the failed one, and the one after the click.
    size_t downloads = 0;
    std::ifstream log(data / "fake-ytdlp.log");
    for (std::string line; std::getline(log, line);)
        if (!line.empty() && Json::parse(line).back() == watch) ++downloads;
    EXPECT_EQ(downloads, 2u);
}

// At the window's smallest size the sidebar scrolls, and its scroll bar stands where
// the settings dialog's panel lies over it: nothing of it may show through the panel.
TEST_F(WatchedLibraryTest, AtItsSmallestSizeTheOpenDialogCoversTheSidebarsScrollBar) {
    ASSERT_NO_FATAL_FAILURE(open(nlohmann::json::array()));
    const std::string window = find_window(display, std::chrono::seconds(30));
    ASSERT_TRUE(resize(display, window, 640, 480));
    // Laid out at that size: the sidebar's content is taller than the sidebar.
    for (int i = 0; i < 100; ++i) {
        const Json aside = watched->shown("aside");
        if (!aside.is_null() && aside["scrollHeight"].get<int>() > aside["clientHeight"].get<int>()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const fs::path png = home.path() / "dialog.png";
    // The bar is drawn at the sidebar's right edge (16rem) only once it has scrolled.
    const Pixels unscrolled = settled(display, window, png, Box{0, 0, 640, 480});
    run_capture(x + "xdotool mousemove --window " + window + " 128 460 click --repeat 3 --delay 30 5 mousemove --window " +
                window + " 600 470");
    const Box bar{256 - 16, 0, 256, 480};
    Pixels scrolled = settled(display, window, png, Box{0, 0, 640, 480});
    for (int i = 0; i < 20 && changed_box(unscrolled, scrolled, bar).empty(); ++i)
        scrolled = settled(display, window, png, Box{0, 0, 640, 480});
    ASSERT_GE(longest_vertical_line(scrolled, bar), 100) << "the sidebar shows no scroll bar to cover";

    watched->order({{"press", "aside button"}, {"text", "Settings"}});
    ASSERT_TRUE(watched->next("pressed", std::chrono::seconds(10)).value("found", false)) << watched->story();
    const Json panel = watched->shown("[role=\"dialog\"]");
    ASSERT_FALSE(panel.is_null()) << watched->story();
    // The panel lies over the bar's place: from 96 px to 544 px across, the window's height down.
    ASSERT_LT(panel["x"].get<int>() - panel["width"].get<int>() / 2, bar.x0) << panel.dump();
    const Pixels shot = settled(display, window, png, Box{0, 0, 640, 480});
    keep_screenshot(png, "window-640x480-settings.png");
    // The panel's own lines across that place run sideways, its text's strokes a line high.
    EXPECT_LT(longest_vertical_line(shot, bar), 24) << "a line crosses the dialog where the sidebar's scroll bar is";
}

// The page's own alert and confirm boxes come as dialogs of the application's window,
// titled with its name (WebKit's own are titled "JavaScript - " and the page's address),
// and what the user answers reaches the page: the clean-up's count among them.
TEST_F(WatchedLibraryTest, ThePagesAlertsAndConfirmationsComeTitledWithTheApplicationsName) {
    ASSERT_NO_FATAL_FAILURE(open(nlohmann::json::array()));
    const std::string window = find_window(display, std::chrono::seconds(30));
    ASSERT_FALSE(window.empty());
    const auto dialog = [&] {
        std::string id;
        for (int i = 0; i < 100 && id.empty(); ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100)))
            id = dialog_titled(display, "Trelvo", window);
        EXPECT_TRUE(run_capture(x + "xdotool search --onlyvisible --name '^JavaScript' 2>/dev/null").empty());
        return id;
    };
    struct Ask {
        const char* kind;
        double across;  // where the button pressed lies (Cancel left of OK)
        Json answer;
    };
    for (const Ask& ask : {Ask{"confirm", 0.75, true}, Ask{"confirm", 0.45, false}, Ask{"alert", 0.75, nullptr}}) {
        SCOPED_TRACE(std::string(ask.kind) + " answered " + ask.answer.dump());
        watched->order({{ask.kind, "Remove it?"}});
        const std::string id = dialog();
        ASSERT_FALSE(id.empty()) << "no dialog titled Trelvo\n" << watched->story();
        click_in(display, id, ask.across, 1.0, 15);
        const Json answered = watched->next("answered", std::chrono::seconds(10));
        ASSERT_FALSE(answered.is_null()) << "the page got no answer\n" << watched->story();
        EXPECT_EQ(answered["answer"], ask.answer);
    }

    // The clean-up in the settings dialog tells its count in the page's alert box.
    watched->order({{"press", "aside button"}, {"text", "Settings"}});
    ASSERT_TRUE(watched->next("pressed", std::chrono::seconds(10)).value("found", false)) << watched->story();
    // Enabled once the dialog has the saved folder.
    ASSERT_FALSE(watched->shown("button:enabled", "Delete Orphan Files (.part, .ytdl)").is_null()) << watched->story();
    ASSERT_TRUE(watched->click("button", "Delete Orphan Files (.part, .ytdl)")) << watched->story();
    const std::string told = dialog();
    ASSERT_FALSE(told.empty()) << "the clean-up's count came in no dialog titled Trelvo\n" << watched->story();
    click_in(display, told, 0.75, 1.0, 15);
    EXPECT_FALSE(watched->shown("button", "Delete Orphan Files (.part, .ytdl)").is_null()) << watched->story();
}

// A failed card's button pressed with Enter turns "Queued" under the keyboard's focus:
// the focus stays on it, with its ring, rather than falling to the page's body.
TEST_F(WatchedLibraryTest, AKeyboardRetryKeepsTheFocusOnTheCard) {
    const std::string watch = "https://www.youtube.com/watch?v=keys0000001";
    const nlohmann::json fails = {
        {"operand", watch}, {"exit", 1}, {"steps", {{{"err", "ERROR: [youtube] keys0000001: HTTP Error 403: Forbidden"}}}}};
    // Slow enough for the card's queued state to be looked at before it is downloaded.
    const nlohmann::json succeeds = {
        {"operand", watch}, {"exit", 0}, {"steps", {{{"sleep", 5}}, {{"write", "mp4"}, {"bytes", "video"}}}}};
    ASSERT_NO_FATAL_FAILURE(open(nlohmann::json::array({fails, succeeds})));
    const std::string card = "[data-video-id=\"keys0000001\"] ";
    ASSERT_TRUE(watched->click(card + "button[title=\"Download\"]")) << watched->story();
    ASSERT_FALSE(watched->shown(card + "[data-failure]").is_null()) << watched->story();

    // To the failed card's button from the one before it, with Tab, and Enter on it.
    watched->order({{"focus", card + "button[title=\"Play Video\"]"}});
    ASSERT_TRUE(watched->next("focused", std::chrono::seconds(10)).value("found", false)) << watched->story();
    const std::string window = find_window(display, std::chrono::seconds(30));
    run_capture(x + "xdotool windowfocus --sync " + window + " key --clearmodifiers Tab");
    ASSERT_FALSE(watched->shown(card + "button:focus-visible[title$=\". Download again\"]").is_null())
        << "Tab did not reach the failed card's button\n" << watched->story();
    run_capture(x + "xdotool key --clearmodifiers Return");
    EXPECT_FALSE(watched->shown(card + "button:focus-visible[title=\"Queued\"], " + card +
                                "button:focus-visible[title=\"Downloading...\"]")
                     .is_null())
        << "the queued button has not kept the focus\n" << watched->story();
    ASSERT_FALSE(watched->shown(card + "[data-badge=\"downloaded\"]").is_null()) << watched->story();
}

// An add that fails offline: the core's error, five lines of the sidebar, is shown
// whole, up to the host that could not be reached.
TEST_F(WatchedLibraryTest, TheAddFormsLongErrorIsShownWhole) {
    const std::string id = "c3c3c3c3c3c3c3c3c3c3c3";
    const std::string error =
        "ERROR: [youtube:tab] UU" + id +
        ": Unable to download API page: Could not resolve host: www.youtube.com\n";
    ASSERT_NO_FATAL_FAILURE(open(nlohmann::json::array(
        {FakeYtDlp::answer_text(FakeYtDlp::listing_args("https://www.youtube.com/playlist?list=UU" + id), "", 1, error)})));

    ASSERT_TRUE(watched->click("aside input")) << watched->story();
    const std::string window = find_window(display, std::chrono::seconds(30));
    run_capture(x + "xdotool windowfocus --sync " + window + " type --delay 10 'https://www.youtube.com/channel/UC" + id +
                "'");
    run_capture(x + "xdotool key --clearmodifiers Return");
    const Json alert = watched->shown("aside [role=\"alert\"]");
    ASSERT_FALSE(alert.is_null()) << "no error shown\n" << watched->story();
    EXPECT_GT(alert["height"].get<double>(), 4 * 16) << "the error takes no more than four lines";
    EXPECT_LE(alert["scrollHeight"].get<int>(), alert["clientHeight"].get<int>()) << "the error's box cuts it";
    EXPECT_LE(alert["y"].get<double>() + alert["height"].get<double>() / 2, 800) << "the error ends below the window";
}
