// The application's own page in its real WebKit window on a private Xvfb, with a
// library of 50 channels of 200 videos (from the video-list cache) side by side
// with an empty library, in alternating rounds. For each it prints:
//   quiet after   when, from the page's start, the last main-thread stretch over
//                 100 ms ended (a timer that should fire every few ms is late by the
//                 stretch), and the longest stretch in the first 12 s;
//   typed         from a key sent to the X server (xdotool) into the sidebar's field
//                 to the frame after the character is in it, the median of every key
//                 of every round (wall-clock times of the core and the page set side by
//                 side; the key's time is xdotool's start plus what a run of it without
//                 the key takes). Each key waits for the display's next frame, up to
//                 one refresh, so only many keys make the median steady.
// With the library it goes on, while the sidebar's logo (which does nothing) is
// clicked through the X server every 100 ms, with the longest main-thread stretch
// (timer lateness over 50 ms) and the slowest click-to-frame time of each phase:
//   All           Queue, then All opening again;
//   floor of All  the same, every command answered with the answer the core gave
//                 the first time, as long after its call as the core took then and
//                 from one of the runtime's threads as the core answers: the page's
//                 own work with the cards' data in memory and nothing from the core;
//                 the two in turns, each going first as often as the other
//                 (kAllPairs each), after a first opening that keeps the answers;
//   idle, burst   the page idle, then a download's "queue-updated" events (50 a
//                 second, 10 s) as the queue worker and its reader send them: an entry
//                 queued, started, 497 progress lines, finished; with the web process's
//                 main-thread CPU time over each (its share of the wall time), and the
//                 grid's passes of the downloaded-state checks (is_video_downloaded
//                 calls, by one call or many a message, over the videos) per event.
// Before the burst, one entry reaching Completed in a single event: a page that runs
// exactly one pass for it, so a count other than one pass is the bench's fault.
// Aims: typed with the library within 1.5x of empty, quiet within 2 s; stretches and
// clicks within 100 ms; the burst's main-thread share within 1.5x of the idle page's,
// and at most one pass for the download it finishes.
// Usage: bench_window_grid [rounds = 3]
#include "app/config.hpp"
#include "app/lib.hpp"
#include "app_window.hpp"
#include "host_client.hpp"
#include "library/queue.hpp"
#include "library/store.hpp"
#include "library/video_cache.hpp"
#include "video_server/video_server.hpp"
#include "window_bench.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using wvshell::Json;
using Clock = std::chrono::system_clock;

constexpr int kChannels = 50;
constexpr int kPerChannel = 200;
constexpr int kKeys = 30;
constexpr int kBurstSeconds = 10;
constexpr int kEventsPerSecond = 50;
// Openings of All beside its floor in each run, taking turns at going first.
constexpr int kAllPairs = 4;

// Runs in the page's world from its first line: records late timers, key-to-frame and
// click-to-frame times, and drives the phases.
constexpr const char* kProbe = R"JS((() => {
  if (window.top !== window) return;
  const stretches = [];
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 50) stretches.push([last, now]);
    last = now;
    setTimeout(tick, 4);
  };
  setTimeout(tick, 4);
  // Wall-clock times, to set beside those of the key presses and clicks taken in the core.
  const wall = () => performance.timeOrigin + performance.now();
  const afterFrame = (list) => requestAnimationFrame(() => setTimeout(() => list.push(wall()), 0));
  const shown = [], clicked = [];
  document.addEventListener('input', () => afterFrame(shown), true);
  // A click counts from its press: the button's release lands on whatever the page shows
  // by then, and a page that changed in between gets no click event at all.
  document.addEventListener('mousedown', (e) => { if (e.isTrusted) afterFrame(clicked); }, true);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  window.addEventListener('load', async () => {
    const { invoke } = window.__WVSHELL__;
    try {
      await sleep(12000);
      const settled = stretches.filter(([from, to]) => to - from > 100);
      const cards = document.querySelectorAll('[data-video-id]').length;
      const field = document.querySelector('aside input');
      field.focus();
      const pressed = [];
      for (let i = 0; i < KEYS; i++) {
        pressed.push(await invoke('bench_key', {}));
        // A pause of whole frames would send every key at the same point of the display's
        // refresh, and one run's keys would all wait alike: spread them over a refresh.
        await sleep(300 + Math.random() * 17);
      }
      const report = { stretches: settled, pressed, shown, cards, text: field.value };
      if (cards > 0) {
        const logo = document.querySelector('aside > div').getBoundingClientRect();
        const spot = { x: Math.round(logo.x + logo.width / 2), y: Math.round(logo.y + logo.height / 2) };
        // The longest stretch and the slowest click within `action`, the clicks matched
        // in order to the first frame after each; with the main thread's CPU time.
        const phase = async (action) => {
          const clicksBefore = clicked.length;
          const cpu = await invoke('bench_cpu', {});
          const from = performance.now(), started = wall();
          await invoke('bench_clicks_start', spot);
          const result = await action();
          const sent = await invoke('bench_clicks_stop', {});
          const busy = (await invoke('bench_cpu', {})) - cpu;
          const elapsed = wall() - started;
          const to = performance.now();
          // Every click arrives, in order, but a busy page may take them late: the n-th
          // frame after a click is the n-th click's.
          for (let waited = 0; clicked.length - clicksBefore < sent.length && waited < 30000; waited += 20) await sleep(20);
          const frames = clicked.slice(clicksBefore, clicksBefore + sent.length);
          // A click that reached no frame in that time counts as that late.
          const slowest = Math.max(0, ...sent.map((at, i) => (i < frames.length ? frames[i] : wall()) - at));
          const inside = stretches.filter(([start]) => start >= from && start <= to);
          return { longest: Math.max(0, ...inside.map(([s, e]) => e - s)), click: slowest, clicks: sent.length,
                   unseen: sent.length - frames.length,
                   share: busy / elapsed, busy, elapsed, result };
        };
        const item = (text) => [...document.querySelectorAll('aside span')].find((s) => s.textContent === text);
        // All opening anew from Queue, with the core's answers kept (record) or with
        // every answer the held one (replay): the same page with nothing from the core.
        const reopenAll = async (mode) => {
          item('Queue').click();
          await invoke('bench_quiet', {});
          await invoke('bench_hold', { mode });
          return phase(async () => {
            item('All').click();
            while (!document.querySelector('[data-video-id]')) await sleep(20);
            await invoke('bench_quiet', {});
          });
        };
        // Once to keep the answers, then the two in turns, each going first as often
        // as the other (held, live, live, held, ...), so that a slow spell or a
        // collection of the garbage of the lists before falls on both alike.
        await reopenAll('record');
        report.all = [];
        report.held = [];
        for (let i = 0; i < PAIRS; i++) {
          const order = i % 2 ? ['live', 'replay'] : ['replay', 'live'];
          for (const mode of order) (mode === 'live' ? report.all : report.held).push(await reopenAll(mode));
        }
        report.missed = await invoke('bench_hold', { mode: 'live' });
        await invoke('bench_quiet', {});
        report.idle = await phase(() => sleep(BURST_MS));
        await invoke('bench_one_pass', {});
        report.onePass = await invoke('bench_quiet', {});
        report.burst = await phase(async () => {
          const events = await invoke('bench_burst', {});
          return { events, checks: await invoke('bench_quiet', {}) };
        });
      }
      await invoke('bench_report', report);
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

// The probe with the run's sizes in place.
std::string probe() {
    std::string probe = kProbe;
    window_bench::replace_all(probe, "KEYS", std::to_string(kKeys));
    window_bench::replace_all(probe, "BURST_MS", std::to_string(kBurstSeconds * 1000));
    window_bench::replace_all(probe, "PAIRS", std::to_string(kAllPairs));
    return probe;
}

double wall_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

// The time xdotool takes to start and move the pointer, run alone: added to the time
// a run of it is started, it is about when its key or click is sent.
Clock::duration xdotool_start_cost(int x, int y) {
    const auto start = Clock::now();
    (void)std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " >/dev/null 2>&1").c_str());
    return Clock::now() - start;
}

// The CPU time of the page's web process's main thread so far, in ms; -1 when not found.
double web_main_thread_cpu_ms() {
    static pid_t web = 0;
    if (web == 0) web = trelvo_test::web_process_pid();
    if (web == 0) return -1;
    std::ifstream schedstat("/proc/" + std::to_string(web) + "/task/" + std::to_string(web) + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    if (!(schedstat >> on_cpu_ns)) return -1;
    return on_cpu_ns / 1e6;
}

// The video of the library the one-pass check queues, and the one the burst downloads.
constexpr const char* kOnePassVideo = "b000v000000";
constexpr const char* kBurstVideo = "b000v000001";

trelvo_lib::QueueItem queue_entry(const std::string& id) {
    const std::string channel = "https://www.youtube.com/channel/UCbench0";
    trelvo_lib::QueueItem item;
    item.video_id = id;
    item.video_url = "https://www.youtube.com/watch?v=" + id;
    item.video_title = "Bench video";
    item.channel_id = channel;
    item.channel_name = "Bench channel 0";
    item.progress = "Queued";
    return item;
}

// What the page's phases ask of the core, beside its own commands.
struct Bench {
    std::mutex mutex;
    std::atomic<bool> clicking{false};
    std::optional<wvshell::Reply> stop_reply;  // the stop that waits for the clicker to end
    // When the page last called a command of the application's own or had many calls
    // answered, and how many many-call messages are unanswered, for "quiet".
    std::atomic<Clock::rep> last_call{Clock::now().time_since_epoch().count()};
    std::atomic<int> in_flight{0};
    std::atomic<long> checks{0};  // downloaded-state checks asked since the last count began

    // The floor of All answers every command with what the core answered the first
    // time, kept by name and arguments (by id for many calls), as long after the call
    // as the core's answer came: the page then does the same work at the same moments,
    // and only the core's own is left out. Answered at once, the page would do all of
    // it in one stretch, which is more in a stretch than the figure's, not less.
    enum class Hold { live, record, replay };
    std::atomic<Hold> hold{Hold::live};
    struct Held {
        bool ok = false;
        std::string body;
        Clock::duration after{};
    };
    struct HeldEach {
        wvshell::EachAnswer answer;
        Clock::duration after{};
    };
    std::map<std::string, Held> answers;  // guarded by mutex
    std::unordered_map<std::string, HeldEach> each_answers;
    long missed = 0;  // calls the floor had no answer for, which went to the core

    // Runs `answer` on the runtime `after` from now, as the core answers: from one of
    // its threads, never the main thread, where the clicks are taken.
    static void later(const wvshell::AppHandle& app, Clock::duration after, std::function<void()> answer) {
        auto timer = std::make_shared<boost::asio::steady_timer>(
            app.runtime().executor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
        timer->async_wait([timer, answer = std::move(answer)](const boost::system::error_code&) { answer(); });
    }

    void touched() { last_call = Clock::now().time_since_epoch().count(); }

    static std::string each_key(const wvshell::EachInvocation& calls, std::size_t i) {
        if (const auto* tree = calls.args.tree(i)) return calls.name + tree->dump();
        return calls.name + std::string(calls.args.text(i, "videoId").value_or(""));
    }

    // A command of the application's own; false for one it leaves to the core.
    bool one_call(const wvshell::AppHandle& app, wvshell::Invocation& call) {
        touched();
        if (call.name == "is_video_downloaded") ++checks;
        if (hold == Hold::live) return false;
        const std::string key = call.name + call.args.dump();
        if (hold == Hold::replay) {
            std::unique_lock lock(mutex);
            if (auto it = answers.find(key); it != answers.end()) {
                Held held = it->second;
                lock.unlock();
                later(app, held.after, [held = std::move(held), reply = std::move(call.reply)] {
                    held.ok ? reply.resolve_json_text(held.body) : reply.reject(held.body);
                });
                return true;
            }
            ++missed;
        } else if (hold == Hold::record) {
            const auto asked = Clock::now();
            call.reply = wvshell::Reply([this, key, asked, reply = call.reply](bool ok, std::string body) {
                {
                    std::lock_guard lock(mutex);
                    answers[key] = {ok, body, Clock::now() - asked};
                }
                ok ? reply.resolve_json_text(std::move(body)) : reply.reject(std::move(body));
            });
        }
        return false;
    }

    // Many calls of one command; false for a set the core is to answer.
    bool many_calls(const wvshell::AppHandle& app, wvshell::EachInvocation& calls) {
        touched();
        std::vector<std::string> keys;
        if (hold != Hold::live)
            for (std::size_t i = 0; i < calls.args.size(); ++i) keys.push_back(each_key(calls, i));
        if (hold == Hold::replay) {
            std::vector<wvshell::EachAnswer> held;
            Clock::duration after{};  // the set's answer came with its slowest call's
            {
                std::lock_guard lock(mutex);
                for (const auto& key : keys)
                    if (auto it = each_answers.find(key); it != each_answers.end()) {
                        held.push_back(it->second.answer);
                        after = std::max(after, it->second.after);
                    }
                if (held.size() < keys.size()) missed += static_cast<long>(keys.size() - held.size());
            }
            if (held.size() == keys.size()) {
                if (calls.name == "is_video_downloaded") checks += static_cast<long>(keys.size());
                ++in_flight;
                later(app, after, [this, held = std::move(held), answered = std::move(calls.answered)] {
                    touched();
                    --in_flight;
                    answered(held);
                });
                return true;
            }
        }
        ++in_flight;
        const auto asked = Clock::now();
        calls.answered = [this, keys = std::move(keys), asked,
                          answered = std::move(calls.answered)](std::vector<wvshell::EachAnswer> all) {
            if (hold == Hold::record) {
                std::lock_guard lock(mutex);
                const auto after = Clock::now() - asked;
                for (std::size_t i = 0; i < all.size() && i < keys.size(); ++i) each_answers[keys[i]] = {all[i], after};
            }
            touched();
            --in_flight;
            answered(std::move(all));
        };
        return false;
    }

    void start_clicking(const wvshell::AppHandle& app, int x, int y) {
        clicking = true;
        boost::asio::post(app.runtime().blocking_pool(), [this, x, y] {
            const auto cost = xdotool_start_cost(x, y);
            // Two spots further apart than a double click may be: every click is a click of its own.
            const auto click = [y](int at) {
                return "xdotool mousemove " + std::to_string(at) + " " + std::to_string(y) + " click 1 >/dev/null 2>&1";
            };
            const std::string spots[] = {click(x - 20), click(x + 20)};
            std::vector<double> sent;
            while (clicking) {
                const auto started = Clock::now();
                if (std::system(spots[sent.size() % 2].c_str()) == 0) sent.push_back(wall_ms(started + cost));
                std::this_thread::sleep_until(started + std::chrono::milliseconds(100));
            }
            std::lock_guard lock(mutex);
            if (stop_reply) stop_reply->resolve(Json(sent));
            stop_reply.reset();
        });
    }

    void stop_clicking(wvshell::Reply reply) {
        std::lock_guard lock(mutex);
        stop_reply = std::move(reply);
        clicking = false;
    }

    // Answers, with the checks counted so far, once no many-call message is unanswered
    // and the page has called none of the application's commands for 1.5 s: every
    // pass of the checks has ended.
    void when_quiet(const wvshell::AppHandle& app, wvshell::Reply reply) {
        boost::asio::post(app.runtime().blocking_pool(), [this, reply] {
            using namespace std::chrono;
            while (in_flight > 0 || Clock::now() - Clock::time_point(Clock::duration(last_call.load())) < milliseconds(1500))
                std::this_thread::sleep_for(milliseconds(50));
            reply.resolve(Json(checks.load()));
        });
    }

    // One entry reaching Completed, told in one event: every page runs one pass for it.
    void one_pass(const wvshell::AppHandle& app, wvshell::Reply reply) {
        checks = 0;
        boost::asio::post(app.runtime().blocking_pool(), [app, reply] {
            auto entry = queue_entry(kOnePassVideo);
            entry.status = trelvo_lib::QueueItemStatus::Completed;
            entry.progress = "Completed";
            auto added = app.state<trelvo_lib::QueueStore>()->add_to_queue(entry);
            if (!added) return reply.reject(added.error().message);
            (void)app.emit("queue-updated", Json(nullptr));
            reply.resolve(Json(nullptr));
        });
    }

    // A download's "queue-updated" events at its pace, each after the change of the
    // queue that the worker or the output reader makes before it; answers with the
    // number of events.
    void burst(const wvshell::AppHandle& app, wvshell::Reply reply) {
        checks = 0;
        boost::asio::post(app.runtime().blocking_pool(), [app, reply] {
            auto queue = app.state<trelvo_lib::QueueStore>();
            const int events = kBurstSeconds * kEventsPerSecond;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < events; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / kEventsPerSecond) * i);
                trelvo_lib::Result<void> changed;
                if (i == 0) changed = queue->add_to_queue(queue_entry(kBurstVideo));
                else if (i == 1) changed = queue->update_served_item(kBurstVideo, trelvo_lib::QueueStart{});
                else if (i == events - 1) changed = queue->update_served_item(kBurstVideo, trelvo_lib::QueueFinish{});
                else {
                    char line[96];
                    std::snprintf(line, sizeof line, "[download] %5.1f%% of   10.00MiB at    1.00MiB/s ETA 00:%02d",
                                  100.0 * i / events, (events - i) / kEventsPerSecond);
                    changed = queue->update_served_item(kBurstVideo, trelvo_lib::QueueOutputLine{line});
                }
                if (!changed) return reply.reject(changed.error().message);
                (void)app.emit("queue-updated", Json(nullptr));
            }
            reply.resolve(Json(events));
        });
    }
};

// One application run in this process: prints its report as one JSON line.
int child(int per_channel) {
    const char* home = std::getenv("XDG_DATA_HOME");
    const fs::path data = fs::path(home) / trelvo_lib::kIdentifier;
    fs::create_directories(data);
    window_bench::offline_tools(data);
    prepare_library(data, per_channel);
    // Held for the run, so that the queue worker leaves the queue to the burst.
    auto queue_lock = trelvo_lib::QueueLock::try_take(data);
    if (!queue_lock || !*queue_lock) {
        std::fprintf(stderr, "bench_window_grid: cannot hold the queue\n");
        return 1;
    }
    auto context = trelvo_lib::build_context();
    if (!context) {
        std::fprintf(stderr, "bench_window_grid: %s\n", context.error().message.c_str());
        return 1;
    }
    Json report;
    Bench bench;
    auto builder = window_bench::builder(300, [] {
        if (auto* view = trelvo_test::app_view()) trelvo_test::add_page_script(view, probe());
    });
    builder.invoke_handler([&report, &bench](const wvshell::AppHandle& app, wvshell::Invocation& call) {
        if (!call.name.starts_with("bench_")) return bench.one_call(app, call) || trelvo_lib::dispatch_command(app, call);
        if (call.name == "bench_key") {
            // Keys go to the window under the pointer: no window manager gives focus.
            boost::asio::post(app.runtime().blocking_pool(), [reply = call.reply] {
                const auto cost = xdotool_start_cost(128, 28);
                const auto started = Clock::now();
                const int status = std::system("xdotool mousemove 128 28 key x >/dev/null 2>&1");
                if (status == 0) reply.resolve(Json(wall_ms(started + cost)));
                else reply.reject("xdotool failed");
            });
        } else if (call.name == "bench_clicks_start") {
            bench.start_clicking(app, call.args.value("x", 0), call.args.value("y", 0));
            call.reply.resolve(Json(nullptr));
        } else if (call.name == "bench_clicks_stop") {
            bench.stop_clicking(call.reply);
        } else if (call.name == "bench_cpu") {
            call.reply.resolve(Json(web_main_thread_cpu_ms()));
        } else if (call.name == "bench_quiet") {
            bench.when_quiet(app, call.reply);
        } else if (call.name == "bench_hold") {
            const std::string mode = call.args.value("mode", "live");
            bench.hold = mode == "record" ? Bench::Hold::record : mode == "replay" ? Bench::Hold::replay : Bench::Hold::live;
            std::lock_guard lock(bench.mutex);
            call.reply.resolve(Json(bench.missed));
        } else if (call.name == "bench_one_pass") {
            bench.one_pass(app, call.reply);
        } else if (call.name == "bench_burst") {
            bench.burst(app, call.reply);
        } else {
            return window_bench::take_report(call, report);
        }
        return true;
    });
    // The checks come as many calls a message; a set the core does not take comes
    // back one call at a time through the handler above, and is counted there.
    builder.each_handler([&bench](const wvshell::AppHandle& app, wvshell::EachInvocation& calls) {
        if (bench.many_calls(app, calls)) return true;
        const bool check = calls.name == "is_video_downloaded";
        const auto count = static_cast<long>(calls.args.size());
        if (!trelvo_lib::dispatch_each(app, calls)) {
            --bench.in_flight;
            return false;
        }
        if (check) bench.checks += count;
        return true;
    });
    // A line either way, so that the run waits no longer than the page did.
    if (!window_bench::run_until_report(builder, std::move(*context), report, "bench_window_grid")) report = Json::object();
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    return 0;
}

struct Phase {
    double longest_ms = 0, click_ms = 0, share = 0;
    int unseen = 0;  // clicks that reached no frame within 30 s of the phase's end
};

struct Figures {
    double quiet_ms = 0, longest_ms = 0;
    std::vector<double> typed_ms;  // one per key
    int cards = 0;
    std::map<std::string, Phase> phases;
    double one_pass = 0;          // passes counted for the single Completed entry: 1 when counted right
    double burst_passes = 0;      // passes during the burst and until the page was quiet
    long missed = 0;              // calls the floor of All had no held answer for
};

std::optional<Figures> run_once(const trelvo_test::VirtualDisplay& display, const char* self, int per_channel) {
    trelvo_test::TempDir home;
    trelvo_test::HostProcess app(home.path(), trelvo_test::isolated_env(home, display), self,
                                 {"--child", std::to_string(per_channel)});
    // The application writes its own lines too; the report is the one JSON object.
    std::string line;
    const bool answered = app.wait_lines(
        [&](const auto& lines) {
            for (const auto& l : lines)
                if (l.starts_with('{')) line = l;
            return !line.empty();
        },
        std::chrono::seconds(300));
    if (!answered) {
        std::fprintf(stderr, "bench_window_grid: no report: %s\n", app.stderr_text().c_str());
        return std::nullopt;
    }
    const Json report = Json::parse(line, nullptr, false);
    if (report.is_discarded() || report.empty() || report["shown"].size() != kKeys ||
        report["text"] != std::string(kKeys, 'x')) {
        std::fprintf(stderr, "bench_window_grid: bad report: %s %s\n", line.c_str(), app.stderr_text().c_str());
        return std::nullopt;
    }
    Figures f;
    for (const auto& stretch : report["stretches"]) {
        f.quiet_ms = std::max(f.quiet_ms, stretch[1].get<double>());
        f.longest_ms = std::max(f.longest_ms, stretch[1].get<double>() - stretch[0].get<double>());
    }
    for (int i = 0; i < kKeys; ++i)
        f.typed_ms.push_back(report["shown"][i].get<double>() - report["pressed"][i].get<double>());
    f.cards = report["cards"].get<int>();
    for (const char* name : {"all", "held", "idle", "burst"}) {
        if (!report.contains(name)) continue;
        // A phase run more than once counts with the median of its runs.
        const Json runs = report[name].is_array() ? report[name] : Json::array({report[name]});
        std::vector<double> longest, click, share;
        int unseen = 0;
        for (const Json& p : runs) {
            if (p["clicks"].get<int>() == 0 || p["busy"].get<double>() < 0) {
                std::fprintf(stderr, "bench_window_grid: no clicks or no CPU time in %s: %s\n", name, p.dump().c_str());
                return std::nullopt;
            }
            longest.push_back(p["longest"].get<double>());
            click.push_back(p["click"].get<double>());
            share.push_back(p["share"].get<double>());
            unseen += p["unseen"].get<int>();
        }
        f.phases[name] = {median(longest), median(click), median(share), unseen};
    }
    if (report.contains("burst")) {
        constexpr double videos = kChannels * kPerChannel;
        f.one_pass = report["onePass"].get<double>() / videos;
        f.burst_passes = report["burst"]["result"]["checks"].get<double>() / videos;
        f.missed = report["missed"].get<long>();
    }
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
    const auto med = [](const std::vector<Figures>& list, auto get) {
        std::vector<double> v;
        for (const auto& f : list) v.push_back(get(f));
        return median(v);
    };
    std::printf("The page in one WebKit window on Xvfb, median of %d rounds (aims: typed <= 1.5x empty, quiet <= 2000 ms)\n",
                rounds);
    const auto typed = [&](int per_channel) {
        std::vector<double> keys;
        for (const auto& f : figures[per_channel]) keys.insert(keys.end(), f.typed_ms.begin(), f.typed_ms.end());
        return median(keys);
    };
    for (int per_channel : {0, kPerChannel}) {
        const auto& list = figures[per_channel];
        std::printf("  %-22s %4d cards in the document: quiet after %6.0f ms (longest stretch %5.0f ms), typed %5.1f ms\n",
                    per_channel ? "10,000 videos in All" : "empty library", list.front().cards,
                    med(list, [](const Figures& f) { return f.quiet_ms; }),
                    med(list, [](const Figures& f) { return f.longest_ms; }), typed(per_channel));
    }
    std::printf("  typed (median of %d keys each), 10,000 videos / empty: %.2fx\n", rounds * kKeys,
                typed(kPerChannel) / typed(0));

    const auto& library = figures[kPerChannel];
    const auto phase = [&](const char* name, double Phase::*field) {
        return med(library, [&](const Figures& f) { return f.phases.at(name).*field; });
    };
    const auto show = [&](const char* label, const char* name) {
        int unseen = 0;
        for (const auto& f : library) unseen += f.phases.at(name).unseen;
        std::printf("  %-40s longest stretch %5.0f ms, slowest click %5.0f ms", label, phase(name, &Phase::longest_ms),
                    phase(name, &Phase::click_ms));
        double worst = 0;
        for (const auto& f : library) worst = std::max(worst, f.phases.at(name).click_ms);
        std::printf(" (worst round %5.0f ms)", worst);
        if (unseen > 0) std::printf(" (%d clicks never answered)", unseen);
    };
    // A floor that comes out above what it bounds measured something else: said so.
    // A count of the checks that is wrong fails the run.
    int faults = 0;
    const auto bound = [&](const char* what, double thing, double floor) {
        if (floor > 0) std::printf("%s %.2fx", what, thing / floor);
        else std::printf("%s %.0f ms against a floor of 0 ms", what, thing);
        if (floor > thing) std::printf(" (FAULT OF THE BENCH: the floor, %.1f, is above the figure, %.1f)", floor, thing);
    };
    std::printf("With 10,000 videos, the logo clicked every 100 ms (aims: stretches and clicks <= 100 ms, burst <= 1.5x idle)\n");
    show("All opening:", "all");
    std::printf("\n");
    show("floor, All with every answer in memory:", "held");
    std::printf("\n   ");
    bound(" All/floor: longest stretch", phase("all", &Phase::longest_ms), phase("held", &Phase::longest_ms));
    bound(", slowest click", phase("all", &Phase::click_ms), phase("held", &Phase::click_ms));
    std::printf("\n");
    long missed = 0;
    for (const auto& f : library) missed += f.missed;
    if (missed > 0) {
        std::printf("  FAULT OF THE BENCH: the floor of All asked the core %ld calls it held no answer for\n", missed);
        ++faults;
    }
    show("burst, one download's 500 events in 10 s:", "burst");
    std::printf(", main thread %4.1f %%\n", 100 * phase("burst", &Phase::share));
    show("floor, idle page for 10 s:", "idle");
    std::printf(", main thread %4.1f %%;", 100 * phase("idle", &Phase::share));
    bound(" burst/idle share", phase("burst", &Phase::share), phase("idle", &Phase::share));
    std::printf("\n");
    const double one_pass = med(library, [](const Figures& f) { return f.one_pass; });
    const double passes = med(library, [](const Figures& f) { return f.burst_passes; });
    std::printf("  passes of the checks: %.3f for one entry reaching Completed (the count's check: 1)\n", one_pass);
    std::printf("  passes of the checks in the burst: %.3f for its one finished download, %.4f per event\n", passes,
                passes / (kBurstSeconds * kEventsPerSecond));
    for (const auto& f : library) {
        if (f.one_pass == 1) continue;
        std::printf("  FAULT OF THE BENCH: a page that runs one pass was counted at %.3f passes\n", f.one_pass);
        ++faults;
    }
    if (faults > 0) return 1;
    return 0;
}
