// The settings dialog in the real window: its Browse button opens the native folder
// chooser, and a cancelled chooser leaves the directory the dialog shows as it was.
#include "host_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace trelvo_test;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    HostProcess app(home.path(),
                    {{"DISPLAY", display.name()},
                     {"HOME", home.path().string()},
                     {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                     {"XDG_CONFIG_HOME", (home.path() / "config").string()}},
                    TRELVO_APP_PATH);
    const fs::path settings = app.data_dir() / "settings.json";
    fs::create_directories(app.data_dir());
    std::ofstream(settings) << Json{{"download_directory", kept.string()}, {"enable_quality_selection", false}}.dump();
    const std::string before = read_text(settings);

    const std::string x = "DISPLAY=" + display.name() + " ";
    std::string window;
    for (int i = 0; i < 150 && window.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        window = window_titled(x, "Trelvo");
    }
    ASSERT_FALSE(window.empty()) << "no window titled Trelvo; stderr:\n" << app.stderr_text();

    // "Settings" sits at the foot of the sidebar and "Browse" beside the directory field
    // of the centred dialog (see their layouts). Both are pressed until the chooser opens,
    // since the page may still be starting; a press of Browse while no dialog is open
    // falls on the empty video grid.
    auto click = [&](int left, int top) {
        run_capture(x + "xdotool mousemove --window " + window + " " + std::to_string(left) + " " +
                    std::to_string(top) + " click 1");
    };
    std::string chooser;
    for (int attempt = 0; attempt < 60 && chooser.empty(); ++attempt) {
        click(127, 766);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        click(787, 206);
        for (int i = 0; i < 10 && chooser.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            chooser = window_titled(x, "Select Download Directory");
        }
    }
    ASSERT_FALSE(chooser.empty()) << "no folder chooser opened; stderr:\n" << app.stderr_text();

    run_capture(x + "xdotool windowfocus --sync " + chooser + " key --clearmodifiers Escape");
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = window_titled(x, "Select Download Directory").empty();
    }
    ASSERT_TRUE(closed) << "the chooser stayed open";

    // Save writes the directory the dialog shows: still the one it opened with.
    std::ofstream(settings, std::ios::trunc) << "{}";
    click(773, 679);
    std::string after;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = read_text(settings);
        if (after != "{}") break;
    }
    const Json saved = Json::parse(after.empty() ? "{}" : after);
    EXPECT_EQ(saved.value("download_directory", Json()), Json(kept.string())) << after << "\n" << before;
    EXPECT_EQ(saved.value("enable_quality_selection", Json()), Json(false)) << after;
}
