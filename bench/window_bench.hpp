#pragma once
// What the benchmarks that run a page in the application's real WebKit window share:
// the page ends a run by sending "bench_report" with its figures.
#include "app/lib.hpp"
#include "host_client.hpp"
#include "offline_app.hpp"
#include "video_server/video_server.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace window_bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Whether the private X server runs; says why not when it does not.
inline bool display_ready(const trelvo_test::VirtualDisplay& display, const char* bench) {
    if (display.ok()) return true;
    std::fprintf(stderr, "%s: Xvfb is not installed\n", bench);
    return false;
}

using bench_app::offline_tools;

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The application as it starts, then `extra` on the main thread, ending after `limit_s`
// seconds at the latest.
inline wvshell::Builder builder(int limit_s, std::function<void()> extra) {
    wvshell::Builder b;
    trelvo_lib::configure(b);
    b.setup([limit_s, extra = std::move(extra)](wvshell::AppHandle& app) {
        trelvo_lib::setup_app(app);
        extra();
        g_timeout_add_seconds(limit_s, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    });
    return b;
}

// Keeps the report's arguments and ends the window's loop; false for any other call.
inline bool take_report(wvshell::Invocation& call, wvshell::Json& report) {
    if (call.name != "bench_report") return false;
    report = std::move(call.args);
    call.reply.resolve_json_text("null");
    gtk_main_quit();
    return true;
}

// Runs the window until the page has reported; none (with the reason written) when it
// did not, or reported an error.
inline std::optional<wvshell::Json> run_until_report(wvshell::Builder& builder, wvshell::Context context,
                                                     const wvshell::Json& report, const char* bench) {
    if (builder.run(std::move(context)) != 0 || report.empty()) {
        std::fprintf(stderr, "%s: the page sent no report\n", bench);
        return std::nullopt;
    }
    if (report.contains("error")) {
        std::fprintf(stderr, "%s: the page failed: %s\n", bench, report["error"].dump().c_str());
        return std::nullopt;
    }
    return report;
}

}  // namespace window_bench
