// A command from the page against a bare script-message echo, side by side in one
// real WebKit window on a private Xvfb. The page comes from the application's own
// origin and times, round after round, sequential calls of:
//   echo          a script-message handler with reply in the page's own world,
//                 answered at once on the main thread (the floor);
//   instant       a command the bench answers at once on the main thread: the
//                 bridge's relay without the runtime;
//   pool_answer   a command the bench answers from the blocking pool with the
//                 same answer as get_settings, written once beforehand: the relay
//                 and the two thread hand-offs, without the dispatcher and the file;
//   get_settings  the real command through the dispatcher, which reads a real
//                 settings.json on the blocking pool.
// Each adds one step to the one before, which is its floor: the relay, then the two
// hand-offs, then the dispatcher with its read. It prints the median cost per call of
// each, its median ratio to the echo and to its floor (a floor above the figure it
// bounds is a fault of the bench, and said so).
// Usage: bench_bridge [calls per round = 1000] [rounds = 15]
#include "app/config.hpp"
#include "app/lib.hpp"
#include "host_client.hpp"
#include "json/json_record.hpp"
#include "library/settings.hpp"
#include "page_assets.hpp"
#include "video_server/video_server.hpp"
#include "window_bench.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using wvshell::Json;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const { invoke } = window.__WVSHELL__;
  const echo = window.webkit.messageHandlers.bench_echo;
  const message = JSON.stringify({ cmd: 'get_settings', args: {} });
  const variants = {
    echo: () => echo.postMessage(message),
    instant: () => invoke('bench_instant', {}),
    pool_answer: () => invoke('bench_pool_answer', {}),
    get_settings: () => invoke('get_settings', {}),
  };
  const perCall = {};
  for (const [name, call] of Object.entries(variants)) {
    perCall[name] = [];
    for (let i = 0; i < 100; i++) await call();  // warm-up: code paths compiled, threads started
  }
  // Interleaved rounds, so that a slow spell of the machine falls on every variant alike.
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, call] of Object.entries(variants)) {
      const start = performance.now();
      for (let i = 0; i < CALLS; i++) await call();
      perCall[name].push((performance.now() - start) * 1000 / CALLS);
    }
  }
  const checks = { echo: await variants.echo(), settings: await invoke('get_settings', {}), pool: await variants.pool_answer() };
  await invoke('bench_report', { perCall, checks });
})().catch((e) => window.__WVSHELL__.invoke('bench_report', { error: String(e) }));
</script></body></html>)HTML";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

using window_bench::median;

// get_settings' answer, as the page's settings.json makes it; written once, before any call.
std::string& settings_answer() {
    static std::string text;
    return text;
}

// The floor: answered on the main thread with the message itself, before anything else runs.
gboolean echo_at_once(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

void add_echo_handler() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(child));
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_echo", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::bench_echo", G_CALLBACK(echo_at_once), nullptr);
    }
    g_list_free(windows);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    if (calls <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_bridge [calls per round (1000)] [rounds (15)]\n");
        return 2;
    }
    trelvo_test::VirtualDisplay display;
    if (!window_bench::display_ready(display, "bench_bridge")) return 1;
    trelvo_test::TempDir home;
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"DISPLAY", display.name()},
             {"HOME", home.path().string()},
             {"XDG_DATA_HOME", home.path().string()},
             {"XDG_CACHE_HOME", (home.path() / "cache").string()},
             {"XDG_CONFIG_HOME", (home.path() / "config").string()}})
        setenv(name.c_str(), value.c_str(), 1);
    const fs::path data = home.path() / trelvo_lib::kIdentifier;
    fs::create_directories(data);
    const Json settings = {{"download_directory", (home.path() / "videos").string()}, {"enable_quality_selection", true}};
    std::ofstream(data / "settings.json") << settings.dump(2);
    window_bench::offline_tools(data);

    auto store = trelvo_lib::SettingsStore::create_in(data);
    auto stored = store ? (*store)->get_settings() : trelvo_lib::Result<trelvo_lib::Settings>(std::unexpected(store.error()));
    if (!stored) {
        std::fprintf(stderr, "bench_bridge: %s\n", stored.error().message.c_str());
        return 1;
    }
    settings_answer() = trelvo_lib::to_compact_json(*stored);

    auto context = trelvo_lib::build_context();
    if (!context) {
        std::fprintf(stderr, "bench_bridge: %s\n", context.error().message.c_str());
        return 1;
    }
    std::string page = kPage;
    replace_all(page, "ROUNDS", std::to_string(rounds));
    replace_all(page, "CALLS", std::to_string(calls));
    const trelvo_test::PageAssets assets(page);
    context->assets = assets.table();

    Json report;
    auto builder = window_bench::builder(600, [] { add_echo_handler(); });
    builder.invoke_handler([&report](const wvshell::AppHandle& app, wvshell::Invocation& call) {
            if (call.name == "bench_instant") {
                call.reply.resolve_json_text("null");
                return true;
            }
            if (call.name == "bench_pool_answer") {
                boost::asio::post(app.runtime().blocking_pool(),
                                  [reply = call.reply] { reply.resolve_json_text(settings_answer()); });
                return true;
            }
            return window_bench::take_report(call, report) || trelvo_lib::dispatch_command(app, call);
        });
    if (!window_bench::run_until_report(builder, std::move(*context), report, "bench_bridge")) return 1;
    // A fast answer that is wrong measures nothing.
    if (report["checks"]["settings"] != settings || report["checks"]["pool"] != settings ||
        Json::parse(report["checks"]["echo"].get<std::string>()) != Json{{"cmd", "get_settings"}, {"args", Json::object()}}) {
        std::fprintf(stderr, "bench_bridge: wrong answers: %s\n", report["checks"].dump().c_str());
        return 1;
    }
    // The machine's load drifts between rounds; within one round the variants ran side
    // by side, so each round's ratio to its own echo is the steadier figure.
    const auto echo = report["perCall"]["echo"].get<std::vector<double>>();
    std::printf("Bridge round trips in one WebKit window: %d rounds of %d sequential calls\n", rounds, calls);
    std::printf("  %-13s %14s %22s %28s\n", "", "median per call", "median ratio to echo", "median ratio to its floor");
    const auto ratios_to = [&](const std::vector<double>& costs, const std::vector<double>& floor) {
        std::vector<double> ratios;
        for (size_t i = 0; i < costs.size() && i < floor.size(); ++i) ratios.push_back(costs[i] / floor[i]);
        return median(ratios);
    };
    const char* floor_name = nullptr;
    for (const char* name : {"echo", "instant", "pool_answer", "get_settings"}) {
        const auto costs = report["perCall"][name].get<std::vector<double>>();
        std::printf("  %-13s %11.1f us %19.2f x", name, median(costs), ratios_to(costs, echo));
        if (floor_name) {
            const double ratio = ratios_to(costs, report["perCall"][floor_name].get<std::vector<double>>());
            std::printf(" %18.2f x (%s)", ratio, floor_name);
            if (ratio < 1) {
                std::printf("  FAULT OF THE BENCH: the floor is slower than the figure");
            }
        }
        std::printf("\n");
        floor_name = name;
    }
    return 0;
}
