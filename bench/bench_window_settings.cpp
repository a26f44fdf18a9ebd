// The settings dialog of the application's real WebKit window on a private Xvfb: from
// a click on the sidebar's "Settings" to the first frame on the X server that shows
// the dialog's panel, for the first opening after start and for a second one. The
// click is sent and the screen is read by this process (XTest, then a small strip of
// the window read every millisecond), so the figure is what a user would see, and it
// can be taken of any build's watched window (tests/programs/player_window): give
// other builds' programs as arguments and every build runs, in turns, in each round.
// The floor is the second opening: the same dialog drawn again, nothing done for the
// first time. Aim: both openings within 100 ms.
// Usage: bench_window_settings [rounds = 5] [other player_window ...]
#include "app/config.hpp"
#include "host_client.hpp"
#include "watched_window.hpp"
#include "window_bench.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trelvo_test::Json;

// The screen of the private display, read and clicked from this process.
class XScreen {
public:
    explicit XScreen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~XScreen() {
        if (display_) XCloseDisplay(display_);
    }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;
    bool ok() const { return display_ != nullptr; }

    // Where the window's (0, 0) lies on the screen.
    std::optional<std::pair<int, int>> origin(unsigned long window) {
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
            return std::nullopt;
        return std::pair{x, y};
    }

    // Sends a press and release of the first button at (x, y) of the screen; the time
    // it left for the server.
    Clock::time_point click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(50ms);  // the pointer's arrival is not what is measured
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
        const auto sent = Clock::now();
        XSync(display_, False);
        return sent;
    }

    void move(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }

    // Whether every pixel of the vertical strip x, [y0, y1) of the screen is near `rgb`.
    bool strip_is(int x, int y0, int y1, unsigned long rgb) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y0, 1, y1 - y0, AllPlanes, ZPixmap);
        if (!image) return false;
        bool all = true;
        for (int y = 0; y < y1 - y0 && all; ++y) {
            const unsigned long p = XGetPixel(image, 0, y);
            for (int shift : {0, 8, 16})
                all = all && std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((rgb >> shift) & 0xff)) <= 6;
        }
        XDestroyImage(image);
        return all;
    }

private:
    Display* display_;
};

// The panel's grey 900, and the black of the grid that it covers.
constexpr unsigned long kPanel = 0x18181b;
constexpr unsigned long kBlack = 0x000000;

struct Openings {
    double first_ms = -1, second_ms = -1;
};

// Waits until the strip shows `rgb`, reading it about every millisecond; the time it
// first did, or none after `limit`.
std::optional<Clock::time_point> until_strip(XScreen& screen, int x, int y0, int y1, unsigned long rgb,
                                             std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (screen.strip_is(x, y0, y1, rgb)) return Clock::now();
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// One start of `program` in a fresh home: the dialog opened, closed and opened again.
std::optional<Openings> run_once(const trelvo_test::VirtualDisplay& display, XScreen& screen, const fs::path& program) {
    trelvo_test::TempDir home;
    const fs::path data = home.path() / trelvo_lib::kIdentifier;
    fs::create_directories(data);
    // Present tools keep the start-up checks off the network.
    for (const char* tool : {"yt-dlp", "ffmpeg"}) std::ofstream(data / tool) << "";
    trelvo_test::WatchedWindow window(home, display, program);
    if (window.next("ready", 120s).is_null()) {
        std::fprintf(stderr, "bench_window_settings: %s did not start\n%s", program.c_str(), window.story().c_str());
        return std::nullopt;
    }
    const std::string ids = trelvo_test::run_capture("DISPLAY=" + display.name() +
                                                     " xdotool search --onlyvisible --name '^Trelvo$' 2>/dev/null");
    const auto at = ids.empty() ? std::nullopt : screen.origin(std::stoul(ids));
    const Json button = window.shown("aside button", "Settings");
    if (!at || button.is_null()) {
        std::fprintf(stderr, "bench_window_settings: no Settings button\n%s", window.story().c_str());
        return std::nullopt;
    }
    // A strip in the panel's left padding, beside the middle of the window (1200 x 800),
    // where the page at rest shows the grid's black.
    const int strip_x = at->first + 600 - 216, top = at->second + 350, bottom = at->second + 450;
    const auto open = [&]() -> double {
        const auto sent = screen.click(at->first + button["x"].get<int>(), at->second + button["y"].get<int>());
        const auto shown = until_strip(screen, strip_x, top, bottom, kPanel, 20s);
        return shown ? std::chrono::duration<double, std::milli>(*shown - sent).count() : -1;
    };
    const auto close = [&] {
        const Json cancel = window.shown("button", "Cancel");
        if (cancel.is_null()) return false;
        screen.click(at->first + cancel["x"].get<int>(), at->second + cancel["y"].get<int>());
        screen.move(at->first + 1100, at->second + 700);
        return until_strip(screen, strip_x, top, bottom, kBlack, 20s).has_value();
    };
    // A user reaches for Settings once the window has shown its first lists.
    if (!until_strip(screen, strip_x, top, bottom, kBlack, 60s)) {
        std::fprintf(stderr, "bench_window_settings: the page never showed\n");
        return std::nullopt;
    }
    std::this_thread::sleep_for(3s);
    Openings o;
    o.first_ms = open();
    if (o.first_ms < 0 || !close()) {
        std::fprintf(stderr, "bench_window_settings: the dialog did not open and close\n%s", window.story().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    o.second_ms = open();
    if (o.second_ms < 0) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<fs::path> programs{fs::path(TRELVO_TEST_TOOLS_DIR) / "player_window"};
    for (int i = 2; i < argc; ++i) programs.emplace_back(argv[i]);
    trelvo_test::VirtualDisplay display;
    if (!window_bench::display_ready(display, "bench_window_settings")) return 1;
    XScreen screen(display.name());
    if (!screen.ok()) {
        std::fprintf(stderr, "bench_window_settings: cannot open the display\n");
        return 1;
    }
    std::map<size_t, std::vector<Openings>> runs;
    for (int round = 0; round < rounds; ++round) {
        // Taking turns at going first, so a slow spell of the machine falls on every build alike.
        for (size_t k = 0; k < programs.size(); ++k) {
            const size_t p = (k + round) % programs.size();
            auto o = run_once(display, screen, programs[p]);
            if (!o) return 1;
            runs[p].push_back(*o);
        }
    }
    std::printf("Settings dialog, click to first frame on the X server, median of %d starts (aim: <= 100 ms)\n", rounds);
    for (size_t p = 0; p < programs.size(); ++p) {
        std::vector<double> first, second;
        double worst = 0;
        for (const auto& o : runs[p]) {
            first.push_back(o.first_ms);
            second.push_back(o.second_ms);
            worst = std::max(worst, o.first_ms);
        }
        const double f = window_bench::median(first), s = window_bench::median(second);
        std::printf("  %s\n    first opening %7.1f ms (worst %7.1f), second opening (floor) %6.1f ms; first/floor %.1fx\n",
                    programs[p].c_str(), f, worst, s, s > 0 ? f / s : 0.0);
    }
    return 0;
}
