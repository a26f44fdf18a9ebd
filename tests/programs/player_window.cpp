// The application in its real window, with a watcher in its page that reports what the
// page's media element does and where its controls are, for tests that play files in
// it or press its controls. The video server takes a free port, or first tries
// TRELVO_VIDEO_SERVER_PORT (and no other when TRELVO_VIDEO_SERVER_PORT_ONLY is set, as
// when no port at all can be had). Each report is one line on standard output, a JSON
// object with "probe".
// Lines on standard input are orders to the page, one JSON object each:
//   {"rect": selector}   reports "rect" with the centre of the first element that
//                        matches (x, y in the window) once there is one, or null
//                        after 30 s; with "text", the first whose text is that; with
//                        its size, and the height of its content beside the height
//                        it shows of it (scrollHeight, clientHeight);
//   {"seek": fraction}   moves the media element to that fraction of its duration;
//   {"press": selector}  clicks the first element that matches (with "text", as for
//                        "rect") from the page's script, wherever it is scrolled to,
//                        and reports "pressed" (with "found");
//   {"focus": selector}  focuses it and reports "focused";
//   {"alert": text}, {"confirm": text}
//                        asks the page's alert or confirm box and reports "answered"
//                        with what it gave ("answer");
//   {"memory": reset}    reports "memory" with the page's web process's resident
//                        memory ("rss") and its peak ("peak") in KiB, the peak since
//                        the last order that reset it (reset true).
// The end of standard input ends the application.
// Usage: player_window (XDG_DATA_HOME names the data home)
#include "app/config.hpp"
#include "app/lib.hpp"
#include "app_window.hpp"
#include "video_server/video_server.hpp"

#include <boost/asio/post.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr const char* kWatcher = R"JS((() => {
  if (window.top !== window) return;
  window.addEventListener('load', async () => {
    const { invoke } = window.__WVSHELL__;
    const report = (what, extra) => invoke('probe_report', { probe: what, ...extra }).catch(() => {});
    const frames = (v) => (v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : -1);
    const state = (v) => ({
      src: v.getAttribute('src'), currentTime: v.currentTime, duration: v.duration, paused: v.paused,
      readyState: v.readyState, networkState: v.networkState, frames: frames(v),
      error: v.error ? v.error.code : null,
    });
    // Listeners on each element itself: the player's element leaves the document as it
    // closes, and its last events ("emptied") reach no listener on the document.
    const watched = new WeakSet();
    const watch = (v) => {
      if (watched.has(v)) return;
      watched.add(v);
      for (const type of ['loadstart', 'loadeddata', 'canplay', 'playing', 'timeupdate', 'seeking', 'seeked',
                          'error', 'emptied', 'pause', 'ended', 'stalled', 'waiting'])
        v.addEventListener(type, () => report(type, state(v)));
    };
    const scan = () => document.querySelectorAll('video, audio').forEach(watch);
    new MutationObserver(scan).observe(document, { childList: true, subtree: true });
    scan();
    report('ready', {});
    for (;;) {
      const order = await invoke('probe_next', {});
      if (order === null) return;
      const video = document.querySelector('video');
      if ('rect' in order) {
        // Waits for the element to be laid out, up to 30 s.
        let box = null, found = null;
        for (let waited = 0; waited < 30000 && !box; waited += 100) {
          const element = [...document.querySelectorAll(order.rect)].find(
            (e) => !('text' in order) || e.textContent.trim() === order.text);
          const r = element && element.getBoundingClientRect();
          if (r && r.width > 0) [box, found] = [r, element];
          else await new Promise((resolve) => setTimeout(resolve, 100));
        }
        const centre = box && { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2),
                                width: box.width, height: box.height,
                                scrollHeight: found.scrollHeight, clientHeight: found.clientHeight };
        report('rect', { rect: centre });
      } else if ('press' in order || 'focus' in order) {
        const element = [...document.querySelectorAll(order.press ?? order.focus)].find(
          (e) => !('text' in order) || e.textContent.trim() === order.text);
        if (element && 'press' in order) element.click();
        else if (element) element.focus();
        report('press' in order ? 'pressed' : 'focused', { found: !!element });
      } else if ('alert' in order) {
        report('answered', { answer: window.alert(order.alert) ?? null });
      } else if ('confirm' in order) {
        report('answered', { answer: window.confirm(order.confirm) });
      } else if ('memory' in order) {
        report('memory', await invoke('probe_memory', { reset: order.memory }));
      } else if ('seek' in order && video) {
        video.currentTime = video.duration * order.seek;
      }
    }
  });
})();)JS";

// Orders read from standard input, handed to the page one by one.
class Orders {
public:
    void push(std::optional<std::string> line) {
        std::lock_guard lock(mutex_);
        if (line) lines_.push_back(std::move(*line));
        else ended_ = true;
        changed_.notify_all();
    }
    // The next order as JSON text, or "null" once the input has ended.
    std::string next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ended_ || !lines_.empty(); });
        if (lines_.empty()) return "null";
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

}  // namespace

int main() {
    using trelvo_lib::video_server::PortChoice;
    const char* port = std::getenv("TRELVO_VIDEO_SERVER_PORT");
    trelvo_lib::video_server::use_port_for_tests(
        static_cast<std::uint16_t>(port ? std::strtoul(port, nullptr, 10) : 0),
        std::getenv("TRELVO_VIDEO_SERVER_PORT_ONLY") ? PortChoice::only : PortChoice::or_any_free);
    auto context = trelvo_lib::build_context();
    if (!context) {
        std::fprintf(stderr, "player_window: %s\n", context.error().message.c_str());
        return 1;
    }
    Orders orders;
    std::mutex out;
    std::thread reader([&orders] {
        for (std::string line; std::getline(std::cin, line);) orders.push(line);
        orders.push(std::nullopt);
        g_idle_add([](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    });
    wvshell::Builder builder;
    trelvo_lib::configure(builder);
    builder.setup([](wvshell::AppHandle& app) {
        trelvo_lib::setup_app(app);
        if (auto* view = trelvo_test::app_view()) {
            // The page's console lines go to standard output with the reports, for a failure's story.
            webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
            trelvo_test::add_page_script(view, kWatcher);
        }
    });
    builder.invoke_handler([&orders, &out](const wvshell::AppHandle& app, wvshell::Invocation& call) {
        if (call.name == "probe_report") {
            {
                std::lock_guard lock(out);
                std::cout << call.args.dump() << std::endl;
            }
            call.reply.resolve_json_text("null");
            return true;
        }
        if (call.name == "probe_memory") {
            const int web = trelvo_test::web_process_pid();
            if (call.args.value("reset", false)) trelvo_test::reset_peak_rss(web);
            call.reply.resolve(wvshell::Json{{"rss", trelvo_test::rss_kib(web)}, {"peak", trelvo_test::peak_rss_kib(web)}});
            return true;
        }
        if (call.name == "probe_next") {
            boost::asio::post(app.runtime().blocking_pool(),
                              [&orders, reply = call.reply] { reply.resolve_json_text(orders.next()); });
            return true;
        }
        return trelvo_lib::dispatch_command(app, call);
    });
    const int code = builder.run(std::move(*context));
    // The pool's waits for an order end with the input; a run that ended first lets them go.
    orders.push(std::nullopt);
    reader.join();
    return code;
}
