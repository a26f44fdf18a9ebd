// The application's own page in its real WebKit window on a private Xvfb, with a
// library of 50 channels of 200 videos (from the video-list cache) side by side
// with an empty library, in alternating rounds. For each it prints:
//   quiet after   when, from the page's start, the last main-thread stretch over
//                 100 ms ended (a timer that should fire every few ms is late by the
//                 stretch), and the longest stretch in the first 12 s;
//   typed         from a key sent to the X server (xdotool) into the sidebar's field
//                 to the frame after the character is in it, median of 15 (wall-clock
//                 times of the core and the page set side by side; the key's time is
//                 xdotool's start plus what a run of it without the key takes).
// Aims: typed with the library within 1.5x of empty, quiet within 2 s.
// Usage: bench_window_grid [rounds = 3]
#include "app/config.hpp"
#include "app/lib.hpp"
#include "host_client.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "video_server/video_server.hpp"
#include "window_bench.hpp"

#include <boost/asio/post.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using wvshell::Json;

constexpr int kChannels = 50;
constexpr int kPerChannel = 200;
constexpr int kKeys = 15;

// Runs in the page's world from its first line: records late timers and key-to-frame times.
constexpr const char* kProbe = R"JS((() => {
  if (window.top !== window) return;
  const stretches = [];
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 100) stretches.push([last, now]);
    last = now;
    setTimeout(tick, 4);
  };
  setTimeout(tick, 4);
  // Wall-clock times, to set beside those of the key presses taken in the core.
  const shown = [];
  document.addEventListener('input', () => {
    requestAnimationFrame(() => setTimeout(() => shown.push(performance.timeOrigin + performance.now()), 0));
  }, true);
  window.addEventListener('load', async () => {
    const { invoke } = window.__WVSHELL__;
    try {
      await new Promise((resolve) => setTimeout(resolve, 12000));
      const settled = stretches.slice();
      const cards = document.querySelectorAll('[data-video-id]').length;
      const field = document.querySelector('aside input');
      field.focus();
      const pressed = [];
      for (let i = 0; i < KEYS; i++) {
        pressed.push(await invoke('bench_key', {}));
        await new Promise((resolve) => setTimeout(resolve, 300));
      }
      await invoke('bench_report', { stretches: settled, pressed, shown, cards, text: field.value });
    } catch (e) {
      await invoke('bench_report', { error: String(e) });
    }
  });
})();)JS";

using window_bench::median;

void prepare_library(const fs::path& data, int per_channel) {
    auto store = trelvo_lib::Store::create_in(data);
    auto cache = trelvo_lib::VideoCache::create_in(data);
    if (!store || !cache) return;
    for (int c = 0; per_channel > 0 && c < kChannels; ++c) {
        const std::string url = "https://www.youtube.com/channel/UCbench" + std::to_string(c);
        (void)(*store)->save_channel({url, "Bench channel " + std::to_string(c), url, std::nullopt, std::nullopt});
        std::vector<trelvo_lib::Video> videos;
        for (int i = 0; i < per_channel; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "b%03dv%06d", c, i);
            char day[32];
            std::snprintf(day, sizeof day, "2020-%02d-%02dT00:00:00+00:00", 1 + i % 12, 1 + (i + c) % 28);
            videos.push_back({id, "Bench video " + std::to_string(i) + " of channel " + std::to_string(c),
                              std::string("https://www.youtube.com/watch?v=") + id, std::nullopt, day,
                              "data:image/gif;base64,R0lGODlhAQABAAAAACw="});
        }
        (void)(*cache)->cache_videos(url, videos);
    }
}

void add_probe(WebKitWebView* view) {
    std::string probe = kProbe;
    probe.replace(probe.find("KEYS"), 4, std::to_string(kKeys));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The page may have started before the probe was in place: start it again with it.
    webkit_web_view_reload(view);
}

WebKitWebView* the_view() {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !view; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
}

// One application run in this process: prints its report as one JSON line.
int child(int per_channel) {
    const char* home = std::getenv("XDG_DATA_HOME");
    const fs::path data = fs::path(home) / trelvo_lib::kIdentifier;
    fs::create_directories(data);
    window_bench::offline_tools(data);
    prepare_library(data, per_channel);
    auto context = trelvo_lib::build_context();
    if (!context) {
        std::fprintf(stderr, "bench_window_grid: %s\n", context.error().message.c_str());
        return 1;
    }
    Json report;
    auto builder = window_bench::builder(120, [] { if (auto* view = the_view()) add_probe(view); });
    builder.invoke_handler([&report](const wvshell::AppHandle& app, wvshell::Invocation& call) {
            if (call.name == "bench_key") {
                // Keys go to the window under the pointer: no window manager gives focus.
                boost::asio::post(app.runtime().blocking_pool(), [reply = call.reply] {
                    using Clock = std::chrono::system_clock;
                    // The time xdotool takes to start and move the pointer, run alone just
                    // before, is added to the time it is started: about when the key is sent.
                    const auto idle_start = Clock::now();
                    const int moved = std::system("xdotool mousemove 128 28 >/dev/null 2>&1");
                    const auto start_cost = Clock::now() - idle_start;
                    const auto started = Clock::now();
                    const int status = std::system("xdotool mousemove 128 28 key x >/dev/null 2>&1");
                    const auto sent = (started + start_cost).time_since_epoch();
                    if (moved == 0 && status == 0)
                        reply.resolve(Json(std::chrono::duration<double, std::milli>(sent).count()));
                    else reply.reject("xdotool failed");
                });
                return true;
            }
            return window_bench::take_report(call, report) || trelvo_lib::dispatch_command(app, call);
        });
    if (!window_bench::run_until_report(builder, std::move(*context), report, "bench_window_grid")) return 1;
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    return 0;
}

struct Figures {
    double quiet_ms = 0, longest_ms = 0, typed_ms = 0;
    int cards = 0;
};

std::optional<Figures> run_once(const trelvo_test::VirtualDisplay& display, const char* self, int per_channel) {
    trelvo_test::TempDir home;
    trelvo_test::HostProcess app(home.path(),
                                 {{"DISPLAY", display.name()},
                                  {"HOME", home.path().string()},
                                  {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                  {"XDG_CONFIG_HOME", (home.path() / "config").string()}},
                                 self, {"--child", std::to_string(per_channel)});
    // The application writes its own lines too; the report is the one JSON object.
    std::string line;
    const bool answered = app.wait_lines(
        [&](const auto& lines) {
            for (const auto& l : lines)
                if (l.starts_with('{')) line = l;
            return !line.empty();
        },
        std::chrono::seconds(150));
    if (!answered) {
        std::fprintf(stderr, "bench_window_grid: no report: %s\n", app.stderr_text().c_str());
        return std::nullopt;
    }
    const Json report = Json::parse(line, nullptr, false);
    if (report.is_discarded() || report.contains("error") || report["shown"].size() != kKeys ||
        report["text"] != std::string(kKeys, 'x')) {
        std::fprintf(stderr, "bench_window_grid: bad report: %s\n", line.c_str());
        return std::nullopt;
    }
    Figures f;
    for (const auto& stretch : report["stretches"]) {
        f.quiet_ms = std::max(f.quiet_ms, stretch[1].get<double>());
        f.longest_ms = std::max(f.longest_ms, stretch[1].get<double>() - stretch[0].get<double>());
    }
    std::vector<double> typed;
    for (int i = 0; i < kKeys; ++i) typed.push_back(report["shown"][i].get<double>() - report["pressed"][i].get<double>());
    f.typed_ms = median(typed);
    f.cards = report["cards"].get<int>();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(std::atoi(argv[2]));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: bench_window_grid [rounds (3)]\n");
        return 2;
    }
    trelvo_test::VirtualDisplay display;
    if (!window_bench::display_ready(display, "bench_window_grid")) return 1;
    std::map<int, std::vector<Figures>> figures;
    for (int round = 0; round < rounds; ++round) {
        // Taking turns at going first, so a slow spell of the machine falls on both alike.
        for (int per_channel : round % 2 ? std::vector{kPerChannel, 0} : std::vector{0, kPerChannel}) {
            auto f = run_once(display, argv[0], per_channel);
            if (!f) return 1;
            figures[per_channel].push_back(*f);
        }
    }
    const auto med = [](const std::vector<Figures>& list, double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : list) v.push_back(f.*field);
        return median(v);
    };
    std::printf("The page in one WebKit window on Xvfb, median of %d rounds (aims: typed <= 1.5x empty, quiet <= 2000 ms)\n",
                rounds);
    for (int per_channel : {0, kPerChannel}) {
        const auto& list = figures[per_channel];
        std::printf("  %-22s %4d cards in the document: quiet after %6.0f ms (longest stretch %5.0f ms), typed %5.1f ms\n",
                    per_channel ? "10,000 videos in All" : "empty library", list.front().cards,
                    med(list, &Figures::quiet_ms), med(list, &Figures::longest_ms), med(list, &Figures::typed_ms));
    }
    std::printf("  typed, 10,000 videos / empty: %.2fx\n",
                med(figures[kPerChannel], &Figures::typed_ms) / med(figures[0], &Figures::typed_ms));
    return 0;
}
