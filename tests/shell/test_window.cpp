// The real executable in a real window: started under the test's X display with a
// temporary data home, looked at from outside with X tools.
#include "host_client.hpp"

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
    size_t count(auto pred) const {
        size_t n = 0;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            n += pred(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                      static_cast<unsigned char>(rgb[i + 2]));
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
void follow_channel(const fs::path& data, const std::string& handle, const std::string& image) {
    fs::create_directories(data);
    const std::string url = "https://www.youtube.com/@" + handle;
    std::ofstream(data / "channels.json") << R"([{"id": ")" << url << R"(", "title": ")" << handle << R"(", "url": ")"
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
    follow_channel(home.path() / TRELVO_IDENTIFIER, "Green",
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
    follow_channel(data, "Gone", "null");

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
    EXPECT_NE(read_channels(data).find("@Gone"), std::string::npos) << "removed before it was confirmed";

    std::smatch m;
    const std::string geometry = run_capture(x + "xdotool getwindowgeometry " + dialog);
    ASSERT_TRUE(std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
    const int w = std::stoi(m[1]), h = std::stoi(m[2]);
    run_capture(x + "xdotool mousemove --window " + dialog + " " + std::to_string(w * 3 / 4) + " " +
                std::to_string(h - 15) + " click 1");
    bool removed = false;
    for (int i = 0; i < 100 && !removed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        removed = read_channels(data).find("@Gone") == std::string::npos;
    }
    EXPECT_TRUE(removed) << read_channels(data) << "\nstderr:\n" << app.stderr_text();
}
