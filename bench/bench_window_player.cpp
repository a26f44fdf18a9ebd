// Downloaded files played by the media element of the application's real WebKit window
// on a private Xvfb, each from Trelvo's video server beside Debian's nginx serving the
// same file on loopback; and each opened as a user opens it, by Play on its card in the
// grid, in the page's own player. A short 1080p MP4 within the player's bound for a file
// read into the page (4 MiB; a larger one it streams) is also played from a blob of the
// whole file read into the page, beside the server and nginx on the same file. For each:
//   first frame   from the source being set to the first frame shown (for the MP3, to
//                 the time line moving); for the blob, from the start of the file read;
//                 for the player, from the click on Play;
//   overlay       for the player only: from the click to the frame that draws its overlay,
//                 beside its floor: the same wait for the frame that draws a plain black
//                 layer over the window, measured just before the click;
//   seek          from setting the time to 80 % of the duration to "seeked";
//   web process   the page's web process's resident memory 5 s into playback.
// Every run is a fresh application (a fresh web process, its media framework set up
// before the clock starts); the sources take turns in interleaved rounds, and the
// figures are medians. A source that never shows a frame or never ends its seek (10 s)
// counts as failed in that round.
// Usage: bench_window_player [rounds = 3]
#include "app/config.hpp"
#include "app/lib.hpp"
#include "app_window.hpp"
#include "bench_support.hpp"
#include "host_client.hpp"
#include "library/downloads.hpp"
#include "player_clips.hpp"
#include "window_bench.hpp"

#include <cmath>
#include <cstdio>
#include <map>

namespace {

namespace fs = std::filesystem;
using wvshell::Json;

constexpr const char* kVideoId = "benchclip01";

// The most the player reads into the page to play from memory (PLAYABLE_FROM_MEMORY_BYTES
// of its page); a larger file it never plays from a blob, so a blob row of one measures
// nothing the player does.
constexpr std::uintmax_t kPlayableFromMemory = 4 * 1024 * 1024;

// Ten seconds of 1080p H.264/AAC at 2.5 Mbit/s: about 3.3 MB, near that bound, so its
// row tells whether a file as large as the player takes into the page plays and seeks
// from there; long enough to be playing still when it is sought.
const trelvo_test::ClipRecipe kInPageMp4{
    "Short test pattern in 1080p.mp4",
    "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 "
    "-c:v libx264 -preset ultrafast -b:v 2500k -maxrate 2500k -bufsize 1250k -pix_fmt yuv420p -c:a aac -b:a 96k -threads 3",
    2'000'000};

// Plays SOURCE (KIND: "server" asks get_video_url, "url" uses it as it is, "blob" reads
// PATH into a blob of TYPE, "player" clicks Play on the card of VIDEO_ID and watches the
// player's own element) and reports its figures.
constexpr const char* kProbe = R"JS((() => {
  if (window.top !== window) return;
  window.addEventListener('load', async () => {
    const { invoke } = window.__WVSHELL__;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const within = (promise, ms) => Promise.race([promise, sleep(ms).then(() => null)]);
    try {
      // The web process sets up its media framework on the first question about a type:
      // that cost is the process's, not the source's.
      document.createElement('video').canPlayType(TYPE);
      await sleep(1000);
      // A picture's first frame: the element's frame callback where WebKit composites,
      // else the first animation frame after the element has presented one (WebKit
      // calls frame callbacks only when it composites).
      const shownOn = (v) => new Promise((resolve) => {
        if (PICTURE) {
          if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(() => resolve(performance.now()));
          const look = () => (v.getVideoPlaybackQuality().totalVideoFrames > 0 ? resolve(performance.now())
                                                                               : requestAnimationFrame(look));
          requestAnimationFrame(look);
        } else v.addEventListener('timeupdate', function moved() {
          if (v.currentTime > 0) { v.removeEventListener('timeupdate', moved); resolve(performance.now()); }
        });
      });
      const errors = [];
      let v, set, first, overlay = null, frame = null, source = SOURCE;
      if (KIND === 'player') {
        // The card once the grid knows the file, as a user would wait for its badge.
        const card = '[data-video-id="' + VIDEO_ID + '"]';
        let play = null;
        for (let waited = 0; waited < 60000 && !play; waited += 50) {
          if (document.querySelector(card + ' [data-badge="downloaded"]'))
            play = document.querySelector(card + ' button[title="Play Video"]');
          if (!play) await sleep(50);
        }
        if (!play) throw new Error('no downloaded card to play');
        await sleep(500);
        const layer = document.createElement('div');
        layer.style = 'position:fixed; inset:0; z-index:1000; background:#000';
        const drawing = performance.now();
        document.body.append(layer);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        frame = performance.now() - drawing;
        layer.remove();
        await sleep(500);
        // The overlay and its element are in the document once React has rendered the
        // click; the frame after that is the one that draws them.
        const opened = new Promise((resolve) => {
          const seen = new MutationObserver(() => {
            const dialog = document.querySelector('[role="dialog"]');
            const element = dialog && dialog.querySelector('video');
            if (!element) return;
            seen.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(() => resolve({ element, drawn: performance.now() })));
          });
          seen.observe(document.body, { childList: true, subtree: true });
        });
        set = performance.now();
        play.click();
        const { element, drawn } = await opened;
        overlay = drawn - set;
        v = element;
        v.addEventListener('error', () => errors.push(v.error ? v.error.code : 0));
        first = await within(shownOn(v), 20000);
        source = v.currentSrc || v.getAttribute('src') || '';
      } else {
        const started = performance.now();
        if (KIND === 'server') source = await invoke('get_video_url', { videoId: VIDEO_ID });
        if (KIND === 'blob') {
          const bytes = await invoke('plugin:fs|read_file', { path: PATH });
          source = URL.createObjectURL(new Blob([bytes], { type: TYPE }));
        }
        v = document.createElement('video');
        v.autoplay = true;
        v.controls = true;
        v.style = 'position:fixed; inset:0; width:100%; height:100%; z-index:1000; background:#000';
        document.body.append(v);
        v.addEventListener('error', () => errors.push(v.error ? v.error.code : 0));
        // As the player does: WebKit may hold a source it can play (a blob among them)
        // short of "enough data" for good, and autoplay waits for that.
        v.addEventListener('canplay', () => { if (v.paused) v.play().catch(() => {}); }, { once: true });
        const shown = shownOn(v);
        set = performance.now();
        v.src = source;
        first = await within(shown, 20000);
        if (KIND === 'blob') set = started;
      }
      await sleep(5000);
      const rss = await invoke('bench_rss', {});
      let seek = null;
      if (first !== null && v.duration > 0) {
        const seeked = new Promise((resolve) =>
          v.addEventListener('seeked', () => resolve(performance.now()), { once: true }));
        const from = performance.now();
        v.currentTime = v.duration * 0.8;
        const landed = await within(seeked, 10000);
        if (landed !== null) seek = landed - from;
      }
      await invoke('bench_report', {
        first: first === null ? null : first - set,
        overlay, frame, seek, rss, errors, source: source.slice(0, 5),
      });
    } catch (e) {
      await invoke('bench_report', { error: String(e) });
    }
  });
})();)JS";

std::string type_of(const fs::path& path) {
    const auto ext = path.extension();
    return ext == ".webm" ? "video/webm" : ext == ".mp3" ? "audio/mpeg" : "video/mp4";
}

// One application run in this process: prints its report as one JSON line.
int child(const std::string& kind, const fs::path& path, const std::string& url) {
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / trelvo_lib::kIdentifier;
    fs::create_directories(data);
    window_bench::offline_tools(data);
    if (auto downloads = trelvo_lib::DownloadsStore::create_in(data))
        (void)(*downloads)->add_download({kVideoId, "adhoc", path.string(), "2024-05-01T10:00:00+00:00"});
    auto context = trelvo_lib::build_context();
    if (!context) {
        std::fprintf(stderr, "bench_window_player: %s\n", context.error().message.c_str());
        return 1;
    }
    std::string probe = kProbe;
    window_bench::replace_all(probe, "SOURCE", Json(url).dump());
    window_bench::replace_all(probe, "KIND", Json(kind).dump());
    window_bench::replace_all(probe, "PATH", Json(path.string()).dump());
    window_bench::replace_all(probe, "TYPE", Json(type_of(path)).dump());
    window_bench::replace_all(probe, "VIDEO_ID", Json(kVideoId).dump());
    window_bench::replace_all(probe, "PICTURE", path.extension() == ".mp3" ? "false" : "true");
    Json report;
    auto builder = window_bench::builder(120, [&probe] {
        if (auto* view = trelvo_test::app_view()) trelvo_test::add_page_script(view, probe);
    });
    builder.invoke_handler([&report](const wvshell::AppHandle& app, wvshell::Invocation& call) {
        if (call.name == "bench_rss") {
            call.reply.resolve(Json(trelvo_test::rss_kib(trelvo_test::web_process_pid())));
            return true;
        }
        if (!call.name.starts_with("bench_")) return trelvo_lib::dispatch_command(app, call);
        return window_bench::take_report(call, report);
    });
    if (!window_bench::run_until_report(builder, std::move(*context), report, "bench_window_player"))
        report = Json::object();
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    return 0;
}

struct Run {
    std::optional<double> first_ms, seek_ms, overlay_ms, frame_ms;
    long rss_kib = -1;
};

std::optional<Run> run_once(const trelvo_test::VirtualDisplay& display, const char* self, const std::string& kind,
                            const fs::path& path, const std::string& url) {
    trelvo_test::TempDir home;
    trelvo_test::HostProcess app(home.path(), trelvo_test::isolated_env(home, display), self,
                                 {"--child", kind, path.string(), url});
    std::string line;
    const bool answered = app.wait_lines(
        [&](const auto& lines) {
            for (const auto& l : lines)
                if (l.starts_with('{')) line = l;
            return !line.empty();
        },
        std::chrono::seconds(150));
    const Json report = Json::parse(line, nullptr, false);
    if (!answered || report.is_discarded() || report.empty() || report.contains("error")) {
        std::fprintf(stderr, "bench_window_player: %s from %s: no report: %s %s\n", path.filename().c_str(),
                     kind.c_str(), line.c_str(), app.stderr_text().c_str());
        return std::nullopt;
    }
    Run run;
    if (report["first"].is_number()) run.first_ms = report["first"].get<double>();
    if (report["seek"].is_number()) run.seek_ms = report["seek"].get<double>();
    if (report["overlay"].is_number()) run.overlay_ms = report["overlay"].get<double>();
    if (report["frame"].is_number()) run.frame_ms = report["frame"].get<double>();
    run.rss_kib = report.value("rss", -1L);
    return run;
}

// The median of the figures that were measured, and how many rounds had none.
std::string summary(const std::vector<Run>& runs, std::optional<double> Run::*field, double* median_out) {
    std::vector<double> v;
    for (const auto& r : runs)
        if (r.*field) v.push_back(*(r.*field));
    *median_out = v.empty() ? NAN : window_bench::median(v);
    char text[64];
    if (v.empty()) std::snprintf(text, sizeof text, "never");
    else std::snprintf(text, sizeof text, "%.0f ms", *median_out);
    std::string out = text;
    if (v.size() < runs.size()) out += " (failed " + std::to_string(runs.size() - v.size()) + "/" +
                                       std::to_string(runs.size()) + ")";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: bench_window_player [rounds (3)]\n");
        return 2;
    }
    trelvo_test::VirtualDisplay display;
    if (!window_bench::display_ready(display, "bench_window_player")) return 1;
    std::vector<fs::path> clips;
    for (const auto* recipe :
         {&trelvo_test::kDownloadMp4, &trelvo_test::kDownloadWebm, &trelvo_test::kHalfHourMp3, &kInPageMp4}) {
        std::string error;
        clips.push_back(trelvo_test::made_clip(*recipe, error));
        if (clips.back().empty()) {
            std::fprintf(stderr, "bench_window_player: %s\n", error.c_str());
            return 1;
        }
    }
    const fs::path in_page = clips.back();
    clips.pop_back();
    if (fs::file_size(in_page) > kPlayableFromMemory) {
        std::fprintf(stderr, "bench_window_player: %s is over the player's bound for a file read into the page\n",
                     in_page.c_str());
        return 1;
    }
    trelvo_test::TempDir nginx_dir;
    bench_support::Nginx nginx(nginx_dir.path(), clips.front().parent_path(),
                               {.http = "  types { video/mp4 mp4; video/webm webm; audio/mpeg mp3; }\n"});

    struct Source {
        fs::path clip;
        std::string kind, label, name;
    };
    const char* names[] = {"1080p H.264/AAC MP4", "720p VP9/Opus WebM", "half-hour MP3"};
    std::vector<Source> sources;
    for (size_t i = 0; i < clips.size(); ++i) {
        sources.push_back({clips[i], "server", "trelvo", names[i]});
        sources.push_back({clips[i], "url", "nginx", names[i]});
        sources.push_back({clips[i], "player", "player", names[i]});
    }
    // The file read into the page last, so that its blob row is the last source.
    const char* in_page_name = "short 1080p MP4";
    sources.push_back({in_page, "server", "trelvo", in_page_name});
    sources.push_back({in_page, "url", "nginx", in_page_name});
    sources.push_back({in_page, "blob", "blob", in_page_name});
    std::map<size_t, std::vector<Run>> runs;
    for (int round = 0; round < rounds; ++round)
        // Each round starts one source later, so a slow spell of the machine falls on all alike.
        for (size_t k = 0; k < sources.size(); ++k) {
            const size_t i = (k + round) % sources.size();
            const auto& s = sources[i];
            auto run = run_once(display, argv[0], s.kind, s.clip, s.kind == "url" ? nginx.url("/" + s.clip.filename().string()) : "");
            if (!run) return 1;
            runs[i].push_back(*run);
        }

    std::printf("Media element in the application's WebKit window on Xvfb, medians of %d rounds; ratio: over nginx's\n",
                rounds);
    std::printf("%-22s %-8s %-26s %-26s %-24s %s\n", "file", "from", "first frame", "seek to 80 %",
                "overlay (a plain layer)", "web process RSS");
    const auto rss_of = [&](size_t i) {
        std::vector<double> v;
        for (const auto& r : runs[i])
            if (r.rss_kib > 0) v.push_back(r.rss_kib / 1024.0);
        return window_bench::median(v);
    };
    std::map<size_t, std::pair<double, double>> medians;
    for (size_t i = 0; i < sources.size(); ++i) {
        double first = NAN, seek = NAN, overlay = NAN;
        const std::string first_text = summary(runs[i], &Run::first_ms, &first);
        const std::string seek_text = summary(runs[i], &Run::seek_ms, &seek);
        double frame = NAN;
        const std::string overlay_text =
            sources[i].kind == "player"
                ? summary(runs[i], &Run::overlay_ms, &overlay) + " (" + summary(runs[i], &Run::frame_ms, &frame) + ")"
                : "-";
        medians[i] = {first, seek};
        std::printf("%-22s %-8s %-26s %-26s %-24s %.0f MiB\n", sources[i].name.c_str(), sources[i].label.c_str(),
                    first_text.c_str(), seek_text.c_str(), overlay_text.c_str(), rss_of(i));
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].label == "nginx") continue;
        size_t n = 0;  // the nginx run of the same clip
        for (size_t j = 0; j < sources.size(); ++j)
            if (sources[j].label == "nginx" && sources[j].clip == sources[i].clip) n = j;
        const auto ratio = [](double ours, double floor) {
            char text[32];
            if (std::isnan(ours)) return std::string("never");
            std::snprintf(text, sizeof text, "%.2fx", ours / floor);
            return std::string(text);
        };
        std::printf("%-22s %-8s first frame %s, seek %s nginx\n", sources[i].name.c_str(), sources[i].label.c_str(),
                    ratio(medians[i].first, medians[n].first).c_str(), ratio(medians[i].second, medians[n].second).c_str());
    }
    // The last source and the last but two: the short MP4 read into a blob and streamed
    // from the server. A blob that never showed a frame holds the file but decodes
    // nothing: its figure is no peer.
    const size_t blob = sources.size() - 1, streamed = sources.size() - 3;
    std::printf("web process while the short MP4 plays: blob %.0f MiB, streamed %.0f MiB (%.2fx)%s\n", rss_of(blob),
                rss_of(streamed), rss_of(blob) / rss_of(streamed),
                std::isnan(medians[blob].first) ? " (the blob never played)" : "");
    return 0;
}
