// The settings dialog in the real window: its Browse button opens the native folder
// chooser, and a cancelled chooser leaves the directory the dialog shows as it was.
#include "host_client.hpp"
#include "test_ytdlp_support.hpp"
#include "watched_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The first visible top-level window whose title is exactly `title`, or empty.
std::string window_titled(const std::string& x, const std::string& title) {
    const std::string ids = run_capture(x + "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
}

}  // namespace

TEST(SettingsWindow, BrowseOpensTheNativeChooserAndCancellingKeepsTheDirectory) {
    VirtualDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not installed";
    TempDir home;
    const fs::path kept = home.path() / "kept videos";
    fs::create_directories(kept);
    const fs::path data = home.path() / TRELVO_IDENTIFIER;
    const fs::path settings = data / "settings.json";
    fs::create_directories(data);
    write_text(data / "ffmpeg", "");  // keeps the start-up check off the network
    std::ofstream(settings) << Json{{"download_directory", kept.string()}, {"enable_quality_selection", false}}.dump();
    const std::string before = read_text(settings);

    WatchedWindow window(home, display, fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window");
    ASSERT_FALSE(window.next("ready", 120s).is_null()) << window.story();
    const std::string x = "DISPLAY=" + display.name() + " ";

    // Each control is pressed once the page shows it; the chooser is a window of its own.
    ASSERT_TRUE(window.click("aside button", "Settings")) << "no Settings button\n" << window.story();
    ASSERT_TRUE(window.click("button[title=\"Browse\"]")) << "the dialog did not open\n" << window.story();
    std::string chooser;
    for (int i = 0; i < 600 && chooser.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        chooser = window_titled(x, "Select Download Directory");
    }
    ASSERT_FALSE(chooser.empty()) << "no folder chooser opened\n" << window.story();

    run_capture(x + "xdotool windowfocus --sync " + chooser + " key --clearmodifiers Escape");
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = window_titled(x, "Select Download Directory").empty();
    }
    ASSERT_TRUE(closed) << "the chooser stayed open";

    // Save writes the directory the dialog shows: still the one it opened with.
    std::ofstream(settings, std::ios::trunc) << "{}";
    ASSERT_TRUE(window.click("button", "Save")) << window.story();
    std::string after;
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(100ms);
        after = read_text(settings);
        if (after != "{}") break;
    }
    const Json saved = Json::parse(after.empty() ? "{}" : after);
    EXPECT_EQ(saved.value("download_directory", Json()), Json(kept.string())) << after << "\n" << before;
    EXPECT_EQ(saved.value("enable_quality_selection", Json()), Json(false)) << after;
}
