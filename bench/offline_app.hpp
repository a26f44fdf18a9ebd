#pragma once
// The application core in this process as it starts, kept off the network and off
// the video server's fixed port, so that a benchmark runs beside a running copy of
// the application: present tools keep the start-up checks from fetching anything
// (nothing runs them), and the video server takes any free port.
#include "app/config.hpp"
#include "app/lib.hpp"
#include "host_client.hpp"
#include "video_server/video_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace bench_app {

inline void offline_tools(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    for (const char* tool : {"yt-dlp", "ffmpeg"}) std::ofstream(data_dir / tool) << "";
    trelvo_lib::video_server::use_port_for_tests(0);
}

// A fresh data folder of its own; the application starts on it once the caller has
// put in what it needs.
struct OfflineApp {
    trelvo_test::TempDir home;
    std::filesystem::path data = home.path() / trelvo_lib::kIdentifier;
    std::optional<wvshell::App> app;

    OfflineApp() {
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        offline_tools(data);
    }

    // False when the context could not be built.
    bool start() {
        auto context = trelvo_lib::build_context();
        if (!context) return false;
        wvshell::Builder builder;
        trelvo_lib::configure(builder);
        app.emplace(builder.build(std::move(*context)));
        return true;
    }
};

}  // namespace bench_app
